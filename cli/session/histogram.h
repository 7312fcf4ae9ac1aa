// Histogram blocks: the byref memory blocks that a method such as
// CountColorsXKV fills with 256 32-bit counters each, read from what the step
// handed back and written out as a CSV table or a chart (PNG or SVG), one
// curve per block, labelled by what the block counts.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/formats/image.h"
#include "cli/session/resolve.h"
#include "cli/session/session.h"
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

// How a chart's vertical axis maps counts: in proportion, or by log(1 + count),
// which keeps small counts visible beside a few very large ones.
enum class HistogramScale { Linear, Log };
std::optional<HistogramScale> HistogramScaleOfName(const std::string& name);  // "linear", "log"

std::string HistogramCsv(const std::vector<Histogram>& blocks);
Image HistogramChart(const std::vector<Histogram>& blocks,
                     HistogramScale scale = HistogramScale::Linear, int width = 640,
                     int height = 360);
// The same chart as SVG text; it scales to any width and its text stays sharp.
std::string HistogramSvg(const std::vector<Histogram>& blocks,
                         HistogramScale scale = HistogramScale::Linear, int width = 480,
                         int height = 300);

// What --histogram writes, chosen by the file's extension: .csv, .png or .svg.
// CheckHistogramPath throws a usage CliError for any other extension.
void CheckHistogramPath(const std::string& path);
std::string HistogramFile(const std::string& path, const std::vector<Histogram>& blocks,
                          HistogramScale scale);

}  // namespace xkvcli
