// Image files: PNG (libpng), JPEG (libjpeg-turbo) and BMP (the packed-bitmap
// code that the host and platform layer share), decoded into plain pixels and
// encoded from them. Files are written whole, through a temporary name.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/dib_format.h"

namespace xkvcli {

// Top-down rows of 0xAARRGGBB pixels, the top byte the file's alpha when
// hasAlpha is set: the packed-bitmap image the host copies to and from pictures.
using Image = xkv::dib::Image;

enum class Format { Png, Jpeg, Bmp, Ppic };

const char* FormatName(Format f);
// By the file's extension (case-insensitive); nullopt when unknown.
std::optional<Format> FormatOfPath(const std::string& path);
std::optional<Format> FormatOfName(const std::string& name);  // "png", "jpeg", ...
// By the first bytes of the file.
std::optional<Format> SniffFormat(const std::string& bytes);

// Picture data as QuickTime takes it: when bytes hold the 512-byte header of
// a picture file followed by picture data (and do not begin with picture
// data themselves), the header is removed.
void StripPictFileHeader(std::string& bytes);

// Decoders fail (CliError, naming `name`) on damaged or truncated data and on
// pictures of more than maxPixels pixels, checked before any pixel is decoded.
Image DecodePng(const std::string& bytes, const std::string& name, std::uint64_t maxPixels);
Image DecodeJpeg(const std::string& bytes, const std::string& name, std::uint64_t maxPixels);
Image DecodeBmp(const std::string& bytes, const std::string& name, std::uint64_t maxPixels);

// alpha: write the top byte of every pixel as the file's alpha.
std::string EncodePng(const Image& image, bool alpha);
std::string EncodeJpeg(const Image& image, int quality);
std::string EncodeBmp(const Image& image, bool alpha);

// Fails when width × height exceeds the limit.
void CheckPixelLimit(std::int64_t width, std::int64_t height, std::uint64_t maxPixels,
                     const std::string& name);

}  // namespace xkvcli
