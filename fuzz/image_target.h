// The tool's image readers on arbitrary bytes: a picture, or a CliError
// naming the input; nothing else. The pixel limit is small, so that no input
// makes the reader allocate or decode a huge picture.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/formats/image.h"
#include "cli/platform/cli_error.h"

namespace xkvfuzz {

constexpr std::uint64_t kMaxPixels = 1 << 18;

// The reader of one format of the table, in the shape that DecodeImage takes.
template <xkvcli::Format F>
xkvcli::Image Reader(const std::string& bytes, const std::string& name, std::uint64_t maxPixels) {
  return xkvcli::Decode(F, bytes, name, maxPixels);
}

template <class Decode>
int DecodeImage(Decode decode, const std::uint8_t* data, std::size_t size) {
  try {
    const xkvcli::Image image =
        decode(std::string(reinterpret_cast<const char*>(data), size), "input", kMaxPixels);
    if (image.width <= 0 || image.height <= 0 ||
        std::uint64_t(image.width) * std::uint64_t(image.height) > kMaxPixels ||
        image.pixels.size() != std::size_t(image.width) * std::size_t(image.height))
      __builtin_trap();
  } catch (const xkvcli::CliError&) {
  }
  return 0;
}

}  // namespace xkvfuzz
