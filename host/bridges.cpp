// The host's side of the platform bridges: packed device-independent bitmaps
// of pictures, device contexts of graphics objects, pictures from bitmaps.
#include "host/host_impl.h"

namespace xkvhost {

void Host::Impl::DescribeAsPackedDIB(PictureObject& picture, Word* description) {
  std::memset(description, 0, 6 * sizeof(Word));
  description[0] = 7;
  ++picture.descriptionLocks;
}

void Host::Impl::ReleasePackedDIB(PictureObject&) {}

void* Host::Impl::GraphicsDC(Ref) { return nullptr; }

Ref Host::Impl::PictureFromPackedDIB(void*) { return 0; }

}  // namespace xkvhost
