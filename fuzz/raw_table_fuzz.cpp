// The raw table reader on arbitrary bytes, and on whole tables of 16 or 18
// nodes a side (the only sizes it takes) that the bytes fill: the first byte
// picks the size, the rest is laid over a table of zeros from a place the
// next two bytes give. A table holds exactly its doubles, all finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "cli/formats/cube.h"
#include "cli/platform/cli_error.h"

namespace {

void Read(const std::string& bytes) {
  try {
    const xkvcli::LutNodes nodes = xkvcli::ReadRawTable(bytes, "table");
    if (nodes.values.size() * 8 != bytes.size() ||
        nodes.values.size() != std::size_t(nodes.size) * nodes.size * nodes.size * 3)
      __builtin_trap();
    for (double v : nodes.values)
      if (!std::isfinite(v)) __builtin_trap();
  } catch (const xkvcli::CliError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Read(std::string(reinterpret_cast<const char*>(data), size));
  if (size < 3) return 0;
  const std::size_t side = data[0] & 1 ? 18 : 16;
  std::string table(side * side * side * 3 * 8, '\0');
  const std::size_t at = (std::size_t(data[1]) << 8 | data[2]) * 8 % table.size();
  const std::size_t n = std::min(size - 3, table.size() - at);
  std::memcpy(table.data() + at, data + 3, n);
  Read(table);
  return 0;
}
