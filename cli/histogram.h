// Histogram blocks: the byref memory blocks that a method such as
// CountColorsXKV fills with 256 32-bit counters each, read from what the step
// handed back and written out as a CSV table or a chart, one curve per block,
// labelled by what the block counts.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "cli/image.h"
#include "cli/resolve.h"
#include "cli/session.h"
#include "host/host.h"

namespace xkvcli {

struct Histogram {
  std::string label;  // what the block counts
  std::string block;  // the parameter that held it
  std::vector<std::uint32_t> counts;
};

// A method call with byref memory blocks.
bool FillsHistograms(const PreparedStep& step);
// The step's blocks, read as little-endian counters (at most 256): those
// that its method note names, in that order and under its labels, or else
// every byref block under its parameter's name.
std::vector<Histogram> ReadHistograms(const xkvhost::Host& host, const PreparedStep& step,
                                      const StepResult& result);

std::string HistogramCsv(const std::vector<Histogram>& blocks);
Image HistogramChart(const std::vector<Histogram>& blocks, int width = 640, int height = 360);

}  // namespace xkvcli
