// The workers of a batch: forked processes on POSIX systems
// (workers_posix.cpp), one thread of the tool's own process on Windows,
// which has no fork (workers_win32.cpp).
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace xkvcli::platform {

// A worker's name in the memory it shares with the parent: its process id,
// or 1 for the one thread.
using WorkerId = int;

// Zeroed memory that the parent shares with the workers it starts after
// making it. Fails (a CliError) when the system has none to give.
class SharedMemory {
 public:
  explicit SharedMemory(std::size_t bytes);
  ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  void* get() const { return memory_; }

 private:
  void* memory_ = nullptr;
  std::size_t bytes_ = 0;
};

// How many workers a batch runs at once: `requested`, or one for each
// processor when it is 0, and no more than the `pending` inputs; always one
// where the workers are threads.
unsigned WorkerCount(unsigned requested, std::size_t pending);

// The running workers, each calling `work` with its own id; a process ends
// with the status that `work` returns, and dies with the parent.
class Workers {
 public:
  explicit Workers(std::function<int(WorkerId)> work);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Starts one more worker; false (with errno set) when it could not be.
  bool Start();
  // Whether any worker has not been seen to end.
  bool Running() const;
  // Takes the workers that have ended. For each that ended badly (a
  // signal, a non-zero status) `failed` is called with its id and how, while
  // the id is still its own (its temporary files can be told apart).
  void Collect(const std::function<void(WorkerId, const std::string& how)>& failed);

 private:
  struct State;
  std::function<int(WorkerId)> work_;
  std::unique_ptr<State> state_;
};

}  // namespace xkvcli::platform
