// The gallery's pictures, drawn by code: the test chart (grey and channel
// ramps, colour bars, a hue wheel, a colour field and fine detail, with a
// radial ramp in the fourth byte), its host mask, and the files that the
// gallery's steps name.
#pragma once
#include <string>

#include "cli/formats/image.h"

namespace xkvcli {

constexpr int kChartWidth = 384, kChartHeight = 256;

Image TestChart();
// A white disc on black, of the given size.
Image DiscMask(int width, int height);
// A copy no larger than maxWidth × maxHeight, by averaging boxes of pixels.
Image FitWithin(const Image& image, int maxWidth, int maxHeight);

// other.png, flipped.png and mask.png at the chart's size, look.cube (17
// nodes, so it is resampled) and the same look as the raw table look.bin,
// chart.pict, and the 256-byte tables identity.tbl, solarize.tbl and
// posterize.tbl.
void WriteGalleryFiles(const std::string& folder, const Image& chart);

}  // namespace xkvcli
