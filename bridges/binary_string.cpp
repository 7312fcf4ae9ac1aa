// PicturetoBinaryStringXKV and BinaryStringtoPictureXKV.
#include "bridges/binary_string.h"

#include <algorithm>

#include "formats/binary_picture.h"
#include "pixels/byte_rows.h"
#include "pixels/frame.h"
#include "pixels/pixel_word.h"
#include "pixels/work_buffer.h"

using namespace xkv;

namespace {

// Two's complement, as C++20 defines the conversion.
std::int32_t GetSigned(const std::uint8_t* p) {
  return static_cast<std::int32_t>(base::LoadBE32(p));
}

}  // namespace

StringRef PicturetoBinaryStringXKV(PictureRef picture) {
  FrameScope frame;
  if (!frame.Open({picture}, FrameOptions{.destination = false})) return 0;
  const std::int32_t w = frame.Width(), h = frame.Height();
  // A picture too large for the format gives nil rather than a wrapped length.
  const std::uint32_t total = BinaryPictureLength(w, h);
  if (total == 0) return 0;
  // Every byte is written below, so the block is not zero-filled first.
  WorkBuffer block(total, WorkBuffer::Unfilled);
  std::uint8_t* out = block.get();
  if (!out) return 0;

  WriteBinaryPictureHeader(out, total, w, h);

  std::uint8_t* next = out + kBinaryPictureHeaderBytes;
  const ByteRowKernel pack = PackRgbRow();
  frame.ForEachRow(frame.Whole(),
                   [&next, pack](std::uint8_t*, std::uint8_t* const* src, std::int32_t count) {
                     pack(next, src[0], count);
                     next += 3 * std::size_t(count);
                   });

  return BuildHostString(out, total, kEncodingBinary);  // the frame releases the source
}

PictureRef BinaryStringtoPictureXKV(StringRef data) {
  const StringBytes s = StringContents(data);
  if (s.length < kBinaryPictureFieldsEnd) return 0;
  const std::optional<BinaryPictureSize> size = ReadBinaryPictureSize(s.bytes, s.length);
  if (!size) return 0;
  if (base::LoadBE32(s.bytes + 4) != s.length) return 0;

  const std::int32_t width = size->width;
  const std::int32_t height = size->height;
  const std::int32_t offset = GetSigned(s.bytes + 20);
  if (offset < 0 || static_cast<std::uint64_t>(offset) > s.length) return 0;
  // A width or height of 0 or less fails at the destination below; for
  // positive ones, 3 × width × height must fit behind the data offset. The
  // comparison divides instead of multiplying, so nothing can overflow.
  if (width > 0 && height > 0 &&
      std::uint64_t(width) * std::uint64_t(height) > (s.length - std::size_t(offset)) / 3)
    return 0;

  FrameScope frame;
  if (!frame.OpenDestination(width, height)) return 0;
  // Input rows are width pixels long with no padding, taken in row order; the
  // frame writes only pixels the new picture holds.
  const std::uint8_t* row = s.bytes + offset;
  const std::size_t inRowBytes = 3 * std::size_t(width);
  const ByteRowKernel unpack = UnpackRgbRow();
  frame.ForEachRow(frame.Whole(), [&row, inRowBytes, unpack](
                                      std::uint8_t* dst, std::uint8_t* const*, std::int32_t count) {
    unpack(dst, row, count);
    row += inRowBytes;
  });
  return frame.Finish();
}
