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

// Writes the tiles and index.html; progress goes to `progress` (with a
// rewritten line when it is a terminal). Returns the path of index.html.
std::string RunGallery(xkvhost::Host& host, const GalleryOptions& options, std::ostream& progress,
                       bool terminal);

}  // namespace xkvcli
