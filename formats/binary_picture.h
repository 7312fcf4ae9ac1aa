// The binary picture string's format: "PPIC", a 40-byte big-endian header,
// then the red, green and blue bytes of every pixel, rows top to bottom, no
// padding. Read and written by the plugin's bridge and by the tool's .ppic
// files; it knows nothing of the plugin.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/byte_order.h"

namespace xkv {

constexpr std::uint32_t kBinaryPictureHeaderBytes = 40;
constexpr std::uint8_t kBinaryPictureMagic[4] = {'P', 'P', 'I', 'C'};
// The header's words: magic, total length, width, height, a fixed 32, the
// data offset; zeros follow to the header's end.
constexpr std::uint32_t kBinaryPictureFixedValue = 32;
constexpr std::size_t kBinaryPictureFieldsEnd = 24;  // magic to data offset
// The most a host string holds.
constexpr std::uint64_t kBinaryPictureMaxBytes = 0x7FFFFFFF;

// The length of the string for a width × height picture, header included, or
// 0 when it would not fit a host string (at most 2^31 - 1 bytes, which the
// 32-bit length field then also holds).
inline std::uint32_t BinaryPictureLength(std::int32_t width, std::int32_t height) {
  if (width < 0 || height < 0) return 0;
  // Both below 2^31: the product is below 2^62 and three times it below 2^64.
  const std::uint64_t pixels = std::uint64_t(width) * std::uint64_t(height);
  if (pixels > (kBinaryPictureMaxBytes - kBinaryPictureHeaderBytes) / 3) return 0;
  return static_cast<std::uint32_t>(kBinaryPictureHeaderBytes + 3 * pixels);
}

// The header of a width × height picture whose string is `total` bytes long,
// into the first kBinaryPictureHeaderBytes bytes at `out`.
inline void WriteBinaryPictureHeader(std::uint8_t* out, std::uint32_t total, std::int32_t width,
                                     std::int32_t height) {
  std::memcpy(out, kBinaryPictureMagic, 4);
  base::StoreBE32(out + 4, total);
  base::StoreBE32(out + 8, static_cast<std::uint32_t>(width));
  base::StoreBE32(out + 12, static_cast<std::uint32_t>(height));
  base::StoreBE32(out + 16, kBinaryPictureFixedValue);
  base::StoreBE32(out + 20, kBinaryPictureHeaderBytes);
  std::memset(out + kBinaryPictureFieldsEnd, 0,
              kBinaryPictureHeaderBytes - kBinaryPictureFieldsEnd);
}

struct BinaryPictureSize {
  std::int32_t width = 0, height = 0;  // as stored: not yet checked
};

// The picture size in the header at the start of a binary picture string,
// from its first `count` bytes: nothing when they do not reach the height
// (16 bytes: magic, total length, width, height) or lack the magic. Reads
// only the header, so a caller can bound a picture before taking the rest.
inline std::optional<BinaryPictureSize> ReadBinaryPictureSize(const void* bytes,
                                                              std::size_t count) {
  const auto* b = static_cast<const std::uint8_t*>(bytes);
  if (count < 16) return std::nullopt;
  for (int i = 0; i < 4; ++i)
    if (b[i] != kBinaryPictureMagic[i]) return std::nullopt;
  return BinaryPictureSize{static_cast<std::int32_t>(base::LoadBE32(b + 8)),
                           static_cast<std::int32_t>(base::LoadBE32(b + 12))};
}

}  // namespace xkv
