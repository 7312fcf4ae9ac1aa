// What the playground's server needs from the system: TCP sockets on the
// loopback interface, a way to wait for the signals that stop it, random
// bytes and the user's browser. One implementation on POSIX sockets
// (socket_posix.cpp), one on Winsock (socket_win32.cpp).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace xkvcli::platform {

// A connected socket, closed when it goes. Receive and SendAll are for the
// thread that owns it; Shutdown may be called from any thread while it
// lives, and makes a Receive that waits return.
class Socket {
 public:
  Socket() = default;
  explicit Socket(std::intptr_t handle) : handle_(handle) {}
  ~Socket() { Close(); }
  Socket(Socket&& other) noexcept : handle_(other.handle_), cut_(other.cut_.load()) {
    other.handle_ = -1;
  }
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = other.handle_;
      cut_ = other.cut_.load();
      other.handle_ = -1;
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool Valid() const { return handle_ != -1; }

  // Reads what has come, waiting at most `ms` milliseconds: the number of
  // bytes read, 0 at the end of the stream, kTimedOut, or kFailed.
  static constexpr long kTimedOut = -2, kFailed = -1;
  long Receive(char* into, std::size_t size, int ms);

  // Sends every byte, waiting at most `ms` milliseconds each time the peer
  // takes nothing; false when it failed or the peer stopped reading.
  bool SendAll(const char* bytes, std::size_t size, int ms);
  bool SendAll(const std::string& bytes, int ms) { return SendAll(bytes.data(), bytes.size(), ms); }

  // No more to send: the peer reads the end of the stream.
  void ShutdownSending();
  // Both ways: a Receive under way returns.
  void Shutdown();
  void Close();

  // Small writes go out at once instead of waiting for the peer's
  // acknowledgement of the last ones.
  void NoDelay();
  // The peer's IPv4 address as text, or "?".
  std::string PeerAddress() const;

 private:
  std::intptr_t handle_ = -1;
  // Shutdown was called: a Receive that waits returns (where shutting a
  // socket down does not wake a wait on it, as under Wine).
  std::atomic<bool> cut_{false};
};

// A socket listening on 127.0.0.1.
class Listener {
 public:
  Listener() = default;
  ~Listener() { Close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens on `port` (0: any free one); false when the port is taken.
  bool Listen(int port);
  // The port listened on.
  int Port() const;
  // The next connection, or an invalid socket when none came within `ms`
  // milliseconds.
  Socket Accept(int ms);
  void Close();

 private:
  std::intptr_t handle_ = -1;
};

// Starts the system's socket layer for the process (Winsock needs it);
// false, with the reason in `why`, when it cannot.
bool StartSockets(std::string& why);

// Waits for the signals that stop a server (interrupt, termination and
// hang-up where the system has them; Ctrl-C, Ctrl-Break and closing the
// console on Windows). Made before any thread starts, so that every thread
// leaves those signals to it. A broken pipe is ignored from then on.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // Waits at most `ms` milliseconds: true when a stop signal came.
  bool Wait(int ms);

 private:
  alignas(8) unsigned char mask_[128];  // the signals' mask before, where there is one
};

// Fills `into` with random bytes from the system; false when it has none.
bool RandomBytes(unsigned char* into, std::size_t size);

// Starts the user's browser on `url` without waiting for it; false when it
// cannot be started.
bool OpenInBrowser(const std::string& url);

}  // namespace xkvcli::platform
