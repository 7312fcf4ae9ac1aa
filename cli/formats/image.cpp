#include "cli/formats/image.h"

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
#include "cli/formats/codecs.h"
#include "cli/platform/cli_error.h"
#ifdef XKV_WITH_WIC
#include "cli/formats/codec_wic.h"
#endif
#include "formats/binary_picture.h"

namespace xkvcli {
namespace fs = std::filesystem;

// ------------------------------------------------------------------ bytes
std::string ByteSource::ReadRest(std::uint64_t limit, const std::string& limitText) {
  std::string bytes;
  if (const auto size = Size()) {
    const std::uint64_t left = *size > Tell() ? *size - Tell() : 0;
    if (left > limit) Failure("cannot read " + name() + ": larger than " + limitText);
    bytes.reserve(static_cast<std::size_t>(left));
  }
  char buffer[65536];
  while (const std::size_t n = Read(buffer, sizeof buffer)) {
    if (bytes.size() + n > limit) Failure("cannot read " + name() + ": larger than " + limitText);
    bytes.append(buffer, n);
  }
  return bytes;
}

std::size_t ByteSource::ReadNoThrow(void* out, std::size_t n) noexcept {
  if (error_) return 0;
  try {
    return Read(out, n);
  } catch (...) {
    error_ = std::current_exception();
    return 0;
  }
}

std::size_t MemorySource::Read(void* out, std::size_t n) {
  const std::size_t k = std::min(n, bytes_.size() - std::min(at_, bytes_.size()));
  if (k) std::memcpy(out, bytes_.data() + at_, k);
  at_ += k;
  return k;
}

bool MemorySource::Seek(std::uint64_t offset) {
  if (offset > bytes_.size()) return false;
  at_ = static_cast<std::size_t>(offset);
  return true;
}

bool ByteSink::WriteNoThrow(const void* data, std::size_t n) noexcept {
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
  in.Rethrow();
  Failure(in.name() + ": damaged or truncated " + format + " (" + why + ")");
}

void Unsupported(const std::string& name, const std::string& what) {
  Failure(name + ": unsupported " + what);
}

int ZlibLevel(const WriteOptions& options) {
  // Level 2 compresses photographs nearly as well as the default level 6,
  // several times faster.
  return options.compression < 0 ? 2 : std::min(options.compression, 9);
}

// ------------------------------------------------------------------ pixels
void ImageTarget::Start(std::int32_t width, std::int32_t height, bool alpha) {
  CheckLimit(width, height);
  image_.width = width;
  image_.height = height;
  image_.hasAlpha = alpha;
  image_.pixels.assign(std::size_t(width) * std::size_t(height), 0);
}

void ImageTarget::CheckLimit(std::int64_t width, std::int64_t height) const {
  CheckPixelLimit(width, height, maxPixels_, name_);
}

std::uint32_t* ImageTarget::Row(std::int32_t y) {
  return image_.pixels.data() + std::size_t(y) * std::size_t(image_.width);
}

void ImageTarget::Done(std::int32_t y) {
  if (image_.hasAlpha) return;
  std::uint32_t* row = Row(y);
  for (std::int32_t x = 0; x < image_.width; ++x) row[x] &= 0x00FFFFFFu;
}

std::uint8_t* ImageTarget::Direct(std::size_t* stride) {
  *stride = std::size_t(image_.width) * 4;
  return reinterpret_cast<std::uint8_t*>(image_.pixels.data());
}

ImageSource::ImageSource(const Image& image, bool withAlpha) : image_(image) {
  width = image.width;
  height = image.height;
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

std::vector<FormatInfo> MakeFormats() {
  std::vector<FormatInfo> f;
#ifdef XKV_WITH_WIC
  // The Windows build: the formats that the Windows Imaging Component has
  // codecs for, in the same places.
  const auto wic = [&f](Format format) {
    if (std::optional<FormatInfo> i = WicFormat(format)) f.push_back(std::move(*i));
  };
  wic(Format::Png);
  wic(Format::Jpeg);
  f.push_back(BmpFormat());
  wic(Format::Tiff);
  wic(Format::Webp);
  wic(Format::Gif);
#else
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
#endif
  f.push_back(PnmFormat());
  f.push_back(PamFormat());
  f.push_back(PnmGreyFormat());
  f.push_back(IcoFormat());
  // Recognised by its header alone, so after every format with a signature
  // (a binary picture string's cannot pass for a TGA header).
  f.push_back(TgaFormat());
  // Read and written by the plugin itself (see Session).
  f.push_back({Format::Ppic,
               "binary picture string (.ppic)",
               {"ppic"},
               SniffPpic,
               nullptr,
               nullptr,
               false});
#ifdef XKV_WITH_WIC
  // Last, so that every format above keeps its files.
  if (std::optional<FormatInfo> other = WicOtherFormats(f)) f.push_back(std::move(*other));
#endif
  return f;
}

bool Starts(const std::string& b, std::size_t at, const char* text, std::size_t n) {
  return b.size() >= at + n && b.compare(at, n, text, n) == 0;
}

}  // namespace

void ReadyCodecsForThreads() {
#ifdef XKV_WITH_WIC
  WicReady();
#endif
}

const std::vector<FormatInfo>& Formats() {
  static const std::vector<FormatInfo> formats = MakeFormats();
  return formats;
}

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
const std::vector<LeftOut>& Optional() {
  static const std::vector<LeftOut> formats = {
      {Format::Png, "PNG", {"png"}},
      {Format::Jpeg, "JPEG", {"jpeg", "jpg", "jpe", "jfif"}},
      {Format::Tiff, "TIFF", {"tiff", "tif"}},
      {Format::Webp, "WebP", {"webp"}},
      {Format::Gif, "GIF", {"gif"}}};
  return formats;
}

}  // namespace

const char* FormatName(Format f) {
  if (const FormatInfo* i = Find(f)) return i->name;
  for (const LeftOut& l : Optional())
    if (l.format == f) return l.name;
  return "";
}

std::string LeftOutFormatOfPath(const std::string& path) {
  const std::string ext = xkv::base::Lower(fs::path(path).extension().string());
  for (const LeftOut& l : Optional())
    if (!Find(l.format) && ext.size() > 1 &&
        std::find(l.extensions.begin(), l.extensions.end(), ext.substr(1)) != l.extensions.end())
      return l.name;
  return "";
}

std::optional<Format> FormatOfName(const std::string& name) {
  const std::string n = xkv::base::Lower(name);
  for (const FormatInfo& i : Formats())
    if (std::find(i.extensions.begin(), i.extensions.end(), n) != i.extensions.end())
      return i.format;
  return std::nullopt;
}

std::optional<Format> FormatOfPath(const std::string& path) {
  const std::string ext = fs::path(path).extension().string();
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
  if (Starts(b, 4, "ftyp", 4) && b.size() >= 12) {
    const std::string brand = b.substr(8, 4);
    if (brand == "avif" || brand == "avis") return "AVIF";
    if (brand == "heic" || brand == "heix" || brand == "mif1" || brand == "msf1" || brand == "hevc")
      return "HEIF";
  }
  if (Starts(b, 0, "II*\0", 4) || Starts(b, 0, "MM\0*", 4)) return "TIFF";
  if (Starts(b, 0, "RIFF", 4) && Starts(b, 8, "WEBP", 4)) return "WebP";
  if (Starts(b, 0, "GIF87a", 6) || Starts(b, 0, "GIF89a", 6)) return "GIF";
  if (Starts(b, 0, "\0\0\0\x0CjP  \r\n\x87\n", 12) || Starts(b, 0, "\xFF\x4F\xFF\x51", 4))
    return "JPEG 2000";
  if (Starts(b, 0, "\xFF\x0A", 2) || Starts(b, 0, "\0\0\0\x0CJXL \r\n\x87\n", 12)) return "JPEG XL";
  if (Starts(b, 0, "8BPS", 4)) return "Photoshop (PSD)";
  if (Starts(b, 0, "%PDF", 4)) return "PDF";
  if (Starts(b, 0, "<svg", 4) || Starts(b, 0, "<?xml", 5)) return "SVG";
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
  if (width <= 0 || height <= 0) Failure(name + ": the picture has no pixels");
  const std::uint64_t pixels = std::uint64_t(width) * std::uint64_t(height);
  if (pixels > maxPixels || width > INT32_MAX || height > INT32_MAX)
    Failure(name + ": " + std::to_string(width) + " x " + std::to_string(height) +
            " pixels is more than the limit of " + std::to_string(maxPixels) +
            " (see --max-pixels)");
}

Image Decode(Format f, const std::string& bytes, const std::string& name, std::uint64_t maxPixels,
             PictureMeta* meta) {
  const FormatInfo* info = Find(f);
  if (!info || !info->read) Failure(name + ": " + FormatName(f) + " files are not read");
  Image image;
  MemorySource in(bytes, name);
  ImageTarget target(image, maxPixels, name);
  info->read(in, target);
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
  std::string block = std::string("Exif\0\0", 6) + exif;
  ExifData* d = exif_data_new();
  if (!d) return nullptr;
  exif_data_unset_option(d, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_load_data(d, reinterpret_cast<const unsigned char*>(block.data()),
                      static_cast<unsigned>(block.size()));
  return std::unique_ptr<ExifData, ExifFree>(d);
}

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
  return v >= 1 && v <= 8 ? v : 0;
}

std::string ExifUpright(const std::string& exif) {
  auto d = LoadExif(exif);
  ExifEntry* e = d ? OrientationEntry(d.get()) : nullptr;
  if (!e) return exif;
  exif_set_short(e->data, exif_data_get_byte_order(d.get()), 1);
  unsigned char* saved = nullptr;
  unsigned int size = 0;
  exif_data_save_data(d.get(), &saved, &size);
  std::string out;
  if (saved && size > 6) out.assign(reinterpret_cast<const char*>(saved) + 6, size - 6);
  std::free(saved);
  return out;
}
#else
// A build without any format that carries EXIF blocks never has one to read.
int ExifOrientation(const std::string&) { return 0; }
std::string ExifUpright(const std::string& exif) { return exif; }
#endif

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

// ------------------------------------------------------------------ EXIF thumbnails
namespace {

// A range of bytes in an EXIF block, [begin, end).
struct Span {
  std::uint64_t begin, end;
};

// One IFD of an EXIF block: where its entries and its link to the next IFD
// are, when the whole table lies in the block.
struct Ifd {
  bool ok = false;
  std::uint64_t at = 0, count = 0, linkAt = 0;
};

// The block's TIFF structure, every offset checked against its size.
class TiffBlock {
 public:
  explicit TiffBlock(const std::string& b) : b_(b) {
    little_ = b.size() >= 8 && b.compare(0, 4, "II*\0", 4) == 0;
    valid_ = little_ || (b.size() >= 8 && b.compare(0, 4, "MM\0*", 4) == 0);
  }
  bool Valid() const { return valid_; }
  std::uint64_t Size() const { return b_.size(); }
  bool Has(std::uint64_t at, std::uint64_t n) const { return at <= Size() && n <= Size() - at; }
  // 0 for a word beyond the end.
  std::uint32_t U16(std::uint64_t at) const {
    if (!Has(at, 2)) return 0;
    const char* p = b_.data() + at;
    return little_ ? xkv::base::LoadLE16(p) : xkv::base::LoadBE16(p);
  }
  std::uint32_t U32(std::uint64_t at) const {
    if (!Has(at, 4)) return 0;
    const char* p = b_.data() + at;
    return little_ ? xkv::base::LoadLE32(p) : xkv::base::LoadBE32(p);
  }
  void Store32(std::string& out, std::uint64_t at, std::uint32_t v) const {
    if (little_)
      xkv::base::StoreLE32(out.data() + at, v);
    else
      xkv::base::StoreBE32(out.data() + at, v);
  }
  Ifd Read(std::uint64_t at) const {
    Ifd d;
    if (at < 8 || !Has(at, 2)) return d;
    d.at = at;
    d.count = U16(at);
    d.linkAt = at + 2 + 12 * d.count;
    d.ok = Has(d.linkAt, 4);
    return d;
  }
  // The bytes of entry i's values, wherever they are (within the entry
  // itself when they fit in its four bytes); the span is clipped to the block.
  Span Values(const Ifd& d, std::uint64_t i) const {
    const std::uint64_t e = d.at + 2 + 12 * i;
    const std::uint64_t bytes = TypeBytes(U16(e + 2)) * U32(e + 4);
    const std::uint64_t at = bytes <= 4 ? e + 8 : U32(e + 8);
    return {std::min(at, Size()), std::min(at + bytes, Size())};
  }
  std::uint32_t Tag(const Ifd& d, std::uint64_t i) const { return U16(d.at + 2 + 12 * i); }
  // Element k of an entry's SHORT or LONG values; 0 beyond them.
  std::uint32_t Element(const Ifd& d, std::uint64_t i, std::uint64_t k) const {
    const std::uint64_t e = d.at + 2 + 12 * i;
    const std::uint32_t type = U16(e + 2);
    if ((type != 3 && type != 4) || k >= U32(e + 4)) return 0;
    const Span v = Values(d, i);
    const std::uint64_t at = v.begin + k * TypeBytes(type);
    if (at + TypeBytes(type) > v.end) return 0;
    return type == 3 ? U16(at) : U32(at);
  }
  // How many of an entry's SHORT or LONG values lie in the block.
  std::uint64_t Elements(const Ifd& d, std::uint64_t i) const {
    const std::uint32_t type = U16(d.at + 2 + 12 * i + 2);
    const Span v = Values(d, i);
    return type == 3 || type == 4 ? (v.end - v.begin) / TypeBytes(type) : 0;
  }
  // The first entry with the tag, or count when there is none.
  std::uint64_t Find(const Ifd& d, std::uint32_t tag) const {
    for (std::uint64_t i = 0; i < d.count; ++i)
      if (Tag(d, i) == tag) return i;
    return d.count;
  }
  // The IFD that a pointer entry (EXIF, GPS, interoperability) leads to.
  Ifd Pointed(const Ifd& d, std::uint32_t tag) const {
    if (!d.ok) return {};
    const std::uint64_t i = Find(d, tag);
    return i < d.count ? Read(Element(d, i, 0)) : Ifd{};
  }
  // The IFD's table and its entries' values.
  void AddSpans(const Ifd& d, std::vector<Span>& spans) const {
    if (!d.ok) return;
    spans.push_back({d.at, d.linkAt + 4});
    for (std::uint64_t i = 0; i < d.count; ++i) spans.push_back(Values(d, i));
  }

 private:
  static std::uint64_t TypeBytes(std::uint32_t type) {
    switch (type) {
      case 1:  // BYTE
      case 2:  // ASCII
      case 6:  // SBYTE
      case 7:  // UNDEFINED
        return 1;
      case 3:  // SHORT
      case 8:  // SSHORT
        return 2;
      case 4:   // LONG
      case 9:   // SLONG
      case 11:  // FLOAT
      case 13:  // IFD
        return 4;
      case 5:   // RATIONAL
      case 10:  // SRATIONAL
      case 12:  // DOUBLE
        return 8;
      default:
        return 0;
    }
  }

  const std::string& b_;
  bool little_ = false, valid_ = false;
};

// Sorted, without empty spans, overlapping ones joined.
std::vector<Span> Merged(std::vector<Span> spans) {
  spans.erase(
      std::remove_if(spans.begin(), spans.end(), [](const Span& s) { return s.begin >= s.end; }),
      spans.end());
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::vector<Span> out;
  for (const Span& s : spans)
    if (!out.empty() && s.begin <= out.back().end)
      out.back().end = std::max(out.back().end, s.end);
    else
      out.push_back(s);
  return out;
}

}  // namespace

std::string ExifWithoutThumbnail(const std::string& exif) {
  const TiffBlock t(exif);
  if (!t.Valid()) return exif;
  const Ifd first = t.Read(t.U32(4));
  if (!first.ok || t.U32(first.linkAt) == 0) return exif;
  // What the other IFDs hold stays: the header, IFD0, the EXIF, GPS and
  // interoperability IFDs and their values (a maker note among them).
  std::vector<Span> kept = {{0, 8}};
  t.AddSpans(first, kept);
  const Ifd exifIfd = t.Pointed(first, 0x8769);
  t.AddSpans(exifIfd, kept);
  t.AddSpans(t.Pointed(first, 0x8825), kept);
  t.AddSpans(t.Pointed(exifIfd, 0xA005), kept);
  // IFD1, its values, and the thumbnail: a JPEG, or the strips of an
  // uncompressed one.
  std::vector<Span> dropped;
  const Ifd second = t.Read(t.U32(first.linkAt));
  if (second.ok) {
    t.AddSpans(second, dropped);
    const std::uint64_t jpeg = t.Find(second, 0x0201), length = t.Find(second, 0x0202);
    if (jpeg < second.count && length < second.count) {
      const std::uint64_t at = t.Element(second, jpeg, 0);
      if (at) dropped.push_back({at, std::min(at + t.Element(second, length, 0), t.Size())});
    }
    const std::uint64_t strips = t.Find(second, 0x0111), counts = t.Find(second, 0x0117);
    if (strips < second.count && counts < second.count) {
      const std::uint64_t n = std::min(t.Elements(second, strips), t.Elements(second, counts));
      for (std::uint64_t k = 0; k < n; ++k) {
        const std::uint64_t at = t.Element(second, strips, k);
        if (at) dropped.push_back({at, std::min(at + t.Element(second, counts, k), t.Size())});
      }
    }
  }
  std::string out = exif;
  t.Store32(out, first.linkAt, 0);
  kept = Merged(std::move(kept));
  dropped = Merged(std::move(dropped));
  if (dropped.empty()) return out;
  // IFD1 and its thumbnail usually end the block, which is cut before them;
  // elsewhere their bytes are cleared, except those that the rest also uses.
  if (dropped.front().begin >= kept.back().end) {
    out.resize(static_cast<std::size_t>(dropped.front().begin));
    return out;
  }
  auto k = kept.begin();
  for (const Span& d : dropped) {
    std::uint64_t at = d.begin;
    while (k != kept.end() && k->end <= at) ++k;
    for (auto j = k; at < d.end; ++j) {
      const std::uint64_t stop = j == kept.end() ? d.end : std::min(d.end, j->begin);
      if (stop > at) std::memset(out.data() + at, 0, static_cast<std::size_t>(stop - at));
      if (j == kept.end()) break;
      at = std::max(at, j->end);
    }
  }
  return out;
}

// ------------------------------------------------------------------ profiles
std::string RgbProfile(const std::string& icc) {
  // A 128-byte header, then the number of tags and 12 bytes a tag: its
  // signature, offset and size.
  if (icc.size() < 132) return {};
  const char* p = icc.data();
  const std::uint64_t size = xkv::base::LoadBE32(p);
  if (size < 132 || size > icc.size() || std::memcmp(p + 36, "acsp", 4) != 0) return {};
  // The colours it describes, and the connection space they are taken to.
  if (std::memcmp(p + 16, "RGB ", 4) != 0) return {};
  if (std::memcmp(p + 20, "XYZ ", 4) != 0 && std::memcmp(p + 20, "Lab ", 4) != 0) return {};
  const std::uint64_t tags = xkv::base::LoadBE32(p + 128);
  if (tags > (size - 132) / 12) return {};
  for (std::uint64_t i = 0; i < tags; ++i) {
    const char* tag = p + 132 + 12 * i;
    if (std::uint64_t{xkv::base::LoadBE32(tag + 4)} + xkv::base::LoadBE32(tag + 8) > size)
      return {};
  }
  return icc;
}

// ------------------------------------------------------------------ picture files
namespace {

constexpr std::size_t kPictFileHeader = 512;

// Picture data begins with its 2-byte size, its frame (top, left, bottom,
// right: signed big-endian words, top <= bottom and left <= right) and its
// version: the opcode 0x11 with version 1, or the word 0x0011 then 0x02FF.
bool LooksLikePictureData(const std::string& b, std::size_t at) {
  if (b.size() < at + 12) return false;
  auto word = [&](std::size_t i) { return xkv::base::LoadBE16(b.data() + at + i); };
  auto coordinate = [&](std::size_t i) { return static_cast<std::int16_t>(word(i)); };
  if (coordinate(2) > coordinate(6) || coordinate(4) > coordinate(8)) return false;
  if (word(10) == 0x1101) return true;
  return b.size() >= at + 14 && word(10) == 0x0011 && word(12) == 0x02FF;
}

}  // namespace

void StripPictFileHeader(std::string& bytes) {
  if (bytes.size() > kPictFileHeader + 10 && LooksLikePictureData(bytes, kPictFileHeader) &&
      !LooksLikePictureData(bytes, 0))
    bytes.erase(0, kPictFileHeader);
}

}  // namespace xkvcli
