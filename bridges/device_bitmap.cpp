// MakeHBITMAPXKV: the picture's packed bitmap, as the host describes it,
// turned into a device bitmap for the program's own GDI calls.
#include "bridges/device_bitmap.h"

#include "bridges/dibutil.h"
#include "interface/host_services.h"

using namespace xkv;

std::int32_t MakeHBITMAPXKV(PictureRef picture) {
  if (!picture) return 0;
  // A record of our own, cleared, so that a description the host leaves
  // unfilled gives no handle. Its kind is not looked at.
  PictureDescription description{};
  host::lockPictureDescription(picture, &description);
  HBITMAP bitmap = DIBToDeviceBitmap(reinterpret_cast<HGLOBAL>(description.handle), nullptr);
  host::unlockPictureDescription(picture);
  const Word handle = reinterpret_cast<Word>(bitmap);
  // The program sees the handle as a 32-bit integer; one that would not fit
  // could never be given back, so it is not handed out.
  if constexpr (sizeof(Word) > sizeof(std::uint32_t)) {
    if (handle > 0xFFFFFFFFu) {
      DeleteObject(bitmap);
      return 0;
    }
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(handle));
}
