// What the tool's file layer (cli/files.cpp) needs on Windows beyond what
// mingw's C library declares: POSIX signal handlers and masks, reduced to the
// signals that Windows raises; hard links; syncing a file to the disk; and a
// rename that replaces an existing file, as rename does on POSIX systems.
// The Windows build compiles files.cpp with this header included first.
#pragma once
#if defined(_WIN32)
#include <sys/types.h>

#include <csignal>
#include <cstdio>

using sigset_t = _sigset_t;

// POSIX signals that Windows never raises: handlers for them are accepted
// and never called.
#define SIGHUP 1
#define SIGPIPE 13

struct sigaction {
  void (*sa_handler)(int);
  sigset_t sa_mask;
  int sa_flags;
};
int sigemptyset(sigset_t* set);
int sigaddset(sigset_t* set, int sig);
int sigaction(int sig, const struct sigaction* action, struct sigaction* old);

// Windows files have no POSIX permissions: nothing to carry over.
int fchmod(int fd, unsigned mode);
int fsync(int fd);
int link(const char* existing, const char* created);

// std::rename in files.cpp is this one: it replaces an existing file.
int XkvReplacingRename(const char* from, const char* to);
namespace std {
using ::XkvReplacingRename;
}
#define rename XkvReplacingRename
#endif
