#include "bridges/quicktime.h"

#include "plugin/host_services.h"

namespace xkv {

PictureRef PictureFromPicHandle(qt::Handle handle, bool dispose) {
  if (!handle) return 0;
  std::uint32_t port = 0, device = 0;
  qt::SaveDrawingState(&port, &device);
  void* dib = qt::PictureToDIB(handle);
  // The host takes the bitmap over; the plugin never frees it.
  const PictureRef picture = dib ? host::REALBuildPictureFromDIB(dib, 1) : 0;
  if (dispose) qt::DisposePicture(handle);
  qt::RestoreDrawingState(port, device);
  return picture;
}

}  // namespace xkv

using namespace xkv;

PictureRef BuildPictureWithPicHandleDataXKV(StringRef data) {
  const StringBytes bytes = StringContents(data);
  // A host string's length is a 32-bit count.
  if (bytes.length > 0x7FFFFFFF) return 0;
  qt::Handle handle = 0;
  const qt::OSErr err =
      qt::CopyBytesToHandle(bytes.bytes, &handle, static_cast<std::int32_t>(bytes.length));
  if ((err & 0xFFFF) != 0) return 0;
  return PictureFromPicHandle(handle, true);
}

PictureRef BuildPictureWithGWorldHandleXKV(std::int32_t handle, RBBoolean bypassOwnership) {
  if (handle == 0) return 0;
  // The integer's 32 bits are the handle, on both builds.
  return host::REALBuildPictureFromGWorld(static_cast<Word>(static_cast<std::uint32_t>(handle)),
                                          bypassOwnership);
}

PictureRef PicHandleXKV(PictureRef) { return 0; }

StringRef PicHandleDataXKV(PictureRef) { return 0; }
