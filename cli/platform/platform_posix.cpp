// The file layer's system calls on POSIX systems.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <set>
#include <utility>

#include "cli/platform/platform.h"

namespace xkvcli::platform {
namespace {

// InstallSignalCleanup and CleanupSignalsHeld both work from this list, so the signals handled and
// the signals held back stay the same.
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

sigset_t CleanupSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kCleanupSignals) sigaddset(&set, sig);
  return set;
}

static_assert(sizeof(sigset_t) <= 128, "CleanupSignalsHeld keeps a sigset_t");

}  // namespace

void BinaryStandardStreams() {}

int ReplaceByRename(const char* from, const char* to) { return std::rename(from, to); }

int SyncFile(int fd) { return fsync(fd); }

int HardLink(const char* existing, const char* created) { return link(existing, created); }

// The mask keeps the permission, set-id and sticky bits and drops the file type: 0100644 becomes
// 0644. With no regular file at the path, the new file keeps its own mode and the call still
// succeeds.
int KeepPermissions(const char* path, int fd) {
  struct stat old;
  if (stat(path, &old) == 0 && S_ISREG(old.st_mode)) return fchmod(fd, old.st_mode & 07777);
  return 0;
}

void InstallSignalCleanup(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  // All four signals are blocked while the handler runs, so a second one cannot interrupt it
  // halfway.
  action.sa_mask = CleanupSet();
  for (int sig : kCleanupSignals) {
    struct sigaction old {};
    // The old action is only read here, so an ignored signal, such as SIGHUP under nohup, never
    // gets the handler even briefly.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
  }
}

CleanupSignalsHeld::CleanupSignalsHeld() {
  const sigset_t set = CleanupSet();
  pthread_sigmask(SIG_BLOCK, &set, reinterpret_cast<sigset_t*>(old_));
}

CleanupSignalsHeld::~CleanupSignalsHeld() {
  // Restoring the saved mask, not unblocking the set, lets holds nest: an inner one ending leaves
  // the outer one's signals blocked.
  pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(old_), nullptr);
}

struct FileSet::Files {
  // Inode numbers are unique only within one device, hence the pair.
  std::set<std::pair<dev_t, ino_t>> ids;
};

FileSet::FileSet() : files_(std::make_unique<Files>()) {}
FileSet::~FileSet() = default;

void FileSet::Add(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) files_->ids.insert({st.st_dev, st.st_ino});
}

bool FileSet::Contains(const std::string& path) const {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && files_->ids.count({st.st_dev, st.st_ino});
}

}  // namespace xkvcli::platform
