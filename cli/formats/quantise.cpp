#include "cli/formats/quantise.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace xkvcli {
namespace {

constexpr std::uint32_t kRgb = 0x00FFFFFFu;

int Red(std::uint32_t c) { return int(c >> 16 & 0xFF); }
int Green(std::uint32_t c) { return int(c >> 8 & 0xFF); }
int Blue(std::uint32_t c) { return int(c & 0xFF); }

bool Transparent(std::uint32_t pixel, bool alpha) { return alpha && (pixel >> 24) < 128; }

std::uint32_t Hash(std::uint32_t colour, int bits) { return (colour * 2654435761u) >> (32 - bits); }

// The colours of a histogram bin: how many pixels, and their mean.
struct Item {
  double w;
  std::array<double, 3> c;
};

// Sums over a run of items, from which a box's mean and squared error come.
struct Sums {
  double w = 0, sq = 0;
  std::array<double, 3> c{}, c2{};
  void Add(const Item& i) {
    w += i.w;
    for (int k = 0; k < 3; ++k) {
      c[k] += i.w * i.c[k];
      c2[k] += i.w * i.c[k] * i.c[k];
    }
    sq = c2[0] + c2[1] + c2[2];
  }
  Sums Minus(const Sums& o) const {
    Sums s;
    s.w = w - o.w;
    for (int k = 0; k < 3; ++k) s.c[k] = c[k] - o.c[k], s.c2[k] = c2[k] - o.c2[k];
    s.sq = sq - o.sq;
    return s;
  }
  // The squared error about the mean, of one channel or of all three.
  double Error(int k) const { return w > 0 ? std::max(0.0, c2[k] - c[k] * c[k] / w) : 0; }
  double Error() const {
    return w > 0 ? std::max(0.0, sq - (c[0] * c[0] + c[1] * c[1] + c[2] * c[2]) / w) : 0;
  }
};

struct Box {
  std::size_t begin, end;
  Sums sums;
};

double Distance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  const double r = a[0] - b[0], g = a[1] - b[1], bl = a[2] - b[2];
  return r * r + g * g + bl * bl;
}

// Few enough to keep the cut fast; k-means rarely moves after this many.
constexpr int kRefinePasses = 6;

// Cuts the box across its widest channel where the two halves' error is
// least: the box keeps the lower half, the upper half is returned.
// `prefix` is room for the running sums, kept between calls.
Box Split(std::vector<Item>& items, Box& widest, std::vector<Sums>& prefix) {
  int axis = 0;
  for (int k = 1; k < 3; ++k)
    if (widest.sums.Error(k) > widest.sums.Error(axis)) axis = k;
  const auto first = items.begin() + std::ptrdiff_t(widest.begin);
  const auto last = items.begin() + std::ptrdiff_t(widest.end);
  std::sort(first, last, [axis](const Item& a, const Item& b) {
    return a.c[std::size_t(axis)] != b.c[std::size_t(axis)]
               ? a.c[std::size_t(axis)] < b.c[std::size_t(axis)]
               : a.c < b.c;
  });
  prefix.assign(1, Sums{});
  for (auto i = first; i != last; ++i) {
    prefix.push_back(prefix.back());
    prefix.back().Add(*i);
  }
  const Sums& total = prefix.back();
  std::size_t at = 1;
  double best = -1;
  for (std::size_t k = 1; k + 1 < prefix.size(); ++k) {
    const double e = prefix[k].Error() + total.Minus(prefix[k]).Error();
    if (best < 0 || e < best) best = e, at = k;
  }
  Box right{widest.begin + at, widest.end, total.Minus(prefix[at])};
  widest.end = widest.begin + at;
  widest.sums = prefix[at];
  return right;
}

// Moves each mean to the mean of the items nearest it, until none moves
// or after kRefinePasses passes.
void Refine(const std::vector<Item>& items, std::vector<std::array<double, 3>>& means) {
  std::vector<std::size_t> nearest(items.size(), 0);
  for (int pass = 0; pass < kRefinePasses; ++pass) {
    bool moved = false;
    std::vector<Sums> sums(means.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      std::size_t best = 0;
      double d = Distance(items[i].c, means[0]);
      for (std::size_t m = 1; m < means.size(); ++m) {
        const double e = Distance(items[i].c, means[m]);
        if (e < d) d = e, best = m;
      }
      moved |= pass == 0 || best != nearest[i];
      nearest[i] = best;
      sums[best].Add(items[i]);
    }
    if (!moved) break;
    for (std::size_t m = 0; m < means.size(); ++m)
      if (sums[m].w > 0)
        means[m] = {sums[m].c[0] / sums[m].w, sums[m].c[1] / sums[m].w, sums[m].c[2] / sums[m].w};
  }
}

}  // namespace

Quantiser::Quantiser() : bins_(kBins), exactSlots_(kExactSlots, 0), exactEntry_(kExactSlots, 0) {}

void Quantiser::Add(const std::uint32_t* p, std::size_t n, bool alpha) {
  for (std::size_t i = 0; i < n;) {
    if (Transparent(p[i], alpha)) {
      if (!sawTransparent_) transparentColour_ = p[i] & kRgb;
      sawTransparent_ = true;
      ++i;
      continue;
    }
    // Runs of one colour, as flat areas are, count at once.
    const std::uint32_t c = p[i] & kRgb;
    std::size_t j = i + 1;
    while (j < n && (p[j] & kRgb) == c && !Transparent(p[j], alpha)) ++j;
    AddRun(c, j - i);
    i = j;
  }
}

void Quantiser::AddRun(std::uint32_t c, std::uint64_t count) {
  Bin& bin = bins_[std::size_t((Red(c) >> 3) << 10 | (Green(c) >> 3) << 5 | Blue(c) >> 3)];
  bin.count += count;
  bin.r += count * std::uint64_t(Red(c));
  bin.g += count * std::uint64_t(Green(c));
  bin.b += count * std::uint64_t(Blue(c));
  if (!tracking_) return;
  const int slot = ExactSlot(c);
  if (exactSlots_[std::size_t(slot)]) return;
  if (distinct_ == kMaxEntries) {  // more colours than any palette holds
    tracking_ = false;
    return;
  }
  exactSlots_[std::size_t(slot)] = c + 1;
  ++distinct_;
}

int Quantiser::ExactSlot(std::uint32_t c) const {
  int slot = int(Hash(c, kExactBits));
  while (exactSlots_[std::size_t(slot)] && exactSlots_[std::size_t(slot)] != c + 1)
    slot = (slot + 1) & (kExactSlots - 1);
  return slot;
}

void Quantiser::Finish() {
  palette_.clear();
  const int entries = kMaxEntries - (sawTransparent_ ? 1 : 0);
  exact_ = tracking_ && distinct_ <= entries;
  if (exact_) {
    for (std::uint32_t key : exactSlots_)
      if (key) palette_.push_back(key - 1);
    std::sort(palette_.begin(), palette_.end());
    for (std::size_t e = 0; e < palette_.size(); ++e)
      exactEntry_[std::size_t(ExactSlot(palette_[e]))] = std::uint8_t(e);
  } else {
    Cut(entries);
    cacheKey_.assign(kCacheSlots, 0);
    cacheEntry_.assign(kCacheSlots, 0);
  }
  bins_ = {};
  opaque_ = int(palette_.size());
  cellStart_.assign(kBins, -1);
  cellCount_.assign(kBins, 0);
  candidates_.clear();
  transparent_ = -1;
  if (sawTransparent_) {
    transparent_ = int(palette_.size());
    palette_.push_back(transparentColour_);
  }
}

// Median cut over the bins: the box of the largest squared error is cut
// across its widest channel, where the two halves' error is least (which
// suits photographs better than the middle pixel does), until there are
// `entries` boxes. The box means then move to the means of the bins nearest
// them, a few times over.
void Quantiser::Cut(int entries) {
  std::vector<Item> items;
  for (const Bin& b : bins_)
    if (b.count) {
      const double w = double(b.count);
      items.push_back({w, {double(b.r) / w, double(b.g) / w, double(b.b) / w}});
    }
  if (items.empty()) return;
  std::vector<Box> boxes;
  {
    Box all{0, items.size(), {}};
    for (const Item& i : items) all.sums.Add(i);
    boxes.push_back(all);
  }
  std::vector<Sums> prefix;
  while (int(boxes.size()) < entries) {
    Box* widest = nullptr;
    for (Box& b : boxes)
      if (b.end - b.begin >= 2 && b.sums.Error() > 0 &&
          (!widest || b.sums.Error() > widest->sums.Error()))
        widest = &b;
    if (!widest) break;
    boxes.push_back(Split(items, *widest, prefix));
  }

  std::vector<std::array<double, 3>> means;
  for (const Box& b : boxes)
    means.push_back({b.sums.c[0] / b.sums.w, b.sums.c[1] / b.sums.w, b.sums.c[2] / b.sums.w});
  Refine(items, means);
  for (const auto& m : means) {
    auto channel = [](double v) { return std::uint32_t(std::clamp(std::lround(v), 0L, 255L)); };
    palette_.push_back(channel(m[0]) << 16 | channel(m[1]) << 8 | channel(m[2]));
  }
  std::sort(palette_.begin(), palette_.end());
  palette_.erase(std::unique(palette_.begin(), palette_.end()), palette_.end());
}

// The entries that may be nearest to a colour of the cell (a bin: 8 levels
// a channel from `low`): every entry no further from the cell than the
// furthest corner of the cell is from the entry whose furthest corner is nearest.
void Quantiser::FindCandidates(int cell) {
  const int low[3] = {(cell >> 10) << 3, (cell >> 5 & 31) << 3, (cell & 31) << 3};
  int least[kMaxEntries];
  int bound = 1 << 30;
  for (int e = 0; e < opaque_; ++e) {
    const std::uint32_t c = palette_[std::size_t(e)];
    const int v[3] = {Red(c), Green(c), Blue(c)};
    int nearest = 0, furthest = 0;
    for (int k = 0; k < 3; ++k) {
      const int below = low[k] - v[k], above = v[k] - (low[k] + 7);
      const int out = std::max({below, above, 0});
      const int far = std::max(v[k] - low[k], low[k] + 7 - v[k]);
      nearest += out * out;
      furthest += far * far;
    }
    least[e] = nearest;
    bound = std::min(bound, furthest);
  }
  cellStart_[std::size_t(cell)] = std::int32_t(candidates_.size());
  for (int e = 0; e < opaque_; ++e)
    if (least[e] <= bound) candidates_.push_back(std::uint8_t(e));
  cellCount_[std::size_t(cell)] =
      std::uint16_t(candidates_.size() - std::size_t(cellStart_[std::size_t(cell)]));
}

// The opaque entry nearest the colour: the least sum of squared channel
// differences, the first entry of those as near.
int Quantiser::Nearest(std::uint32_t c) {
  if (opaque_ == 0) return 0;
  const int r = Red(c), g = Green(c), b = Blue(c);
  const int cell = (r >> 3) << 10 | (g >> 3) << 5 | b >> 3;
  if (cellStart_[std::size_t(cell)] < 0) FindCandidates(cell);
  const std::uint8_t* e = candidates_.data() + cellStart_[std::size_t(cell)];
  int best = 0, bestDistance = 1 << 30;
  for (int i = 0, n = cellCount_[std::size_t(cell)]; i < n; ++i) {
    const std::uint32_t p = palette_[e[i]];
    const int dr = Red(p) - r, dg = Green(p) - g, db = Blue(p) - b;
    const int d = dr * dr + dg * dg + db * db;
    if (d < bestDistance) bestDistance = d, best = e[i];
  }
  return best;
}

void Quantiser::Map(const std::uint32_t* p, std::size_t n, bool alpha, std::uint8_t* out) {
  std::uint32_t last = 0xFFFFFFFFu;
  std::uint8_t lastEntry = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (Transparent(p[i], alpha)) {
      out[i] = std::uint8_t(transparent_);
      continue;
    }
    const std::uint32_t c = p[i] & kRgb;
    if (c != last) {
      last = c;
      if (exact_) {
        const std::uint32_t slot = std::uint32_t(ExactSlot(c));
        lastEntry = exactSlots_[slot] ? exactEntry_[slot] : std::uint8_t(Nearest(c));
      } else {
        const std::size_t slot = Hash(c, kCacheBits);
        if (cacheKey_[slot] != c + 1) {
          cacheKey_[slot] = c + 1;
          cacheEntry_[slot] = std::uint8_t(Nearest(c));
        }
        lastEntry = cacheEntry_[slot];
      }
    }
    out[i] = lastEntry;
  }
}

}  // namespace xkvcli
