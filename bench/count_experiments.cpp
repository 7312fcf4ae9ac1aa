// Ways of building CountColorsXKV's three channel histograms, each checked
// for giving exactly the plugin's counts and timed beside memcpy of the same
// picture in one run: today's loop (a copy of it, and the plugin's own call
// through the host), several histogram copies, 16-bit counters flushed before
// they can wrap, AVX-512 gather and scatter with conflict detection, tables
// indexed by two channels of a pixel or one channel of two pixels (with and
// without fetching the pixels ahead), and a test for blocks of one colour in
// front of the plain loops. Contents: the benchmark's random and photo-like
// pictures, a camera-like one (low bits noisy), a screen-like one (flat
// rectangles, a tenth of the pixels other), and blocks of 8 pixels that are
// of one colour or not at even odds (the worst case for the block test).
// The plugin's own call is the one the library in this build makes.
//
//   count_experiments [--sizes=2048,4096] [--rounds=N] [--check-only]
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bench/experiment_options.h"
#include "host/host.h"
#include "pixels/count_kernels.h"
#include "testsupport/contents.h"
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

using xkvhost::Host;
using xkvhost::Obj;
using xkvhost::Ref;
using xkvhost::Value;

inline void Escape(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

using xkvtest::Mix;

inline std::uint32_t Load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// [channel][value]; channel 0 red (byte 2), 1 green (byte 1), 2 blue (byte 0).
struct Hist {
  std::uint32_t n[3][256];
};

// Adds `by` to each channel's counter of the pixel word u, in counters of
// any width.
template <class C>
inline void Count(C (&n)[3][256], std::uint32_t u, std::uint32_t by = 1) {
  n[0][(u >> 16) & 0xFF] += by;
  n[1][(u >> 8) & 0xFF] += by;
  n[2][u & 0xFF] += by;
}

template <class C>
inline void AddInto(Hist& out, const C (&n)[3][256]) {
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 256; ++i) out.n[c][i] += n[c][i];
}

struct Picture {
  const std::uint8_t* base;
  std::ptrdiff_t rowBytes;
  int width, height;
  const std::uint8_t* Row(int y) const { return base + rowBytes * y; }
};

using Kernel = void (*)(const Picture&, Hist&);

// ------------------------------------------------------------ today

// The plugin's loop: three counter updates a pixel into one histogram a channel.
void Today(const Picture& p, Hist& out) {
  Hist h{};
  for (int y = 0; y < p.height; ++y) {
    const std::uint8_t* row = p.Row(y);
    for (int x = 0; x < p.width; ++x) {
      const std::uint32_t v = Load32(row + 4 * x);
      Count(h.n, v);
    }
  }
  AddInto(out, h.n);
}

// Four copies, pixel x into copy x mod 4: equal neighbours no longer wait on
// each other's updates.
void Copies4(const Picture& p, Hist& out) {
  alignas(64) std::uint32_t h[4][3][256] = {};
  for (int y = 0; y < p.height; ++y) {
    const std::uint8_t* row = p.Row(y);
    int x = 0;
    for (; p.width - x >= 4; x += 4)
      for (int k = 0; k < 4; ++k) {
        const std::uint32_t v = Load32(row + 4 * (x + k));
        Count(h[k], v);
      }
    for (; x < p.width; ++x) {
      const std::uint32_t v = Load32(row + 4 * x);
      Count(h[0], v);
    }
  }
  for (int k = 0; k < 4; ++k) AddInto(out, h[k]);
}

// ------------------------------------------------------------ 16-bit counters

// Calls f(row pointer, pixels) for the picture's rows cut in pieces of at most
// piece pixels, and flush() whenever the next piece could take some copy's
// counters past limit increments since the last flush (and once at the end).
// Each piece gives a copy at most ceil(pixels / copies) increments.
template <class F, class Flush>
void Pieces(const Picture& p, int piece, int copies, std::uint32_t limit, F f, Flush flush) {
  std::uint32_t pending = 0;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; x += piece) {
      const int n = std::min(piece, p.width - x);
      const std::uint32_t most = static_cast<std::uint32_t>((n + copies - 1) / copies);
      if (pending + most > limit) {
        flush();
        pending = 0;
      }
      f(p.Row(y) + 4 * x, n);
      pending += most;
    }
  flush();
}

template <int kCopies>
void Packed16(const Picture& p, Hist& out) {
  alignas(64) std::uint16_t h[kCopies][3][256] = {};
  auto flush = [&] {
    for (int k = 0; k < kCopies; ++k) AddInto(out, h[k]);
    std::memset(h, 0, sizeof h);
  };
  Pieces(
      p, 4096, kCopies, 0xFFFF,
      [&](const std::uint8_t* row, int n) {
        int x = 0;
        for (; n - x >= kCopies; x += kCopies)
          for (int k = 0; k < kCopies; ++k) {
            const std::uint32_t v = Load32(row + 4 * (x + k));
            Count(h[k], v);
          }
        for (int k = 0; x < n; ++x, ++k) {
          const std::uint32_t v = Load32(row + 4 * x);
          Count(h[k], v);
        }
      },
      flush);
}

// Two 16-bit counters in one word, the same value of two channels: the word
// for value v holds red's count of v low and green's high; blue alone. Still
// three updates a pixel, but two cache lines of counters fewer.
void PackedPairs16(const Picture& p, Hist& out) {
  alignas(64) std::uint32_t rg[256] = {};
  alignas(64) std::uint16_t b[256] = {};
  auto flush = [&] {
    for (int i = 0; i < 256; ++i) {
      out.n[0][i] += rg[i] & 0xFFFF;
      out.n[1][i] += rg[i] >> 16;
      out.n[2][i] += b[i];
    }
    std::memset(rg, 0, sizeof rg);
    std::memset(b, 0, sizeof b);
  };
  Pieces(
      p, 4096, 1, 0xFFFF,
      [&](const std::uint8_t* row, int n) {
        for (int x = 0; x < n; ++x) {
          const std::uint32_t v = Load32(row + 4 * x);
          rg[(v >> 16) & 0xFF] += 1;
          rg[(v >> 8) & 0xFF] += 0x10000;
          ++b[v & 0xFF];
        }
      },
      flush);
}

// ------------------------------------------------------------ AVX-512

#define XKV_AVX512 __attribute__((target("avx512f,avx512bw,avx512cd,avx512vpopcntdq")))

// GCC 12 takes the unmasked forms' pass-through for an uninitialised vector
// and warns; the zero-masking forms with every lane selected are the same
// instructions without that.
constexpr __mmask16 kEveryLane = 0xFFFF;
XKV_AVX512 inline __m512i Slli(__m512i v, unsigned n) {
  return _mm512_maskz_slli_epi32(kEveryLane, v, n);
}
XKV_AVX512 inline __m512i Srli(__m512i v, unsigned n) {
  return _mm512_maskz_srli_epi32(kEveryLane, v, n);
}
XKV_AVX512 inline __m512i PermuteLanes(__m512i index, __m512i v) {
  return _mm512_maskz_permutexvar_epi32(kEveryLane, index, v);
}
XKV_AVX512 inline __m512i Gather(__m512i index, const void* base) {
  return _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), kEveryLane, index, base, 4);
}

// Sixteen pixels a step: for each channel, gather the counters of the 16
// values, add to each lane 1 + the number of earlier lanes with the same
// value (vpconflictd), scatter back. Scatters to one address keep the highest
// lane's value, which has seen every equal lane.
XKV_AVX512 void Conflict(const Picture& p, Hist& out) {
  alignas(64) std::int32_t t[768] = {};  // red, green, blue
  const __m512i low = _mm512_set1_epi32(0xFF), one = _mm512_set1_epi32(1);
  const __m512i gOff = _mm512_set1_epi32(256), bOff = _mm512_set1_epi32(512);
  for (int y = 0; y < p.height; ++y) {
    const std::uint8_t* row = p.Row(y);
    int x = 0;
    for (; p.width - x >= 16; x += 16) {
      const __m512i v = _mm512_loadu_si512(row + 4 * x);
      const __m512i idx[3] = {_mm512_and_si512(Srli(v, 16), low),
                              _mm512_add_epi32(_mm512_and_si512(Srli(v, 8), low), gOff),
                              _mm512_add_epi32(_mm512_and_si512(v, low), bOff)};
      for (const __m512i& i : idx) {
        const __m512i inc = _mm512_add_epi32(_mm512_popcnt_epi32(_mm512_conflict_epi32(i)), one);
        const __m512i c = Gather(i, t);
        _mm512_i32scatter_epi32(t, i, _mm512_add_epi32(c, inc), 4);
      }
    }
    for (; x < p.width; ++x) {
      const std::uint32_t v = Load32(row + 4 * x);
      ++t[(v >> 16) & 0xFF];
      ++t[256 + ((v >> 8) & 0xFF)];
      ++t[512 + (v & 0xFF)];
    }
  }
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 256; ++i) out.n[c][i] += static_cast<std::uint32_t>(t[256 * c + i]);
}

// Gather and scatter without conflicts: a copy of the counters per lane
// (counter v of lane k at 16 v + k), 48 KiB of 32-bit counters.
XKV_AVX512 void LaneCopies16(const Picture& p, Hist& out) {
  static thread_local std::vector<std::uint32_t> store;
  store.assign(768 * 16, 0);
  std::uint32_t* t = store.data();
  const __m512i low = _mm512_set1_epi32(0xFF);
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i gOff = _mm512_set1_epi32(256 * 16), bOff = _mm512_set1_epi32(512 * 16);
  const __m512i one = _mm512_set1_epi32(1);
  auto flush = [&] {
    for (int c = 0; c < 3; ++c)
      for (int i = 0; i < 256; ++i) {
        std::uint32_t s = 0;
        for (int k = 0; k < 16; ++k) s += t[(256 * c + i) * 16 + k];
        out.n[c][i] += s;
      }
    std::fill(store.begin(), store.end(), 0);
  };
  Hist tail{};
  for (int y = 0; y < p.height; ++y) {
    const std::uint8_t* row = p.Row(y);
    int x = 0;
    for (; p.width - x >= 16; x += 16) {
      const __m512i v = _mm512_loadu_si512(row + 4 * x);
      const __m512i idx[3] = {
          _mm512_add_epi32(Slli(_mm512_and_si512(Srli(v, 16), low), 4), lane),
          _mm512_add_epi32(_mm512_add_epi32(Slli(_mm512_and_si512(Srli(v, 8), low), 4), lane),
                           gOff),
          _mm512_add_epi32(_mm512_add_epi32(Slli(_mm512_and_si512(v, low), 4), lane), bOff)};
      for (const __m512i& i : idx) {
        const __m512i c = Gather(i, t);
        _mm512_i32scatter_epi32(t, i, _mm512_add_epi32(c, one), 4);
      }
    }
    for (; x < p.width; ++x) {
      const std::uint32_t v = Load32(row + 4 * x);
      Count(tail.n, v);
    }
  }
  // 32-bit words per lane: a lane sees at most width / 16 * height pixels,
  // below 2^32 for any picture here, so one flush at the end suffices.
  flush();
  AddInto(out, tail.n);
}

// ------------------------------------------------------------ pair tables

// Column and row sums of a 256 x 256 table t[hi * 256 + lo]: value k is
// counted once for each entry whose low byte is k and once for each whose
// high byte is k (into lo and hi, which may be the same histogram).
void AddPairTable(const std::uint32_t* t, std::uint32_t* lo, std::uint32_t* hi) {
  std::uint32_t col[256] = {};
  for (int h = 0; h < 256; ++h) {
    std::uint32_t s = 0;
    for (int l = 0; l < 256; ++l) {
      col[l] += t[h * 256 + l];
      s += t[h * 256 + l];
    }
    hi[h] += s;
  }
  for (int l = 0; l < 256; ++l) lo[l] += col[l];
}

// One table for blue and green together (the pixel's low 16 bits), one for
// red: two updates a pixel.
void PairBlueGreen(const Picture& p, Hist& out) {
  std::unique_ptr<std::uint32_t[]> bg(new std::uint32_t[65536]());
  std::uint32_t r[256] = {};
  for (int y = 0; y < p.height; ++y) {
    const std::uint8_t* row = p.Row(y);
    for (int x = 0; x < p.width; ++x) {
      const std::uint32_t v = Load32(row + 4 * x);
      ++bg[v & 0xFFFF];
      ++r[(v >> 16) & 0xFF];
    }
  }
  AddPairTable(bg.get(), out.n[2], out.n[1]);
  for (int i = 0; i < 256; ++i) out.n[0][i] += r[i];
}

// One table a channel indexed by that channel of two neighbouring pixels:
// three updates for two pixels, 768 KiB of counters.
template <bool kPext>
__attribute__((target("bmi2"))) void PairPixels(const Picture& p, Hist& out) {
  std::unique_ptr<std::uint32_t[]> t(new std::uint32_t[3 * 65536]());
  std::uint32_t* tr = t.get();
  std::uint32_t* tg = tr + 65536;
  std::uint32_t* tb = tg + 65536;
  Hist tail{};
  for (int y = 0; y < p.height; ++y) {
    const std::uint8_t* row = p.Row(y);
    int x = 0;
    for (; p.width - x >= 2; x += 2) {
      const std::uint64_t w = Load64(row + 4 * x);
      if (kPext) {
        ++tr[_pext_u64(w, 0x00FF000000FF0000ull)];
        ++tg[_pext_u64(w, 0x0000FF000000FF00ull)];
        ++tb[_pext_u64(w, 0x000000FF000000FFull)];
      } else {
        ++tr[((w >> 16) & 0xFF) | ((w >> 40) & 0xFF00)];
        ++tg[((w >> 8) & 0xFF) | ((w >> 32) & 0xFF00)];
        ++tb[(w & 0xFF) | ((w >> 24) & 0xFF00)];
      }
    }
    if (x < p.width) {
      const std::uint32_t v = Load32(row + 4 * x);
      Count(tail.n, v);
    }
  }
  for (int c = 0; c < 3; ++c) {
    AddPairTable(t.get() + 65536 * c, out.n[c], out.n[c]);
    for (int i = 0; i < 256; ++i) out.n[c][i] += tail.n[c][i];
  }
}

// Blue-green of each pixel in one table, red of two pixels in another: three
// updates for two pixels, 512 KiB of counters.
template <bool kPext>
__attribute__((target("bmi2"))) void PairMixed(const Picture& p, Hist& out) {
  std::unique_ptr<std::uint32_t[]> t(new std::uint32_t[2 * 65536]());
  std::uint32_t* bg = t.get();
  std::uint32_t* rr = bg + 65536;
  std::uint32_t r[256] = {};
  for (int y = 0; y < p.height; ++y) {
    const std::uint8_t* row = p.Row(y);
    int x = 0;
    for (; p.width - x >= 2; x += 2) {
      const std::uint64_t w = Load64(row + 4 * x);
      ++bg[w & 0xFFFF];
      ++bg[(w >> 32) & 0xFFFF];
      ++rr[kPext ? _pext_u64(w, 0x00FF000000FF0000ull) : ((w >> 16) & 0xFF) | ((w >> 40) & 0xFF00)];
    }
    if (x < p.width) {
      const std::uint32_t v = Load32(row + 4 * x);
      ++bg[v & 0xFFFF];
      ++r[(v >> 16) & 0xFF];
    }
  }
  AddPairTable(bg, out.n[2], out.n[1]);
  AddPairTable(rr, out.n[0], out.n[0]);
  for (int i = 0; i < 256; ++i) out.n[0][i] += r[i];
}

// ------------------------------------------------------------ blocks of one colour

// Sixteen pixels at a time: when all have the first one's colour (fourth byte
// aside), three additions of 16; otherwise the plain loop over the sixteen.
XKV_AVX512 void RunsToday(const Picture& p, Hist& out) {
  Hist h{};
  const __m512i colour = _mm512_set1_epi32(0x00FFFFFF);
  for (int y = 0; y < p.height; ++y) {
    const std::uint8_t* row = p.Row(y);
    int x = 0;
    for (; p.width - x >= 16; x += 16) {
      const __m512i v = _mm512_loadu_si512(row + 4 * x);
      const __m512i first = PermuteLanes(_mm512_setzero_si512(), v);
      const std::uint32_t f = Load32(row + 4 * x);
      if (_mm512_test_epi32_mask(_mm512_xor_si512(v, first), colour) == 0) {
        Count(h.n, f, 16);
        continue;
      }
      for (int k = 0; k < 16; ++k) {
        const std::uint32_t u = Load32(row + 4 * (x + k));
        Count(h.n, u);
      }
    }
    for (; x < p.width; ++x) {
      const std::uint32_t u = Load32(row + 4 * x);
      Count(h.n, u);
    }
  }
  AddInto(out, h.n);
}

// The same test with SSE2, four pixels at a time (every x86 processor the
// plugin runs on).
void RunsToday4(const Picture& p, Hist& out) {
  Hist h{};
  const __m128i colour = _mm_set1_epi32(0x00FFFFFF);
  for (int y = 0; y < p.height; ++y) {
    const std::uint8_t* row = p.Row(y);
    int x = 0;
    for (; p.width - x >= 8; x += 8) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4 * x));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4 * x + 16));
      const __m128i first = _mm_shuffle_epi32(a, 0);
      const __m128i diff =
          _mm_and_si128(_mm_or_si128(_mm_xor_si128(a, first), _mm_xor_si128(b, first)), colour);
      const std::uint32_t f = Load32(row + 4 * x);
      if (_mm_movemask_epi8(_mm_cmpeq_epi32(diff, _mm_setzero_si128())) == 0xFFFF) {
        Count(h.n, f, 8);
        continue;
      }
      for (int k = 0; k < 8; ++k) {
        const std::uint32_t u = Load32(row + 4 * (x + k));
        Count(h.n, u);
      }
    }
    for (; x < p.width; ++x) {
      const std::uint32_t u = Load32(row + 4 * x);
      Count(h.n, u);
    }
  }
  AddInto(out, h.n);
}

// One-colour blocks of 8 with the run held in registers: a block of the run's
// colour only lengthens the run, which reaches the counters when the colour
// changes (no chain of updates to one counter through memory); other pixels
// go through 16-bit counters flushed before they can wrap.
void RunsHeld16(const Picture& p, Hist& out) {
  alignas(64) std::uint16_t h[3][256] = {};
  const __m128i colour = _mm_set1_epi32(0x00FFFFFF);
  std::uint32_t runColour = 0, runLength = 0, pending = 0;
  auto flushRun = [&] {
    Count(out.n, runColour, runLength);
    runLength = 0;
  };
  auto flush = [&] {
    AddInto(out, h);
    std::memset(h, 0, sizeof h);
    pending = 0;
  };
  auto one = [&](std::uint32_t u) { Count(h, u); };
  for (int y = 0; y < p.height; ++y) {
    const std::uint8_t* row = p.Row(y);
    if (pending + static_cast<std::uint32_t>(p.width) > 0xFFFF) flush();
    if (p.width > 0xFFFF) {
      // Rows this long: no runs, pieces that fit the 16-bit counters.
      for (int x = 0; x < p.width; ++x) {
        if (pending == 0xFFFF) flush();
        one(Load32(row + 4 * x));
        ++pending;
      }
      continue;
    }
    int x = 0;
    for (; p.width - x >= 8; x += 8) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4 * x));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4 * x + 16));
      const __m128i first = _mm_shuffle_epi32(a, 0);
      const __m128i diff =
          _mm_and_si128(_mm_or_si128(_mm_xor_si128(a, first), _mm_xor_si128(b, first)), colour);
      if (_mm_movemask_epi8(_mm_cmpeq_epi32(diff, _mm_setzero_si128())) == 0xFFFF) {
        const std::uint32_t f = Load32(row + 4 * x) & 0x00FFFFFFu;
        if (f != runColour) {
          flushRun();
          runColour = f;
        }
        runLength += 8;
        continue;
      }
      for (int k = 0; k < 8; ++k) one(Load32(row + 4 * (x + k)));
    }
    for (; x < p.width; ++x) one(Load32(row + 4 * x));
    pending += static_cast<std::uint32_t>(p.width);
    if (runLength > 0x7FFFFFFFu - static_cast<std::uint32_t>(p.width)) flushRun();
  }
  flushRun();
  flush();
}

// Blue-green pairs with the pixels fetched past the second cache level.
void PairBlueGreenNta(const Picture& p, Hist& out) {
  std::unique_ptr<std::uint32_t[]> bg(new std::uint32_t[65536]());
  std::uint32_t r[256] = {};
  for (int y = 0; y < p.height; ++y) {
    const std::uint8_t* row = p.Row(y);
    for (int x = 0; x < p.width; ++x) {
      if ((x & 15) == 0)
        _mm_prefetch(reinterpret_cast<const char*>(row + 4 * x + 2048), _MM_HINT_NTA);
      const std::uint32_t v = Load32(row + 4 * x);
      ++bg[v & 0xFFFF];
      ++r[(v >> 16) & 0xFF];
    }
  }
  AddPairTable(bg.get(), out.n[2], out.n[1]);
  for (int i = 0; i < 256; ++i) out.n[0][i] += r[i];
}

// The pair tables and today's loop with the pixels fetched kDistance bytes
// ahead into the second cache level (kHint 1) or all levels (kHint 0), so
// that waits for memory do not hold the first level's miss buffers that
// the table's updates need.
template <int kDistance, int kHint>
__attribute__((target("bmi2"))) void PairMixedAhead(const Picture& p, Hist& out) {
  std::unique_ptr<std::uint32_t[]> t(new std::uint32_t[2 * 65536]());
  std::uint32_t* bg = t.get();
  std::uint32_t* rr = bg + 65536;
  std::uint32_t r[256] = {};
  for (int y = 0; y < p.height; ++y) {
    const std::uint8_t* row = p.Row(y);
    int x = 0;
    for (; p.width - x >= 16; x += 16) {
      const std::uint8_t* ahead = row + 4 * x + kDistance;
      // Past a row's end this reaches into the next rows (the experiment's
      // pictures are one block); a prefetch never faults.
      _mm_prefetch(reinterpret_cast<const char*>(ahead), kHint == 0 ? _MM_HINT_T0 : _MM_HINT_T1);
      for (int k = 0; k < 16; k += 2) {
        const std::uint64_t w = Load64(row + 4 * (x + k));
        ++bg[w & 0xFFFF];
        ++bg[(w >> 32) & 0xFFFF];
        ++rr[_pext_u64(w, 0x00FF000000FF0000ull)];
      }
    }
    for (; x < p.width; ++x) {
      const std::uint32_t v = Load32(row + 4 * x);
      ++bg[v & 0xFFFF];
      ++r[(v >> 16) & 0xFF];
    }
  }
  AddPairTable(bg, out.n[2], out.n[1]);
  AddPairTable(rr, out.n[0], out.n[0]);
  for (int i = 0; i < 256; ++i) out.n[0][i] += r[i];
}

// The same with 32-bit words (k64 false: the form for every build, the
// 32-bit Windows one too) or 64-bit ones, and the fetch ahead kept inside the
// row (kClamp) or not.
template <bool k64, bool kClamp>
void PairMixed32(const Picture& p, Hist& out) {
  constexpr int kAhead = 4096;
  std::unique_ptr<std::uint32_t[]> t(new std::uint32_t[2 * 65536]());
  std::uint32_t* bg = t.get();
  std::uint32_t* rr = bg + 65536;
  std::uint32_t r[256] = {};
  for (int y = 0; y < p.height; ++y) {
    const std::uint8_t* row = p.Row(y);
    const std::ptrdiff_t rowEnd = 4 * std::ptrdiff_t(p.width);
    int x = 0;
    for (; p.width - x >= 16; x += 16) {
      if (!kClamp || 4 * x + kAhead < rowEnd) __builtin_prefetch(row + 4 * x + kAhead);
      for (int k = 0; k < 16; k += 2) {
        std::uint32_t a, b;
        if (k64) {
          const std::uint64_t w = Load64(row + 4 * (x + k));
          a = static_cast<std::uint32_t>(w);
          b = static_cast<std::uint32_t>(w >> 32);
        } else {
          a = Load32(row + 4 * (x + k));
          b = Load32(row + 4 * (x + k + 1));
        }
        ++bg[a & 0xFFFF];
        ++bg[b & 0xFFFF];
        ++rr[((a >> 16) & 0xFF) | ((b >> 8) & 0xFF00)];
      }
    }
    for (; x < p.width; ++x) {
      const std::uint32_t v = Load32(row + 4 * x);
      ++bg[v & 0xFFFF];
      ++r[(v >> 16) & 0xFF];
    }
  }
  AddPairTable(bg, out.n[2], out.n[1]);
  AddPairTable(rr, out.n[0], out.n[0]);
  for (int i = 0; i < 256; ++i) out.n[0][i] += r[i];
}

inline std::uint32_t Load16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Blue-green indices read straight from the pixels as 16-bit words, the red
// pairs of 16 pixels made with SSE2 (shift, mask, two packs) and read back
// from a small array: no arithmetic per pixel in general registers. Pixels
// are fetched 4 KiB ahead, past a row's end into the next row, never outside
// the picture's rows.
void PairSse2(const Picture& p, Hist& out) {
  constexpr int kAhead = 4096;
  std::unique_ptr<std::uint32_t[]> t(new std::uint32_t[2 * 65536]());
  std::uint32_t* bg = t.get();
  std::uint32_t* rr = bg + 65536;
  std::uint32_t r[256] = {};
  const __m128i low = _mm_set1_epi32(0xFF);
  alignas(16) std::uint16_t pairs[8];
  for (int y = 0; y < p.height; ++y) {
    const std::uint8_t* row = p.Row(y);
    const std::uint8_t* next = y + 1 < p.height ? p.Row(y + 1) : nullptr;
    const std::ptrdiff_t rowEnd = 4 * std::ptrdiff_t(p.width);
    int x = 0;
    for (; p.width - x >= 16; x += 16) {
      const std::ptrdiff_t ahead = 4 * std::ptrdiff_t(x) + kAhead;
      if (ahead < rowEnd)
        __builtin_prefetch(row + ahead);
      else if (next && ahead - rowEnd < rowEnd)
        __builtin_prefetch(next + (ahead - rowEnd));
      const std::uint8_t* q = row + 4 * x;
      auto red = [&](int i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * i));
        return _mm_and_si128(_mm_srli_epi32(v, 16), low);
      };
      const __m128i reds =
          _mm_packus_epi16(_mm_packs_epi32(red(0), red(1)), _mm_packs_epi32(red(2), red(3)));
      _mm_store_si128(reinterpret_cast<__m128i*>(pairs), reds);
      for (int k = 0; k < 16; ++k) ++bg[Load16(q + 4 * k)];
      for (int k = 0; k < 8; ++k) ++rr[pairs[k]];
    }
    for (; x < p.width; ++x) {
      const std::uint32_t v = Load32(row + 4 * x);
      ++bg[v & 0xFFFF];
      ++r[(v >> 16) & 0xFF];
    }
  }
  AddPairTable(bg, out.n[2], out.n[1]);
  AddPairTable(rr, out.n[0], out.n[0]);
  for (int i = 0; i < 256; ++i) out.n[0][i] += r[i];
}

// PairSse2 with equal neighbours counted together, so that a run of one
// colour makes half the chain of updates to one counter: pairs of pixels
// with the same blue-green add 2 to one counter (and 1 to a spare one);
// with kBlocks, blocks of 16 pixels of one colour add 16 and 8 (the
// plugin's test).
template <bool kBlocks>
void PairSse2Runs(const Picture& p, Hist& out) {
  constexpr int kAhead = 4096;
  std::unique_ptr<std::uint32_t[]> t(new std::uint32_t[2 * 65536 + 8]());
  std::uint32_t* bg = t.get();
  std::uint32_t* rr = bg + 65536;
  std::uint32_t* spare = rr + 65536;
  std::uint32_t r[256] = {};
  const __m128i low = _mm_set1_epi32(0xFF);
  alignas(16) std::uint16_t pairs[8];
  for (int y = 0; y < p.height; ++y) {
    const std::uint8_t* row = p.Row(y);
    const std::uint8_t* next = y + 1 < p.height ? p.Row(y + 1) : nullptr;
    const std::ptrdiff_t rowEnd = 4 * std::ptrdiff_t(p.width);
    int x = 0;
    for (; p.width - x >= 16; x += 16) {
      const std::ptrdiff_t ahead = 4 * std::ptrdiff_t(x) + kAhead;
      if (ahead < rowEnd)
        __builtin_prefetch(row + ahead);
      else if (next && ahead - rowEnd < rowEnd)
        __builtin_prefetch(next + (ahead - rowEnd));
      const std::uint8_t* q = row + 4 * x;
      __m128i v[4];
      for (int i = 0; i < 4; ++i)
        v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * i));
      if (kBlocks && xkv::PairHistogram::OneColour(v)) {
        bg[Load16(q)] += 16;
        rr[q[2] * 0x101u] += 8;
        continue;
      }
      auto red = [&](int i) { return _mm_and_si128(_mm_srli_epi32(v[i], 16), low); };
      _mm_store_si128(
          reinterpret_cast<__m128i*>(pairs),
          _mm_packus_epi16(_mm_packs_epi32(red(0), red(1)), _mm_packs_epi32(red(2), red(3))));
      for (int k = 0; k < 16; k += 2) {
        const std::uint32_t a = Load16(q + 4 * k), b = Load16(q + 4 * k + 4);
        const bool same = a == b;
        bg[a] += 1 + same;
        (same ? spare[k / 2] : bg[b]) += 1;
      }
      for (int k = 0; k < 8; ++k) ++rr[pairs[k]];
    }
    for (; x < p.width; ++x) {
      const std::uint32_t u = Load32(row + 4 * x);
      ++bg[u & 0xFFFF];
      ++r[(u >> 16) & 0xFF];
    }
  }
  AddPairTable(bg, out.n[2], out.n[1]);
  AddPairTable(rr, out.n[0], out.n[0]);
  for (int i = 0; i < 256; ++i) out.n[0][i] += r[i];
}

// The plugin's kernel: the pair tables with the test for one-colour blocks.
void PairShipped(const Picture& p, Hist& out) {
  xkv::PairHistogram h;
  if (!h.Allocate()) std::abort();
  for (int y = 0; y < p.height; ++y)
    h.AddRow(p.Row(y), p.width, y + 1 < p.height ? p.Row(y + 1) : nullptr);
  h.DrainInto(out.n);
}

template <int kDistance>
void TodayAhead(const Picture& p, Hist& out) {
  Hist h{};
  for (int y = 0; y < p.height; ++y) {
    const std::uint8_t* row = p.Row(y);
    int x = 0;
    for (; p.width - x >= 16; x += 16) {
      _mm_prefetch(reinterpret_cast<const char*>(row + 4 * x + kDistance), _MM_HINT_T0);
      for (int k = 0; k < 16; ++k) {
        const std::uint32_t v = Load32(row + 4 * (x + k));
        Count(h.n, v);
      }
    }
    for (; x < p.width; ++x) {
      const std::uint32_t v = Load32(row + 4 * x);
      Count(h.n, v);
    }
  }
  AddInto(out, h.n);
}

// ------------------------------------------------------------ the run

struct Approach {
  const char* name;
  Kernel kernel;  // null: a baseline or the plugin's call, timed by its own code
};

const Approach kApproaches[] = {
    {"today (copy)", Today},
    {"4 copies", Copies4},
    {"16-bit x1", Packed16<1>},
    {"16-bit x4", Packed16<4>},
    {"16-bit pairs in a word", PackedPairs16},
    {"conflict (avx512)", Conflict},
    {"lane copies (avx512)", LaneCopies16},
    {"pair: blue-green", PairBlueGreen},
    {"pair: 2 pixels", PairPixels<false>},
    {"pair: 2 pixels pext", PairPixels<true>},
    {"pair: bg + red of 2", PairMixed<false>},
    {"pair: bg + red2 pext", PairMixed<true>},
    {"one-colour blocks 16 (avx512)", RunsToday},
    {"one-colour blocks 8 (sse2)", RunsToday4},
    {"blocks 8 + held run + 16-bit", RunsHeld16},
    {"pair: blue-green, nta", PairBlueGreenNta},
    {"pair: bg+red2, ahead 1K t0", PairMixedAhead<1024, 0>},
    {"pair: bg+red2, ahead 4K t0", PairMixedAhead<4096, 0>},
    {"pair: bg+red2, ahead 4K t1", PairMixedAhead<4096, 1>},
    {"pair: bg+red2, ahead 16K t1", PairMixedAhead<16384, 1>},
    {"pair: bg+red2, 32-bit, in row", PairMixed32<false, true>},
    {"pair: bg+red2, 32-bit, past row", PairMixed32<false, false>},
    {"pair: bg+red2, 64-bit, in row", PairMixed32<true, true>},
    {"pair: bg+red2, 64-bit, past row", PairMixed32<true, false>},
    {"pair: bg+red2, sse2 indices", PairSse2},
    {"pair sse2, equal pairs", PairSse2Runs<false>},
    {"pair sse2, one-colour blocks", PairShipped},
    {"pair sse2, both", PairSse2Runs<true>},
    {"today, ahead 1K", TodayAhead<1024>},
    {"today, ahead 4K", TodayAhead<4096>},
};

bool Avx512Ready() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512vpopcntdq");
}

const char* const kCountColors =
    "CountColorsXKV(byref red as memoryblock, byref blue as memoryblock, byref green as "
    "memoryblock, byref count as integer)";

// The plugin's call on a picture, with three host blocks of zeros made
// beforehand; the blocks hold the histograms after each call.
class PluginCall {
 public:
  PluginCall(Host& h, Ref picture) : h_(h), picture_(picture) {
    for (auto& b : blocks_) b = h.NewMemoryBlock(1024);
    entry_ = h.Find(xkvhost::EntryKind::PictureMethod, kCountColors);
  }
  bool Ready() const { return entry_ != nullptr; }
  // Counts into the blocks (added to what they hold); the count reported.
  std::int32_t Run() {
    std::vector<Value> args = {Value::Object(blocks_[0].get(), xkvhost::ParamType::MemoryBlock),
                               Value::Object(blocks_[1].get(), xkvhost::ParamType::MemoryBlock),
                               Value::Object(blocks_[2].get(), xkvhost::ParamType::MemoryBlock),
                               Value::Int(0)};
    const xkvhost::CallResult r = h_.Call(*entry_, picture_, args);
    if (r.raised) return -2;
    return args[3].i;
  }
  // The histograms, cleared afterwards: red, green (the "blue" block), blue.
  Hist Take() {
    Hist out{};
    for (int c = 0; c < 3; ++c) {
      std::vector<std::uint8_t>& bytes = *h_.BlockBytes(blocks_[c].get());
      std::memcpy(out.n[c], bytes.data(), 1024);
      std::fill(bytes.begin(), bytes.end(), 0);
    }
    return out;
  }

 private:
  Host& h_;
  Ref picture_;
  Obj blocks_[3];
  const xkvhost::CatalogueEntry* entry_ = nullptr;
};

Picture Whole(Host& h, Ref picture) {
  const xkvhost::PictureInfo info = h.Info(picture);
  return {h.Bits(picture), info.rowBytes, info.width, info.height};
}

// Every approach against the plugin's call on the picture, and on a few odd
// windows of it (widths that leave every kind of tail, rows not a multiple
// of 16 bytes apart from the window's start) against today's loop.
bool CheckOne(Host& h, Ref picture, const char* label, bool avx512) {
  bool ok = true;
  PluginCall call(h, picture);
  const Picture whole = Whole(h, picture);
  const std::int32_t count = call.Run();
  const Hist plugin = call.Take();
  if (count != whole.width * whole.height) {
    std::printf("  %s: the plugin reported %d pixels\n", label, count);
    ok = false;
  }
  const int windows[][4] = {{1, 3, 1, 1},  {3, 0, 15, 2},   {0, 1, 17, 3},   {5, 2, 31, 4},
                            {7, 5, 33, 5}, {2, 7, 1001, 6}, {9, 11, 1999, 7}};
  for (const Approach& a : kApproaches) {
    if (!avx512 && std::strstr(a.name, "avx512")) continue;
    Hist got{};
    a.kernel(whole, got);
    if (std::memcmp(&got, &plugin, sizeof got) != 0) {
      std::printf("  %s: %s differs from the plugin\n", label, a.name);
      ok = false;
    }
    for (const auto& w : windows) {
      if (w[0] + w[2] > whole.width || w[1] + w[3] > whole.height) continue;
      const Picture part{whole.base + whole.rowBytes * w[1] + 4 * w[0], whole.rowBytes, w[2], w[3]};
      Hist want{}, have{};
      Today(part, want);
      a.kernel(part, have);
      if (std::memcmp(&want, &have, sizeof want) != 0) {
        std::printf("  %s: %s differs on the window %dx%d at (%d,%d)\n", label, a.name, w[2], w[3],
                    w[0], w[1]);
        ok = false;
      }
    }
  }
  std::printf("  %-44s %s\n", label, ok ? "all exact" : "DIFFERENCES");
  return ok;
}

bool Check(Host& h, bool avx512) {
  std::printf("exactness against the plugin's CountColorsXKV:\n");
  bool ok = true;
  auto make = [&](int w, int hgt, auto pixel) { return h.MakePicture(w, hgt, 32, pixel); };
  {
    Obj p = make(997, 61, [](int x, int y) { return Mix(std::uint32_t(y * 997 + x)); });
    ok &= CheckOne(h, p.get(), "random, random 4th byte, 997x61", avx512);
  }
  {
    Obj p = make(1024, 300, [](int x, int y) { return 0x7F10203Fu + 0 * (x + y); });
    ok &= CheckOne(h, p.get(), "one colour, 1024x300 (counters past 2^16)", avx512);
  }
  {
    Obj p = make(640, 480, [](int x, int y) {
      return (Mix(std::uint32_t(y * 640 + x)) & 0xFF000000u) | 0x00A0B0C0u;
    });
    ok &= CheckOne(h, p.get(), "one colour, every 4th byte, 640x480", avx512);
  }
  {
    Obj p = make(4096, 4096, [](int x, int y) {
      return (Mix(std::uint32_t(y * 4096 + x)) & 0xFF000000u) | std::uint32_t(y * 4096 + x);
    });
    ok &= CheckOne(h, p.get(), "all 2^24 colours once, 4096x4096", avx512);
  }
  {
    // Runs of equal colours of every length from 1 to 40, some crossing
    // blocks of 8 and 16 pixels.
    Obj p = make(1000, 50, [](int x, int y) {
      const int run = 1 + (y % 40);
      return (Mix(std::uint32_t((x / run) * 131 + y)) & 0x00FFFFFFu) | (std::uint32_t(x) << 24);
    });
    ok &= CheckOne(h, p.get(), "runs of 1 to 40 pixels, 1000x50", avx512);
  }
  return ok;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double Time(F f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void Measure(Host& h, int size, const std::string& content, int rounds, bool avx512) {
  Obj pic = h.MakePicture(size, size, 32, [&](int x, int y) -> std::uint32_t {
    if (content == "random") return xkvtest::RandomWord(std::size_t(y) * size + x);
    const std::uint32_t noise = Mix(static_cast<std::uint32_t>((y * size + x) * 4 + 3));
    if (content == "half") {
      // Aligned blocks of 8 pixels, each of one colour or of random ones,
      // even odds: the worst case of a test for one-colour blocks.
      const std::uint32_t block = Mix(static_cast<std::uint32_t>(y * size + x / 8));
      return (block & 1) ? block : noise;
    }
    if (content == "flat") {
      // A screen or chart: rectangles of one colour, a tenth of the pixels
      // (lines, text) of others.
      if (noise % 10 == 0) return noise;
      return 0xFF000000u | Mix(static_cast<std::uint32_t>((y / 23) * 1000 + x / 97));
    }
    // The benchmark's photo-like picture; "noisy": the same with the two low
    // bits of each channel random, as a camera's picture has them (few equal
    // neighbours).
    const std::uint32_t photo = xkvtest::PhotoWord(x, y, size);
    return content == "noisy" ? photo ^ (noise & 0x030303u) : photo;
  });
  const Picture whole = Whole(h, pic.get());
  const std::size_t bytes = std::size_t(whole.rowBytes) * whole.height;
  std::vector<std::uint8_t> dst(bytes, 1);
  PluginCall call(h, pic.get());

  std::vector<std::string> names = {"memcpy", "read (sum of words)", "plugin CountColorsXKV"};
  std::vector<std::function<void()>> runs;
  runs.push_back([&] {
    std::memcpy(dst.data(), whole.base, bytes);
    Escape(dst.data());
  });
  runs.push_back([&] {
    std::uint64_t s = 0;
    const std::uint64_t* w = reinterpret_cast<const std::uint64_t*>(whole.base);
    for (std::size_t i = 0; i < bytes / 8; ++i) s += w[i];
    Escape(&s);
  });
  runs.push_back([&] {
    call.Run();
    Escape(&call);
  });
  Hist sink{};
  for (const Approach& a : kApproaches) {
    if (!avx512 && std::strstr(a.name, "avx512")) continue;
    names.push_back(a.name);
    runs.push_back([&sink, &whole, k = a.kernel] {
      k(whole, sink);
      Escape(&sink);
    });
  }
  std::vector<std::vector<double>> times(runs.size());
  for (auto& r : runs) r();  // warm
  // Rounds interleave the approaches, so that drift in the machine's speed
  // falls on all alike.
  for (int round = 0; round < rounds; ++round)
    for (std::size_t i = 0; i < runs.size(); ++i) times[i].push_back(Time(runs[i]));
  const double memcpyMs = Median(times[0]);
  const double todayMs = Median(times[2]);
  std::printf("\n%d x %d %s (median of %d):\n", size, size, content.c_str(), rounds);
  std::printf("  %-32s %9s %9s %9s\n", "approach", "ms", "x memcpy", "x today");
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const double ms = Median(times[i]);
    std::printf("  %-32s %9.2f %9.2f %9.2f\n", names[i].c_str(), ms, ms / memcpyMs, ms / todayMs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto [sizes, rounds, checkOnly] = xkvbench::ParseExperimentOptions(argc, argv, 15);
#if defined(__GLIBC__)
  // Warm memory for the tables made per call, as in the benchmark.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
#endif
  const bool avx512 = Avx512Ready();
  int status = 0;
  {
    xkvhost::HostOptions options;
    options.newPictureFill = 0;
    Host host(options);
    if (!PluginCall(host, 0).Ready()) {
      std::fprintf(stderr, "CountColorsXKV is not registered\n");
      return 1;
    }
    if (!Check(host, avx512)) status = 1;
    if (!checkOnly)
      for (int size : sizes)
        for (const char* content : {"random", "photo", "noisy", "flat", "half"})
          Measure(host, size, content, rounds, avx512);
    if (!host.GetBooks().Balanced()) {
      std::fprintf(stderr, "books do not balance: %s\n", host.GetBooks().Report().c_str());
      status = 1;
    }
  }
  return status;
}
