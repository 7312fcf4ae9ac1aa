// The progress line: one line on a terminal's standard error, rewritten in
// place. Nothing at all when standard error is not a terminal or --quiet is
// given, so that logs and pipes see only the tool's real messages.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace xkvcli {

// Standard error is a terminal and the user did not ask for quiet.
bool ProgressWanted(bool quiet);

class Progress {
 public:
  explicit Progress(bool on);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress();  // clears the line

  // The work now under way (a plugin call, reading a file, ...): shown,
  // with its time so far, once it has lasted about a second. A watcher
  // thread keeps the time current while the work blocks.
  void Work(const std::string& what);
  // A line shown at once (batch shows its counts this way).
  void Show(const std::string& line);
  // Removes the line, for instance before a result is printed.
  void Clear();

 private:
  using Clock = std::chrono::steady_clock;
  void Watch();
  void Draw(const std::string& line);  // with the mutex held

  const bool on_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string work_;
  Clock::time_point since_;
  bool shown_ = false, stop_ = false;
  std::thread watcher_;
};

// "12 s", "3 min 5 s", "1 h 02 min": a duration as the progress line shows it.
std::string Duration(double seconds);

}  // namespace xkvcli
