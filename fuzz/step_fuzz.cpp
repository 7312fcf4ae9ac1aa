// Arbitrary text as a step and as a value of the command line: parsed, or a
// usage CliError. Any text quoted as a string reads back as that string.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/platform/cli_error.h"
#include "cli/session/step.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const xkvcli::Step step = xkvcli::ParseStep(text, 1);
    if (step.name.empty()) __builtin_trap();
  } catch (const xkvcli::CliError& e) {
    if (e.status != xkvcli::kExitUsage) __builtin_trap();
  }
  try {
    xkvcli::ParseLiteral(text);
  } catch (const xkvcli::CliError& e) {
    if (e.status != xkvcli::kExitUsage) __builtin_trap();
  }
  const xkvcli::Literal quoted = xkvcli::ParseLiteral(xkvcli::QuoteString(text));
  if (quoted.kind != xkvcli::Literal::Kind::String || quoted.text != text) __builtin_trap();
  return 0;
}
