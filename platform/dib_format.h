// Packed device-independent bitmaps (header, colour table, pixel bits) as
// plain bytes: decoding any common form into 32-bit pixels, and encoding.
// Used by the native GDI layer, by the host and by the command-line tool.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace xkv::dib {

struct Image {
  std::int32_t width = 0;
  std::int32_t height = 0;
  // Top-down rows; each pixel 0xAARRGGBB. The top byte is the source's fourth
  // byte for 32-bit bitmaps (or its alpha mask), 0 for every other depth.
  std::vector<std::uint32_t> pixels;
  // The top bytes are alpha: kept when the pixels go into a 32-bit picture
  // or file. The decoders here leave it false.
  bool hasAlpha = false;

  std::uint32_t& At(int x, int y) { return pixels[std::size_t(y) * width + x]; }
  std::uint32_t At(int x, int y) const { return pixels[std::size_t(y) * width + x]; }
};

// Bitmaps larger than this many pixels are refused.
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 28;

// Header and colour table at info (infoSize bytes readable), bits at bits
// (bitsSize bytes readable). Supports the 12-byte core header at 1, 4, 8 and
// 24 bits and the 40-byte (and longer) information header at 1, 4, 8, 16, 24
// and 32 bits, uncompressed or with bit-field masks, bottom-up or top-down.
// Nothing outside the given ranges is read; false (and why) for anything else.
bool Decode(const std::uint8_t* info, std::size_t infoSize, const std::uint8_t* bits,
            std::size_t bitsSize, Image& out, std::string* why = nullptr);

// One block: the bits follow the colour table (and any masks) directly.
bool DecodePacked(const std::uint8_t* data, std::size_t size, Image& out,
                  std::string* why = nullptr);

// Bytes of header, masks and colour table before the bits; 0 when unreadable.
std::size_t InfoSize(const std::uint8_t* info, std::size_t infoSize);
// Bytes of pixel bits that the header describes (rows padded to 4 bytes); 0 when unreadable.
std::size_t BitsSize(const std::uint8_t* info, std::size_t infoSize);

// A packed bitmap with a 40-byte information header, bottom-up rows, 24 or 32
// bits a pixel (32 keeps the top byte of each pixel as the fourth byte).
std::vector<std::uint8_t> EncodePacked(const Image& image, int bitCount);

}  // namespace xkv::dib
