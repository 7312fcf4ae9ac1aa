// A batch's workers on POSIX systems: forked processes, with the slots in
// anonymous shared memory that they inherit.
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <set>

#include "cli/platform/cli_error.h"
#include "cli/platform/workers.h"

namespace xkvcli::platform {

static_assert(sizeof(pid_t) <= sizeof(WorkerId), "a worker's id is its process id");

SharedMemory::SharedMemory(std::size_t bytes) : bytes_(bytes) {
  memory_ = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  // Throwing from the constructor means the destructor does not run, so munmap is never given
  // MAP_FAILED.
  if (memory_ == MAP_FAILED) Failure(std::string("cannot share memory: ") + std::strerror(errno));
}

SharedMemory::~SharedMemory() { munmap(memory_, bytes_); }

unsigned WorkerCount(unsigned requested, std::size_t pending) {
  // sysconf gives -1 when it cannot tell, which max turns into one worker. With 0 requested, 8
  // processors and 3 pending inputs the result is 3; with nothing pending it is 0.
  const unsigned jobs =
      requested ? requested : static_cast<unsigned>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
  return static_cast<unsigned>(std::min<std::size_t>(jobs, pending));
}

struct Workers::State {
  std::set<pid_t> running;
};

Workers::Workers(std::function<int(WorkerId)> work)
    : work_(std::move(work)), state_(std::make_unique<State>()) {}

Workers::~Workers() = default;

bool Workers::Start() {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The kernel sends this child SIGTERM when its parent ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // _exit skips exit handlers and stdio flushing, so output buffered in the parent before the
    // fork is not written a second time by the child.
    _exit(work_(getpid()));
  }
  state_->running.insert(pid);
  return true;
}

bool Workers::Running() const { return !state_->running.empty(); }

void Workers::Collect(const std::function<void(WorkerId, const std::string& how)>& failed) {
  std::set<pid_t>& running = state_->running;
  for (auto it = running.begin(); it != running.end();) {
    const pid_t pid = *it;
    // Seen ended but not yet reaped: its pid, which names its temporary
    // files, stays its own until they are removed.
    siginfo_t info{};
    // With WNOHANG a worker still running also gives 0 but leaves si_pid at zero, so the zeroed
    // info and the pid comparison tell the two apart.
    if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid) {
      ++it;
      continue;
    }
    // si_status holds the signal number for a killed worker and the exit code otherwise, so
    // si_code must be looked at first.
    const bool signalled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
    if (signalled || info.si_status != 0)
      failed(pid, signalled ? "signal " + std::to_string(info.si_status) + " (" +
                                  strsignal(info.si_status) + ")"
                            : "exit status " + std::to_string(info.si_status));
    // This returns at once, as the worker has already ended. Afterwards the system may reuse the
    // pid, so it leaves the set right away.
    waitpid(pid, nullptr, 0);
    it = running.erase(it);
  }
}

}  // namespace xkvcli::platform
