// What the tool tells of saturation and tint.
#include "interface/method_notes.h"
#include "operations/saturation.h"

// Tint weights are channel / 255.0: the sample GreyBase &c4C961D holds 76, 150 and 29, giving
// about 0.298, 0.588 and 0.114, which sum to 1.
XKV_NOTES(operations_saturation) {
  // TintPictureXKV takes its picture as a declared parameter, so its nil test reads args[0] and
  // depends on source staying first.
  return {
      {.line = xkv::PictureLine(ChangeSaturationXKVDeclaration),
       .usage = "p2 = p.ChangeSaturationXKV(100)",
       .description = "Moves every pixel's channels away from their average (Amount above 0) or "
                      "towards it (-255 gives grey), in integer arithmetic.",
       .tiles = {{"ChangeSaturationXKV(200)"}, {"ChangeSaturationXKV(-200)"}},
       .ranges = {{"Amount", {-255, 255, 1}}},
       .pixelwise = true},
      {.line = xkv::GlobalLine(TintPictureXKVDeclaration),
       .usage = "p2 = TintPictureXKV(p, &c4C961D, &cFFE0B0)",
       .description = "A grey level weighted by the colour GreyBase, then coloured by SepiaBase.",
       .tiles = {{"TintPictureXKV(@, &c4C961D, &cFFE0B0)"}},
       .nil = {{"the source picture is nil",
                [](const xkv::CallFacts& f) { return f.args[0].nil; }}},
       .pixelwise = true},
  };
}
