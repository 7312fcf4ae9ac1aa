// The file layer's system calls on Windows, on the Windows API and the C
// library. Windows raises only the interrupt and termination signals, and
// cannot hold them back; its files have no POSIX permissions to carry over.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <vector>

#include "cli/platform/platform.h"

namespace xkvcli::platform {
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

int Failed() {
  errno = ErrnoOf(GetLastError());
  return -1;
}

}  // namespace

void BinaryStandardStreams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

int ReplaceByRename(const char* from, const char* to) {
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
  return Failed();
}

int SyncFile(int fd) { return _commit(fd); }

int HardLink(const char* existing, const char* created) {
  if (CreateHardLinkA(created, existing, nullptr)) return 0;
  return Failed();
}

int KeepPermissions(const char*, int) { return 0; }

void InstallSignalCleanup(void (*handler)(int)) {
  for (int sig : {SIGINT, SIGTERM}) {
    // signal() is the only way to read the handler: a signal that was
    // ignored gets its SIG_IGN back.
    void (*before)(int) = std::signal(sig, handler);
    if (before == SIG_IGN) std::signal(sig, SIG_IGN);
  }
}

CleanupSignalsHeld::CleanupSignalsHeld() {}
CleanupSignalsHeld::~CleanupSignalsHeld() {}

struct FileSet::Files {
  std::vector<std::string> paths;
};

FileSet::FileSet() : files_(std::make_unique<Files>()) {}
FileSet::~FileSet() = default;

// Every path is kept: one that is not there is equivalent to no file.
void FileSet::Add(const std::string& path) { files_->paths.push_back(path); }

bool FileSet::Contains(const std::string& path) const {
  std::error_code ec;
  for (const std::string& f : files_->paths)
    if (std::filesystem::equivalent(path, f, ec)) return true;
  return false;
}

}  // namespace xkvcli::platform
