// Books and fault injection of the native Windows layer, for the host's checks.
#pragma once
#if !defined(_WIN32)
#include <cstddef>

#define XKV_NATIVE_API __attribute__((visibility("default")))

extern "C" {
// Live GDI objects (bitmaps, device contexts, palettes) and global blocks.
XKV_NATIVE_API std::size_t XkvNativeLiveGdiObjects();
XKV_NATIVE_API std::size_t XkvNativeLiveGlobalBlocks();
// Makes the n-th GlobalAlloc from now fail (1 = the next one); 0 turns it off.
XKV_NATIVE_API void XkvNativeFailGlobalAllocAt(int n);
// PaintDesktop calls so far, and the device context of the latest one.
XKV_NATIVE_API std::size_t XkvNativePaintDesktopCalls(void** lastDC);
}
#endif
