/*
 * Times the benchmark at several instruction-set levels by spawning its own executable once per
 * level, then joins the children's JSON results. RunEachLevel rejects a bad list or output format
 * before anything starts, and waits for each child before starting the next, so the runs do not
 * compete for the machine. It extends the lists of result files and level names together, which
 * keeps the levels recorded by Merge in step with the rows.
 */
#include "bench/level_runs.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "testsupport/levels.h"

extern char** environ;

namespace xkvbench {
namespace {

// readlink writes no terminating zero, so the returned length bounds the string. On failure the
// path is empty, the spawn fails and RunAt gives 127.
std::string ProgramPath() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// This program with XKV_LEVEL naming `level` and the arguments given; its
// exit status (128 + the signal when one ended it).
int RunAt(const std::string& program, const char* level, const std::vector<std::string>& args) {
  std::vector<std::string> env = {std::string("XKV_LEVEL=") + level};
  // An inherited XKV_LEVEL is dropped so that the child sees a single value; the "=" in the prefix
  // lets longer names through.
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("XKV_LEVEL=", 0) != 0) env.push_back(*e);
  // Both arrays only borrow the strings' storage, so env must not grow once envp is filled.
  // posix_spawn finds their ends by the null pointers.
  std::vector<char*> envp, argv = {const_cast<char*>(program.c_str())};
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
    return 127;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return 127;
  // A child ended by signal 11 gives 139, for example.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The runs' JSON as one file: the first run's context with the levels
// added, every run's rows.
bool Merge(const std::vector<std::string>& parts, const std::vector<std::string>& levels,
           const std::string& out) {
  nlohmann::json merged;
  merged["benchmarks"] = nlohmann::json::array();
  for (const std::string& part : parts) {
    std::ifstream in(part);
    std::stringstream text;
    text << in.rdbuf();
    // Google Benchmark writes NaN (the spread of a constant counter), which
    // JSON has no word for: null instead.
    const std::string json =
        std::regex_replace(text.str(), std::regex(R"(:\s*-?(NaN|nan|Infinity|inf)\b)"), ": null");
    // With exceptions turned off, malformed text gives a discarded value, tested below.
    const nlohmann::json run = nlohmann::json::parse(json, nullptr, false);
    if (run.is_discarded() || !run.contains("benchmarks")) {
      std::fprintf(stderr, "xkvpic_bench: %s holds no results\n", part.c_str());
      return false;
    }
    if (!merged.contains("context")) merged["context"] = run.value("context", nlohmann::json{});
    for (const nlohmann::json& row : run["benchmarks"]) merged["benchmarks"].push_back(row);
  }
  // With no parts, or a first run without a context, this turns the null value into an object.
  merged["context"]["levels"] = levels;
  std::ofstream file(out);
  file << merged.dump(2) << "\n";
  if (!file) return false;
  for (const std::string& part : parts) std::remove(part.c_str());
  return true;
}

}  // namespace

int RunEachLevel(const std::string& list, const std::vector<std::string>& args) {
  std::vector<xkv::Level> levels;
  std::string bad;
  if (!xkvtest::ParseLevels(list, &levels, &bad)) {
    std::fprintf(stderr,
                 "xkvpic_bench: --levels: \"%s\" is not a level (all, or of scalar, sse2, ssse3, "
                 "avx2, avx512, avx512vbmi)\n",
                 bad.c_str());
    return 2;
  }
  std::string out;
  for (const std::string& a : args) {
    // The prefix is 16 characters long; if the option is repeated, the last one counts.
    if (a.rfind("--benchmark_out=", 0) == 0) out = a.substr(16);
    if (a.rfind("--benchmark_out_format=", 0) == 0 && a != "--benchmark_out_format=json") {
      std::fprintf(stderr, "xkvpic_bench: --levels writes its results as JSON only\n");
      return 2;
    }
  }
  const std::string program = ProgramPath();
  std::vector<std::string> parts, names;
  int status = 0;
  for (xkv::Level level : levels) {
    const char* name = xkv::LevelName(level);
    if (level > xkv::MachineLevel()) {
      std::fprintf(stderr, "xkvpic_bench: %s left out: this machine runs up to %s\n", name,
                   xkv::LevelName(xkv::MachineLevel()));
      continue;
    }
    std::vector<std::string> mine;
    // With --benchmark_out=r.json, the avx2 run writes r.json.avx2.
    for (const std::string& a : args)
      mine.push_back(a.rfind("--benchmark_out=", 0) == 0 ? a + "." + name : a);
    std::fprintf(stderr, "xkvpic_bench: the kernels at %s\n", name);
    std::fflush(stderr);
    const int rc = RunAt(program, name, mine);
    if (rc != 0) {
      std::fprintf(stderr, "xkvpic_bench: the run at %s ended with status %d\n", name, rc);
      // A failed run marks the whole as failed, but the remaining levels still run.
      status = 1;
    }
    if (!out.empty() && std::ifstream(out + "." + name)) {
      parts.push_back(out + "." + name);
      names.push_back(name);
    }
  }
  if (!out.empty() && !Merge(parts, names, out)) status = 1;
  return status;
}

}  // namespace xkvbench
