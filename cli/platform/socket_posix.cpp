// The server's system calls on POSIX sockets and signals.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "cli/platform/socket.h"

extern char** environ;

namespace xkvcli::platform {
namespace {

static_assert(sizeof(sigset_t) <= 128, "StopSignals keeps a sigset_t");

int Fd(std::intptr_t handle) { return static_cast<int>(handle); }

// Waits for `events` on the socket: 1 when they came, 0 on timeout, -1 on failure.
int WaitFor(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const auto began = std::chrono::steady_clock::now();
    const int n = poll(&p, 1, ms);
    if (n >= 0) return n > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
    ms -= int(std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - began)
                  .count());
    if (ms <= 0) return 0;
  }
}

sigset_t StoppingSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
  return set;
}

}  // namespace

long Socket::Receive(char* into, std::size_t size, int ms) {
  const int ready = WaitFor(Fd(handle_), POLLIN, ms);
  if (ready <= 0) return ready == 0 ? kTimedOut : kFailed;
  for (;;) {
    const ssize_t n = recv(Fd(handle_), into, size, 0);
    if (n >= 0) return long(n);
    if (errno != EINTR) return kFailed;
  }
}

bool Socket::SendAll(const char* bytes, std::size_t size, int ms) {
  while (size > 0) {
    const ssize_t n = send(Fd(handle_), bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes += n, size -= std::size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (WaitFor(Fd(handle_), POLLOUT, ms) <= 0) return false;
  }
  return true;
}

void Socket::ShutdownSending() {
  if (Valid()) shutdown(Fd(handle_), SHUT_WR);
}

void Socket::Shutdown() {
  if (Valid()) shutdown(Fd(handle_), SHUT_RDWR);
}

void Socket::Close() {
  if (Valid()) close(Fd(handle_));
  handle_ = -1;
}

void Socket::NoDelay() {
  const int on = 1;
  setsockopt(Fd(handle_), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

std::string Socket::PeerAddress() const {
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  char text[INET_ADDRSTRLEN] = "?";
  if (getpeername(Fd(handle_), reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
      peer.sin_family == AF_INET)
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return text;
}

bool Listener::Listen(int port) {
  Close();
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A port that a stopped server left in TIME_WAIT can be taken again; one
  // that a socket listens on cannot.
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return false;
  }
  handle_ = fd;
  return true;
}

int Listener::Port() const {
  sockaddr_in a{};
  socklen_t size = sizeof a;
  if (getsockname(Fd(handle_), reinterpret_cast<sockaddr*>(&a), &size) != 0) return 0;
  return ntohs(a.sin_port);
}

Socket Listener::Accept(int ms) {
  if (WaitFor(Fd(handle_), POLLIN, ms) <= 0) return Socket();
  const int fd = accept4(Fd(handle_), nullptr, nullptr, SOCK_CLOEXEC);
  return fd < 0 ? Socket() : Socket(fd);
}

void Listener::Close() {
  if (handle_ != -1) close(Fd(handle_));
  handle_ = -1;
}

bool StartSockets(std::string&) { return true; }

// The stop signals are blocked in every thread and taken by Wait with
// sigtimedwait, so that no thread (the plugin's neither) is interrupted.
StopSignals::StopSignals() {
  const sigset_t stopping = StoppingSet();
  pthread_sigmask(SIG_BLOCK, &stopping, reinterpret_cast<sigset_t*>(mask_));
  std::signal(SIGPIPE, SIG_IGN);
}

// A second Ctrl-C that came while the server stopped is taken here, not
// left to end the program once the signals are let through again.
StopSignals::~StopSignals() {
  while (Wait(0)) {
  }
  pthread_sigmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(mask_), nullptr);
}

bool StopSignals::Wait(int ms) {
  const sigset_t stopping = StoppingSet();
  const timespec wait{ms / 1000, long(ms % 1000) * 1'000'000};
  return sigtimedwait(&stopping, nullptr, &wait) > 0;
}

bool RandomBytes(unsigned char* into, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = getrandom(into + got, size - got, 0);
    if (n < 0 && errno != EINTR) return false;
    if (n > 0) got += std::size_t(n);
  }
  return true;
}

bool OpenInBrowser(const std::string& url) {
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  // Not with the signals that the server blocks (its own way of waiting for them).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int failed =
      posix_spawnp(&pid, "xdg-open", nullptr, &attributes, const_cast<char* const*>(argv), environ);
  posix_spawnattr_destroy(&attributes);
  if (failed) return false;
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return true;
}

}  // namespace xkvcli::platform
