// The POSIX calls of cli/platform_win32.h on the Windows API and the C library.
#include "cli/platform_win32.h"

#include <io.h>
#include <windows.h>

#include <cerrno>

namespace {

// errno for the Windows error of a failed file call.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DISK_FULL:
      return ENOSPC;
    default:
      return EIO;
  }
}

bool Raised(int sig) { return sig == SIGINT || sig == SIGTERM; }

}  // namespace

int sigemptyset(sigset_t* set) {
  *set = 0;
  return 0;
}

int sigaddset(sigset_t* set, int sig) {
  if (sig <= 0 || sig >= static_cast<int>(8 * sizeof(sigset_t))) {
    errno = EINVAL;
    return -1;
  }
  *set |= sigset_t{1} << sig;
  return 0;
}

int sigaction(int sig, const struct sigaction* action, struct sigaction* old) {
  if (!Raised(sig)) {
    if (old) *old = {SIG_DFL, 0, 0};
    return 0;
  }
  // signal() is the only way to read the handler: set one, then put it back
  // unless a new one was asked for.
  void (*before)(int) = std::signal(sig, action ? action->sa_handler : SIG_DFL);
  if (before == SIG_ERR) {
    errno = EINVAL;
    return -1;
  }
  if (!action) std::signal(sig, before);
  if (old) *old = {before, 0, 0};
  return 0;
}

int fchmod(int, unsigned) { return 0; }

int fsync(int fd) { return _commit(fd); }

int link(const char* existing, const char* created) {
  if (CreateHardLinkA(created, existing, nullptr)) return 0;
  errno = ErrnoOf(GetLastError());
  return -1;
}

int XkvReplacingRename(const char* from, const char* to) {
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
  errno = ErrnoOf(GetLastError());
  return -1;
}
