/* Loaded before the C library (LD_PRELOAD) into the tool under test: counts
 * the stream and file calls the tool makes, by kind, and fails one of them.
 *
 *   XKV_IO_FAIL=KIND:K   the K-th call of KIND fails once (counting from 1)
 *   XKV_IO_COUNT=FILE    at exit, FILE gets one line "KIND N" per kind
 *
 * Kinds: open (fopen), read (fread), write (fwrite, fputc, putc), flush
 * (fflush of a stream with output pending), fsync, close (fclose of a
 * stream opened for writing) and rename.
 * Standard error is left alone, so that the tool can always say what went
 * wrong. A failing stream call marks the stream's error indicator as the C
 * library does when the descriptor fails; a failing fclose still closes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum Kind { kOpen, kRead, kWrite, kFlush, kSync, kClose, kRename, kKinds };
static const char* const kNames[kKinds] = {"open",  "read",  "write", "flush",
                                           "fsync", "close", "rename"};
/* What each kind fails with: the disk is full for writes, else an I/O error. */
static const int kErrno[kKinds] = {EIO, EIO, ENOSPC, ENOSPC, EIO, ENOSPC, EIO};

static unsigned long g_calls[kKinds];
static int g_failKind = -1;
static unsigned long g_failAt;

/* Streams opened for writing, whose fclose counts. */
#define kMaxWriting 64
static FILE* g_writing[kMaxWriting];

static void* Next(const char* name) {
  void* f = dlsym(RTLD_NEXT, name);
  if (!f) abort();
  return f;
}
#define REAL(type, name) ((type)Next(#name))

__attribute__((constructor)) static void ReadSetting(void) {
  const char* s = getenv("XKV_IO_FAIL");
  if (!s) return;
  const char* colon = strchr(s, ':');
  if (!colon) return;
  for (int k = 0; k < kKinds; ++k)
    if (strlen(kNames[k]) == (size_t)(colon - s) && strncmp(kNames[k], s, colon - s) == 0)
      g_failKind = k;
  g_failAt = strtoul(colon + 1, NULL, 10);
}

__attribute__((destructor)) static void WriteCounts(void) {
  const char* path = getenv("XKV_IO_COUNT");
  if (!path) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  for (int k = 0; k < kKinds; ++k) {
    char line[64];
    const int n = snprintf(line, sizeof line, "%s %lu\n", kNames[k], g_calls[k]);
    if (write(fd, line, (size_t)n) != n) break;
  }
  close(fd);
}

/* Counts a call of `kind`; true when it is the one to fail (errno is set). */
static int Fails(enum Kind kind) {
  if (++g_calls[kind] != g_failAt || (int)kind != g_failKind) return 0;
  errno = kErrno[kind];
  return 1;
}

static void MarkError(FILE* f) { f->_flags |= _IO_ERR_SEEN; }

static void Track(FILE* f, const char* mode) {
  if (!f || !(strchr(mode, 'w') || strchr(mode, 'a') || strchr(mode, '+'))) return;
  for (int i = 0; i < kMaxWriting; ++i)
    if (!g_writing[i]) {
      g_writing[i] = f;
      return;
    }
}

static int Untrack(FILE* f) {
  for (int i = 0; i < kMaxWriting; ++i)
    if (g_writing[i] == f) {
      g_writing[i] = NULL;
      return 1;
    }
  return 0;
}

typedef FILE* (*OpenFn)(const char*, const char*);

FILE* fopen(const char* path, const char* mode) {
  if (Fails(kOpen)) return NULL;
  FILE* f = REAL(OpenFn, fopen)(path, mode);
  Track(f, mode);
  return f;
}

FILE* fopen64(const char* path, const char* mode) {
  if (Fails(kOpen)) return NULL;
  FILE* f = REAL(OpenFn, fopen64)(path, mode);
  Track(f, mode);
  return f;
}

size_t fread(void* out, size_t size, size_t n, FILE* f) {
  if (Fails(kRead)) {
    MarkError(f);
    return 0;
  }
  return REAL(size_t(*)(void*, size_t, size_t, FILE*), fread)(out, size, n, f);
}

size_t fwrite(const void* in, size_t size, size_t n, FILE* f) {
  if (f != stderr && Fails(kWrite)) {
    MarkError(f);
    return 0;
  }
  return REAL(size_t(*)(const void*, size_t, size_t, FILE*), fwrite)(in, size, n, f);
}

int fputc(int c, FILE* f) {
  if (f != stderr && Fails(kWrite)) {
    MarkError(f);
    return EOF;
  }
  return REAL(int (*)(int, FILE*), fputc)(c, f);
}

int putc(int c, FILE* f) {
  if (f != stderr && Fails(kWrite)) {
    MarkError(f);
    return EOF;
  }
  return REAL(int (*)(int, FILE*), putc)(c, f);
}

/* Only a flush with something to write can fail (glibc's stream fields). */
int fflush(FILE* f) {
  if (f && f != stderr && f->_IO_write_ptr > f->_IO_write_base && Fails(kFlush)) {
    MarkError(f);
    return EOF;
  }
  return REAL(int (*)(FILE*), fflush)(f);
}

int fsync(int fd) {
  if (Fails(kSync)) return -1;
  return REAL(int (*)(int), fsync)(fd);
}

int fclose(FILE* f) {
  const int writing = Untrack(f);
  const int fail = writing && Fails(kClose);
  const int result = REAL(int (*)(FILE*), fclose)(f);
  if (!fail) return result;
  errno = kErrno[kClose];
  return EOF;
}

int rename(const char* from, const char* to) {
  if (Fails(kRename)) return -1;
  return REAL(int (*)(const char*, const char*), rename)(from, to);
}
