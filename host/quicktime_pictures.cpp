// The host's side of QuickTime: pictures built from the graphics worlds of
// our QuickTime layer, and that layer's books.
//
// REALBuildPictureFromGWorld(world, bypassOwnership) copies the world's
// pixels into a new 32-bit picture. With bypassOwnership false the host takes
// the world over and disposes of it once it has been read, whether or not a
// picture could be made; with true the world stays the caller's. Anything
// that is not a live world of the layer gives nil and is left alone.
#include "host/host_impl.h"
#include "platform/quicktime/quicktime.h"

namespace xkvhost {

Ref Host::Impl::PictureFromGWorld(Word gworld, bool bypassOwnership) {
  if (gworld > 0xFFFFFFFFu) return 0;
  const auto world = static_cast<xkv::qt::GWorld>(gworld);
  xkv::qt::GWorldPixels src;
  if (!xkv::qt::LockGWorldPixels(world, &src)) return 0;
  const Ref picture = MakePicture(src.width, src.height, 32, PictureForm::DIB, std::nullopt);
  if (PictureObject* p = Pic(picture)) {
    // QuickDraw keeps a pixel as unused, red, green, blue; the picture as
    // blue, green, red and a fourth byte of 0.
    for (std::int32_t y = 0; y < src.height; ++y) {
      const std::uint8_t* in = src.bits + std::size_t(y) * std::size_t(src.rowBytes);
      std::uint8_t* out = p->bits + std::size_t(y) * std::size_t(p->rowBytes);
      for (std::int32_t x = 0; x < src.width; ++x, in += 4, out += 4) {
        out[0] = in[3];
        out[1] = in[2];
        out[2] = in[1];
        out[3] = 0;
      }
    }
  }
  xkv::qt::UnlockGWorldPixels(world);
  if (!bypassOwnership) xkv::qt::DisposeGWorld(world);
  return picture;
}

void Host::Impl::NoteQuickTimeBooks() {
  quickTimeBase = xkv::qt::LiveObjects();
  quickTimeErrorBase = xkv::qt::ErrorCount();
}

void Host::Impl::AddQuickTimeBooks(Books& books) const {
  const std::size_t live = xkv::qt::LiveObjects();
  books.quickTimeObjects = live > quickTimeBase ? live - quickTimeBase : 0;
  if (xkv::qt::ErrorCount() > quickTimeErrorBase)
    books.errors.push_back("QuickTime: " + xkv::qt::LastError());
}

}  // namespace xkvhost
