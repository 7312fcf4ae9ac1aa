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

#include "cli/formats/image.h"
#include "cli/session/session.h"
#include "host/host.h"

namespace xkvcli {

// Which of N equal shares of the sorted inputs a run takes (0 <= index < count).
struct Shard {
  std::uint64_t index = 0, count = 1;
};

struct BatchOptions {
  std::vector<std::string> steps;   // as written on the command line
  std::vector<std::string> inputs;  // in the order given; a folder stands for its pictures
  std::string folder;               // where FOLDER/STEM.EXT go
  // The output's name below the folder: {stem}, {ext}, {n} and {dir} (see
  // OutputName); empty for "{stem}.{ext}". keepFolders puts it below {dir}/.
  std::string nameTemplate;
  bool keepFolders = false;
  // A file of more input names, one a line ("-": standard input), or each
  // ended by a NUL byte (nul), after the inputs given.
  std::string filesFrom;
  bool nul = false;
  bool recursive = false;     // a folder stands for all the pictures below it too
  bool skipExisting = false;  // an output newer than its input is left alone
  std::string report;         // a JSON line for each input goes there, if not empty
  std::optional<Shard> shard;
  std::optional<Format> format;  // the outputs' format; none keeps each input's
  std::string mask;              // a host mask for every input, if not empty
  OutputChoice output;           // alpha, metadata and encoder settings of every output
  bool autorotate = true, raw = false, progress = false;
  bool colourToSrgb = false;  // --colour-convert srgb
  int depth = 32;
  unsigned jobs = 0;  // 0: one for each processor
  std::uint64_t maxPixels = 0;
};

// The template's output name for one input, relative to the output folder:
// {stem} the input's name without its extension, {ext} the output's
// extension without the dot, {n} the input's place in the sorted list of all
// the inputs (from 1), {dir} its folder below the inputs' common root ("."
// for the root itself); {{ and }} are braces. Lexically normal; empty when
// the name is not a file below the folder (absolute, or through "..").
// Throws a usage CliError for an unknown or unclosed placeholder.
std::string OutputName(const std::string& nameTemplate, const std::string& stem,
                       const std::string& ext, std::size_t n, const std::string& dir);

// Checks the steps against the catalogue of a host from loadHost (usage
// errors throw CliError before any file is touched), then runs them on every
// input and prints the summary on standard error; the result lines of steps
// go to standard output, "INPUT: Name: value", in input order. Returns 0
// when every file was done, 1 when any failed.
int RunBatch(const BatchOptions& options,
             const std::function<std::unique_ptr<xkvhost::Host>()>& loadHost);

}  // namespace xkvcli
