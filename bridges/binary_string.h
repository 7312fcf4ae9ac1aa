// The binary picture string: "PPIC", a 40-byte big-endian header, then the
// red, green and blue bytes of every pixel, rows top to bottom, no padding.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/byte_order.h"
#include "plugin/types.h"

XKV_DECLARATION(PicturetoBinaryStringXKV, "PicturetoBinaryStringXKV(p as picture) as string");
XKV_REGISTERED xkv::StringRef PicturetoBinaryStringXKV(xkv::PictureRef picture);
XKV_DECLARATION(BinaryStringtoPictureXKV, "BinaryStringtoPictureXKV(data as String) as Picture");
XKV_REGISTERED xkv::PictureRef BinaryStringtoPictureXKV(xkv::StringRef data);

namespace xkv {

constexpr std::uint32_t kBinaryPictureHeaderBytes = 40;
constexpr std::uint8_t kBinaryPictureMagic[4] = {'P', 'P', 'I', 'C'};

// The length of the string for a width × height picture, header included, or
// 0 when it would not fit a host string (at most 2^31 - 1 bytes, which the
// 32-bit length field then also holds).
std::uint32_t BinaryPictureLength(std::int32_t width, std::int32_t height);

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
