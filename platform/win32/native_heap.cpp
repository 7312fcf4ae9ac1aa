// The global heap of the native Windows layer.
//
// A fixed block's handle is its address; a moveable block's handle is a small
// number that GlobalLock turns into the address, counting locks as Windows does.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "base/failure_plan.h"
#include "platform/win32/native_books.h"
#include "platform/win32/win32.h"

namespace {

struct Block {
  std::unique_ptr<BYTE[]> bytes;
  SIZE_T size = 0;
  bool moveable = false;
  // Changes only for moveable blocks; fixed ones stay at 0.
  unsigned locks = 0;
};

struct Heap {
  std::mutex mutex;
  std::map<std::uintptr_t, Block> blocks;  // by handle
  std::uintptr_t nextMoveable = 0x4000;
};

// Calls made to fail on request, by name.
struct Faults {
  // Separate from the heap's mutex. GlobalAlloc and GlobalLock ask XkvNativeCallFails before
  // locking the heap, so the two are never held together.
  std::mutex mutex;
  struct Plan : xkv::base::FailurePlan {
    std::size_t calls = 0;
  };
  std::map<std::string, Plan> plans;
};

Faults& faults() {
  static Faults f;
  return f;
}

Heap& heap() {
  static Heap h;
  return h;
}

// The caller must hold h.mutex, and the pointer is good only until the block is erased.
Block* FindBlock(Heap& h, HGLOBAL handle) {
  auto it = h.blocks.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == h.blocks.end() ? nullptr : &it->second;
}

}  // namespace

extern "C" {

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
  Heap& h = heap();
  if (XkvNativeCallFails("GlobalAlloc")) return nullptr;
  std::lock_guard<std::mutex> lock(h.mutex);
  if (flags & ~(GMEM_MOVEABLE | GMEM_ZEROINIT)) return nullptr;
  if (bytes > (SIZE_T{1} << 31)) return nullptr;
  Block b;
  // A zero-byte request still gets one byte, so a fixed block has an address of its own to serve
  // as handle; size stays 0, and GlobalSize reports that.
  b.bytes.reset(new (std::nothrow) BYTE[bytes ? bytes : 1]);
  if (!b.bytes) return nullptr;
  if (flags & GMEM_ZEROINIT) std::memset(b.bytes.get(), 0, bytes ? bytes : 1);
  b.size = bytes;
  b.moveable = (flags & GMEM_MOVEABLE) != 0;
  std::uintptr_t handle =
      b.moveable ? (h.nextMoveable += 8) : reinterpret_cast<std::uintptr_t>(b.bytes.get());
  h.blocks.emplace(handle, std::move(b));
  return reinterpret_cast<HGLOBAL>(handle);
}

LPVOID GlobalLock(HGLOBAL block) {
  if (XkvNativeCallFails("GlobalLock")) return nullptr;
  Heap& h = heap();
  std::lock_guard<std::mutex> lock(h.mutex);
  Block* b = FindBlock(h, block);
  if (!b) return nullptr;
  // Each successful lock of a moveable block needs its own GlobalUnlock.
  if (b->moveable) ++b->locks;
  return b->bytes.get();
}

// Returns 1 only while locks remain: after two locks, the first unlock gives 1 and the second 0.
// An unknown, fixed or unlocked block also gives 0.
BOOL GlobalUnlock(HGLOBAL block) {
  Heap& h = heap();
  std::lock_guard<std::mutex> lock(h.mutex);
  Block* b = FindBlock(h, block);
  // The test for zero keeps the unsigned count from wrapping.
  if (!b || !b->moveable || b->locks == 0) return 0;
  return --b->locks > 0 ? 1 : 0;
}

SIZE_T GlobalSize(HGLOBAL block) {
  Heap& h = heap();
  std::lock_guard<std::mutex> lock(h.mutex);
  Block* b = FindBlock(h, block);
  return b ? b->size : 0;
}

// Null means success; an unknown handle comes back unchanged. The lock count is not consulted.
HGLOBAL GlobalFree(HGLOBAL block) {
  Heap& h = heap();
  std::lock_guard<std::mutex> lock(h.mutex);
  return h.blocks.erase(reinterpret_cast<std::uintptr_t>(block)) == 1 ? nullptr : block;
}

std::size_t XkvNativeLiveGlobalBlocks() {
  Heap& h = heap();
  std::lock_guard<std::mutex> lock(h.mutex);
  return h.blocks.size();
}

void XkvNativeFailGlobalAllocAt(int n) { XkvNativeFailCallAt("GlobalAlloc", n); }

void XkvNativeFailCallAt(const char* call, int n) {
  Faults& f = faults();
  std::lock_guard<std::mutex> lock(f.mutex);
  // Creates the entry if the name has not been called yet, so a failure can be planned ahead.
  f.plans[call].at = n;
}

void XkvNativeFailCallsFrom(const char* call, int n) {
  Faults& f = faults();
  std::lock_guard<std::mutex> lock(f.mutex);
  f.plans[call].from = n;
}

std::size_t XkvNativeCallCount(const char* call) {
  Faults& f = faults();
  std::lock_guard<std::mutex> lock(f.mutex);
  // Uses find rather than [], so asking about a name adds no entry.
  auto it = f.plans.find(call);
  return it == f.plans.end() ? 0 : it->second.calls;
}

}  // extern "C"

// Every use counts as one call and advances the plan, so a layer function must ask exactly once
// per call. Counting comes before the decision, which is why failed calls are included.
bool XkvNativeCallFails(const char* call) {
  Faults& f = faults();
  std::lock_guard<std::mutex> lock(f.mutex);
  Faults::Plan& p = f.plans[call];
  ++p.calls;
  return p.NextFails();
}
