// Locked views of host pictures' pixel memory.
#pragma once
#include <cstdint>

#include "interface/host_services.h"

namespace xkv {

struct PixelBuffer {
  std::int32_t rowBytes;
  std::uint8_t* baseAddress;
  std::int32_t width;
  std::int32_t height;
  std::int32_t bytesPerPixel;
  PictureRef lockedPicture;  // source role: description held locked
  PictureRef picture;        // the picture whose reference this buffer holds, if any
  bool descriptionLocked;    // destination role
  PictureDescription description;

  std::uint8_t* Row(std::int32_t y) const {
    return baseAddress + static_cast<std::intptr_t>(y) * rowBytes;
  }
};

// Sources: locked for reading (and for a few operations writing in place).
bool LockSourcePixels(PixelBuffer& buffer, PictureRef picture);  // 32-bit, converting
bool LockPixels32(PixelBuffer& buffer, PictureRef picture);
bool LockPixels24(PixelBuffer& buffer, PictureRef picture);
bool LockPixelsAnyDepth(PixelBuffer& buffer, PictureRef picture);
void ReleaseSourcePixels(PixelBuffer& buffer);

// Destination: a new, locked 32-bit picture.
bool CreateDestinationPixels(PixelBuffer& buffer, std::int32_t width, std::int32_t height);
PictureRef FinishDestination(PixelBuffer& buffer);

// A new 32-bit picture holding a copy of the picture, drawn by the host.
PictureRef ConvertTo32Bit(PictureRef picture);

using LockFunction = bool (*)(PixelBuffer&, PictureRef);

}  // namespace xkv
