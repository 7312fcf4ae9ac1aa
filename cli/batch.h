// `xkvpic batch`: the same steps on many input files, over worker processes
// that each load a host and plugin of their own (the plugin is called on one
// thread at a time), every output written whole into one folder.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/image.h"
#include "cli/session.h"
#include "host/host.h"

namespace xkvcli {

struct BatchOptions {
  std::vector<std::string> steps;   // as written on the command line
  std::vector<std::string> inputs;  // in the order given
  std::string folder;               // where FOLDER/STEM.EXT go
  std::optional<Format> format;     // the outputs' format; none keeps each input's
  std::string mask;                 // a host mask for every input, if not empty
  OutputChoice output;              // alpha, metadata and encoder settings of every output
  bool autorotate = true, raw = false, progress = false;
  int depth = 32;
  unsigned jobs = 0;  // 0: one for each processor
  std::uint64_t maxPixels = 0;
};

// Checks the steps against the catalogue of a host from loadHost (usage
// errors throw CliError before any file is touched), then runs them on every
// input and prints the summary on standard error; the result lines of steps
// go to standard output, "INPUT: Name: value", in input order. Returns 0
// when every file was done, 1 when any failed.
int RunBatch(const BatchOptions& options,
             const std::function<std::unique_ptr<xkvhost::Host>()>& loadHost);

}  // namespace xkvcli
