// The Windows forms of the host's pictures and graphics objects: packed
// device-independent bitmaps of pictures, device contexts of graphics
// objects, pictures from bitmaps.
#include "host/host_impl.h"
#include "platform/dib_format.h"

namespace xkvhost {
namespace {

// The picture as one packed bitmap: 32 and 24 bits as they are, 8 bits with
// its grey colour table.
std::vector<std::uint8_t> PackedBytes(const PictureObject& p) {
  if (p.depth == 8) {
    const std::size_t rowBytes = (static_cast<std::size_t>(p.width) + 3) & ~std::size_t{3};
    const std::size_t offset = sizeof(BITMAPINFOHEADER) + 256 * sizeof(RGBQUAD);
    std::vector<std::uint8_t> out(offset + rowBytes * static_cast<std::size_t>(p.height), 0);
    BITMAPINFOHEADER h{};
    h.biSize = sizeof h;
    h.biWidth = p.width;
    h.biHeight = p.height;  // bottom-up
    h.biPlanes = 1;
    h.biBitCount = 8;
    h.biCompression = BI_RGB;
    h.biSizeImage = static_cast<DWORD>(rowBytes * static_cast<std::size_t>(p.height));
    h.biClrUsed = 256;
    std::memcpy(out.data(), &h, sizeof h);
    for (int i = 0; i < 256; ++i) {
      const RGBQUAD grey{static_cast<BYTE>(i), static_cast<BYTE>(i), static_cast<BYTE>(i), 0};
      std::memcpy(out.data() + sizeof h + i * sizeof grey, &grey, sizeof grey);
    }
    for (std::int32_t y = 0; y < p.height; ++y)
      std::memcpy(out.data() + offset + (p.height - 1 - y) * rowBytes,
                  p.bits + static_cast<std::size_t>(y) * p.rowBytes, p.width);
    return out;
  }
  return xkv::dib::EncodePacked(ReadImage(p), p.depth);
}

}  // namespace

// lockPictureDescription: kind 7 with a moveable global block holding a
// packed bitmap of the picture, made anew for each lock and freed when that
// lock is given back. A picture that cannot be described leaves the record as
// it was; one of another form gets its bitmap handle, which is no block. The
// lock is counted either way, as the matching unlock will come.
void Host::Impl::DescribeAsPackedDIB(PictureObject& picture, Word* description) {
  std::memset(description, 0, 6 * sizeof(Word));
  ++picture.descriptionLocks;
  if (picture.form == PictureForm::Undescribable) return;
  if (picture.form == PictureForm::OtherKind) {
    description[0] = 2;
    description[1] = reinterpret_cast<Word>(picture.bitmap);
    return;
  }
  const std::vector<std::uint8_t> packed = PackedBytes(picture);
  HGLOBAL block = packed.empty() ? nullptr : GlobalAlloc(GMEM_MOVEABLE, packed.size());
  void* bytes = block ? GlobalLock(block) : nullptr;
  if (!bytes) {
    if (block) GlobalFree(block);
    return;
  }
  std::memcpy(bytes, packed.data(), packed.size());
  GlobalUnlock(block);
  picture.packedLocks.push_back({picture.descriptionLocks, block});
  description[0] = 7;
  description[1] = reinterpret_cast<Word>(block);
}

// After unlockPictureDescription has counted the lock down.
void Host::Impl::ReleasePackedDIB(PictureObject& picture) {
  if (picture.packedLocks.empty() || picture.descriptionLocks >= picture.packedLocks.back().depth)
    return;  // the lock given back was one of REALLockPictureDescription
  GlobalFree(picture.packedLocks.back().block);
  picture.packedLocks.pop_back();
}

void Host::Impl::FreePackedDIBs(PictureObject& picture) {
  for (const PictureObject::PackedLock& l : picture.packedLocks) GlobalFree(l.block);
  picture.packedLocks.clear();
}

// REALGraphicsDC: the graphics object's memory DC, with its picture's bitmap
// selected. A bitmap can be selected into one DC at a time, so a second
// graphics object of the same picture gets none while the first keeps its DC.
void* Host::Impl::GraphicsDC(Ref graphics) {
  auto* g = As<GraphicsObject>(graphics, Kind::Graphics);
  if (!g) {
    if (graphics) Error("REALGraphicsDC on an object that is not a graphics object");
    return nullptr;
  }
  if (g->dc) return g->dc;
  PictureObject* p = Pic(g->picture);
  if (!p || !p->bitmap) return nullptr;
  HDC dc = CreateCompatibleDC(nullptr);
  if (!dc) return nullptr;
  HGDIOBJ previous = SelectObject(dc, p->bitmap);
  if (!previous) {
    DeleteDC(dc);
    return nullptr;
  }
  g->dc = dc;
  g->previousBitmap = previous;
  return dc;
}

void Host::Impl::ReleaseGraphicsDC(GraphicsObject& graphics) {
  if (!graphics.dc) return;
  SelectObject(graphics.dc, graphics.previousBitmap);
  DeleteDC(graphics.dc);
  graphics.dc = nullptr;
  graphics.previousBitmap = nullptr;
}

// REALBuildPictureFromDIB: a new 32-bit picture from the packed bitmap in a
// global block, read no further than the block's size. With takeOwnership
// (the flag true) the host frees the block once it has read it, whether or
// not it held a bitmap; otherwise the caller keeps it.
Ref Host::Impl::PictureFromPackedDIB(void* dib, bool takeOwnership) {
  if (!dib) return 0;
  HGLOBAL block = static_cast<HGLOBAL>(dib);
  const auto* bytes = static_cast<const std::uint8_t*>(GlobalLock(block));
  if (!bytes) {
    // A block the host took over is given back even when it cannot be read;
    // something that is no block is refused by GlobalFree.
    if (takeOwnership) GlobalFree(block);
    return 0;
  }
  xkv::dib::Image image;
  const bool decoded = xkv::dib::DecodePacked(bytes, GlobalSize(block), image);
  GlobalUnlock(block);
  if (takeOwnership) GlobalFree(block);
  if (!decoded) return 0;
  image.hasAlpha = true;  // the picture keeps each pixel's fourth byte as the bitmap had it
  return PictureFromImage(image, 32);
}

}  // namespace xkvhost
