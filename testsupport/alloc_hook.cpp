#include "testsupport/alloc_hook.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#if !defined(_WIN32)
#include <dlfcn.h>

#include <cstring>
#endif

namespace xkvtest {

#if defined(_WIN32)
bool AllocationHookAvailable() { return false; }
void FailAllocationsFrom(std::size_t) {}
std::size_t ForeignAllocations() { return 0; }
void FailForeignAllocationAt(std::size_t) {}
void FailForeignAllocationsFrom(std::size_t) {}
#else
namespace {
std::atomic<std::size_t> g_failFrom{0};
std::atomic<std::size_t> g_foreign{0};
std::atomic<std::size_t> g_foreignAt{0};    // the count at which one allocation fails
std::atomic<std::size_t> g_foreignFrom{0};  // the count from which all fail

// Counts an allocation made by the loaded plugin and tells whether it fails.
bool ForeignFails(const void* caller) {
  Dl_info info;
  if (!caller || !dladdr(caller, &info) || !info.dli_fname) return false;
  const char* slash = std::strrchr(info.dli_fname, '/');
  const char* base = slash ? slash + 1 : info.dli_fname;
  // The plugin itself, or the private copy a fresh host loads.
  if (std::strncmp(base, "libxkvpic.", 10) != 0 && std::strncmp(base, "xkvpic-copy-", 12) != 0)
    return false;
  const std::size_t n = ++g_foreign;
  const std::size_t once = g_foreignAt.load(), from = g_foreignFrom.load();
  return (once && n == once) || (from && n >= from);
}
}  // namespace

void* Allocate(std::size_t n, const void* caller) noexcept {
  const std::size_t limit = g_failFrom.load(std::memory_order_relaxed);
  if (limit && n >= limit) return nullptr;
  if (ForeignFails(caller)) return nullptr;
  return std::malloc(n ? n : 1);
}

bool AllocationHookAvailable() { return true; }
void FailAllocationsFrom(std::size_t bytes) { g_failFrom = bytes; }
std::size_t ForeignAllocations() { return g_foreign; }
void FailForeignAllocationAt(std::size_t n) { g_foreignAt = n ? g_foreign + n : 0; }
void FailForeignAllocationsFrom(std::size_t n) { g_foreignFrom = n ? g_foreign + n : 0; }
#endif

}  // namespace xkvtest

#if !defined(_WIN32)
#define XKV_CALLER __builtin_return_address(0)
// The replaceable forms the plugin and the tests use; the aligned forms are
// left to the library, which pairs them with its own deallocation.
void* operator new(std::size_t n) {
  if (void* p = xkvtest::Allocate(n, XKV_CALLER)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = xkvtest::Allocate(n, XKV_CALLER)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return xkvtest::Allocate(n, XKV_CALLER);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return xkvtest::Allocate(n, XKV_CALLER);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#undef XKV_CALLER
#endif
