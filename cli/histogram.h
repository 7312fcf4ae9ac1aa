// Histogram blocks written out: a CSV table and a chart, one curve per block,
// labelled by what the block counts.
#pragma once
#include <string>
#include <vector>

#include "cli/image.h"
#include "cli/session.h"

namespace xkvcli {

std::string HistogramCsv(const std::vector<Histogram>& blocks);
Image HistogramChart(const std::vector<Histogram>& blocks, int width = 640, int height = 360);

}  // namespace xkvcli
