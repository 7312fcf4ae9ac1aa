// Packed device-independent bitmaps in one global memory block (header,
// colour table, pixel bits): where the parts lie, and a device bitmap made
// from one.
#pragma once
#include <cstdint>

#include "platform/win32/win32.h"

namespace xkv {

// A bitmap compatible with the screen made from the packed bitmap in block,
// with palette (0 for none) selected while it is made; 0 on any failure. The
// block is never read beyond its GlobalSize: a block too short for what its
// header describes, or a header of another form than the 12-byte core header
// and the 40-byte information header without compression, gives 0.
HBITMAP DIBToDeviceBitmap(HGLOBAL block, HPALETTE palette);

// Number of colour-table entries: a 40-byte header's non-zero colours-used
// field, or else 2, 16 or 256 for bit counts 1, 4 and 8, and 0 for any other.
// A header of any size but 40 is read as a core header.
std::uint32_t DIBColorCount(const void* header);

// Bytes of the colour table: 4 an entry behind a 40-byte header, 3 behind any
// other.
std::uint64_t DIBColorTableSize(const void* header);

// The first byte of the pixel bits: the header's size and the colour table's
// size, taken as a 16-bit number, past the header.
const std::uint8_t* DIBBits(const void* header);

}  // namespace xkv
