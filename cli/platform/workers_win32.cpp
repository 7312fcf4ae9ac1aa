// A batch's worker on Windows, which has no fork: the files are done one at
// a time on a thread of this process, whose memory it shares.
#include <atomic>
#include <cstring>
#include <new>
#include <thread>

#include "cli/platform/workers.h"

namespace xkvcli::platform {

SharedMemory::SharedMemory(std::size_t bytes) : memory_(new char[bytes]()), bytes_(bytes) {}

SharedMemory::~SharedMemory() { delete[] static_cast<char*>(memory_); }

unsigned WorkerCount(unsigned, std::size_t) { return 1; }

struct Workers::State {
  std::thread thread;
  std::atomic<bool> over{false};
};

Workers::Workers(std::function<int(WorkerId)> work)
    : work_(std::move(work)), state_(std::make_unique<State>()) {}

Workers::~Workers() {
  if (state_->thread.joinable()) state_->thread.join();
}

bool Workers::Start() {
  state_->thread = std::thread([this] {
    work_(1);
    state_->over = true;
  });
  return true;
}

bool Workers::Running() const { return state_->thread.joinable(); }

// The thread's work catches what it throws: it cannot end badly.
void Workers::Collect(const std::function<void(WorkerId, const std::string&)>&) {
  if (state_->over && state_->thread.joinable()) state_->thread.join();
}

}  // namespace xkvcli::platform
