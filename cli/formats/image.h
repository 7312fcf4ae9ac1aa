// Image files: one table of formats, each with its test of a file's first
// bytes, its reader and its writer (codec_*.cpp, one file a library). Readers
// put rows straight into their target (a host picture, or a plain Image);
// writers take rows from their source and hand bytes to a sink as they go,
// so that no whole-picture copy is made on the way.
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/dib_format.h"

namespace xkvcli {

// Top-down rows of 0xAARRGGBB pixels, the top byte the file's alpha when
// hasAlpha is set: the packed-bitmap image the host copies to and from pictures.
using Image = xkv::dib::Image;

// Wic: in the Windows build, the formats of the other installed decoders.
enum class Format { Png, Jpeg, Bmp, Tiff, Webp, Gif, Ppic, Pnm, Pam, PnmGrey, Tga, Ico, Wic };

// What a picture file carries besides its colours: read with the picture,
// kept beside it, and written with the result.
struct PictureMeta {
  // The file's alpha, one byte a pixel, in the picture's orientation; empty
  // when the file has none.
  std::vector<std::uint8_t> alpha;
  std::int32_t alphaWidth = 0, alphaHeight = 0;
  std::string icc;   // an ICC colour profile
  std::string exif;  // an EXIF block, from its TIFF header on
  // The EXIF orientation (1 to 8) that the file gives; 0 when it gives none.
  int orientation = 0;
  bool rotated = false;  // the orientation was applied on reading
  // An alpha of 0 everywhere means none (the fourth bytes of a 32-bit BMP).
  bool zeroAlphaIsOpaque = false;
};

// --------------------------------------------------------------- bytes
// A file's bytes as a reader takes them, from the start. Read fails with a
// CliError that names the file; the C libraries' callbacks, which must not
// throw, use ReadNoThrow and the codec calls Rethrow once the library gives up.
class ByteSource {
 public:
  explicit ByteSource(std::string name) : name_(std::move(name)) {}
  virtual ~ByteSource() = default;
  const std::string& name() const { return name_; }
  // Up to n bytes; fewer only at the end.
  virtual std::size_t Read(void* out, std::size_t n) = 0;
  // To an absolute offset; false when this source cannot go back.
  virtual bool Seek(std::uint64_t) { return false; }
  virtual std::uint64_t Tell() const = 0;
  // The total size, when known.
  virtual std::optional<std::uint64_t> Size() const { return std::nullopt; }
  // Everything from here to the end; fails beyond `limit` bytes ("larger
  // than " + limitText).
  std::string ReadRest(std::uint64_t limit, const std::string& limitText);

  std::size_t ReadNoThrow(void* out, std::size_t n) noexcept;
  bool Failed() const { return error_ != nullptr; }
  void Rethrow() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::string name_;
  std::exception_ptr error_;
};

// A whole file already in memory.
class MemorySource : public ByteSource {
 public:
  MemorySource(const std::string& bytes, std::string name)
      : ByteSource(std::move(name)), bytes_(bytes) {}
  std::size_t Read(void* out, std::size_t n) override;
  bool Seek(std::uint64_t offset) override;
  std::uint64_t Tell() const override { return at_; }
  std::optional<std::uint64_t> Size() const override { return bytes_.size(); }

 private:
  const std::string& bytes_;
  std::size_t at_ = 0;
};

// Where a writer puts the file's bytes. Write fails with a CliError naming
// the file; as with sources, callbacks use WriteNoThrow.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void Write(const void* data, std::size_t n) = 0;
  // For writers that go back to fill in an offset (TIFF).
  virtual bool Seek(std::uint64_t) { return false; }
  virtual std::uint64_t Tell() const = 0;
  virtual std::uint64_t End() const = 0;  // the bytes written so far, wherever

  bool WriteNoThrow(const void* data, std::size_t n) noexcept;
  bool Failed() const { return error_ != nullptr; }
  void Rethrow() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::exception_ptr error_;
};

class StringSink : public ByteSink {
 public:
  void Write(const void* data, std::size_t n) override;
  bool Seek(std::uint64_t offset) override;
  std::uint64_t Tell() const override { return at_; }
  std::uint64_t End() const override { return bytes.size(); }
  std::string bytes;

 private:
  std::size_t at_ = 0;
};

// --------------------------------------------------------------- pixels
// Where a reader puts the picture. Start comes first, once; then the reader
// fills rows, each between Row(y) and Done(y), in any order and as often as
// it needs (interlaced files): Row gives what the row holds so far.
class PixelTarget {
 public:
  virtual ~PixelTarget() = default;
  // Fails (CliError) beyond the pixel limit or when memory runs out. alpha:
  // the file's pixels have alpha (else the top bytes are ignored).
  virtual void Start(std::int32_t width, std::int32_t height, bool alpha) = 0;
  // Fails as Start does for a picture of width x height beyond the limit: for
  // what a reader decodes besides the picture (a GIF frame larger than its
  // screen).
  virtual void CheckLimit(std::int64_t width, std::int64_t height) const = 0;
  virtual std::uint32_t* Row(std::int32_t y) = 0;
  virtual void Done(std::int32_t y) = 0;
  // Contiguous rows of 0xAARRGGBB words `stride` bytes apart, for readers
  // that decode the whole picture at once; null when the target has none.
  virtual std::uint8_t* Direct(std::size_t* stride) = 0;
  PictureMeta meta;  // readers fill icc, exif and orientation
  // Set by a reader, before Start, when it will hand each row once, from the
  // top down, and never use Direct: the rows can then go on as they come.
  bool rowsInOrder = false;
  // The page (TIFF) or frame (GIF, WebP) to read, from 0. A reader of such a
  // file fails with "NAME: has only K pages" (or "frames") past its last;
  // readers of one picture leave it to the caller.
  std::int32_t page = 0;
};

// Whether files of the format can hold several pictures, one picked by
// PixelTarget::page.
inline bool HasPages(Format f) {
  return f == Format::Tiff || f == Format::Gif || f == Format::Webp;
}

// Rows for a writer: 0xAARRGGBB words, the top byte the alpha to write when
// `alpha` is set. A row stays valid until the next call.
class PixelSource {
 public:
  virtual ~PixelSource() = default;
  std::int32_t width = 0, height = 0;
  bool alpha = false;
  virtual const std::uint32_t* Row(std::int32_t y) = 0;
  // All rows at once, `stride` bytes apart, when they are in memory as Row
  // gives them; null otherwise.
  virtual const std::uint8_t* Rows(std::size_t* stride) = 0;
};

// A plain Image as either end.
class ImageTarget : public PixelTarget {
 public:
  ImageTarget(Image& image, std::uint64_t maxPixels, std::string name)
      : image_(image), maxPixels_(maxPixels), name_(std::move(name)) {}
  void Start(std::int32_t width, std::int32_t height, bool alpha) override;
  void CheckLimit(std::int64_t width, std::int64_t height) const override;
  std::uint32_t* Row(std::int32_t y) override;
  void Done(std::int32_t y) override;
  std::uint8_t* Direct(std::size_t* stride) override;

 private:
  Image& image_;
  std::uint64_t maxPixels_;
  std::string name_;
};

class ImageSource : public PixelSource {
 public:
  ImageSource(const Image& image, bool withAlpha);
  const std::uint32_t* Row(std::int32_t y) override;
  const std::uint8_t* Rows(std::size_t* stride) override;

 private:
  const Image& image_;
};

// --------------------------------------------------------------- formats
struct WriteOptions {
  int quality = 90;       // JPEG and lossy WebP
  int compression = -1;   // zlib level 0 to 9 for PNG and TIFF; -1 the fast default
  bool lossless = false;  // WebP
};

// The settings of WriteOptions, as bits of FormatInfo::settings.
enum Setting : unsigned { kQualitySetting = 1, kCompressionSetting = 2, kLosslessSetting = 4 };

using Reader = void (*)(ByteSource& in, PixelTarget& out);
using Writer = void (*)(PixelSource& in, const PictureMeta& meta, const WriteOptions& options,
                        ByteSink& out);

struct FormatInfo {
  Format format;
  const char* name;                     // "PNG"
  std::vector<std::string> extensions;  // the first is its --format name
  bool (*sniff)(const std::string& head);
  Reader read;   // null: not read
  Writer write;  // null: not written
  bool alpha;    // its files can hold alpha
  // The WriteOptions that its writer follows (Setting bits), and those that
  // it follows instead with `lossless` (kLosslessSetting among `settings`).
  unsigned settings = 0, losslessSettings = 0;
  // Its writer asks for each row once, from the top down.
  bool writesInOrder = false;
};

// Readies the codecs to run on threads that the caller starts after this
// (in the Windows build, COM and the imaging factory, on this thread).
void ReadyCodecsForThreads();

// The formats of this build, and the ones it knows only by name.
const std::vector<FormatInfo>& Formats();
const FormatInfo* Find(Format f);
const char* FormatName(Format f);
// By the file's extension (case-insensitive); nullopt when unknown.
std::optional<Format> FormatOfPath(const std::string& path);
std::optional<Format> FormatOfName(const std::string& name);  // "png", "jpeg", ...
// The name of a format that this build leaves out ("PNG"), by the file's
// extension; empty when the extension is none of those.
std::string LeftOutFormatOfPath(const std::string& path);
// At least this many first bytes go to SniffFormat.
constexpr std::size_t kSniffBytes = 32;
// By the first bytes of the file.
std::optional<Format> SniffFormat(const std::string& bytes);
// The name of a picture format that no reader of this build takes, such as
// "HEIF", by the first bytes; empty when it is none that the tool knows.
std::string UnreadFormatName(const std::string& head);
// "PNG, JPEG, BMP, ... or binary picture string (.ppic)" of the readers, and
// ".png, .jpg, ..." of the writers.
std::string ReadableList();
std::string WritableExtensions();
// Whether the tool writes files of the format.
bool Writes(Format f);
// "png, jpeg, ... or ppic": the --format names of the writers.
std::string WritableNames();

// Picture data as QuickTime takes it: when bytes hold the 512-byte header of
// a picture file followed by picture data (and do not begin with picture
// data themselves), the header is removed.
void StripPictFileHeader(std::string& bytes);

// Decoders fail (CliError, naming `name`) on damaged or truncated data and on
// pictures of more than maxPixels pixels, checked before any pixel is decoded.
Image Decode(Format f, const std::string& bytes, const std::string& name, std::uint64_t maxPixels,
             PictureMeta* meta = nullptr);
Image DecodePng(const std::string& bytes, const std::string& name, std::uint64_t maxPixels);
Image DecodeJpeg(const std::string& bytes, const std::string& name, std::uint64_t maxPixels);
Image DecodeBmp(const std::string& bytes, const std::string& name, std::uint64_t maxPixels);

// alpha: write the top byte of every pixel as the file's alpha.
std::string Encode(Format f, const Image& image, bool alpha, const PictureMeta& meta = {},
                   const WriteOptions& options = {});
std::string EncodePng(const Image& image, bool alpha);
std::string EncodeJpeg(const Image& image, int quality);
std::string EncodeBmp(const Image& image, bool alpha);

// Fails when width × height exceeds the limit.
void CheckPixelLimit(std::int64_t width, std::int64_t height, std::uint64_t maxPixels,
                     const std::string& name);

// The orientation in an EXIF block (1 to 8), 0 when it has none; and the
// block with its orientation set to 1 (the block as it was when it has none).
int ExifOrientation(const std::string& exif);
std::string ExifUpright(const std::string& exif);
// The block without its second IFD, which describes the thumbnail, and
// without the thumbnail's bytes; the rest stays as it is (the block as it was
// when it has no second IFD).
std::string ExifWithoutThumbnail(const std::string& exif);
// Where the stored pixel of an upright picture's (x, y) is, for an EXIF
// orientation, in a stored picture of width × height; the upright picture
// is height × width for orientations 5 to 8.
void StoredPosition(int orientation, std::int32_t width, std::int32_t height, std::int32_t x,
                    std::int32_t y, std::int32_t& sx, std::int32_t& sy);

// The ICC profile when it is a well-formed profile of RGB colours; empty for
// one of another colour space (CMYK, grey) or one that is short or damaged.
std::string RgbProfile(const std::string& icc);

// One line naming what the tool does not read: "NAME: unsupported WHAT".
[[noreturn]] void Unsupported(const std::string& name, const std::string& what);

}  // namespace xkvcli
