// The command line of xkvpic: a command, then options and positional words.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "cli/session.h"

namespace xkvcli {

struct Options {
  std::vector<std::string> positional;
  std::string output, format, mask, saveMask, histogram, plugin, check, update;
  bool outputSet = false, alpha = false;
  bool noAlpha = false, noAutorotate = false, strip = false, lossless = false;
  int depth = 32, quality = 90;
  int compression = -1;  // -1: the fast default
  std::uint64_t maxPixels = kDefaultMaxPixels;
};

// The options that a command takes; empty for an unknown command.
std::set<std::string> OptionsOf(const std::string& command);

// The words of args from `from` on, as options of command (only the allowed
// ones) and positional words. Throws a usage CliError on a bad option.
Options ParseOptions(const std::string& command, const std::vector<std::string>& args,
                     std::size_t from, const std::set<std::string>& allowed);

}  // namespace xkvcli
