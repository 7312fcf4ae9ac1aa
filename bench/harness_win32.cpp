// The benchmark's cases timed on the Windows DLL, where Google Benchmark is
// not built: repetitions of enough calls to fill a minimum time, the median
// of the repetitions, written as Google Benchmark's JSON (median aggregates
// with the same counters) to the file named by --out=. With XKV_LEVEL set, the
// test copy of the DLL, whose kernels stop at that level.
//   xkvpic_bench_win32 [--out=FILE] [--sizes=256,2048] [--filter=TEXT]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/cases.h"
#include "testsupport/plugin_under_test.h"

namespace {

using namespace xkvbench;
using Clock = std::chrono::steady_clock;

// The figures of one case: ms is the time of a single call, while iterations adds up the timed
// calls of all repetitions.
struct Result {
  std::string name;
  long long iterations = 0;
  int repetitions = 0;
  double ms = 0;  // median time of one call
  std::map<std::string, double> counters;
};

// Milliseconds a call, the median over repetitions of at least minSeconds.
Result Time(const Case& c, const std::function<void()>& call) {
  // Both counts are odd, so the middle element after sorting is the median itself: index 1 of 3,
  // index 2 of 5.
  const int reps = c.size >= 4096 ? 3 : 5;
  const double minSeconds = c.size >= 2048 ? 0.1 : 0.03;
  call();  // warm
  std::vector<double> each;
  long long total = 0;
  for (int r = 0; r < reps; ++r) {
    long long n = 0;
    const Clock::time_point start = Clock::now();
    double elapsed = 0;
    // The body runs before the test, so even a call longer than minSeconds is counted once and n
    // is never 0 in the division below.
    do {
      call();
      ++n;
      elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < minSeconds);
    // 12 calls in 0.030 s, for example, give 2.5 ms a call.
    each.push_back(elapsed * 1000 / n);
    total += n;
  }
  std::sort(each.begin(), each.end());
  Result out;
  out.name = c.name;
  out.iterations = total;
  out.repetitions = reps;
  out.ms = each[each.size() / 2];
  return out;
}

// Puts a backslash before each quote and backslash, so that a name can stand inside a JSON string.
std::string Escaped(const std::string& s) {
  std::string o;
  for (char ch : s) {
    if (ch == '"' || ch == '\\') o += '\\';
    o += ch;
  }
  return o;
}

void Write(const std::string& path, const std::vector<Result>& results) {
  std::ofstream f(path);
  char date[64];
  const std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", std::localtime(&now));
  f << "{\n  \"context\": {\n    \"date\": \"" << date << "\",\n"
    << "    \"executable\": \"xkvpic_bench_win32\",\n    \"num_cpus\": 1,\n"
    << "    \"library_build_type\": \"release\",\n    \"caches\": []\n  },\n"
    << "  \"benchmarks\": [\n";
  for (std::size_t i = 0; i < results.size(); ++i) {
    const Result& r = results[i];
    // The name carries the _median suffix and run_name does not, as in Google Benchmark's own
    // aggregates.
    f << "    {\n      \"name\": \"" << Escaped(r.name) << "_median\",\n"
      << "      \"family_index\": " << i << ",\n      \"per_family_instance_index\": 0,\n"
      << "      \"run_name\": \"" << Escaped(r.name) << "\",\n"
      << "      \"run_type\": \"aggregate\",\n      \"repetitions\": " << r.repetitions << ",\n"
      << "      \"threads\": 1,\n      \"aggregate_name\": \"median\",\n"
      << "      \"aggregate_unit\": \"time\",\n      \"iterations\": " << r.iterations << ",\n"
      << "      \"real_time\": " << r.ms << ",\n      \"cpu_time\": " << r.ms << ",\n"
      << "      \"time_unit\": \"ms\"";
    // Counters become plain fields of the entry, in the map's key order; a ratio that is absent
    // from the map is simply not written.
    for (const auto& [k, v] : r.counters) f << ",\n      \"" << k << "\": " << v;
    // JSON allows no comma after the last entry.
    f << "\n    }" << (i + 1 < results.size() ? "," : "") << "\n";
  }
  f << "  ]\n}\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string out, filter;
  std::vector<int> sizes = {256, 2048, 4096};
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--out=", 6) == 0) out = argv[i] + 6;
    if (std::strncmp(argv[i], "--filter=", 9) == 0) filter = argv[i] + 9;
    if (std::strncmp(argv[i], "--sizes=", 8) == 0) {
      sizes = xkvbench::ParseSizes(argv[i] + 8);
    }
  }
  int status = 0;
  {
    // With XKV_LEVEL set, the test copy of the DLL, its rows named .../LEVEL.
    const std::optional<xkv::Level> level = xkvtest::RequestedLevel();
    if (const std::string why = xkvtest::LevelUnavailable(); !why.empty()) {
      std::fprintf(stderr, "xkvpic_bench_win32: %s\n", why.c_str());
      return 1;
    }
    xkvhost::HostOptions options = xkvtest::TestHostOptions();
    options.newPictureFill = 0;
    Host host(options);
    {
      const auto sources = MakeSources(host, sizes, true, level ? xkv::LevelName(*level) : "");
      const std::vector<Case> cases = AllCases(host, sources);
      Baselines baselines;
      std::vector<Result> results;
      for (const Case& c : cases) {
        // A filter keeps the baselines, which every ratio needs.
        const bool baseline = c.name.rfind("memcpy/", 0) == 0 || c.name.rfind("floor", 0) == 0 ||
                              c.name.rfind("read/", 0) == 0;
        if (!filter.empty() && !baseline && c.name.find(filter) == std::string::npos) continue;
        std::function<void()> call = c.prepare();
        if (!call) {
          std::fprintf(stderr, "%s: not registered\n", c.name.c_str());
          continue;
        }
        Result r = Time(c, call);
        call = nullptr;
        baselines.Note(r.name, r.ms);
        r.counters = baselines.Ratios(r.name, r.ms);
        r.counters["Mpix_per_s"] = double(c.pixels) / 1e6 / (r.ms / 1000);
        r.counters["new_result"] = c.newResult ? 1 : 0;
        std::printf("%-56s %10.3f ms %8.2f x_memcpy %8.2f x_floor\n", r.name.c_str(), r.ms,
                    r.counters.count("x_memcpy") ? r.counters["x_memcpy"] : 0.0,
                    r.counters.count("x_floor") ? r.counters["x_floor"] : 0.0);
        std::fflush(stdout);
        results.push_back(std::move(r));
      }
      if (!out.empty()) Write(out, results);
    }
    const xkvhost::Books books = host.GetBooks();
    if (!books.Balanced()) {
      std::fprintf(stderr, "books do not balance after the run: %s\n", books.Report().c_str());
      status = 1;
    }
  }
  return status;
}
