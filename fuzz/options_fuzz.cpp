// Arbitrary bytes as a command line (words split at NUL bytes): the first
// word the command, the rest its options and arguments. Parsed, or a usage
// CliError.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/commands/options.h"
#include "cli/platform/cli_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i)
    if (data[i])
      args.back() += static_cast<char>(data[i]);
    else
      args.emplace_back();
  try {
    const xkvcli::Options o = xkvcli::ParseOptions(args[0], args, 1, xkvcli::OptionsOf(args[0]));
    if (o.positional.size() >= args.size() || o.quality < 1 || o.quality > 100 ||
        (o.depth != 24 && o.depth != 32) || o.maxPixels < 1)
      __builtin_trap();
  } catch (const xkvcli::CliError& e) {
    if (e.status != xkvcli::kExitUsage) __builtin_trap();
  }
  return 0;
}
