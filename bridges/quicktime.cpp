#include "bridges/quicktime.h"

#include "interface/host_services.h"

namespace xkv {
namespace {

// One step of a conversion's clean-up, run exactly once: in its place by
// Run, or by the destructor when the conversion is left early by an
// exception. A step that throws while another exception is on its way is
// given up, so the remaining steps still run.
template <class Step>
class CleanUp {
 public:
  explicit CleanUp(Step step) : step_(step) {}
  CleanUp(const CleanUp&) = delete;
  CleanUp& operator=(const CleanUp&) = delete;
  ~CleanUp() {
    if (!armed_) return;
    try {
      step_();
    } catch (...) {
    }
  }
  void Run() {
    armed_ = false;
    step_();
  }
  void Dismiss() { armed_ = false; }

 private:
  Step step_;
  bool armed_ = true;
};

}  // namespace

PictureRef PictureFromPicHandle(qt::Handle handle, bool dispose) {
  if (!handle) return 0;
  // Declared so that, when something throws, the picture is given back, then
  // the handle disposed of, then the drawing state restored: the order of
  // the calls below.
  std::uint32_t port = 0, device = 0;
  bool saved = false;
  CleanUp restore([&] {
    if (saved) qt::RestoreDrawingState(port, device);
  });
  CleanUp disposal([&] {
    if (dispose) qt::DisposePicture(handle);
  });
  qt::SaveDrawingState(&port, &device);
  saved = true;
  void* dib = qt::PictureToDIB(handle);
  PictureRef picture = 0;
  CleanUp release([&] {
    if (picture) host::REALUnlockObject(picture);
  });
  // The host takes the bitmap over; the plugin never frees it.
  if (dib) picture = host::REALBuildPictureFromDIB(dib, 1);
  disposal.Run();
  restore.Run();
  release.Dismiss();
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
