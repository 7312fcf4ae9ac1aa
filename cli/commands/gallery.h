// `xkvpic gallery`: every registered operation on the test chart (or on a
// picture of the user's), as PNG tiles with an HTML contact sheet.
#pragma once
#include <cstdint>
#include <iosfwd>
#include <string>

#include "host/host.h"

namespace xkvcli {

struct GalleryOptions {
  std::string input;  // empty: the built-in test chart
  std::string folder = "xkvpic-gallery";
  std::uint64_t maxPixels = 100'000'000;
  std::string pluginLabel;  // shown on the page
};

// Writes the tiles and index.html, with the progress line when showProgress
// (see ProgressWanted), and the count of tiles to `summary`. Returns the path
// of index.html.
std::string RunGallery(xkvhost::Host& host, const GalleryOptions& options, std::ostream& summary,
                       bool showProgress);

}  // namespace xkvcli
