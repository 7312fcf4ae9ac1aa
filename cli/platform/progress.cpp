/*
 * Keeps one status line on standard error current while the calling thread is blocked in long
 * work. Work records a text and its start time, and its first call starts a watcher thread that
 * redraws the line with the elapsed time. One mutex guards the state both threads use and is held
 * while drawing, so their output does not mix. An object built with `on` false starts no thread
 * and writes nothing.
 */
#include "cli/platform/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace xkvcli {
namespace {

// Work shorter than this shows no line: most steps are over before anyone
// would read one.
constexpr auto kShowAfter = std::chrono::milliseconds(1000);
constexpr auto kRedraw = std::chrono::milliseconds(200);

void WriteAll(const std::string& s) {
  std::size_t at = 0;
  while (at < s.size()) {
    const ssize_t n = ::write(2, s.data() + at, s.size() - at);
    if (n <= 0) return;  // a progress line is never worth a failure
    at += static_cast<std::size_t>(n);
  }
}

}  // namespace

bool ProgressWanted(bool quiet) { return !quiet && isatty(2) == 1; }

std::string Duration(double seconds) {
  // Rounding comes before the unit is chosen, so 59.6 gives "1 min 0 s", not "60 s"; 3725 gives "1
  // h 02 min".
  const long s = std::lround(std::max(0.0, seconds));
  char buf[48];
  if (s < 60)
    std::snprintf(buf, sizeof buf, "%ld s", s);
  else if (s < 3600)
    std::snprintf(buf, sizeof buf, "%ld min %ld s", s / 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%ld h %02ld min", s / 3600, s / 60 % 60);
  return buf;
}

Progress::Progress(bool on) : on_(on) {}

Progress::~Progress() {
  if (!on_) return;
  {
    // The lock must be released before the join, because Watch needs the mutex to return from its
    // wait and see stop_.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  Clear();
}

void Progress::Draw(const std::string& line) {
  // Carriage return, the text, then erase to the end of the line.
  WriteAll("\r" + line + "\033[K");
  shown_ = true;
}

void Progress::Work(const std::string& what) {
  if (!on_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  work_ = what;
  since_ = Clock::now();
  // A line already on screen changes at once; otherwise the watcher decides when the work has
  // lasted long enough.
  if (shown_) Draw("xkvpic: " + work_);
  if (!watcher_.joinable()) watcher_ = std::thread([this] { Watch(); });
  wake_.notify_all();
}

void Progress::Show(const std::string& line) {
  if (!on_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  Draw(line);
}

void Progress::Clear() {
  if (!on_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // With an empty text the watcher draws nothing, so the line stays away until the next Work.
  work_.clear();
  if (shown_) WriteAll("\r\033[K");
  shown_ = false;
}

void Progress::Watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    // The mutex is free during the wait, and an early wake-up does no harm since every condition
    // is checked again.
    wake_.wait_for(lock, kRedraw);
    if (stop_ || work_.empty()) continue;
    const auto lasted = Clock::now() - since_;
    if (lasted < kShowAfter) continue;
    Draw("xkvpic: " + work_ + " (" + Duration(std::chrono::duration<double>(lasted).count()) + ")");
  }
}

}  // namespace xkvcli
