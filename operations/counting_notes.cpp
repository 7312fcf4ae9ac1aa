// What the tool tells of the counting methods, and what the blocks of
// CountColorsXKV count.
#include "interface/method_notes.h"
#include "operations/counting.h"

// The histogram pairs give parameter, then channel, and must match the Targets order in CountInto:
// a pixel &c00FF00 raises counter 255 of the block passed as blue.
XKV_NOTES(operations_counting) {
  // CountColorXKV returns 0 both when nothing matches and when no lock succeeds.
  return {
      {.line = xkv::PictureLine(CountColorXKVDeclaration),
       .usage = "n = p.CountColorXKV(&cFFFFFF)",
       .description = "The number of pixels whose red, green and blue equal the colour.",
       .tiles = {{"CountColorXKV(&cFFFFFF)"}}},
      {.line = xkv::PictureLine(CountColorsXKVDeclaration),
       .usage = "p.CountColorsXKV(r, b, g, n)",
       .description =
           "Adds the picture's histograms to three blocks of 256 32-bit counters, made "
           "when nil: red counts red, blue counts green, green counts blue; n becomes the "
           "pixel count, or -1 on any failure.",
       .tiles = {{"CountColorsXKV(nil, nil, nil, 0)"}},
       .histogram = {{"red", "red"}, {"blue", "green"}, {"green", "blue"}}},
  };
}
