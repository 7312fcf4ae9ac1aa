// Every registered method, both class Runs and the peers, on every source,
// timed with Google Benchmark next to the baselines measured in the same run;
// with XKV_LEVEL set, on the test copy of the plugin whose kernels stop at
// that level.
// Each result carries its ratios to the baselines (x_memcpy, x_floor,
// x_fresh, x_read), set when it is reported: the baselines of a source run
// before its methods, so their medians are known by then.
#include <benchmark/benchmark.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "bench/cases.h"
#include "bench/level_runs.h"
#include "testsupport/plugin_under_test.h"

namespace {

using namespace xkvbench;

Baselines g_baselines;

// Names without the timing settings, and the ratios added.
std::vector<benchmark::BenchmarkReporter::Run> WithRatios(
    const std::vector<benchmark::BenchmarkReporter::Run>& runs) {
  std::vector<benchmark::BenchmarkReporter::Run> out = runs;
  double sum = 0;
  int n = 0;
  bool median = false;
  for (auto& r : out) {
    r.run_name.min_time.clear();
    r.run_name.repetitions.clear();
    r.run_name.time_type.clear();
    if (r.error_occurred) continue;
    if (r.run_type == benchmark::BenchmarkReporter::Run::RT_Aggregate &&
        r.aggregate_name == "median") {
      g_baselines.Note(r.run_name.str(), r.GetAdjustedRealTime());
      median = true;
    } else if (r.run_type == benchmark::BenchmarkReporter::Run::RT_Iteration) {
      sum += r.GetAdjustedRealTime();
      ++n;
    }
  }
  if (!median && n && !out.empty()) g_baselines.Note(out.front().run_name.str(), sum / n);
  for (auto& r : out) {
    if (r.error_occurred || r.aggregate_name == "cv") continue;
    for (const auto& [counter, ratio] :
         g_baselines.Ratios(r.run_name.str(), r.GetAdjustedRealTime()))
      r.counters[counter] = benchmark::Counter(ratio);
  }
  return out;
}

template <class Base>
class RatioReporter : public Base {
 public:
  void ReportRuns(const std::vector<benchmark::BenchmarkReporter::Run>& runs) override {
    Base::ReportRuns(WithRatios(runs));
  }
};

// Fewer, shorter repetitions for the large pictures: the run stays a few minutes.
void Settings(benchmark::internal::Benchmark* b, int size) {
  b->Unit(benchmark::kMillisecond)->UseRealTime();
  if (size >= 4096)
    b->Repetitions(3)->MinTime(0.1);
  else if (size >= 2048)
    b->Repetitions(5)->MinTime(0.1);
  else
    b->Repetitions(5)->MinTime(0.03);
  b->ReportAggregatesOnly(true);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {256, 2048, 4096};
  // --sizes=256,2048 narrows the run (for a quick look); --levels=all (or
  // --levels=scalar,avx2) runs it once for each level, each in a process of
  // its own on the test copy of the plugin, its rows named .../LEVEL.
  std::string levels;
  std::vector<std::string> passed;  // the arguments of each level's run
  for (int i = 1; i < argc; ++i) {
    const bool levelsArg = std::strncmp(argv[i], "--levels=", 9) == 0;
    const bool sizesArg = std::strncmp(argv[i], "--sizes=", 8) == 0;
    if (levelsArg) levels = argv[i] + 9;
    if (sizesArg) sizes = xkvbench::ParseSizes(argv[i] + 8);
    if (!levelsArg) passed.push_back(argv[i]);
    if (!levelsArg && !sizesArg) continue;  // Google Benchmark's
    for (int k = i; k + 1 < argc; ++k) argv[k] = argv[k + 1];
    --argc;
    --i;
  }
  const std::optional<xkv::Level> level = xkvtest::RequestedLevel();
  if (!levels.empty()) {
    if (level) {
      std::fprintf(stderr, "xkvpic_bench: --levels runs each level itself: unset XKV_LEVEL\n");
      return 2;
    }
    return xkvbench::RunEachLevel(levels, passed);
  }
  if (const std::string why = xkvtest::LevelUnavailable(); !why.empty()) {
    std::fprintf(stderr, "xkvpic_bench: %s\n", why.c_str());
    return 1;
  }
#if defined(__GLIBC__)
  // The substitute host's pictures come from the C library's heap, which
  // would give large blocks back to the system as they go: a call that holds
  // two pictures at once (a converted copy and its result) would then pay
  // fresh pages every time. The host's memory stays warm instead, as the
  // floor's does; the cost of fresh pages is what floor_fresh measures.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
#endif
  int status = 0;
  {
    xkvhost::HostOptions options = xkvtest::TestHostOptions();
    options.newPictureFill = 0;  // sections start zeroed: no extra pass per new picture
    Host host(options);
    {
      const auto sources = MakeSources(host, sizes, true, level ? xkv::LevelName(*level) : "");
      // The peers once, in the run at the machine's own level.
      std::vector<Case> cases = AllCases(host, sources, !level || *level == xkv::MachineLevel());
      for (const Case& c : cases) {
        const Case* cp = &c;
        benchmark::internal::Benchmark* b =
            benchmark::RegisterBenchmark(c.name.c_str(), [cp](benchmark::State& state) {
              std::function<void()> call = cp->prepare();
              if (!call) {
                state.SkipWithError("not registered");
                return;
              }
              for (auto _ : state) call();
              state.counters["Mpix_per_s"] =
                  benchmark::Counter(double(cp->pixels) * double(state.iterations()) / 1e6,
                                     benchmark::Counter::kIsRate);
              state.counters["new_result"] = cp->newResult ? 1 : 0;
            });
        Settings(b, c.size);
      }
      bool toFile = false;
      for (int i = 1; i < argc; ++i) toFile |= std::strncmp(argv[i], "--benchmark_out=", 16) == 0;
      benchmark::Initialize(&argc, argv);
      RatioReporter<benchmark::ConsoleReporter> display;
      RatioReporter<benchmark::JSONReporter> file;
      benchmark::RunSpecifiedBenchmarks(&display, toFile ? &file : nullptr);
      benchmark::Shutdown();
    }
    // Every result was given back: the books balance.
    const xkvhost::Books books = host.GetBooks();
    if (!books.Balanced()) {
      std::fprintf(stderr, "books do not balance after the run: %s\n", books.Report().c_str());
      status = 1;
    }
  }
  return status;
}
