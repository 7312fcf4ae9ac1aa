// The server's system calls on Winsock and the Windows console. A socket's
// handle is a SOCKET, whose INVALID_SOCKET is -1 as an std::intptr_t.
#define _CRT_RAND_S
// Winsock before the rest of the Windows API, the shell's declarations last.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <shellapi.h>

#include <cstdlib>
#include <cstring>

#include "cli/platform/socket.h"

namespace xkvcli::platform {
namespace {

SOCKET Sock(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

// Waits for the socket to be readable (or writable): 1 when it is, 0 on
// timeout, -1 on failure.
int WaitFor(SOCKET s, bool write, int ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval wait{ms / 1000, (ms % 1000) * 1000};
  const int n = select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, &wait);
  return n == SOCKET_ERROR ? -1 : n > 0 ? 1 : 0;
}

// Set by the console's handler when Ctrl-C, Ctrl-Break or closing the
// console asks the program to stop.
HANDLE g_stop = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  SetEvent(g_stop);
  return TRUE;
}

}  // namespace

// In slices of a tenth of a second, so that a Shutdown from another thread
// ends the wait (Wine's select does not see the socket shut down).
long Socket::Receive(char* into, std::size_t size, int ms) {
  int ready = 0;
  for (int left = ms; !cut_ && ready == 0 && left >= 0; left -= 100)
    ready = WaitFor(Sock(handle_), false, left < 100 ? left : 100);
  if (cut_) return kFailed;
  if (ready <= 0) return ready == 0 ? kTimedOut : kFailed;
  const int n = recv(Sock(handle_), into, int(size > 1u << 30 ? 1u << 30 : size), 0);
  return n == SOCKET_ERROR ? kFailed : long(n);
}

bool Socket::SendAll(const char* bytes, std::size_t size, int ms) {
  while (size > 0) {
    if (WaitFor(Sock(handle_), true, ms) <= 0) return false;
    const int n = send(Sock(handle_), bytes, int(size > 1u << 20 ? 1u << 20 : size), 0);
    if (n == SOCKET_ERROR || n == 0) return false;
    bytes += n, size -= std::size_t(n);
  }
  return true;
}

void Socket::ShutdownSending() {
  if (Valid()) shutdown(Sock(handle_), SD_SEND);
}

void Socket::Shutdown() {
  cut_ = true;
  if (Valid()) shutdown(Sock(handle_), SD_BOTH);
}

void Socket::Close() {
  if (Valid()) closesocket(Sock(handle_));
  handle_ = -1;
}

void Socket::NoDelay() {
  const BOOL on = TRUE;
  setsockopt(Sock(handle_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
             sizeof on);
}

std::string Socket::PeerAddress() const {
  sockaddr_in peer{};
  int size = sizeof peer;
  if (getpeername(Sock(handle_), reinterpret_cast<sockaddr*>(&peer), &size) != 0 ||
      peer.sin_family != AF_INET)
    return "?";
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&peer.sin_addr);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

bool Listener::Listen(int port) {
  Close();
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // No other program may bind the port beside this one (Windows would let
  // it with SO_REUSEADDR).
  const BOOL on = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u_short>(port));
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 64) != 0) {
    closesocket(s);
    return false;
  }
  handle_ = static_cast<std::intptr_t>(s);
  return true;
}

int Listener::Port() const {
  sockaddr_in a{};
  int size = sizeof a;
  if (getsockname(Sock(handle_), reinterpret_cast<sockaddr*>(&a), &size) != 0) return 0;
  return ntohs(a.sin_port);
}

Socket Listener::Accept(int ms) {
  if (WaitFor(Sock(handle_), false, ms) <= 0) return Socket();
  const SOCKET s = accept(Sock(handle_), nullptr, nullptr);
  if (s == INVALID_SOCKET) return Socket();
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return Socket(static_cast<std::intptr_t>(s));
}

void Listener::Close() {
  if (handle_ != -1) closesocket(Sock(handle_));
  handle_ = -1;
}

bool StartSockets(std::string& why) {
  WSADATA data;
  const int failed = WSAStartup(MAKEWORD(2, 2), &data);
  if (failed) why = "Winsock 2.2 cannot start (error " + std::to_string(failed) + ")";
  return !failed;
}

StopSignals::StopSignals() {
  if (!g_stop) g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ResetEvent(g_stop);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

StopSignals::~StopSignals() { SetConsoleCtrlHandler(OnConsoleEvent, FALSE); }

bool StopSignals::Wait(int ms) { return WaitForSingleObject(g_stop, DWORD(ms)) == WAIT_OBJECT_0; }

bool RandomBytes(unsigned char* into, std::size_t size) {
  for (std::size_t i = 0; i < size; i += 4) {
    unsigned int word = 0;
    if (rand_s(&word) != 0) return false;
    std::memcpy(into + i, &word, size - i < 4 ? size - i : 4);
  }
  return true;
}

// Through the shell, loaded only here: the tool's other commands do not
// load shell32.dll and what it brings.
bool OpenInBrowser(const std::string& url) {
  HMODULE shell = LoadLibraryW(L"shell32.dll");
  if (!shell) return false;
  const auto open = reinterpret_cast<decltype(&ShellExecuteW)>(
      reinterpret_cast<void*>(GetProcAddress(shell, "ShellExecuteW")));
  if (!open) return false;
  const std::wstring wide(url.begin(), url.end());
  return reinterpret_cast<INT_PTR>(
             open(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL)) > 32;
}

}  // namespace xkvcli::platform
