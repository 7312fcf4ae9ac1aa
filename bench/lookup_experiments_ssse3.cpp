// The per-channel look-up's SSSE3 form that lost, kept for the measurements
// in lookup_experiments: tables with no narrow line looked up by 16-entry
// byte shuffles on planes, the AVX2 kernel's steps on 16-byte vectors,
// sixteen pixels a step (at best some 12 % faster than the twin, which the
// plugin uses instead, and slower on some machines).
// Compiled with SSSE3.
#include <tmmintrin.h>

#include "pixels/channel_lookup_blocks.h"

namespace lookupx {

void ShuffleRowSsse3(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                     const xkv::ChannelTables& t) {
  xkv::LookUpShuffleRow<xkv::Bytes16>(dst, src, count, t);
}

}  // namespace lookupx
