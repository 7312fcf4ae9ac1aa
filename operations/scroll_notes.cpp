// What the tool tells of the scrolling methods.
#include "interface/method_notes.h"
#include "operations/scroll.h"

namespace {
using Of = xkv::ParamRange::Of;
}  // namespace

// Builds one note for each of the three scrolling methods, joining a usage line, a description,
// sample calls and parameter ranges to the method's own declaration constant, so the signature is
// not typed a second time here. The ranges for delta are tied to the picture's height for rows and
// to its width for columns, and ScrollXKV has one of each.
XKV_NOTES(operations_scroll) {
  // The names in ranges are plain strings and must be kept equal by hand to those in the
  // declarations. ScrollXKV's description refers to "the two methods above", so it has to stay
  // after them.
  return {
      {.line = xkv::PictureLine(ScrollVerticalXKVDeclaration),
       .usage = "ok = p.ScrollVerticalXKV(10, true, false)",
       .description = "Moves the rows of the picture in place by delta (down when positive), "
                      "wrapping around or filling the vacated rows with white; with scrollmask its "
                      "mask moves too.",
       .tiles = {{"ScrollVerticalXKV(60, true, false)"}, {"ScrollVerticalXKV(-60, false, false)"}},
       .ranges = {{"delta", {-1, 1, 1, Of::Height}}}},
      {.line = xkv::PictureLine(ScrollHorizontalXKVDeclaration),
       .usage = "ok = p.ScrollHorizontalXKV(-10, false, false)",
       .description = "Moves the columns of a 32-bit picture in place by delta (right when "
                      "positive), wrapping around or filling with white; with scrollmask its mask "
                      "moves too.",
       .tiles = {{"ScrollHorizontalXKV(100, true, false)"},
                 {"ScrollHorizontalXKV(-100, false, false)"}},
       .ranges = {{"delta", {-1, 1, 1, Of::Width}}}},
      {.line = xkv::PictureLine(ScrollXKVDeclaration),
       .usage = "ok = p.ScrollXKV(3, -2, true, false)",
       .description =
           "Scrolls horizontally by deltaX, then vertically by deltaY, as the two methods "
           "above; false as soon as one of them fails.",
       .tiles = {{"ScrollXKV(80, 50, true, true)"}},
       .ranges = {{"deltaX", {-1, 1, 1, Of::Width}}, {"deltaY", {-1, 1, 1, Of::Height}}}},
  };
}
