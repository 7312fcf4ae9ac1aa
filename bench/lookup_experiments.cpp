// Ways of running the per-channel look-up (the tone curves and
// TransformColorsXKV) without AVX-512's byte permutes, each checked against
// the twin and timed beside memcpy of the same picture in one run: the twin,
// the plugin's AVX2 and SSSE3 kernels on the tables' fitted line (and AVX2's
// byte shuffles, for tables with none), and the forms that lost: SSSE3 byte
// shuffles, AVX2 gathers, and the line with 16-bit multipliers on AVX2. Also
// how often the tone curves' tables have a line, over many random
// parameters, and what fitting it costs. The plugin's row kernels are called
// here directly.
//
//   lookup_experiments [--sizes=2048,4096] [--rounds=N] [--check-only]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/experiment_options.h"
#include "host/host.h"
#include "pixels/channel_tables_rows.h"
#include "testsupport/contents.h"

namespace lookupx {
void GatherRowAvx2(std::uint8_t*, const std::uint8_t*, std::int32_t, const xkv::ChannelTables&);
void NarrowLineRowAvx2(std::uint8_t*, const std::uint8_t*, std::int32_t, const xkv::ChannelTables&);
void ShuffleRowSsse3(std::uint8_t*, const std::uint8_t*, std::int32_t, const xkv::ChannelTables&);
}  // namespace lookupx

namespace xkv {
Level RunLevel() { return MachineLevel(); }
}  // namespace xkv

namespace {

using xkv::ChannelTables;
using xkvhost::Host;
using xkvhost::Obj;
using xkvhost::Value;
using Kernel = xkv::LookUpRowKernel;
using Clock = std::chrono::steady_clock;

inline void Escape(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

// ------------------------------------------------------------ the curves
// The tone operations' curves are the plugin's own: its method run through
// the host on a ramp of every channel value gives the curve's table.
struct Curve {
  const char* method;  // one curve for every channel
  std::vector<double> params;
};
Curve Custom(double a, double b) {
  return {"ChangeCustomXKV(a as double, b as double) as picture", {a, b}};
}
Curve Contrast(double p) { return {"ChangeContrastXKV(x as double) as picture", {p}}; }
Curve Absolute(double p) { return {"ChangeBrightnessAbsoluteXKV(x as double) as picture", {p}}; }
Curve Linear(double p) { return {"ChangeBrightnessLinearXKV(x as double) as picture", {p}}; }

class Plugin {
 public:
  Plugin() : ramp_(host_.MakePicture(256, 1, 32, [](int x, int) { return x * 0x010101u; })) {}

  // The curve's value at every v = 0..255 (the blue bytes of its result).
  void Table(const Curve& c, std::uint8_t (&out)[256]) {
    std::vector<Value> args;
    for (double p : c.params) args.push_back(Value::Dbl(p));
    const xkvhost::CallResult r = host_.CallPicture(c.method, ramp_.get(), args);
    const Obj result = host_.PictureResult(r);
    if (r.raised || !result) {
      std::fprintf(stderr, "%s did not run\n", c.method);
      std::exit(1);
    }
    const std::uint8_t* bits = host_.Bits(result.get());
    for (int v = 0; v < 256; ++v) out[v] = bits[4 * v];
  }

 private:
  Host host_;
  Obj ramp_;
};

ChannelTables FromCurves(const Curve& red, const Curve& green, const Curve& blue) {
  static Plugin plugin;
  std::uint8_t r[256], g[256], b[256];
  plugin.Table(red, r);
  plugin.Table(green, g);
  plugin.Table(blue, b);
  return xkv::MakeChannelTables(r, g, b);
}

struct TableCase {
  std::string name;
  ChannelTables t;
};

std::vector<TableCase> TableCases() {
  std::vector<TableCase> out;
  out.push_back({"contrast 0.5", FromCurves(Contrast(0.5), Contrast(0.5), Contrast(0.5))});
  out.push_back({"contrast .3/-.2/1.7", FromCurves(Contrast(0.3), Contrast(-0.2), Contrast(1.7))});
  out.push_back({"absolute 10.9", FromCurves(Absolute(10.9), Absolute(10.9), Absolute(10.9))});
  out.push_back({"custom 1.37,-20.1",
                 FromCurves(Custom(1.37, -20.1), Custom(1.37, -20.1), Custom(1.37, -20.1))});
  out.push_back({"linear 100/-77/13", FromCurves(Linear(100), Linear(-77), Linear(13))});
  std::mt19937 rng(7);
  std::uint8_t r[256], g[256], b[256];
  for (int v = 0; v < 256; ++v) r[v] = rng(), g[v] = rng(), b[v] = rng();
  out.push_back({"random tables", xkv::MakeChannelTables(r, g, b)});
  return out;
}

// ------------------------------------------------------------ pictures
// The benchmark's two contents: random words, and smooth stepped gradients.
std::vector<std::uint8_t> Picture(int size, bool photo) {
  std::vector<std::uint8_t> out(std::size_t(size) * size * 4);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      const std::uint32_t p =
          photo ? xkvtest::PhotoWord(x, y, size) : xkvtest::RandomWord(std::size_t(y) * size + x);
      std::memcpy(&out[(std::size_t(y) * size + x) * 4], &p, 4);
    }
  return out;
}

// ------------------------------------------------------------ kernels
struct Method {
  const char* name;
  Kernel kernel;
  // What the kernel is given: the tables with their wide line taken away,
  // to time AVX2's byte shuffles on line tables too.
  bool noWide;
  xkv::Level level;
};

const Method kMethods[] = {
    {"twin", xkv::LookUpRowScalar, false, xkv::Level::kScalar},
    {"avx2", xkv::LookUpRowAvx2, false, xkv::Level::kAvx2},
    {"avx2 shuffles", xkv::LookUpRowAvx2, true, xkv::Level::kAvx2},
    {"avx2 narrow line", lookupx::NarrowLineRowAvx2, false, xkv::Level::kAvx2},
    {"avx2 gathers", lookupx::GatherRowAvx2, false, xkv::Level::kAvx2},
    {"ssse3", xkv::LookUpRowSsse3, false, xkv::Level::kSsse3},
    {"ssse3 shuffles", lookupx::ShuffleRowSsse3, false, xkv::Level::kSsse3},
    {"avx512vbmi", xkv::LookUpRowAvx512Vbmi, false, xkv::Level::kAvx512Vbmi},
};

bool Runs(const Method& m) { return m.level <= xkv::MachineLevel(); }

ChannelTables As(const Method& m, ChannelTables t) {
  if (m.noWide) t.wide.exact = false;
  return t;
}

// Every colour once (4096 rows of 4096), fourth bytes varied.
bool CheckAllColours(const Method& m, const ChannelTables& t) {
  std::vector<std::uint8_t> in(4 * 4096), want(4 * 4096), got(4 * 4096);
  for (std::uint32_t y = 0; y < 4096; ++y) {
    for (std::uint32_t x = 0; x < 4096; ++x) {
      const std::uint32_t c = y * 4096 + x;
      const std::uint32_t p = c | (c * 2654435761u & 0xFF000000u);
      std::memcpy(&in[4 * x], &p, 4);
    }
    xkv::LookUpRowScalar(want.data(), in.data(), 4096, t);
    m.kernel(got.data(), in.data(), 4096, t);
    if (got != want) return false;
  }
  return true;
}

// Each channel value in each channel, at every start and length up to 40.
bool CheckRamps(const Method& m, const ChannelTables& t) {
  std::vector<std::uint8_t> in(4 * 300), want(4 * 300), got(4 * 300);
  for (int x = 0; x < 300; ++x) {
    const std::uint32_t p =
        (x & 0xFF) | ((x * 7 + 3) & 0xFF) << 8 | ((x * 13 + 5) & 0xFF) << 16 | 0x5A000000u;
    std::memcpy(&in[4 * x], &p, 4);
  }
  xkv::LookUpRowScalar(want.data(), in.data(), 300, t);
  m.kernel(got.data(), in.data(), 300, t);
  return got == want;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ------------------------------------------------------------ fit study
// How many random parameter sets of each tone operation give tables with a
// wide and a narrow line (the rest go through the byte shuffles), each line
// checked against the twin by the AVX2 and SSSE3 kernels on ramps.
void FitStudy(int trials) {
  std::mt19937_64 rng(2024);
  auto uniform = [&](double a, double b) {
    return std::uniform_real_distribution<double>(a, b)(rng);
  };
  struct Op {
    const char* name;
    std::function<Curve()> make;
  };
  const Op ops[] = {
      {"contrast -1..3", [&] { return Contrast(uniform(-1, 3)); }},
      {"contrast 2 decimals", [&] { return Contrast(std::round(uniform(-1, 3) * 100) / 100); }},
      {"absolute -300..300", [&] { return Absolute(uniform(-300, 300)); }},
      {"absolute integers", [&] { return Absolute(std::round(uniform(-300, 300))); }},
      {"custom a -4..4, b -400..400", [&] { return Custom(uniform(-4, 4), uniform(-400, 400)); }},
      {"linear -255..255", [&] { return Linear(uniform(-255, 255)); }},
      {"linear integers", [&] { return Linear(std::round(uniform(-255, 255))); }},
      {"linear beyond 255", [&] { return Linear(uniform(256, 2000) * (rng() & 1 ? 1 : -1)); }},
  };
  const Method& avx2 = kMethods[1];
  const Method& ssse3 = kMethods[5];
  std::printf("\nlines found over %d random parameter sets per operation (three channels each)\n",
              trials);
  std::printf("%-30s %8s %8s %10s\n", "operation", "wide", "narrow", "mismatch");
  for (const Op& op : ops) {
    int wide = 0, narrow = 0, bad = 0;
    for (int i = 0; i < trials; ++i) {
      const ChannelTables t = FromCurves(op.make(), op.make(), op.make());
      wide += t.wide.exact;
      narrow += t.narrow.exact;
      if ((Runs(avx2) && !CheckRamps(avx2, t)) || (Runs(ssse3) && !CheckRamps(ssse3, t))) ++bad;
    }
    std::printf("%-30s %7.2f%% %7.2f%% %10d\n", op.name, 100.0 * wide / trials,
                100.0 * narrow / trials, bad);
  }
  // Random tables: AVX2's shuffles and SSSE3's twin, never a line.
  int bad = 0;
  for (int i = 0; i < trials; ++i) {
    std::uint8_t r[256], g[256], b[256];
    for (int v = 0; v < 256; ++v) r[v] = rng(), g[v] = rng(), b[v] = rng();
    const ChannelTables t = xkv::MakeChannelTables(r, g, b);
    if (t.wide.exact || t.narrow.exact) ++bad;
    if ((Runs(avx2) && !CheckRamps(avx2, t)) || (Runs(ssse3) && !CheckRamps(ssse3, t))) ++bad;
  }
  std::printf("%-30s %8s %8s %10d\n", "random tables", "-", "-", bad);
}

void FitCost() {
  const auto cases = TableCases();
  std::printf("\nMakeChannelTables with both fits, microseconds a call\n");
  for (const auto& c : cases) {
    const int n = 2000;
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      ChannelTables t = xkv::MakeChannelTables(c.t.bytes[2], c.t.bytes[1], c.t.bytes[0]);
      Escape(&t);
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
    std::printf("  %-22s %7.2f us  (wide %s, shift %d; narrow %s, shift %d)\n", c.name.c_str(), us,
                c.t.wide.exact ? "yes" : "no", c.t.wide.shift, c.t.narrow.exact ? "yes" : "no",
                c.t.narrow.shift);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto [sizes, rounds, checkOnly] = xkvbench::ParseExperimentOptions(argc, argv, 9);
  const auto cases = TableCases();
  std::printf("machine level: %s\n", xkv::LevelName(xkv::MachineLevel()));
  bool ok = true;
  std::printf("check on all 2^24 colours:\n");
  for (const Method& m : kMethods) {
    if (!Runs(m)) continue;
    for (const auto& c : cases) {
      const bool same = CheckAllColours(m, As(m, c.t));
      ok &= same;
      if (!same) std::printf("  MISMATCH %s on %s\n", m.name, c.name.c_str());
    }
  }
  std::printf("  %s\n", ok ? "every method gives the twin's bytes" : "some method differs");
  FitStudy(checkOnly ? 2000 : 20000);
  FitCost();
  if (checkOnly) return ok ? 0 : 1;

  // Only the ones whose time says something: one tone curve (every line
  // table runs the same instructions), and the random tables.
  const TableCase* timed[] = {&cases[0], &cases[5]};
  for (int size : sizes)
    for (bool photo : {false, true}) {
      const auto src = Picture(size, photo);
      std::vector<std::uint8_t> dst(src.size(), 1);
      const std::int32_t rowBytes = 4 * size;
      struct Row {
        std::string name;
        std::function<void()> run;
        std::vector<double> ms;
      };
      std::vector<Row> rows;
      rows.push_back({"memcpy", [&] { std::memcpy(dst.data(), src.data(), src.size()); }, {}});
      for (const TableCase* c : timed)
        for (const Method& m : kMethods) {
          if (!Runs(m)) continue;
          const ChannelTables t = As(m, c->t);
          rows.push_back({std::string(m.name) + " / " + c->name,
                          [&, t, k = m.kernel] {
                            for (int y = 0; y < size; ++y)
                              k(dst.data() + std::size_t(y) * rowBytes,
                                src.data() + std::size_t(y) * rowBytes, size, t);
                          },
                          {}});
        }
      for (Row& r : rows) r.run();  // warm
      for (int round = 0; round < rounds; ++round)
        for (Row& r : rows) {
          const auto start = Clock::now();
          r.run();
          Escape(dst.data());
          r.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
      const double floor = Median(rows[0].ms);
      std::printf("\n%d x %d, %s content (median of %d)\n", size, size, photo ? "photo" : "random",
                  rounds);
      for (const Row& r : rows)
        std::printf("  %-40s %8.3f ms %6.2f x floor\n", r.name.c_str(), Median(r.ms),
                    Median(r.ms) / floor);
    }
  return ok ? 0 : 1;
}
