// Arbitrary text as a .cube file: a 16-node table of finite values, or a
// CliError naming the file.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/formats/cube.h"
#include "cli/platform/cli_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const xkvcli::LutNodes nodes =
        xkvcli::ReadCubeText(std::string(reinterpret_cast<const char*>(data), size), "in.cube");
    if (nodes.size != xkvcli::kLutNodes ||
        nodes.values.size() != std::size_t(nodes.size) * nodes.size * nodes.size * 3)
      __builtin_trap();
    for (double v : nodes.values)
      if (!std::isfinite(v)) __builtin_trap();
  } catch (const xkvcli::CliError&) {
  }
  return 0;
}
