// The Windows API subset that the plugin and the host use.
//
// On Windows this is the real <windows.h>. Elsewhere it declares our own
// implementation (libxkvwin32), written from the documented names, layouts and
// behaviour of these calls, so the same plugin source builds and runs on Linux.
#pragma once

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cstddef>
#include <cstdint>

#define XKV_WIN32_API __attribute__((visibility("default")))

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using UINT = unsigned int;
using SIZE_T = std::size_t;
using LPVOID = void*;
using COLORREF = DWORD;

// Handles are opaque; the native layer hands out small numbers so that a
// bitmap handle fits the 32-bit integer REALbasic code sees.
using HANDLE = void*;
using HGDIOBJ = void*;
using HBITMAP = void*;
using HDC = void*;
using HPALETTE = void*;
using HWND = void*;
using HGLOBAL = void*;

struct BITMAP {
  LONG bmType;
  LONG bmWidth;
  LONG bmHeight;
  LONG bmWidthBytes;
  WORD bmPlanes;
  WORD bmBitsPixel;
  LPVOID bmBits;
};

#pragma pack(push, 2)
struct BITMAPFILEHEADER {
  WORD bfType;
  DWORD bfSize;
  WORD bfReserved1;
  WORD bfReserved2;
  DWORD bfOffBits;
};
#pragma pack(pop)

struct BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};

struct BITMAPCOREHEADER {
  DWORD bcSize;
  WORD bcWidth;
  WORD bcHeight;
  WORD bcPlanes;
  WORD bcBitCount;
};

struct RGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
};

struct RGBTRIPLE {
  BYTE rgbtBlue;
  BYTE rgbtGreen;
  BYTE rgbtRed;
};

struct BITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[1];
};

struct DIBSECTION {
  BITMAP dsBm;
  BITMAPINFOHEADER dsBmih;
  DWORD dsBitfields[3];
  HANDLE dshSection;
  DWORD dsOffset;
};

constexpr DWORD BI_RGB = 0;
constexpr DWORD BI_RLE8 = 1;
constexpr DWORD BI_RLE4 = 2;
constexpr DWORD BI_BITFIELDS = 3;
constexpr UINT DIB_RGB_COLORS = 0;
constexpr UINT DIB_PAL_COLORS = 1;
constexpr DWORD CBM_INIT = 4;

constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;
constexpr UINT GPTR = GMEM_FIXED | GMEM_ZEROINIT;

// GetDeviceCaps indices.
constexpr int HORZRES = 8;
constexpr int VERTRES = 10;
constexpr int BITSPIXEL = 12;
constexpr int PLANES = 14;
constexpr int NUMCOLORS = 24;
constexpr int SIZEPALETTE = 104;

// GetStockObject index of the default logical palette.
constexpr int DEFAULT_PALETTE = 15;
constexpr UINT GDI_ERROR = 0xFFFFFFFFu;

extern "C" {
// GDI
XKV_WIN32_API HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits,
                                       HANDLE section, DWORD offset);
XKV_WIN32_API HBITMAP CreateDIBitmap(HDC dc, const BITMAPINFOHEADER* header, DWORD init,
                                     const void* bits, const BITMAPINFO* info, UINT usage);
XKV_WIN32_API int GetDIBits(HDC dc, HBITMAP bitmap, UINT start, UINT lines, void* bits,
                            BITMAPINFO* info, UINT usage);
XKV_WIN32_API int GetObjectA(HANDLE object, int size, void* buffer);
XKV_WIN32_API BOOL DeleteObject(HGDIOBJ object);
XKV_WIN32_API HDC CreateCompatibleDC(HDC dc);
XKV_WIN32_API BOOL DeleteDC(HDC dc);
XKV_WIN32_API HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
XKV_WIN32_API HPALETTE SelectPalette(HDC dc, HPALETTE palette, BOOL background);
XKV_WIN32_API UINT RealizePalette(HDC dc);
XKV_WIN32_API int GetDeviceCaps(HDC dc, int index);
XKV_WIN32_API HGDIOBJ GetStockObject(int index);
// USER
XKV_WIN32_API HDC GetDC(HWND window);
XKV_WIN32_API int ReleaseDC(HWND window, HDC dc);
XKV_WIN32_API BOOL PaintDesktop(HDC dc);
// Kernel global heap
XKV_WIN32_API HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
XKV_WIN32_API LPVOID GlobalLock(HGLOBAL block);
XKV_WIN32_API BOOL GlobalUnlock(HGLOBAL block);
XKV_WIN32_API SIZE_T GlobalSize(HGLOBAL block);
XKV_WIN32_API HGLOBAL GlobalFree(HGLOBAL block);
}
#endif
