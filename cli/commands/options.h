// The command line of xkvpic: a command, then options and positional words.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "cli/session/histogram.h"
#include "cli/session/session.h"

namespace xkvcli {

struct Options {
  std::vector<std::string> positional;
  // How many positional words came before "--", which ends the options
  // (npos: there was none).
  std::size_t beforeDashes = std::string::npos;
  std::string output, format, mask, saveMask, histogram, plugin, check, update;
  bool outputSet = false, alpha = false;
  bool quiet = false;  // no progress line
  bool raw = false;    // picture files pass their bytes as memory blocks and strings
  bool noAlpha = false, noAutorotate = false, strip = false, lossless = false;
  bool colourToSrgb = false;  // --colour-convert srgb
  int depth = 32, quality = 90;
  int compression = -1;           // -1: the fast default
  unsigned jobs = 0;              // batch workers; 0: one for each processor
  int port = 8080;                // serve: the first port tried (0: any free one)
  std::uint64_t memoryMb = 1024;  // serve: the budget of all pages' pictures and results
  // batch: output names, input lists, resumption and sharding
  bool keepFolders = false, recursive = false, skipExisting = false, nul = false;
  std::string nameTemplate, filesFrom, report, shard;
  bool open = false;  // serve: start the browser on the page
  std::uint64_t maxPixels = kDefaultMaxPixels;
  HistogramScale histogramScale = HistogramScale::Linear;
  std::set<std::string> given;  // the options given, by their short names ("-o", "--quality")
};

// The options that a command takes; empty for an unknown command.
std::set<std::string> OptionsOf(const std::string& command);

// The words of args from `from` on, as options of command (only the allowed
// ones) and positional words; "--" ends the options. Throws a usage CliError
// on a bad option, also on one given twice.
Options ParseOptions(const std::string& command, const std::vector<std::string>& args,
                     std::size_t from, const std::set<std::string>& allowed);

}  // namespace xkvcli
