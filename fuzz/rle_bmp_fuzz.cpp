// Arbitrary run-length data through the tool's BMP reader: the first byte
// chooses RLE4 or RLE8 (its low bit) and the next two the width and height
// (1 to 256), behind a header and a colour table of every grey; the rest is
// the compressed bits.
#include "base/byte_order.h"
#include "fuzz/image_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const bool four = data[0] & 1;
  const int colours = four ? 16 : 256;
  std::string bmp(14 + 40 + 4 * colours, '\0');
  char* h = bmp.data();
  bmp[0] = 'B', bmp[1] = 'M';
  xkv::base::StoreLE32(h + 2, static_cast<std::uint32_t>(bmp.size() + size - 3));
  xkv::base::StoreLE32(h + 10, static_cast<std::uint32_t>(bmp.size()));
  xkv::base::StoreLE32(h + 14, 40);
  xkv::base::StoreLE32(h + 18, data[1] + 1u);
  xkv::base::StoreLE32(h + 22, data[2] + 1u);
  xkv::base::StoreLE16(h + 26, 1);
  xkv::base::StoreLE16(h + 28, four ? 4 : 8);
  xkv::base::StoreLE32(h + 30, four ? 2 : 1);
  xkv::base::StoreLE32(h + 34, static_cast<std::uint32_t>(size - 3));
  for (int i = 0; i < colours; ++i)
    for (int k = 0; k < 3; ++k) bmp[54 + 4 * i + k] = static_cast<char>(i * (256 / colours));
  bmp.append(reinterpret_cast<const char*>(data) + 3, size - 3);
  return xkvfuzz::DecodeImage(xkvcli::DecodeBmp, reinterpret_cast<const std::uint8_t*>(bmp.data()),
                              bmp.size());
}
