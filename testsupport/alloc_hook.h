// A test hook on C++ allocation (native build only): replaces the global
// operator new of the test program, and so of the plugin it loads, so a test
// can make allocations fail.
#pragma once
#include <cstddef>

namespace xkvtest {

// True where the hook is built in (the native build; a Windows DLL carries
// its own allocator, which a test program cannot replace).
bool AllocationHookAvailable();

// While set, every allocation of at least this many bytes fails (throws
// std::bad_alloc, or gives nullptr for the nothrow forms); 0 turns it off.
void FailAllocationsFrom(std::size_t bytes);

// Counting: allocations made by the code of the plugin library the host
// loaded (not by the test program, the host or the platform layer), so that
// only the plugin's own allocations are counted and failed.
std::size_t ForeignAllocations();
// The n-th such allocation from now fails once; 0 turns it off.
void FailForeignAllocationAt(std::size_t n);
// Every such allocation from the n-th from now on fails; 0 turns it off.
void FailForeignAllocationsFrom(std::size_t n);

// Turns the hook off when it goes.
struct AllocationFailures {
  explicit AllocationFailures(std::size_t bytes) { FailAllocationsFrom(bytes); }
  ~AllocationFailures() { FailAllocationsFrom(0); }
  AllocationFailures(const AllocationFailures&) = delete;
  AllocationFailures& operator=(const AllocationFailures&) = delete;
};

}  // namespace xkvtest
