// Our QuickTime client layer: the five QuickTime operations the plugin uses,
// each identified by the dispatcher selector under which the client library
// passes it to QuickTime, and the graphics worlds the host builds pictures
// from. It stands in for QuickTime for Windows on both builds.
//
// Picture handles and graphics worlds are small numbers from a table of the
// layer's own, so they fit the 32-bit integers REALbasic code sees; their
// bytes live in moveable global blocks. The layer is not thread-safe: like
// QuickTime, it is called on the host's thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace xkv::qt {

using Handle = std::uint32_t;  // a picture handle; 0 is none
using GWorld = std::uint32_t;  // an offscreen graphics world; 0 is none
using OSErr = std::int16_t;

constexpr OSErr kNoErr = 0;
constexpr OSErr kParamErr = -50;         // a bad argument
constexpr OSErr kMemFullErr = -108;      // no memory for the copy
constexpr OSErr kNotInstalledErr = -96;  // QuickTime is missing: nothing was done

// The dispatcher selectors of the five operations.
constexpr std::uint32_t kSelCopyBytesToHandle = 0x0015005D;
constexpr std::uint32_t kSelSaveDrawingState = 0x001C0006;
constexpr std::uint32_t kSelPictureToDIB = 0x0017000F;
constexpr std::uint32_t kSelDisposePicture = 0x001E0060;
constexpr std::uint32_t kSelRestoreDrawingState = 0x001C0007;

// 0x0015005D: a new handle holding a copy of length bytes (0 allowed). 0 on
// success, with *handle set; any other value leaves *handle untouched.
OSErr CopyBytesToHandle(const void* bytes, Handle* handle, std::int32_t length);
// 0x001C0006: the current drawing state (graphics port and device) into two
// 32-bit variables.
void SaveDrawingState(std::uint32_t* port, std::uint32_t* device);
// 0x0017000F: the picture drawn into a packed 32-bit device-independent
// bitmap of its frame's size, in a moveable global block that the caller
// owns; 0 when the handle holds nothing this layer can draw (see
// DrawPicture) or there is no memory for the bitmap. The conversion
// draws through an offscreen world of its own, which it leaves current.
void* PictureToDIB(Handle picture);
// 0x001E0060: disposes of a picture handle.
void DisposePicture(Handle picture);
// 0x001C0007: makes a saved drawing state current again.
void RestoreDrawingState(std::uint32_t port, std::uint32_t device);

// The drawing state the layer starts with: the screen's port and device.
constexpr std::uint32_t kScreenPort = 1;
constexpr std::uint32_t kMainDevice = 1;
// The port of the conversion's offscreen world, current after PictureToDIB.
constexpr std::uint32_t kConversionPort = 2;
struct DrawingState {
  std::uint32_t port, device;
};

// ---- graphics worlds (the host's REALBuildPictureFromGWorld reads them)
// A world of 32-bit pixels as QuickDraw keeps them: top row first, each pixel
// four bytes in the order unused, red, green, blue; zero-filled. 0 when the
// size is not positive or too large.
GWorld NewGWorld(std::int32_t width, std::int32_t height);
struct GWorldPixels {
  std::uint8_t* bits = nullptr;
  std::int32_t width = 0, height = 0, rowBytes = 0;
};
// Locks a world's pixels in place; false for anything that is not a world.
bool LockGWorldPixels(GWorld world, GWorldPixels* pixels);
void UnlockGWorldPixels(GWorld world);
void DisposeGWorld(GWorld world);

// ---- control and books, for tests and the host
// Defined in quicktime_control.cpp, which only the host and the test programs
// link: the plugin carries none of these.

// The drawing state now current.
DrawingState CurrentDrawingState();
// Makes QuickTime missing: every operation then fails without doing
// anything (0x0015005D answers kNotInstalledErr).
void SetMissing(bool missing);
// Makes every call of an operation that answers (0x0015005D, 0x0017000F)
// from the n-th from now on fail, as if memory ran out: 0x0015005D answers
// kMemFullErr, 0x0017000F gives no bitmap. 0 turns it off.
void FailOperationsFrom(std::uint32_t selector, int n);

// One operation as the layer saw it, reported when it has run. An observer
// may throw (a test's stand-in for a failure in the middle of an import): the
// operation then gives back what it made and passes the exception on.
struct Call {
  std::uint32_t selector = 0;
  std::uint64_t args[3] = {};  // as passed; addresses as numbers
  int argCount = 0;
  std::int64_t result = 0;  // the error code or bitmap handle; 0 for the others
};
using Observer = std::function<void(const Call&)>;
void SetObserver(Observer observer);  // an empty observer stops watching

// Live picture handles and graphics worlds, and every misuse seen (an unknown
// or stale handle); both for the host's books.
std::size_t LiveObjects();
std::size_t ErrorCount();
std::string LastError();

}  // namespace xkv::qt
