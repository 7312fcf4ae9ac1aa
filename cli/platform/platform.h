// What the tool's file layer needs from the system, one implementation for
// POSIX systems (platform_posix.cpp) and one for Windows (platform_win32.cpp).
// Each call returns 0 on success, else -1 with errno set.
#pragma once
#include <memory>
#include <string>

namespace xkvcli::platform {

// Standard input and output carry bytes as they are (Windows would
// otherwise turn line ends into CR LF, and stop at a Ctrl-Z).
void BinaryStandardStreams();

// Moves `from` to `to`, replacing a file of that name in one step.
int ReplaceByRename(const char* from, const char* to);

// Writes what the system holds of the open file `fd` to the disk.
int SyncFile(int fd);

// A second name `created` for the file `existing`.
int HardLink(const char* existing, const char* created);

// Gives the open file `fd` the permissions of the regular file `path`, if
// there is one (a file replaced keeps its permissions).
int KeepPermissions(const char* path, int fd);

// Calls `handler` on the signals that end the tool from outside (interrupt,
// termination, and where the system has them hang-up and broken pipe),
// except those that the process was started ignoring.
void InstallSignalCleanup(void (*handler)(int));

// While one lives, the signals of InstallSignalCleanup wait on this thread.
class CleanupSignalsHeld {
 public:
  CleanupSignalsHeld();
  ~CleanupSignalsHeld();
  CleanupSignalsHeld(const CleanupSignalsHeld&) = delete;
  CleanupSignalsHeld& operator=(const CleanupSignalsHeld&) = delete;

 private:
  alignas(8) unsigned char old_[128];  // the thread's mask before
};

// Files told apart as the system tells them, through links: by device and
// inode number on POSIX systems; on Windows, whose files have none, by
// comparing a path with each one added.
class FileSet {
 public:
  FileSet();
  ~FileSet();
  FileSet(const FileSet&) = delete;
  FileSet& operator=(const FileSet&) = delete;
  // A file that is not there matches nothing.
  void Add(const std::string& path);
  bool Contains(const std::string& path) const;

 private:
  struct Files;
  std::unique_ptr<Files> files_;
};

}  // namespace xkvcli::platform
