// Books and fault injection of the native Windows layer, for the host's
// checks, and its one call beyond the Windows API.
#pragma once
#if !defined(_WIN32)
#include <cstddef>

#include "platform/win32/win32.h"

#define XKV_NATIVE_API __attribute__((visibility("default")))

extern "C" {
// Live GDI objects (bitmaps, device contexts, palettes) and global blocks.
XKV_NATIVE_API std::size_t XkvNativeLiveGdiObjects();
XKV_NATIVE_API std::size_t XkvNativeLiveGlobalBlocks();
// Makes the n-th GlobalAlloc from now fail (1 = the next one); 0 turns it off.
XKV_NATIVE_API void XkvNativeFailGlobalAllocAt(int n);
// The same for any call of the layer that can fail, by its name
// ("CreateDIBSection", "GetDC", ...): the n-th call from now fails once.
XKV_NATIVE_API void XkvNativeFailCallAt(const char* call, int n);
// Every call from the n-th from now on fails; 0 turns it off.
XKV_NATIVE_API void XkvNativeFailCallsFrom(const char* call, int n);
// Calls of that name so far (failed ones included).
XKV_NATIVE_API std::size_t XkvNativeCallCount(const char* call);
// Counts a call and tells whether it is to fail (for the layer itself).
bool XkvNativeCallFails(const char* call);
// PaintDesktop calls so far, and the device context of the latest one.
XKV_NATIVE_API std::size_t XkvNativePaintDesktopCalls(void** lastDC);
// CreateDIBSection without clearing the bits, for a caller that writes every
// byte itself: memory freed by an earlier bitmap may still hold its pixels.
// Counted, and made to fail, as CreateDIBSection.
XKV_NATIVE_API HBITMAP XkvNativeCreateUnclearedDIBSection(const BITMAPINFO* info, UINT usage,
                                                          void** bits);
}
#endif
