// ScrollVerticalXKV, ScrollHorizontalXKV, ScrollXKV: the picture's own pixels
// are moved where they lie, under an in-place lock taken through the frame.
#include "operations/scroll.h"

#include <algorithm>
#include <cstring>

#include "pixels/frame.h"
#include "pixels/work_buffer.h"

using namespace xkv;

namespace {

constexpr std::uint8_t kFill = 0xFF;

// Rows are moved as byte ranges, so any depth will do; pixels need 4 bytes.
constexpr FrameOptions kRowsInPlace{.lock = LockPixelsAnyDepth, .destination = false};
constexpr FrameOptions kColumnsInPlace{.lock = LockPixels32, .destination = false};

std::size_t Bytes(std::int64_t units, std::int64_t unitBytes) {
  return static_cast<std::size_t>(units) * static_cast<std::size_t>(unitBytes);
}

// delta modulo size, in [0, size). Worked in 64 bits, where delta % size + size
// cannot overflow (in 32 bits it can for sizes over 2^30), and delta is never
// negated (-2^31 has no 32-bit negative).
std::int64_t Modulo(std::int32_t delta, std::int32_t size) {
  const std::int64_t s = std::int64_t{delta} % size;
  return s < 0 ? s + size : s;
}

// The units a rotation carries through its work buffer: the smaller part.
std::int64_t SavedUnits(std::int64_t count, std::int64_t shift) {
  return std::min(shift, count - shift);
}

// Moves unit i of count contiguous units of unitBytes to (i + shift) mod
// count, 0 < shift < count, with three block copies through tmp, which holds
// SavedUnits(count, shift) units.

void RotateUnits(std::uint8_t* base, std::int64_t unitBytes, std::int64_t count, std::int64_t shift,
                 std::uint8_t* tmp) {
  const std::int64_t stay = count - shift;  // units 0..stay-1 move up by shift
  if (shift <= stay) {
    // Save the last shift units, move the rest up, put the saved ones first.
    std::memcpy(tmp, base + Bytes(stay, unitBytes), Bytes(shift, unitBytes));
    std::memmove(base + Bytes(shift, unitBytes), base, Bytes(stay, unitBytes));
    std::memcpy(base, tmp, Bytes(shift, unitBytes));
  } else {
    // Save the first stay units, move the rest down, put the saved ones last.
    std::memcpy(tmp, base, Bytes(stay, unitBytes));
    std::memmove(base, base + Bytes(stay, unitBytes), Bytes(shift, unitBytes));
    std::memcpy(base + Bytes(shift, unitBytes), tmp, Bytes(stay, unitBytes));
  }
}

// Moves count contiguous units of unitBytes by delta units, -count < delta <
// count, dropping what passes the end and filling the units left behind.
void ShiftUnits(std::uint8_t* base, std::int64_t unitBytes, std::int64_t count,
                std::int64_t delta) {
  if (delta > 0) {
    std::memmove(base + Bytes(delta, unitBytes), base, Bytes(count - delta, unitBytes));
    std::memset(base, kFill, Bytes(delta, unitBytes));
  } else {
    const std::int64_t n = -delta;  // delta > -count, and 64 bits: this fits
    std::memmove(base, base + Bytes(n, unitBytes), Bytes(count - n, unitBytes));
    std::memset(base + Bytes(count - n, unitBytes), kFill, Bytes(n, unitBytes));
  }
}

using Primitive = bool (*)(PictureRef, std::int32_t);

// Scrolls the host mask first (never the mask's own mask), then the picture;
// a mask that cannot be scrolled leaves the picture alone.
bool WithMask(PictureRef picture, std::int32_t delta, bool scrollmask, Primitive primitive) {
  if (scrollmask && picture) {
    if (PictureRef mask = host::REALGetPictureMask(picture, 0)) {
      const bool done = primitive(mask, delta);
      host::REALUnlockObject(mask);
      if (!done) return false;
    }
  }
  return primitive(picture, delta);
}

}  // namespace

namespace xkv {

bool ShiftRows(PictureRef picture, std::int32_t delta) {
  if (delta == 0) return true;
  FrameScope frame;
  if (!frame.Open({picture}, kRowsInPlace)) return false;
  const PixelBuffer& b = frame.Source(0);
  const std::int32_t h = b.height;
  if (delta >= h || delta <= -h)
    std::memset(b.baseAddress, kFill, Bytes(h, b.rowBytes));
  else
    ShiftUnits(b.baseAddress, b.rowBytes, h, delta);
  return true;
}

bool ShiftColumns(PictureRef picture, std::int32_t delta) {
  if (delta == 0) return true;
  FrameScope frame;
  if (!frame.Open({picture}, kColumnsInPlace)) return false;
  const PixelBuffer& b = frame.Source(0);
  const std::int32_t w = b.width;
  if (delta >= w || delta <= -w) {
    std::memset(b.baseAddress, kFill, Bytes(b.height, b.rowBytes));
    return true;
  }
  // Only the first 4 × w bytes of each row are touched.
  for (std::int32_t y = 0; y < b.height; ++y) ShiftUnits(b.Row(y), 4, w, delta);
  return true;
}

bool RotateRows(PictureRef picture, std::int32_t delta) {
  if (delta == 0) return true;
  FrameScope frame;
  if (!frame.Open({picture}, kRowsInPlace)) return false;
  const PixelBuffer& b = frame.Source(0);
  if (b.height <= 0) return true;  // nothing to move, and no modulo by zero
  const std::int64_t shift = Modulo(delta, b.height);
  if (shift == 0) return true;
  WorkBuffer tmp(Bytes(SavedUnits(b.height, shift), b.rowBytes));
  if (!tmp.get()) return false;
  RotateUnits(b.baseAddress, b.rowBytes, b.height, shift, tmp.get());
  return true;
}

bool RotateColumns(PictureRef picture, std::int32_t delta) {
  if (delta == 0) return true;
  FrameScope frame;
  if (!frame.Open({picture}, kColumnsInPlace)) return false;
  const PixelBuffer& b = frame.Source(0);
  if (b.width <= 0) return true;
  const std::int64_t shift = Modulo(delta, b.width);
  if (shift == 0) return true;
  // One buffer for the whole call, reused for every row.
  WorkBuffer tmp(Bytes(SavedUnits(b.width, shift), 4));
  if (!tmp.get()) return false;
  for (std::int32_t y = 0; y < b.height; ++y) RotateUnits(b.Row(y), 4, b.width, shift, tmp.get());
  return true;
}

}  // namespace xkv

RBBoolean ScrollVerticalXKV(PictureRef picture, std::int32_t delta, RBBoolean wrap,
                            RBBoolean scrollmask) {
  return WithMask(picture, delta, IsTrue(scrollmask), IsTrue(wrap) ? RotateRows : ShiftRows);
}

RBBoolean ScrollHorizontalXKV(PictureRef picture, std::int32_t delta, RBBoolean wrap,
                              RBBoolean scrollmask) {
  return WithMask(picture, delta, IsTrue(scrollmask), IsTrue(wrap) ? RotateColumns : ShiftColumns);
}

RBBoolean ScrollXKV(PictureRef picture, std::int32_t deltaX, std::int32_t deltaY, RBBoolean wrap,
                    RBBoolean scrollmask) {
  if (!ScrollHorizontalXKV(picture, deltaX, wrap, scrollmask)) return false;
  return ScrollVerticalXKV(picture, deltaY, wrap, scrollmask);
}
