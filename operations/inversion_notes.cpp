// What the tool tells of the inversions.
#include "interface/method_notes.h"
#include "operations/inversion.h"

namespace {
using Of = xkv::ParamRange::Of;
}  // namespace

// The far edge is summed in 64 bits and then cut to the picture: left 10 with width 2147483647
// gives 2147483657, so the picture's width decides. Left 10 with width -5 gives 5, which lies
// before the start, so the span is empty.
XKV_NOTES(operations_inversion) {
  // The rows entry refers to top and height by name, so these strings must match the parameter
  // names in the declaration.
  return {
      {.line = xkv::PictureLine(InvertRectXKVDeclaration),
       .usage = "p2 = p.InvertXKV(10, 10, 100, 100)",
       .description =
           "A new picture of the same size in which only the rectangle, clipped to the picture, is "
           "written, inverted; the rest stays as the host made the new picture (white in xkvpic). "
           "The far edges are left + width and top + height without wrapping: a width or height of "
           "2147483647 reaches the picture's edge, a negative one inverts nothing.",
       .tiles = {{"InvertXKV(40, 30, 160, 120)"}},
       .ranges = {{"left", {0, 1, 1, Of::Width}},
                  {"top", {0, 1, 1, Of::Height}},
                  {"width", {0, 1, 1, Of::Width}},
                  {"height", {0, 1, 1, Of::Height}}},
       .pixelwise = true,
       .rows = {xkv::RowSpan::Kind::TopAndHeight, "top", "height"}},
      {.line = xkv::PictureLine(InvertXKVDeclaration),
       .usage = "p2 = p.InvertXKV",
       .description = "A colour-inverted copy of the picture.",
       .tiles = {{"InvertXKV"}},
       .pixelwise = true},
  };
}
