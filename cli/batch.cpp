#include "cli/batch.h"

#include <sys/stat.h>
#include <unistd.h>
#if !defined(_WIN32)
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#endif

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <thread>

#include "cli/cli_error.h"
#include "cli/files.h"
#include "cli/image.h"
#include "cli/progress.h"
#include "cli/resolve.h"
#include "cli/session.h"
#include "cli/step.h"

namespace xkvcli {
namespace {

namespace fs = std::filesystem;

// What the parent decided for one input before any worker starts.
struct Planned {
  std::string input, output;
  Format format = Format::Png;
  std::string refused;  // why the file is not even tried ("" to try it)
};

// One input's place in the memory that the workers share with the parent.
struct Slot {
  enum : int { Pending, Taken, Done, Failed };
  std::atomic<int> state{Pending};
  std::atomic<pid_t> worker{0};
  char text[1024];  // Failed: the reason; Done: the steps' result lines
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free,
              "slots are shared between processes");

// The shared memory: the index of the next input to take, then a slot for each.
struct Shared {
  std::atomic<std::size_t> next{0};
  Slot* slots = nullptr;
};
static_assert(sizeof(Shared) % alignof(Slot) == 0);

void Store(Slot& slot, const std::string& text) {
  std::size_t n = std::min(text.size(), sizeof slot.text - 1);
  if (n < text.size()) {
    n = sizeof slot.text - 4;
    std::memcpy(slot.text + n, "...", 4);
  } else {
    slot.text[n] = '\0';
  }
  std::memcpy(slot.text, text.data(), n);
}

// The file name extension of a format, by the format table.
std::string Extension(Format f) {
  for (const char* name : {"png", "jpg", "bmp", "ppic", "tiff", "webp"})
    if (FormatOfName(name) == f) return std::string(".") + name;
  return ".png";
}

// Why an input that is there but neither a regular file nor a folder is refused.
std::string NotRegular(const struct stat& st) {
  const char* kind = "something else";
  if (S_ISFIFO(st.st_mode)) kind = "a pipe";
  if (S_ISCHR(st.st_mode)) kind = "a device";
#if defined(S_ISBLK)
  if (S_ISBLK(st.st_mode)) kind = "a device";
#endif
#if defined(S_ISSOCK)
  if (S_ISSOCK(st.st_mode)) kind = "a socket";
#endif
  return std::string("not a regular file (") + kind + ")";
}

std::vector<Planned> Plan(const BatchOptions& o, const std::optional<Format>& named) {
  std::vector<Planned> plan;
  std::set<std::pair<dev_t, ino_t>> inputs;
  std::map<std::string, std::string> outputs;  // output path, the input it is for
  for (const std::string& input : o.inputs) {
    Planned p;
    p.input = input;
    struct stat st;
    const bool found = stat(input.c_str(), &st) == 0;
    if (found) inputs.insert({st.st_dev, st.st_ino});
    std::optional<Format> own;
    // Only regular files are opened (a folder fails as it is opened): a
    // FIFO would wait for a writer, and a pipe's first bytes, read here,
    // would be gone for the worker.
    if (found && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) p.refused = NotRegular(st);
    if (p.refused.empty()) {
      try {
        InputFile in(input);
        std::string head(64, '\0');
        head.resize(in.Read(head.data(), head.size()));
        // A format that is only read (GIF) is written as PNG.
        const std::optional<Format> sniffed = SniffFormat(head);
        if (sniffed && Writes(*sniffed)) own = sniffed;
      } catch (const CliError& e) {
        p.refused = e.what();
      }
    }
    // The input's own format, else PNG; the input's extension when it names that format.
    p.format = named ? *named : own.value_or(Format::Png);
    const fs::path path(input);
    const std::string ext = !named && own && FormatOfPath(input) == own ? path.extension().string()
                                                                        : Extension(p.format);
    p.output = (fs::path(o.folder) / path.stem()).string() + ext;
    if (p.refused.empty()) {
      const auto [at, fresh] = outputs.emplace(p.output, input);
      if (!fresh) p.refused = p.output + " is also the output of " + at->second;
    }
    plan.push_back(std::move(p));
  }
#if defined(_WIN32)
  // Windows files have no inode numbers: each output is compared with the inputs.
  for (Planned& p : plan) {
    std::error_code ec;
    for (const std::string& input : o.inputs)
      if (p.refused.empty() && fs::equivalent(p.output, input, ec))
        p.refused = p.output + " is one of the inputs: not overwritten";
  }
#else
  for (Planned& p : plan) {
    struct stat st;
    if (p.refused.empty() && stat(p.output.c_str(), &st) == 0 &&
        inputs.count({st.st_dev, st.st_ino}))
      p.refused = p.output + " is one of the inputs: not overwritten";
  }
#endif
  return plan;
}

void ProcessFile(xkvhost::Host& host, const std::vector<PreparedStep>& steps, const BatchOptions& o,
                 const Planned& p, std::string& lines) {
  // No format for an input that this build cannot read (Windows: PNG): it
  // fails as it is read.
  const FormatInfo* format = Find(p.format);
  if (o.output.alpha == AlphaOut::Picture && format && !format->alpha)
    Failure(std::string("--alpha: ") + FormatName(p.format) + " files hold no alpha");
  SessionOptions so;
  so.maxPixels = o.maxPixels, so.depth = o.depth, so.raw = o.raw, so.autorotate = o.autorotate;
  Session session(host, so);
  session.RunSteps(p.input, o.mask, steps, [&](const PreparedStep&, const StepResult& r) {
    if (!r.line.empty()) lines += r.line + "\n";
  });
  OutputFiles files;
  session.Write(files, p.output, session.Current(), p.format, o.output);
  files.Commit();
}

// A worker's loop: takes the next pending input until none is left.
// Returns its exit status.
int WorkLoop(Shared& shared, std::size_t count, const BatchOptions& o,
             const std::vector<Planned>& plan, const std::vector<Step>& parsed,
             const std::function<std::unique_ptr<xkvhost::Host>()>& loadHost, int self) {
  int status = 0;
  try {
    std::unique_ptr<xkvhost::Host> host = loadHost();
    std::vector<PreparedStep> steps;
    for (const Step& s : parsed) steps.push_back(PrepareStep(host->Catalogue(), s));
    for (;;) {
      const std::size_t i = shared.next.fetch_add(1);
      if (i >= count) break;
      Slot& slot = shared.slots[i];
      slot.worker = self;  // before it is taken, so that the parent knows whose it is
      int pending = Slot::Pending;
      if (!slot.state.compare_exchange_strong(pending, Slot::Taken)) continue;
      std::string lines;
      try {
        ProcessFile(*host, steps, o, plan[i], lines);
        Store(slot, lines);
        slot.state = Slot::Done;
      } catch (const std::bad_alloc&) {
        Store(slot, "out of memory");
        slot.state = Slot::Failed;
      } catch (const std::exception& e) {
        Store(slot, e.what());
        slot.state = Slot::Failed;
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "xkvpic: " << e.what() << std::endl;
    status = kExitFailure;
  }
  std::cerr.flush();
  return status;
}

#if !defined(_WIN32)
// A worker process, which dies with the parent.
[[noreturn]] void Work(Shared& shared, std::size_t count, const BatchOptions& o,
                       const std::vector<Planned>& plan, const std::vector<Step>& parsed,
                       const std::function<std::unique_ptr<xkvhost::Host>()>& loadHost) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  _exit(WorkLoop(shared, count, o, plan, parsed, loadHost, getpid()));
}

#endif

std::string Reason(const Planned& p, const std::string& text) {
  // Most messages about a file start with its name, which the summary shows already.
  if (text.rfind(p.input + ": ", 0) == 0) return text.substr(p.input.size() + 2);
  return text;
}

}  // namespace

int RunBatch(const BatchOptions& o,
             const std::function<std::unique_ptr<xkvhost::Host>()>& loadHost) {
  const std::optional<Format>& named = o.format;
  if (o.output.alpha == AlphaOut::Picture && named && !Find(*named)->alpha)
    UsageError(std::string("--alpha: ") + FormatName(*named) + " files hold no alpha");
  for (const std::string& input : o.inputs)
    if (input == "-") UsageError("batch reads files, not standard input (-)");
  const std::vector<Step> parsed = ParseSteps(o.steps, 1);
  {
    // The steps against the catalogue, before any worker starts; the workers
    // then load hosts of their own.
    std::unique_ptr<xkvhost::Host> host = loadHost();
    for (const Step& s : parsed) PrepareStep(host->Catalogue(), s);
  }
  std::error_code ec;
  fs::create_directories(o.folder, ec);
  if (!fs::is_directory(o.folder))
    Failure("cannot make the folder " + o.folder + (ec ? ": " + ec.message() : ": not a folder"));

  const std::vector<Planned> plan = Plan(o, named);
  const std::size_t count = plan.size();
  const std::size_t bytes = sizeof(Shared) + sizeof(Slot) * count;
#if defined(_WIN32)
  // One worker, a thread of this process: the memory is its own.
  std::unique_ptr<char[]> owned(new char[bytes]);
  void* memory = owned.get();
#else
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) Failure(std::string("cannot share memory: ") + std::strerror(errno));
#endif
  Shared& shared = *new (memory) Shared;
  shared.slots = reinterpret_cast<Slot*>(static_cast<char*>(memory) + sizeof(Shared));
  for (std::size_t i = 0; i < count; ++i) new (&shared.slots[i]) Slot;
  std::size_t pending = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (plan[i].refused.empty()) {
      ++pending;
      continue;
    }
    Store(shared.slots[i], plan[i].refused);
    shared.slots[i].state = Slot::Failed;
  }

#if defined(_WIN32)
  // Windows has no fork: the files are done one at a time, on a thread,
  // while this one shows the progress.
  std::cout.flush();
  std::cerr.flush();
  std::atomic<bool> over{false};
  std::thread worker([&] {
    WorkLoop(shared, count, o, plan, parsed, loadHost, 1);
    over = true;
  });
#else
  unsigned jobs =
      o.jobs ? o.jobs : static_cast<unsigned>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
  jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, pending));
  std::cout.flush();
  std::cerr.flush();
  std::set<pid_t> workers;
  auto start = [&] {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) Work(shared, count, o, plan, parsed, loadHost);
    workers.insert(pid);
    return true;
  };
  for (unsigned j = 0; j < jobs; ++j)
    if (!start() && workers.empty())
      Failure(std::string("cannot start a worker: ") + std::strerror(errno));

#endif

  auto finished = [&] {
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i)
      n += shared.slots[i].state == Slot::Done || shared.slots[i].state == Slot::Failed;
    return n;
  };
  Progress progress(o.progress);
  const auto began = std::chrono::steady_clock::now();
  const std::size_t before = count - pending;  // refused at once, not worked on
  auto show = [&] {
    const std::size_t n = finished();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::string line =
        "xkvpic batch: " + std::to_string(n) + " of " + std::to_string(count) + " files";
    if (n > before && seconds > 0) {
      const double rate = (n - before) / seconds;
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.1f", rate);
      line += std::string(", ") + buf + " files/s, " + Duration((count - n) / rate) + " left";
    }
    progress.Show(line);
  };
  show();
  auto lastShown = std::chrono::steady_clock::now();
#if defined(_WIN32)
  while (!over) {
    if (std::chrono::steady_clock::now() - lastShown > std::chrono::milliseconds(200)) {
      show();
      lastShown = std::chrono::steady_clock::now();
    }
    if (!over) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  worker.join();
#else
  while (!workers.empty()) {
    for (auto it = workers.begin(); it != workers.end();) {
      const pid_t pid = *it;
      // Seen ended but not yet reaped: its pid, which names its temporary
      // files, stays its own until they are removed.
      siginfo_t info{};
      if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid) {
        ++it;
        continue;
      }
      const bool signalled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
      if (signalled || info.si_status != 0) {
        // A worker that died took its file with it, and what it had written
        // of the output goes too; another worker takes the rest.
        const std::string how = signalled ? "signal " + std::to_string(info.si_status) + " (" +
                                                strsignal(info.si_status) + ")"
                                          : "exit status " + std::to_string(info.si_status);
        bool heldOne = false;
        for (std::size_t i = 0; i < count; ++i) {
          Slot& slot = shared.slots[i];
          if (slot.state == Slot::Taken && slot.worker == pid) {
            RemoveStaged(plan[i].output, pid);
            Store(slot, "the worker process stopped with " + how);
            slot.state = Slot::Failed;
            heldOne = true;
          }
        }
        if (heldOne && shared.next.load() < count) start();
      }
      waitpid(pid, nullptr, 0);
      it = workers.erase(it);
    }
    if (std::chrono::steady_clock::now() - lastShown > std::chrono::milliseconds(200)) {
      show();
      lastShown = std::chrono::steady_clock::now();
    }
    if (!workers.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
#endif
  progress.Clear();

  std::size_t done = 0;
  std::vector<std::string> failures;
  for (std::size_t i = 0; i < count; ++i) {
    Slot& slot = shared.slots[i];
    if (slot.state == Slot::Done) {
      ++done;
      const std::string text = slot.text;
      for (std::size_t at = 0, nl; at < text.size(); at = nl + 1) {
        nl = std::min(text.find('\n', at), text.size());
        std::cout << plan[i].input << ": " << text.substr(at, nl - at) << "\n";
      }
    } else {
      failures.push_back(
          "  " + plan[i].input + ": " +
          Reason(plan[i], slot.state == Slot::Failed
                              ? std::string(slot.text)
                              : std::string("no worker process was left to take it")));
    }
  }
#if !defined(_WIN32)
  munmap(memory, bytes);
#endif
  FlushStandardOutput();
  std::cerr << "xkvpic batch: " << count << " file" << (count == 1 ? "" : "s") << ", " << done
            << " done, " << failures.size() << " failed\n";
  for (const std::string& f : failures) std::cerr << f << "\n";
  std::cerr.flush();
  return failures.empty() ? 0 : kExitFailure;
}

}  // namespace xkvcli
