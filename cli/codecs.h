// The codecs' entries in the table of formats (one source file each, left
// out of a build without its library) and what they share.
#pragma once
#include <string>

#include "cli/image.h"

namespace xkvcli {

FormatInfo PngFormat();
FormatInfo JpegFormat();
FormatInfo BmpFormat();
#ifdef XKV_WITH_TIFF
FormatInfo TiffFormat();
#endif
#ifdef XKV_WITH_WEBP
FormatInfo WebpFormat();
#endif
#ifdef XKV_WITH_GIF
FormatInfo GifFormat();
#endif

// "NAME: damaged or truncated FORMAT (why)", or the failure of the file
// itself when reading it failed.
[[noreturn]] void Damaged(const ByteSource& in, const char* format, const std::string& why);

// The zlib level that WriteOptions::compression asks for.
int ZlibLevel(const WriteOptions& options);

// 16-bit samples to 8 bits, rounded.
inline std::uint32_t To8(std::uint32_t v16) { return (v16 * 255u + 32895u) >> 16; }

}  // namespace xkvcli
