// Arbitrary bytes as the packed bitmap that a plugin hands the host's
// REALBuildPictureFromDIB, in a global block of exactly that size, owned by
// the host on half the inputs. A picture is made exactly when the bytes
// decode, with the decoded size and pixels; a block handed over is freed,
// one kept is left as it was; the books balance.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "host/host.h"
#include "platform/dib_format.h"
#include "platform/win32/native_books.h"
#include "platform/win32/win32.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  xkvhost::Host& host = xkvfuzz::TheHost();
  using Build = xkvhost::Ref (*)(void*, std::int32_t);
  static const Build build =
      reinterpret_cast<Build>(xkvhost::Host::Resolver()("REALBuildPictureFromDIB"));
  if (!build) std::abort();
  const std::size_t blocks = XkvNativeLiveGlobalBlocks();

  xkv::dib::Image decoded;
  const bool readable = xkv::dib::DecodePacked(data, size, decoded);
  HGLOBAL block = xkvfuzz::InputBlock(data, size);
  if (!block) return 0;
  const bool owned = size % 2;
  {
    xkvhost::Obj picture(&host, build(block, owned));
    if (bool(picture) != readable) __builtin_trap();
    if (picture) {
      const xkv::dib::Image image = host.ReadImage(picture.get());
      if (image.width != decoded.width || image.height != decoded.height ||
          image.pixels != decoded.pixels)
        __builtin_trap();
    }
  }
  if (!owned) {
    const void* bytes = GlobalLock(block);
    if (!bytes || (size && std::memcmp(bytes, data, size))) __builtin_trap();
    GlobalUnlock(block);
    GlobalFree(block);
  }
  if (XkvNativeLiveGlobalBlocks() != blocks) __builtin_trap();
  const xkvhost::Books books = host.GetBooks();
  if (!books.Balanced()) {
    std::fprintf(stderr, "books do not balance: %s\n", books.Report().c_str());
    std::abort();
  }
  return 0;
}
