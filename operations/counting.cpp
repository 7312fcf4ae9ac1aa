// Counting: the pixels of one colour, and per-channel histograms added into
// the caller's memory blocks.
#include "operations/counting.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "pixels/count_kernels.h"
#include "pixels/frame.h"
#include "pixels/pixel_loop.h"

using namespace xkv;

namespace {

static_assert(std::endian::native == std::endian::little,
              "pixel words and histogram counters are read as little-endian words");

std::int32_t Saturated(std::int64_t n) {
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(n, std::numeric_limits<std::int32_t>::max()));
}

// ------------------------------------------------------------ one colour

// A 3-byte row: every pixel but the last is read as a word whose top byte
// belongs to the next pixel and is masked off; the last is read byte by byte
// so that nothing past the row's pixels is touched.
std::int64_t CountRow24(const std::uint8_t* row, std::int32_t count, std::uint32_t key) {
  if (count <= 0) return 0;
  std::int64_t n = 0;
  for (std::int32_t x = 0; x < count - 1; ++x) n += (LoadPixel(row + 3 * x) & kColorBits) == key;
  const std::uint8_t* last = row + 3 * (count - 1);
  const std::uint32_t v = last[0] | (std::uint32_t{last[1]} << 8) | (std::uint32_t{last[2]} << 16);
  return n + (v == key);
}

// ------------------------------------------------------------ histograms

constexpr std::int32_t kCounters = 256;
constexpr std::int32_t kHistogramBytes = 4 * kCounters;

// One histogram a channel. Spreading the counts over several copies (one
// per pixel position in a group) so that neighbouring equal values do not
// wait on each other's updates costs more than it saves here: the counter
// updates themselves, three a pixel, limit this loop, and more copies only
// add address work and cache lines.
struct Histograms {
  // [channel][value]; channel 0 red, 1 green, 2 blue.
  std::uint32_t n[3][kCounters];
  // Pixels counted since the last flush: no local counter can wrap before
  // this reaches 2^32.
  std::uint64_t pending;
};

void CountHistogramRow(Histograms& h, const std::uint8_t* row, std::int32_t width) {
  for (std::int32_t x = 0; x < width; ++x) {
    const std::uint32_t v = LoadPixel(row + 4 * x);
    ++h.n[0][(v >> 16) & 0xFF];
    ++h.n[1][(v >> 8) & 0xFF];
    ++h.n[2][v & 0xFF];
  }
}

// Adds one channel's counts to the 256 little-endian counters of a block,
// reading each counter back first, so a block given for two channels sums
// both.
void AddToBlock(std::uint8_t* block, const Histograms& h, int channel) {
  for (std::int32_t i = 0; i < kCounters; ++i) {
    std::uint32_t c;
    std::memcpy(&c, block + 4 * i, 4);
    c += h.n[channel][i];
    std::memcpy(block + 4 * i, &c, 4);
  }
}

struct Targets {
  std::uint8_t* red;    // gets the red histogram
  std::uint8_t* green;  // gets the green histogram
  std::uint8_t* blue;   // gets the blue histogram
};

void Flush(Histograms& h, const Targets& t) {
  AddToBlock(t.red, h, 0);
  AddToBlock(t.green, h, 1);
  AddToBlock(t.blue, h, 2);
  std::memset(h.n, 0, sizeof h.n);
  h.pending = 0;
}

// The three blocks, in the order red, blue, green, and which of them this call
// made (those hold 1,024 bytes by construction and are not asked their size).
struct Blocks {
  MemoryBlockRef ref[3];
  bool made[3];
};

// Returns the pixel count, or -1 when nothing was counted.
std::int32_t CountInto(PictureRef picture, const Blocks& blocks) {
  for (MemoryBlockRef block : blocks.ref)
    if (!block) return -1;
  for (int i = 0; i < 3; ++i)
    if (!blocks.made[i] && !BlockMayHold(blocks.ref[i], kHistogramBytes)) return -1;
  const MemoryBlockRef red = blocks.ref[0], blue = blocks.ref[1], green = blocks.ref[2];
  FrameScope frame;
  if (!frame.Open({picture}, {LockSourcePixels, SizeRule::Equal, false})) return -1;
  auto* redBlock = static_cast<std::uint8_t*>(host::memoryBlockGetPtr(red));
  auto* blueBlock = static_cast<std::uint8_t*>(host::memoryBlockGetPtr(blue));
  auto* greenBlock = static_cast<std::uint8_t*>(host::memoryBlockGetPtr(green));
  if (!redBlock || !blueBlock || !greenBlock) return -1;
  // The parameter called blue takes the green histogram, and green the blue one.
  const Targets targets{redBlock, blueBlock, greenBlock};

  Histograms h{};
  std::int64_t total = 0;
  // Large pictures through tables of pair counts, if their memory can be had.
  const PixelBuffer& buffer = frame.Source(0);
  PairHistogram pairTables;
  PairHistogram* const pairs =
      std::int64_t{buffer.width} * buffer.height >= PairHistogram::kMinPixels &&
              pairTables.Allocate()
          ? &pairTables
          : nullptr;
  std::int32_t y = 0;
  frame.ForEachRow(
      frame.Whole(), [&](std::uint8_t*, std::uint8_t* const* src, std::int32_t pixels) {
        if (h.pending + static_cast<std::uint64_t>(pixels) >
            std::numeric_limits<std::uint32_t>::max()) {
          if (pairs) pairs->DrainInto(h.n);
          Flush(h, targets);
        }
        if (pairs)
          pairs->AddRow(src[0], pixels, y + 1 < buffer.height ? buffer.Row(y + 1) : nullptr);
        else
          CountHistogramRow(h, src[0], pixels);
        ++y;
        h.pending += static_cast<std::uint64_t>(pixels);
        total += pixels;
      });
  if (pairs) pairs->DrainInto(h.n);
  Flush(h, targets);
  return Saturated(total);
}

}  // namespace

std::int32_t CountColorXKV(PictureRef picture, Color col) {
  const std::uint32_t key = col & kColorBits;
  // The picture itself at 32 bits, then at 24 bits, then through a 32-bit copy.
  for (LockFunction lock : {LockPixels32, LockPixels24, LockSourcePixels}) {
    FrameScope frame;
    if (!frame.Open({picture}, {lock, SizeRule::Equal, false})) continue;
    const bool packed24 = frame.Source(0).bytesPerPixel == 3;
    std::int64_t n = 0;
    frame.ForEachRow(
        frame.Whole(), [&](std::uint8_t*, std::uint8_t* const* src, std::int32_t count) {
          n += packed24 ? CountRow24(src[0], count, key)
                        : CountRow(src[0], count,
                                   [key](std::uint32_t v) { return (v & kColorBits) == key; });
        });
    return Saturated(n);
  }
  return 0;
}

void CountColorsXKV(PictureRef picture, MemoryBlockRef* red, MemoryBlockRef* blue,
                    MemoryBlockRef* green, PixelCount* count) {
  // A variable that holds nil gets a new, zero-filled block, which is then
  // the caller's whatever happens next.
  MemoryBlockRef* variables[3] = {red, blue, green};
  Blocks blocks{};
  for (int i = 0; i < 3; ++i) {
    if (!variables[i]) continue;
    blocks.made[i] = !*variables[i];
    if (blocks.made[i]) *variables[i] = host::newMemoryBlock(kHistogramBytes);
    blocks.ref[i] = *variables[i];
  }
  if (!count) return;  // nowhere to report: count nothing
  count->value = CountInto(picture, blocks);
}
