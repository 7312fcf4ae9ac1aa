// Row kernels that work on the bytes of many pixels at once, each next to
// its one-pixel-at-a-time twin, which gives the same bytes and serves the
// row tails (and the tests, which hold every fast path to its twin).
#pragma once
#include <cstdint>

#include "pixels/cpu.h"
#include "pixels/pixel_word.h"

namespace xkv {

// ------------------------------------------------ per-channel maximum
// Each of blue, green and red is the larger of the two pixels' bytes; the
// fourth byte is 0.

// The one-pixel twin; the scalar variant.
void MaxRowScalar(std::uint8_t* dst, const std::uint8_t* a, const std::uint8_t* b,
                  std::int32_t count);
// Eight pixels a step with the unsigned byte maximum.
void MaxRowSse2(std::uint8_t* dst, const std::uint8_t* a, const std::uint8_t* b,
                std::int32_t count);

using MaxRowKernel = void (*)(std::uint8_t* dst, const std::uint8_t* a, const std::uint8_t* b,
                              std::int32_t count);

extern const Variant<MaxRowKernel> kMaxRowVariants[2];

// ------------------------------------------------ bits taken from several pictures
// Each output word is (a & masks.a) | (b & masks.b), or with a third row
// (c & masks.c) as well: a channel from one picture and the rest from another,
// or three pictures' channels in one.

struct WordMasks {
  std::uint32_t a, b, c;
};

// The one-pixel twins; the scalar variants.
void SelectRowScalar(std::uint8_t* dst, const std::uint8_t* a, const std::uint8_t* b,
                     std::int32_t count, WordMasks m);
void Select3RowScalar(std::uint8_t* dst, const std::uint8_t* a, const std::uint8_t* b,
                      const std::uint8_t* c, std::int32_t count, WordMasks m);
// Eight pixels a step, in two vectors.
void SelectRowSse2(std::uint8_t* dst, const std::uint8_t* a, const std::uint8_t* b,
                   std::int32_t count, WordMasks m);
void Select3RowSse2(std::uint8_t* dst, const std::uint8_t* a, const std::uint8_t* b,
                    const std::uint8_t* c, std::int32_t count, WordMasks m);

using SelectRowKernel = void (*)(std::uint8_t* dst, const std::uint8_t* a, const std::uint8_t* b,
                                 std::int32_t count, WordMasks m);
using Select3RowKernel = void (*)(std::uint8_t* dst, const std::uint8_t* a, const std::uint8_t* b,
                                  const std::uint8_t* c, std::int32_t count, WordMasks m);

extern const Variant<SelectRowKernel> kSelectRowVariants[2];
extern const Variant<Select3RowKernel> kSelect3RowVariants[2];

// ------------------------------------------------ the fourth byte from another picture
// Each target pixel's fourth byte becomes the value pixel's red byte XOR
// flip; its other bytes stay. Target and value may be the same row.

// The one-pixel twin; the scalar variant.
void RedToFourthRowScalar(std::uint8_t* target, const std::uint8_t* value, std::int32_t count,
                          std::uint8_t flip);
// Eight pixels a step, each word rewritten whole.
void RedToFourthRowSse2(std::uint8_t* target, const std::uint8_t* value, std::int32_t count,
                        std::uint8_t flip);

using RedToFourthRowKernel = void (*)(std::uint8_t* target, const std::uint8_t* value,
                                      std::int32_t count, std::uint8_t flip);

extern const Variant<RedToFourthRowKernel> kRedToFourthRowVariants[2];

// ------------------------------------------------ 4-byte pixels <-> red, green, blue
// A 4-byte pixel (blue, green, red, fourth) becomes 3 bytes red, green, blue,
// and back with a fourth byte of 0.

// The one-pixel twins; the scalar variants of their families.
void PackRgbRowScalar(std::uint8_t* out, const std::uint8_t* in, std::int32_t count);
void UnpackRgbRowScalar(std::uint8_t* out, const std::uint8_t* in, std::int32_t count);

// Four pixels a shuffle (kernels_ssse3.cpp).
void PackRgbRowSsse3(std::uint8_t* out, const std::uint8_t* in, std::int32_t count);
void UnpackRgbRowSsse3(std::uint8_t* out, const std::uint8_t* in, std::int32_t count);

using ByteRowKernel = void (*)(std::uint8_t* out, const std::uint8_t* in, std::int32_t count);

extern const Variant<ByteRowKernel> kPackRgbRowVariants[2];
extern const Variant<ByteRowKernel> kUnpackRgbRowVariants[2];

// The fastest kernel of each family this processor runs, chosen on first use.
inline MaxRowKernel MaxRow() { return ChooseOnce<kMaxRowVariants>(); }
inline SelectRowKernel SelectRow() { return ChooseOnce<kSelectRowVariants>(); }
inline Select3RowKernel Select3Row() { return ChooseOnce<kSelect3RowVariants>(); }
inline RedToFourthRowKernel RedToFourthRow() { return ChooseOnce<kRedToFourthRowVariants>(); }
inline ByteRowKernel PackRgbRow() { return ChooseOnce<kPackRgbRowVariants>(); }
inline ByteRowKernel UnpackRgbRow() { return ChooseOnce<kUnpackRgbRowVariants>(); }

}  // namespace xkv
