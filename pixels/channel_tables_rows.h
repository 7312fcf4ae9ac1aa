// The per-channel look-up row kernel: blue, green and red of each pixel go
// through a 256-byte table of their own and the fourth byte becomes 0. The
// one-pixel twin looks up words with the byte already in its channel's
// place; the AVX-512 kernel looks up 64 bytes at once with byte permutes.
// The AVX2, SSSE3 and SSE2 kernels compute the bytes instead where every
// table is a clamped line (the tone curves are), found and checked on all
// 256 entries when the tables are made. Other tables go, on AVX2, through
// 16-entry byte shuffles on the channels split into planes (32 or, on
// AVX-512 without the byte permutes, 64 bytes at a time); on SSSE3 and SSE2
// to the twin (SSSE3's shuffles were at best some 12 % faster, on some
// machines slower).
#pragma once
#include <cstdint>

#include "pixels/cpu.h"
#include "pixels/pixel_word.h"

namespace xkv {

constexpr std::int32_t kChannelTableSize = 256;

// The tables as lines, where they are: the byte at place k of a pixel
// (blue, green, red, fourth) becomes (min(max(v, lo[k]), hi[k]) * mul[k] +
// add[k]) >> shift, in 32-bit lanes that wrap (only the final sum has to be
// in range), the shift arithmetic, saturated to 0..255. The fourth place has
// every number 0. The multipliers of `narrow` fit 16 bits (a word
// multiply-add); those of `wide` need a 32-bit multiply. `exact` says that
// the form gives the table byte for every value 0 to 255, as checked.
struct ChannelLine {
  bool exact;
  std::int32_t shift;
  std::uint8_t lo[4], hi[4];
  std::int32_t mul[4], add[4];
};

struct ChannelTables {
  // Words for the twin: blue in bits 0-7, green 8-15, red 16-23.
  std::uint32_t blue[kChannelTableSize], green[kChannelTableSize], red[kChannelTableSize];
  // The bytes themselves, for the vector kernels: blue, green, red.
  std::uint8_t bytes[3][kChannelTableSize];
  ChannelLine wide, narrow;
};

// The line of each of blue, green and red's tables (bytes[0..2]) with a
// multiplier of at most `mulLimit` in size, and the largest shift that
// works up to `maxShift`; `exact` false when there is none.
ChannelLine FitChannelLine(const std::uint8_t (&bytes)[3][kChannelTableSize], std::int64_t mulLimit,
                           std::int32_t maxShift);

inline ChannelTables MakeChannelTables(const std::uint8_t* red, const std::uint8_t* green,
                                       const std::uint8_t* blue) {
  ChannelTables t;
  for (std::int32_t v = 0; v < kChannelTableSize; ++v) {
    t.blue[v] = blue[v];
    t.green[v] = std::uint32_t{green[v]} << 8;
    t.red[v] = std::uint32_t{red[v]} << 16;
    t.bytes[0][v] = blue[v];
    t.bytes[1][v] = green[v];
    t.bytes[2][v] = red[v];
  }
  t.wide = FitChannelLine(t.bytes, INT32_MAX, 22);
  t.narrow = FitChannelLine(t.bytes, 32767, 22);
  return t;
}

// The twin, one pixel at a time; the scalar variant.
void LookUpRowScalar(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                     const ChannelTables& t);

// Eight pixels a step from the wide line, or 32 with byte shuffles
// (kernels_avx2.cpp).
void LookUpRowAvx2(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                   const ChannelTables& t);

// Four pixels a step from the narrow line, or the twin where the tables have
// none: with byte unpacks (SSE2), or byte shuffles (kernels_ssse3.cpp).
void LookUpRowSse2(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                   const ChannelTables& t);
void LookUpRowSsse3(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                    const ChannelTables& t);

// Tables that are no line 64 pixels a step with byte shuffles, the rest as
// the AVX2 kernel (kernels_avx512.cpp).
void LookUpRowAvx512(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                     const ChannelTables& t);

// Sixteen pixels a step with byte permutes (kernels_avx512vbmi.cpp).
void LookUpRowAvx512Vbmi(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                         const ChannelTables& t);

using LookUpRowKernel = void (*)(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                                 const ChannelTables& t);

extern const Variant<LookUpRowKernel> kLookUpRowVariants[6];

// The fastest kernel this processor runs, chosen on first use.
inline LookUpRowKernel LookUpRow() { return ChooseOnce<kLookUpRowVariants>(); }

}  // namespace xkv
