/*
 * Replaces the global operator new and delete outside Windows, so that a test can make large
 * allocations fail on demand. The plain and nothrow forms of new share one function, which checks
 * a threshold before it calls malloc, and the deletes here pair with it through free. On Windows
 * nothing is replaced and the hook reports itself unavailable.
 */
#include "tests/alloc_hook.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace xkvtest {

#if defined(_WIN32)
bool AllocationHookAvailable() { return false; }
void FailAllocationsFrom(std::size_t) {}
#else
namespace {
// 0 turns failing off. With 1024 set, a request for 1023 bytes succeeds and one for 1024 fails.
std::atomic<std::size_t> g_failFrom{0};
}  // namespace

void* Allocate(std::size_t n) noexcept {
  const std::size_t limit = g_failFrom.load(std::memory_order_relaxed);
  if (limit && n >= limit) return nullptr;
  // malloc(0) may answer null, which the callers would take for a failure.
  return std::malloc(n ? n : 1);
}

bool AllocationHookAvailable() { return true; }
void FailAllocationsFrom(std::size_t bytes) { g_failFrom = bytes; }
#endif

}  // namespace xkvtest

#if !defined(_WIN32)
// The replaceable forms the plugin and the tests use; the aligned forms are
// left to the library, which pairs them with its own deallocation.
void* operator new(std::size_t n) {
  if (void* p = xkvtest::Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = xkvtest::Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return xkvtest::Allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return xkvtest::Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif
