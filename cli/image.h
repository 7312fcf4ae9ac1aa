// Image files: PNG (libpng), JPEG (libjpeg-turbo) and BMP (the packed-bitmap
// code that the host and platform layer share), decoded into plain pixels and
// encoded from them. Files are written whole, through a temporary name.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace xkvcli {

// Top-down rows of 0xAARRGGBB pixels; the top byte is the file's alpha when
// hasAlpha is set, else 0.
struct Image {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint32_t> pixels;
  bool hasAlpha = false;

  std::uint32_t& At(int x, int y) { return pixels[std::size_t(y) * width + x]; }
  std::uint32_t At(int x, int y) const { return pixels[std::size_t(y) * width + x]; }
};

enum class Format { Png, Jpeg, Bmp, Ppic };

const char* FormatName(Format f);
// By the file's extension (case-insensitive); nullopt when unknown.
std::optional<Format> FormatOfPath(const std::string& path);
std::optional<Format> FormatOfName(const std::string& name);  // "png", "jpeg", ...
// By the first bytes of the file.
std::optional<Format> SniffFormat(const std::string& bytes);

// The whole file ("-" is standard input). Fails naming the file.
std::string ReadFileBytes(const std::string& path);
// Writes through a temporary name in the same folder, then renames, so the
// file is either absent, as it was, or complete ("-" is standard output).
void WriteFileAtomically(const std::string& path, const std::string& bytes);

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
