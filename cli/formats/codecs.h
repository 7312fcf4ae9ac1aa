// The codecs' entries in the table of formats (one source file each, left
// out of a build without its library) and what they share.
#pragma once
#include <algorithm>
#include <cstring>
#include <string>

#include "cli/formats/image.h"

namespace xkvcli {

FormatInfo PngFormat();
FormatInfo JpegFormat();
FormatInfo BmpFormat();
#ifdef XKV_WITH_TIFF
FormatInfo TiffFormat();
#endif
#ifdef XKV_WITH_WEBP
FormatInfo WebpFormat();
#endif
#ifdef XKV_WITH_GIF
FormatInfo GifFormat();
#endif
// Plain C++, in every build.
FormatInfo PnmFormat();
FormatInfo PamFormat();
FormatInfo PnmGreyFormat();
FormatInfo TgaFormat();
FormatInfo IcoFormat();

// "NAME: damaged or truncated FORMAT (why)", or the failure of the file
// itself when reading it failed.
[[noreturn]] void Damaged(const ByteSource& in, const char* format, const std::string& why);

// A source's bytes through a buffer, for readers that take a few at a time
// (headers in text, run-length packets).
class ByteReader {
 public:
  explicit ByteReader(ByteSource& in) : in_(in) {}
  ByteSource& source() { return in_; }
  // Where the next byte is in the source.
  std::uint64_t Tell() const { return in_.Tell() - (end_ - at_); }
  // The next byte, or -1 at the end.
  int Get() {
    if (at_ == end_ && !Fill()) return -1;
    return buffer_[at_++];
  }
  int Peek() {
    if (at_ == end_ && !Fill()) return -1;
    return buffer_[at_];
  }
  // Up to n bytes; fewer only at the end.
  std::size_t Read(void* out, std::size_t n) {
    auto* o = static_cast<unsigned char*>(out);
    std::size_t done = 0;
    while (done < n) {
      if (at_ == end_) {
        if (n - done >= sizeof buffer_) {
          const std::size_t k = in_.Read(o + done, n - done);
          if (k == 0) break;
          done += k;
          continue;
        }
        if (!Fill()) break;
      }
      const std::size_t k = std::min(n - done, end_ - at_);
      std::memcpy(o + done, buffer_ + at_, k);
      at_ += k, done += k;
    }
    return done;
  }

 private:
  bool Fill() {
    at_ = 0;
    end_ = in_.Read(buffer_, sizeof buffer_);
    return end_ > 0;
  }
  ByteSource& in_;
  unsigned char buffer_[16384];
  std::size_t at_ = 0, end_ = 0;
};

// The zlib level that WriteOptions::compression asks for.
int ZlibLevel(const WriteOptions& options);

// 16-bit samples to 8 bits, rounded.
inline std::uint32_t To8(std::uint32_t v16) { return (v16 * 255u + 32895u) >> 16; }
// A sample of 0 to max (at most 65535) onto 0 to 255, rounded to nearest: at
// 65535 the same as To8.
inline std::uint32_t ScaleTo8(std::uint32_t v, std::uint32_t max) {
  return (v * 510 + max) / (2 * max);
}

}  // namespace xkvcli
