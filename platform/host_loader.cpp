/*
 * Loads and unloads the plugin library, finds the program's folder and passes on the native
 * layer's counters, choosing Windows or POSIX calls at compile time. A LoadedLibrary comes from
 * LoadLibraryFile, serves LibraryExport while its handle is set and is reset by UnloadLibraryFile.
 * Addresses taken from the library must not be used after that.
 */
#include "platform/host_loader.h"

#include <atomic>
#include <cstdio>
#include <fstream>

#if defined(_WIN32)
#include "platform/win32/win32.h"
#else
#include <dlfcn.h>
#include <unistd.h>

#include "platform/win32/native_books.h"
#endif

namespace xkv::platform {
namespace {

// Numbers the copies within this process; the process id in the file name keeps running processes
// apart.
std::atomic<unsigned> g_copies{0};

bool CopyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!in || !out) return false;
  // Inserting an empty buffer sets the fail bit, so an empty source counts as a failed copy.
  out << in.rdbuf();
  return static_cast<bool>(out);
}

std::string TempFolder() {
#if defined(_WIN32)
  char buffer[MAX_PATH + 1];
  DWORD n = GetTempPathA(sizeof buffer, buffer);
  return n ? std::string(buffer, n) : std::string(".\\");
#else
  return "/tmp/";
#endif
}

}  // namespace

LoadedLibrary LoadLibraryFile(const std::string& path, bool fresh, std::string* error) {
  LoadedLibrary lib;
  std::string target = path;
  // Given the same file again, the system loader hands back the module already loaded, so separate
  // state needs a separate file.
  if (fresh) {
    unsigned n = ++g_copies;
#if defined(_WIN32)
    target = TempFolder() + "xkvpic-copy-" + std::to_string(GetCurrentProcessId()) + "-" +
             std::to_string(n) + ".dll";
#else
    target =
        TempFolder() + "xkvpic-copy-" + std::to_string(getpid()) + "-" + std::to_string(n) + ".so";
#endif
    if (!CopyFile(path, target)) {
      if (error) *error = "cannot copy " + path + " to " + target;
      return lib;
    }
    lib.copyPath = target;
  }
#if defined(_WIN32)
  lib.handle = reinterpret_cast<void*>(LoadLibraryA(target.c_str()));
  if (!lib.handle && error) *error = "LoadLibrary failed for " + target;
#else
  // RTLD_NOW makes unresolved functions fail here instead of at their first call; RTLD_LOCAL keeps
  // the library's symbols from resolving those of later loads.
  lib.handle = dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib.handle && error) *error = dlerror();
  if (!lib.copyPath.empty()) {
    std::remove(lib.copyPath.c_str());  // the mapping stays valid
    lib.copyPath.clear();
  }
#endif
  return lib;
}

void* LibraryExport(const LoadedLibrary& library, const char* name) {
  if (!library.handle) return nullptr;
#if defined(_WIN32)
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library.handle), name));
#else
  return dlsym(library.handle, name);
#endif
}

void UnloadLibraryFile(LoadedLibrary& library) {
  if (!library.handle) return;
#if defined(_WIN32)
  FreeLibrary(static_cast<HMODULE>(library.handle));
  // Must follow FreeLibrary: Windows refuses to delete a DLL that is still mapped.
  if (!library.copyPath.empty()) DeleteFileA(library.copyPath.c_str());
#else
  dlclose(library.handle);
#endif
  // Clears the handle, so a second call returns at once.
  library = LoadedLibrary{};
}

std::string ProgramDirectory() {
#if defined(_WIN32)
  char buffer[MAX_PATH + 1];
  DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  std::string p(buffer, n);
  std::size_t slash = p.find_last_of("\\/");
#else
  char buffer[4096];
  // readlink adds no terminator and returns -1 on failure, so the string is built from the length
  // and a failure leaves it empty, which ends as ".".
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  std::string p(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  std::size_t slash = p.find_last_of('/');
#endif
  return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

const char* PluginFileName() {
#if defined(_WIN32)
  return "xkvpic.dll";
#else
  return "libxkvpic.so";
#endif
}

std::size_t NativeGdiObjects() {
#if defined(_WIN32)
  return 0;
#else
  return XkvNativeLiveGdiObjects();
#endif
}

std::size_t NativeGlobalBlocks() {
#if defined(_WIN32)
  return 0;
#else
  return XkvNativeLiveGlobalBlocks();
#endif
}

// False tells the caller that a count of 0 means unobserved, not that no call was made.
bool NativePaintDesktopLog(std::size_t* calls, void** lastDC) {
#if defined(_WIN32)
  if (calls) *calls = 0;
  if (lastDC) *lastDC = nullptr;
  return false;
#else
  const std::size_t n = XkvNativePaintDesktopCalls(lastDC);
  if (calls) *calls = n;
  return true;
#endif
}

}  // namespace xkv::platform
