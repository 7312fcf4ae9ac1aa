// What several fuzz targets share: one host for the whole run, and the input
// as a global block of exactly its size.
#pragma once
#include <cstdint>
#include <cstring>

#include "host/host.h"
#include "platform/win32/win32.h"

namespace xkvfuzz {

// Loads the plugin beside this program once; never destroyed, as libFuzzer
// ends the process without unwinding.
inline xkvhost::Host& TheHost() {
  static xkvhost::Host* host = new xkvhost::Host();
  return *host;
}

// A moveable block holding the input's bytes, or nullptr.
inline HGLOBAL InputBlock(const std::uint8_t* data, std::size_t size) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
  if (block && size) {
    std::memcpy(GlobalLock(block), data, size);
    GlobalUnlock(block);
  }
  return block;
}

}  // namespace xkvfuzz
