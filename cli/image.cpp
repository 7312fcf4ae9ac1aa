/*
 * Moves pictures between encoded bytes and rows of 32-bit pixels, leaving each file format to the
 * codec functions listed in one table. Decode gives a codec's reader a MemorySource and an
 * ImageTarget to fill; Encode gives its writer an ImageSource and a StringSink. A reader has to
 * call Start before it asks for rows, since Start checks the size and allocates the pixels. The
 * NoThrow calls keep the first exception in error_ instead of letting it escape. The rest
 * identifies formats by name or leading bytes, handles EXIF orientation and strips the header of
 * picture files.
 */
#include "cli/image.h"

#ifdef XKV_WITH_EXIF
#include <libexif/exif-data.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/byte_order.h"
#include "base/text.h"
#include "bridges/binary_string.h"
#include "cli/cli_error.h"
#include "cli/codecs.h"

namespace xkvcli {
namespace fs = std::filesystem;

// ------------------------------------------------------------------ bytes
std::string ByteSource::ReadRest(std::uint64_t limit, const std::string& limitText) {
  std::string bytes;
  // A known size lets an oversized input fail before anything is allocated. The loop checks again,
  // because the size may be unknown or differ from what is read.
  if (const auto size = Size()) {
    // A position past the end counts as nothing left instead of wrapping to a huge number.
    const std::uint64_t left = *size > Tell() ? *size - Tell() : 0;
    if (left > limit) Failure("cannot read " + name() + ": larger than " + limitText);
    bytes.reserve(static_cast<std::size_t>(left));
  }
  char buffer[65536];
  while (const std::size_t n = Read(buffer, sizeof buffer)) {
    // Exactly limit bytes are accepted; one more fails before it is appended.
    if (bytes.size() + n > limit) Failure("cannot read " + name() + ": larger than " + limitText);
    bytes.append(buffer, n);
  }
  return bytes;
}

std::size_t ByteSource::ReadNoThrow(void* out, std::size_t n) noexcept {
  // Once an exception is held, the source is not touched again and the first error is kept. The
  // caller sees 0, the same as at the end of the data.
  if (error_) return 0;
  try {
    return Read(out, n);
  } catch (...) {
    error_ = std::current_exception();
    return 0;
  }
}

std::size_t MemorySource::Read(void* out, std::size_t n) {
  // The inner min keeps the subtraction from wrapping. With 10 bytes, a position of 8 and a
  // request for 4, k is 2.
  const std::size_t k = std::min(n, bytes_.size() - std::min(at_, bytes_.size()));
  if (k) std::memcpy(out, bytes_.data() + at_, k);
  at_ += k;
  return k;
}

bool MemorySource::Seek(std::uint64_t offset) {
  // The end itself is a valid position, from which Read returns 0; a refused seek leaves the
  // position unchanged.
  if (offset > bytes_.size()) return false;
  at_ = static_cast<std::size_t>(offset);
  return true;
}

bool ByteSink::WriteNoThrow(const void* data, std::size_t n) noexcept {
  // After a failed write nothing more goes out, so later data cannot follow a gap.
  if (error_) return false;
  try {
    Write(data, n);
    return true;
  } catch (...) {
    error_ = std::current_exception();
    return false;
  }
}

void Damaged(const ByteSource& in, const char* format, const std::string& why) {
  // A codec may take a failed read for a truncated file, so an exception kept by ReadNoThrow has
  // to come out before the file is called damaged.
  in.Rethrow();
  Failure(in.name() + ": damaged or truncated " + format + " (" + why + ")");
}

void Unsupported(const std::string& name, const std::string& what) {
  Failure(name + ": unsupported " + what);
}

// Any negative value means the default; 12 becomes 9, zlib's highest level, and 0 passes through,
// which zlib takes as no compression.
int ZlibLevel(const WriteOptions& options) {
  // Level 2 compresses photographs nearly as well as the default level 6,
  // several times faster.
  return options.compression < 0 ? 2 : std::min(options.compression, 9);
}

// ------------------------------------------------------------------ pixels
void ImageTarget::Start(std::int32_t width, std::int32_t height, bool alpha) {
  // Checked before the allocation, so that a size read from a damaged header cannot claim huge
  // memory. It also rules out negative sizes, which the casts below would turn into enormous ones.
  CheckPixelLimit(width, height, maxPixels_, name_);
  image_.width = width;
  image_.height = height;
  image_.hasAlpha = alpha;
  // Rows that a reader never delivers stay 0.
  image_.pixels.assign(std::size_t(width) * std::size_t(height), 0);
}

// y is not checked, and the pointer holds only until the next Start, which may reallocate the
// pixels.
std::uint32_t* ImageTarget::Row(std::int32_t y) {
  return image_.pixels.data() + std::size_t(y) * std::size_t(image_.width);
}

// To be called once row y is filled: without alpha the top byte must be 0, so 0xFF123456 becomes
// 0x00123456.
void ImageTarget::Done(std::int32_t y) {
  if (image_.hasAlpha) return;
  std::uint32_t* row = Row(y);
  for (std::int32_t x = 0; x < image_.width; ++x) row[x] &= 0x00FFFFFFu;
}

// Gives a codec the whole pixel array as bytes, rows adjoining without padding. The byte order is
// the machine's: blue, green, red, alpha on a little-endian one. The top byte is not cleared here;
// that is Done's work.
std::uint8_t* ImageTarget::Direct(std::size_t* stride) {
  *stride = std::size_t(image_.width) * 4;
  return reinterpret_cast<std::uint8_t*>(image_.pixels.data());
}

ImageSource::ImageSource(const Image& image, bool withAlpha) : image_(image) {
  width = image.width;
  height = image.height;
  // The caller's choice counts, not image.hasAlpha, so a picture with alpha can be written without
  // it.
  alpha = withAlpha;
}

const std::uint32_t* ImageSource::Row(std::int32_t y) {
  return image_.pixels.data() + std::size_t(y) * std::size_t(image_.width);
}

const std::uint8_t* ImageSource::Rows(std::size_t* stride) {
  *stride = std::size_t(image_.width) * 4;
  return reinterpret_cast<const std::uint8_t*>(image_.pixels.data());
}

// ------------------------------------------------------------------ formats
namespace {

bool SniffPpic(const std::string& b) {
  return b.size() >= 4 && std::memcmp(b.data(), xkv::kBinaryPictureMagic, 4) == 0;
}

// The order matters: SniffFormat returns the first entry that matches, and the lists in messages
// follow it too.
std::vector<FormatInfo> MakeFormats() {
  std::vector<FormatInfo> f;
#ifdef XKV_WITH_PNG
  f.push_back(PngFormat());
#endif
#ifdef XKV_WITH_JPEG
  f.push_back(JpegFormat());
#endif
  f.push_back(BmpFormat());
#ifdef XKV_WITH_TIFF
  f.push_back(TiffFormat());
#endif
#ifdef XKV_WITH_WEBP
  f.push_back(WebpFormat());
#endif
#ifdef XKV_WITH_GIF
  f.push_back(GifFormat());
#endif
  // Read and written by the plugin itself (see Session).
  f.push_back({Format::Ppic,
               "binary picture string (.ppic)",
               {"ppic"},
               SniffPpic,
               nullptr,
               nullptr,
               false});
  return f;
}

// The length is passed separately because several signatures contain zero bytes. The size test
// comes first, since compare throws when at lies past the end.
bool Starts(const std::string& b, std::size_t at, const char* text, std::size_t n) {
  return b.size() >= at + n && b.compare(at, n, text, n) == 0;
}

}  // namespace

// Built on first use and never changed, so the pointers that Find returns stay valid.
const std::vector<FormatInfo>& Formats() {
  static const std::vector<FormatInfo> formats = MakeFormats();
  return formats;
}

// Null for a format whose codec is not in the build; callers have to test for it.
const FormatInfo* Find(Format f) {
  for (const FormatInfo& i : Formats())
    if (i.format == f) return &i;
  return nullptr;
}

namespace {

// The formats that a build can leave out with their codecs.
struct LeftOut {
  Format format;
  const char* name;
  std::vector<std::string> extensions;
};
// Lists these formats whether or not the build has them; LeftOutFormatOfPath asks Find which ones
// are absent.
const std::vector<LeftOut>& Optional() {
  static const std::vector<LeftOut> formats = {{Format::Png, "PNG", {"png"}},
                                               {Format::Jpeg, "JPEG", {"jpeg", "jpg"}},
                                               {Format::Tiff, "TIFF", {"tiff", "tif"}},
                                               {Format::Webp, "WebP", {"webp"}},
                                               {Format::Gif, "GIF", {"gif"}}};
  return formats;
}

}  // namespace

// The second list lets an error message name a format that the build lacks.
const char* FormatName(Format f) {
  if (const FormatInfo* i = Find(f)) return i->name;
  for (const LeftOut& l : Optional())
    if (l.format == f) return l.name;
  return "";
}

// In a build without JPEG, a path ending in .JPG gives "JPEG"; in one with it, the result is
// empty.
std::string LeftOutFormatOfPath(const std::string& path) {
  const std::string ext = xkv::base::Lower(fs::path(path).extension().string());
  for (const LeftOut& l : Optional())
    if (!Find(l.format) && ext.size() > 1 &&
        std::find(l.extensions.begin(), l.extensions.end(), ext.substr(1)) != l.extensions.end())
      return l.name;
  return "";
}

// Expects the extension without its dot, in any case.
std::optional<Format> FormatOfName(const std::string& name) {
  const std::string n = xkv::base::Lower(name);
  for (const FormatInfo& i : Formats())
    if (std::find(i.extensions.begin(), i.extensions.end(), n) != i.extensions.end())
      return i.format;
  return std::nullopt;
}

std::optional<Format> FormatOfPath(const std::string& path) {
  const std::string ext = fs::path(path).extension().string();
  // Covers both a path without an extension and one that ends in a lone dot, leaving substr(1) at
  // least one character.
  if (ext.size() < 2) return std::nullopt;
  return FormatOfName(ext.substr(1));
}

std::optional<Format> SniffFormat(const std::string& b) {
  for (const FormatInfo& i : Formats())
    if (i.sniff(b)) return i.format;
  return std::nullopt;
}

std::string UnreadFormatName(const std::string& b) {
  // ISO media files say what they hold in their first box: "ftyp" and a brand.
  if (Starts(b, 0, "\x89PNG\r\n\x1A\n", 8)) return "PNG";
  if (Starts(b, 0, "\xFF\xD8\xFF", 3)) return "JPEG";
  // A box starts with its 4-byte length, so "ftyp" is at offset 4 and the brand fills bytes 8 to
  // 11, hence the 12 bytes required.
  if (Starts(b, 4, "ftyp", 4) && b.size() >= 12) {
    const std::string brand = b.substr(8, 4);
    if (brand == "avif" || brand == "avis") return "AVIF";
    if (brand == "heic" || brand == "heix" || brand == "mif1" || brand == "msf1" || brand == "hevc")
      return "HEIF";
  }
  // Little-endian and big-endian files each have their own signature.
  if (Starts(b, 0, "II*\0", 4) || Starts(b, 0, "MM\0*", 4)) return "TIFF";
  if (Starts(b, 0, "RIFF", 4) && Starts(b, 8, "WEBP", 4)) return "WebP";
  if (Starts(b, 0, "GIF87a", 6) || Starts(b, 0, "GIF89a", 6)) return "GIF";
  // Either the boxed file or a bare codestream; JPEG XL below has the same two forms.
  if (Starts(b, 0, "\0\0\0\x0CjP  \r\n\x87\n", 12) || Starts(b, 0, "\xFF\x4F\xFF\x51", 4))
    return "JPEG 2000";
  if (Starts(b, 0, "\xFF\x0A", 2) || Starts(b, 0, "\0\0\0\x0CJXL \r\n\x87\n", 12)) return "JPEG XL";
  if (Starts(b, 0, "8BPS", 4)) return "Photoshop (PSD)";
  if (Starts(b, 0, "\0\0\1\0", 4)) return "Windows icon (ICO)";
  if (Starts(b, 0, "%PDF", 4)) return "PDF";
  if (Starts(b, 0, "<svg", 4) || Starts(b, 0, "<?xml", 5)) return "SVG";
  // P1 to P7. Two characters are weak evidence, so this comes after the longer signatures.
  if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return "Netpbm";
  return "";
}

namespace {

// "a, b or c"
std::string JoinOr(const std::vector<std::string>& names) {
  std::string s;
  for (std::size_t k = 0; k < names.size(); ++k)
    s += (k == 0 ? "" : k + 1 == names.size() ? " or " : ", ") + names[k];
  return s;
}

}  // namespace

std::string ReadableList() {
  std::vector<std::string> names;
  // The plugin reads .ppic data, so its table entry has no reader and must be let in by name.
  for (const FormatInfo& i : Formats())
    if (i.read || i.format == Format::Ppic) names.push_back(i.name);
  return JoinOr(names);
}

// .ppic files are written by the plugin's own PicturetoBinaryStringXKV, not
// by a writer of the table.
bool Writes(Format f) {
  const FormatInfo* i = Find(f);
  return f == Format::Ppic || (i && i->write);
}

std::string WritableNames() {
  std::vector<std::string> names;
  for (const FormatInfo& i : Formats())
    if (Writes(i.format)) names.push_back(i.extensions[0]);
  return JoinOr(names);
}

std::string WritableExtensions() {
  std::string s;
  for (const FormatInfo& i : Formats()) {
    if (!Writes(i.format)) continue;
    for (const std::string& e : i.extensions) s += (s.empty() ? "." : ", .") + e;
  }
  return s;
}

void CheckPixelLimit(std::int64_t width, std::int64_t height, std::uint64_t maxPixels,
                     const std::string& name) {
  // Signs are checked before the casts to unsigned below.
  if (width <= 0 || height <= 0) Failure(name + ": the picture has no pixels");
  const std::uint64_t pixels = std::uint64_t(width) * std::uint64_t(height);
  // The product may wrap for absurd sizes: 2^33 by 2^31 gives 0. The two INT32_MAX tests catch
  // those, and also keep the sizes within the Image's 32-bit fields. A picture of exactly
  // maxPixels passes.
  if (pixels > maxPixels || width > INT32_MAX || height > INT32_MAX)
    Failure(name + ": " + std::to_string(width) + " x " + std::to_string(height) +
            " pixels is more than the limit of " + std::to_string(maxPixels) +
            " (see --max-pixels)");
}

Image Decode(Format f, const std::string& bytes, const std::string& name, std::uint64_t maxPixels,
             PictureMeta* meta) {
  const FormatInfo* info = Find(f);
  // An entry without a reader, such as .ppic, fails in the same way as a format missing from the
  // build.
  if (!info || !info->read) Failure(name + ": " + FormatName(f) + " files are not read");
  Image image;
  MemorySource in(bytes, name);
  ImageTarget target(image, maxPixels, name);
  info->read(in, target);
  // Reached only when the reader did not throw, so after a failure the caller's meta is unchanged.
  if (meta) *meta = std::move(target.meta);
  return image;
}

Image DecodePng(const std::string& bytes, const std::string& name, std::uint64_t maxPixels) {
  return Decode(Format::Png, bytes, name, maxPixels);
}
Image DecodeJpeg(const std::string& bytes, const std::string& name, std::uint64_t maxPixels) {
  return Decode(Format::Jpeg, bytes, name, maxPixels);
}
Image DecodeBmp(const std::string& bytes, const std::string& name, std::uint64_t maxPixels) {
  return Decode(Format::Bmp, bytes, name, maxPixels);
}

std::string Encode(Format f, const Image& image, bool alpha, const PictureMeta& meta,
                   const WriteOptions& options) {
  const FormatInfo* info = Find(f);
  if (!info || !info->write) Failure(std::string("cannot write ") + FormatName(f) + " files");
  ImageSource source(image, alpha);
  StringSink out;
  info->write(source, meta, options, out);
  return std::move(out.bytes);
}

std::string EncodePng(const Image& image, bool alpha) { return Encode(Format::Png, image, alpha); }
// JPEG has no alpha channel, so none is offered; the metadata stays empty.
std::string EncodeJpeg(const Image& image, int quality) {
  WriteOptions o;
  o.quality = quality;
  return Encode(Format::Jpeg, image, false, {}, o);
}
std::string EncodeBmp(const Image& image, bool alpha) { return Encode(Format::Bmp, image, alpha); }

// ------------------------------------------------------------------ EXIF
#ifdef XKV_WITH_EXIF
namespace {

struct ExifFree {
  void operator()(ExifData* d) const { exif_data_unref(d); }
};

// libexif takes a block that starts with the "Exif" header of a JPEG's APP1.
std::unique_ptr<ExifData, ExifFree> LoadExif(const std::string& exif) {
  if (exif.empty()) return nullptr;
  // The explicit length keeps the two zero bytes that end the header; a plain literal would stop
  // before them.
  std::string block = std::string("Exif\0\0", 6) + exif;
  ExifData* d = exif_data_new();
  if (!d) return nullptr;
  // Has to come before the load: with this option set, libexif adds, corrects and removes entries
  // to suit the specification while loading.
  exif_data_unset_option(d, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_load_data(d, reinterpret_cast<const unsigned char*>(block.data()),
                      static_cast<unsigned>(block.size()));
  return std::unique_ptr<ExifData, ExifFree>(d);
}

// The entry belongs to d and is valid only as long as d is. The format and size tests ensure that
// the two bytes read as a short exist.
ExifEntry* OrientationEntry(ExifData* d) {
  ExifEntry* e = exif_content_get_entry(d->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
  if (!e || e->format != EXIF_FORMAT_SHORT || e->components < 1 || e->size < 2) return nullptr;
  return e;
}

}  // namespace

int ExifOrientation(const std::string& exif) {
  auto d = LoadExif(exif);
  ExifEntry* e = d ? OrientationEntry(d.get()) : nullptr;
  if (!e) return 0;
  const int v = exif_get_short(e->data, exif_data_get_byte_order(d.get()));
  // 0 stands for a missing or invalid orientation, and StoredPosition treats it as upright.
  return v >= 1 && v <= 8 ? v : 0;
}

// Returns the block with its orientation set to 1, so that a viewer does not turn pixels that were
// already turned. A block without a usable orientation comes back unchanged.
std::string ExifUpright(const std::string& exif) {
  auto d = LoadExif(exif);
  ExifEntry* e = d ? OrientationEntry(d.get()) : nullptr;
  if (!e) return exif;
  exif_set_short(e->data, exif_data_get_byte_order(d.get()), 1);
  unsigned char* saved = nullptr;
  unsigned int size = 0;
  exif_data_save_data(d.get(), &saved, &size);
  std::string out;
  // libexif saves the 6-byte header too; dropping it gives the result the same form as the input.
  // A failed save gives an empty block.
  if (saved && size > 6) out.assign(reinterpret_cast<const char*>(saved) + 6, size - 6);
  std::free(saved);
  return out;
}
#else
// A build without any format that carries EXIF blocks never has one to read.
int ExifOrientation(const std::string&) { return 0; }
std::string ExifUpright(const std::string& exif) { return exif; }
#endif

// Maps position x, y in the upright picture to sx, sy in the stored one, whose size is w by h. For
// 5 to 8 the sides swap, so x runs below h and y below w. With orientation 6 and 4 by 3 stored
// pixels, the upright picture is 3 by 4 and its corner 0, 0 comes from 0, 2, the stored bottom
// left.
void StoredPosition(int orientation, std::int32_t w, std::int32_t h, std::int32_t x, std::int32_t y,
                    std::int32_t& sx, std::int32_t& sy) {
  switch (orientation) {
    case 2:  // mirrored left to right
      sx = w - 1 - x, sy = y;
      break;
    case 3:  // turned half round
      sx = w - 1 - x, sy = h - 1 - y;
      break;
    case 4:  // mirrored top to bottom
      sx = x, sy = h - 1 - y;
      break;
    case 5:  // mirrored along the main diagonal
      sx = y, sy = x;
      break;
    case 6:  // stored a quarter turn anticlockwise: turned clockwise to show
      sx = y, sy = h - 1 - x;
      break;
    case 7:  // mirrored along the other diagonal
      sx = w - 1 - y, sy = h - 1 - x;
      break;
    case 8:  // stored a quarter turn clockwise
      sx = w - 1 - y, sy = x;
      break;
    default:
      sx = x, sy = y;
  }
}

// ------------------------------------------------------------------ picture files
namespace {

constexpr std::size_t kPictFileHeader = 512;

// Picture data begins with its 2-byte size, its frame (top, left, bottom,
// right: signed big-endian words, top <= bottom and left <= right) and its
// version: the opcode 0x11 with version 1, or the word 0x0011 then 0x02FF.
bool LooksLikePictureData(const std::string& b, std::size_t at) {
  // Size, frame and the first version word take 2 + 8 + 2 = 12 bytes; the longer version 2 mark
  // needs the 14 tested below.
  if (b.size() < at + 12) return false;
  auto word = [&](std::size_t i) { return xkv::base::LoadBE16(b.data() + at + i); };
  // Frames may have negative coordinates: 0xFFFF has to read as -1, or a frame from -1 to 10 would
  // look reversed.
  auto coordinate = [&](std::size_t i) { return static_cast<std::int16_t>(word(i)); };
  if (coordinate(2) > coordinate(6) || coordinate(4) > coordinate(8)) return false;
  if (word(10) == 0x1101) return true;
  return b.size() >= at + 14 && word(10) == 0x0011 && word(12) == 0x02FF;
}

}  // namespace

// The header goes only when picture data seems to start at byte 512 and not at byte 0. Data that
// already starts with a picture is therefore kept whole, even if its bytes at 512 happen to match.
void StripPictFileHeader(std::string& bytes) {
  if (bytes.size() > kPictFileHeader + 10 && LooksLikePictureData(bytes, kPictFileHeader) &&
      !LooksLikePictureData(bytes, 0))
    bytes.erase(0, kPictFileHeader);
}

}  // namespace xkvcli
