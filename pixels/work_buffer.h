// A work block from the Windows global heap, as the plugin's scratch memory:
// the host's allocator is not used for data it never sees. Zero-filled unless
// the caller writes every byte itself.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/win32/win32.h"

namespace xkv {

// Freed on every path; get() is null when the block could not be had.
class WorkBuffer {
 public:
  enum Fill { Zeroed, Unfilled };
  explicit WorkBuffer(std::size_t bytes, Fill fill = Zeroed)
      : block_(GlobalAlloc(fill == Zeroed ? GMEM_ZEROINIT : GMEM_FIXED, bytes)) {}
  WorkBuffer(const WorkBuffer&) = delete;
  WorkBuffer& operator=(const WorkBuffer&) = delete;
  ~WorkBuffer() {
    if (block_) GlobalFree(block_);
  }
  // A fixed block's handle is its address.
  std::uint8_t* get() const { return static_cast<std::uint8_t*>(block_); }

 private:
  HGLOBAL block_;
};

}  // namespace xkv
