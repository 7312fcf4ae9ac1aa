// Channel histograms of large 32-bit pictures through tables of pair counts.
//
// Three counter updates a pixel, one a channel, limit the plain loop; and
// where neighbours share values each update waits for the last one to the
// same counter. Here a pixel's blue and green bytes (its low 16 bits) index
// one table of 65,536 counters, and the red bytes of two neighbouring pixels
// another: three updates for two pixels. The tables' row and column sums are
// the channel histograms. The 512 KiB of tables fit the second cache level;
// pixels are fetched 4 KiB ahead so that the waits for memory do not take the
// first level's miss buffers that the table updates need. Blocks of 16
// pixels of one colour (flat areas) go into the tables in two updates.
#pragma once
#include <emmintrin.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace xkv {

class PairHistogram {
 public:
  // Below this many pixels the plain loop is as fast: the tables' clearing
  // and summing, and fresh pages for them, are not paid back.
  static constexpr std::int64_t kMinPixels = std::int64_t{1} << 20;

  // Takes the tables from the heap, cleared; false when they cannot be had.
  // Nothing else is called before this succeeds.
  bool Allocate() {
    tables_.reset(new (std::nothrow) std::uint32_t[2 * kTable]());
    return tables_ != nullptr;
  }

  // Counts the count pixels of row. next is the picture's following row of
  // the same length, or nullptr for the last: its first pixels are only
  // fetched ahead, never read, and no fetch leaves the two rows.
  void AddRow(const std::uint8_t* row, std::int32_t count, const std::uint8_t* next) {
    std::uint32_t* const blueGreen = tables_.get();
    std::uint32_t* const redPairs = blueGreen + kTable;
    const std::intptr_t rowEnd = 4 * std::intptr_t{count};
    const __m128i low = _mm_set1_epi32(0xFF);
    alignas(16) std::uint16_t pairs[8];
    std::int32_t x = 0;
    for (; count - x >= 16; x += 16) {
      const std::intptr_t ahead = 4 * std::intptr_t{x} + kAhead;
      if (ahead < rowEnd)
        __builtin_prefetch(row + ahead);
      else if (next && ahead - rowEnd < rowEnd)
        __builtin_prefetch(next + (ahead - rowEnd));
      const std::uint8_t* q = row + 4 * x;
      __m128i v[4];
      for (int i = 0; i < 4; ++i)
        v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * i));
      // Sixteen pixels of the first one's colour: one update a table instead
      // of a chain of 24 to the same two counters.
      if (OneColour(v)) {
        blueGreen[Load16(q)] += 16;
        redPairs[q[2] * 0x101u] += 8;
        continue;
      }
      // The red bytes of the 16 pixels in order, as 8 words of two.
      auto reds = [&](int i) { return _mm_and_si128(_mm_srli_epi32(v[i], 16), low); };
      _mm_store_si128(
          reinterpret_cast<__m128i*>(pairs),
          _mm_packus_epi16(_mm_packs_epi32(reds(0), reds(1)), _mm_packs_epi32(reds(2), reds(3))));
      for (int k = 0; k < 16; ++k) ++blueGreen[Load16(q + 4 * k)];
      for (int k = 0; k < 8; ++k) ++redPairs[pairs[k]];
    }
    for (; x < count; ++x) {
      const std::uint8_t* q = row + 4 * x;
      ++blueGreen[Load16(q)];
      ++red_[q[2]];
    }
  }

  // Whether the sixteen pixels v hold have the first one's colour (fourth
  // bytes aside).
  static bool OneColour(const __m128i (&v)[4]) {
    const __m128i first = _mm_shuffle_epi32(v[0], 0);
    const __m128i differ = _mm_and_si128(
        _mm_or_si128(_mm_or_si128(_mm_xor_si128(v[0], first), _mm_xor_si128(v[1], first)),
                     _mm_or_si128(_mm_xor_si128(v[2], first), _mm_xor_si128(v[3], first))),
        _mm_set1_epi32(0x00FFFFFF));
    return _mm_movemask_epi8(_mm_cmpeq_epi32(differ, _mm_setzero_si128())) == 0xFFFF;
  }

  // Adds the counts so far to n ([channel][value], channels red, green,
  // blue) and clears the tables.
  void DrainInto(std::uint32_t (&n)[3][256]) {
    std::uint32_t* const blueGreen = tables_.get();
    std::uint32_t* const redPairs = blueGreen + kTable;
    // Entry hi * 256 + lo counts pixels (or pairs) with value lo in the
    // first place and hi in the second.
    AddSums(blueGreen, n[2], n[1]);
    AddSums(redPairs, n[0], n[0]);
    for (int i = 0; i < 256; ++i) n[0][i] += red_[i];
    std::memset(blueGreen, 0, 2 * kTable * sizeof(std::uint32_t));
    std::memset(red_, 0, sizeof red_);
  }

 private:
  static constexpr std::int32_t kTable = 65536;
  static constexpr std::intptr_t kAhead = 4096;

  static std::uint32_t Load16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }

  // Column sums into lo, row sums into hi (the same array for the red pairs,
  // whose both places are red).
  static void AddSums(const std::uint32_t* t, std::uint32_t* lo, std::uint32_t* hi) {
    std::uint32_t columns[256] = {};
    for (int h = 0; h < 256; ++h) {
      const std::uint32_t* line = t + 256 * h;
      std::uint32_t s = 0;
      for (int l = 0; l < 256; ++l) {
        columns[l] += line[l];
        s += line[l];
      }
      hi[h] += s;
    }
    for (int l = 0; l < 256; ++l) lo[l] += columns[l];
  }

  std::unique_ptr<std::uint32_t[]> tables_;
  std::uint32_t red_[256] = {};  // red of the pixels left over at rows' ends
};

}  // namespace xkv
