// Arbitrary bytes as a picture file that the tool reads: the binary picture
// string's size is checked on its header before the rest is read, then the
// file is recognised and decoded (a .ppic through the plugin). A picture read
// is within the pixel limit; anything else is a CliError; the books balance.
// The header reader itself sees exactly the bytes it is given.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cli/platform/cli_error.h"
#include "cli/session/session.h"
#include "formats/binary_picture.h"
#include "fuzz/fuzz_support.h"
#include "host/host.h"

namespace {

constexpr std::uint64_t kMaxPixels = 1 << 18;

const std::string& InputPath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/ppic_fuzz." + std::to_string(getpid());
  }();
  return path;
}

void CheckHeader(const std::uint8_t* data, std::size_t size) {
  const std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  const auto header = xkv::ReadBinaryPictureSize(copy.get(), size);
  const bool expected = size >= 16 && std::memcmp(data, xkv::kBinaryPictureMagic, 4) == 0;
  if (header.has_value() != expected) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckHeader(data, size);
  xkvhost::Host& host = xkvfuzz::TheHost();
  const std::string& path = InputPath();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || (size && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) std::abort();
  {
    xkvcli::Session session(host, xkvcli::SessionOptions{"", kMaxPixels, size % 2 ? 24 : 32});
    try {
      const xkvhost::Obj picture = session.LoadPicture(path);
      if (!picture) __builtin_trap();
      const xkvhost::PictureInfo info = host.Info(picture.get());
      if (std::uint64_t(info.width) * std::uint64_t(info.height) > kMaxPixels) __builtin_trap();
    } catch (const xkvcli::CliError&) {
    }
  }
  const xkvhost::Books books = host.GetBooks();
  if (!books.Balanced()) {
    std::fprintf(stderr, "books do not balance: %s\n", books.Report().c_str());
    std::abort();
  }
  return 0;
}
