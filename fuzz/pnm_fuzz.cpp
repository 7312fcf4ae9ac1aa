// Arbitrary bytes through the tool's PNM and PAM reader.
#include "fuzz/image_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return xkvfuzz::DecodeImage(xkvfuzz::Reader<xkvcli::Format::Pnm>, data, size);
}
