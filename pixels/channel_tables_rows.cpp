// The per-channel look-up's twin, the lines fitted to its tables, and its
// table of variants.
#include "pixels/channel_tables_rows.h"

#include "pixels/channel_lookup_blocks.h"

namespace xkv {

void LookUpRowScalar(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                     const ChannelTables& t) {
  for (std::int32_t x = 0; x < count; ++x) {
    const std::uint32_t p = LoadPixel(src + 4 * x);
    StorePixel(dst + 4 * x, t.blue[p & 0xFF] | t.green[(p >> 8) & 0xFF] | t.red[(p >> 16) & 0xFF]);
  }
}

namespace {

// What the kernels compute for value v, in the same wrapping 32-bit steps,
// saturated to a byte as their packs do.
std::int32_t OnLine(std::int32_t v, std::uint8_t lo, std::uint8_t hi, std::int32_t mul,
                    std::int32_t add, std::int32_t shift) {
  const std::uint32_t c = static_cast<std::uint32_t>(v < lo ? lo : v > hi ? hi : v);
  const std::uint32_t sum = c * static_cast<std::uint32_t>(mul) + static_cast<std::uint32_t>(add);
  const std::int32_t y = static_cast<std::int32_t>(sum) >> shift;
  return y < 0 ? 0 : y > 255 ? 255 : y;
}

// The run ends of a table: the values up to the end of its first run of
// equal entries become its first entry, those from the start of its last run
// its last; l == h when it has one value throughout.
void Runs(const std::uint8_t* table, std::int32_t& l, std::int32_t& h) {
  l = 0, h = kChannelTableSize - 1;
  while (l < h && table[l + 1] == table[0]) ++l;
  while (h > l && table[h - 1] == table[kChannelTableSize - 1]) --h;
}

// A line for one table: between its run ends l and h entry v must be
// floor((v × mul + add) / 2^shift), that is low(v) = table[v] × 2^shift <=
// v × mul + add <= high(v) = low(v) + 2^shift - 1; where the entry is 255
// (or 0) the sum may be anything above (below) that the 32-bit lanes hold,
// as the packs saturate: a clamped curve's line need not end on its clamp.
// For a given mul the add that works lies between the largest low(v) - v ×
// mul and the smallest high(v) - v × mul; their gap is a concave function of
// mul, so its largest value is found by halving on the sign of its steps.
// Only the corners of the upper hull of the points (v, low(v)) and of the
// lower hull of (v, high(v)) can give the largest and the smallest: each
// step looks at those few.
struct Point {
  std::int64_t v, y;
};

// The upper (sign 1) or lower (sign -1) hull of points in order of v.
std::int32_t Hull(const Point* p, std::int32_t n, int sign, Point* hull) {
  std::int32_t k = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    while (k >= 2) {
      const Point &o = hull[k - 2], &a = hull[k - 1];
      const std::int64_t turn = (a.v - o.v) * (p[i].y - o.y) - (a.y - o.y) * (p[i].v - o.v);
      if (turn * sign < 0) break;
      --k;
    }
    hull[k++] = p[i];
  }
  return k;
}

bool FitTable(const std::uint8_t* table, std::int64_t mulLimit, std::int32_t shift,
              std::uint8_t& lo, std::uint8_t& hi, std::int32_t& mul, std::int32_t& add) {
  std::int32_t l, h;
  Runs(table, l, h);
  const std::int64_t unit = std::int64_t{1} << shift;
  if (l == h) {
    lo = hi = 0;
    mul = 0;
    add = static_cast<std::int32_t>(table[0] * unit);
    return true;
  }
  Point low[kChannelTableSize], high[kChannelTableSize];
  const std::int32_t n = h - l + 1;
  for (std::int32_t i = 0; i < n; ++i) {
    const std::int32_t v = l + i, e = table[v];
    low[i] = {v, e ? e * unit : INT32_MIN};
    high[i] = {v, e < 255 ? (e + 1) * unit - 1 : INT32_MAX};
  }
  Point top[kChannelTableSize], bottom[kChannelTableSize];
  const std::int32_t nTop = Hull(low, n, 1, top), nBottom = Hull(high, n, -1, bottom);
  const auto gap = [&](std::int64_t m, std::int64_t* at) {
    std::int64_t below = INT64_MIN, above = INT64_MAX;
    for (std::int32_t i = 0; i < nTop; ++i)
      if (top[i].y - top[i].v * m > below) below = top[i].y - top[i].v * m;
    for (std::int32_t i = 0; i < nBottom; ++i)
      if (bottom[i].y - bottom[i].v * m < above) above = bottom[i].y - bottom[i].v * m;
    if (at) *at = below;
    return above - below;
  };
  std::int64_t first = -mulLimit, last = mulLimit;
  while (first < last) {
    const std::int64_t mid = first + (last - first) / 2;
    if (gap(mid + 1, nullptr) >= gap(mid, nullptr))
      first = mid + 1;
    else
      last = mid;
  }
  std::int64_t sum;
  if (gap(first, &sum) < 0) return false;
  lo = static_cast<std::uint8_t>(l);
  hi = static_cast<std::uint8_t>(h);
  // Kept modulo 2^32: the kernels' products and sums wrap alike.
  mul = static_cast<std::int32_t>(static_cast<std::uint32_t>(first));
  add = static_cast<std::int32_t>(static_cast<std::uint32_t>(sum));
  return true;
}

}  // namespace

ChannelLine FitChannelLine(const std::uint8_t (&bytes)[3][kChannelTableSize], std::int64_t mulLimit,
                           std::int32_t maxShift) {
  // A table that is not monotonic is no line: most tables given by a
  // program are turned away here, before any search.
  for (const auto& table : bytes) {
    bool up = true, down = true;
    for (std::int32_t v = 1; v < kChannelTableSize; ++v) {
      up &= table[v] >= table[v - 1];
      down &= table[v] <= table[v - 1];
    }
    if (!up && !down) return ChannelLine{};
  }
  // Every line of a table rises by more than its ends' rise less 1 over
  // their distance: the shifts at which some channel's multiplier would pass
  // the limit are skipped. A line at one shift gives one at every larger
  // shift (both numbers doubled) while the multiplier stays within its
  // limit, so a few shifts below the first that can work are enough.
  std::int32_t top = maxShift;
  for (const auto& table : bytes) {
    std::int32_t l, h;
    Runs(table, l, h);
    const std::int64_t rise = table[h] > table[l] ? table[h] - table[l] : table[l] - table[h];
    while (top > 0 && rise > 1 && ((rise - 1) << top) / (h - l) > mulLimit) --top;
  }
  for (std::int32_t shift = top; shift >= 0 && shift > top - 3; --shift) {
    ChannelLine line{};
    bool all = true;
    for (int c = 0; c < 3 && all; ++c)
      all = FitTable(bytes[c], mulLimit, shift, line.lo[c], line.hi[c], line.mul[c], line.add[c]);
    if (!all) continue;
    line.shift = shift;
    // The check that makes the form safe to use: every entry, every channel.
    line.exact = true;
    for (int c = 0; c < 3; ++c)
      for (std::int32_t v = 0; v < kChannelTableSize; ++v)
        line.exact &=
            OnLine(v, line.lo[c], line.hi[c], line.mul[c], line.add[c], shift) == bytes[c][v];
    return line.exact ? line : ChannelLine{};
  }
  return ChannelLine{};
}

// The baseline has SSE2 on every build: its kernel lives here.
void LookUpRowSse2(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                   const ChannelTables& t) {
  if (t.narrow.exact)
    LookUpNarrowLineRowByWords<Bytes16Sse2>(dst, src, count, t);
  else
    LookUpRowScalar(dst, src, count, t);
}

const Variant<LookUpRowKernel> kLookUpRowVariants[6] = {
    {"scalar", Level::kScalar, LookUpRowScalar},
    {"sse2", Level::kSse2, LookUpRowSse2},
    {"ssse3", Level::kSsse3, LookUpRowSsse3},
    {"avx2", Level::kAvx2, LookUpRowAvx2},
    {"avx512", Level::kAvx512, LookUpRowAvx512},
    {"avx512vbmi", Level::kAvx512Vbmi, LookUpRowAvx512Vbmi},
};

}  // namespace xkv
