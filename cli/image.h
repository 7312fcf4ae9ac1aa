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

// The whole file ("-" is standard input), at most 1 GiB. Fails naming the
// file. When `head` is given, it sees the first headSize bytes (fewer in a
// shorter file) before the rest is read, and may fail.
std::string ReadFileBytes(const std::string& path, std::size_t headSize = 0,
                          const std::function<void(const std::string&)>& head = {});
// Reads the whole file into the storage that `storage` gives for its size:
// a regular file straight into it, after its size is checked against `limit`
// (the error line says "larger than " + limitText).
void ReadFileInto(const std::string& path, std::uint64_t limit, const std::string& limitText,
                  const std::function<std::uint8_t*(std::size_t)>& storage);

// Output files that appear all together or not at all. Add writes each file
// to a temporary name in its target's folder ("-", standard output, is kept
// for Commit); Commit writes standard output, then renames every file into
// place. Until then no file is replaced: an exception, the destructor, or
// SIGINT, SIGTERM, SIGHUP or SIGPIPE removes every temporary file.
class OutputFiles {
 public:
  OutputFiles() = default;
  OutputFiles(const OutputFiles&) = delete;
  OutputFiles& operator=(const OutputFiles&) = delete;
  ~OutputFiles();
  void Add(const std::string& path, std::string bytes);
  void Commit();

 private:
  struct Staged {
    std::string path, temp;
    int slot = -1;  // where a signal handler finds the temporary name
  };
  std::vector<Staged> staged_;
  std::optional<std::string> stdout_;
};
// One file through OutputFiles: absent, as it was, or complete.
void WriteFileAtomically(const std::string& path, const std::string& bytes);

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
