// What the tool tells of the tone curves.
#include "interface/method_notes.h"
#include "operations/tone.h"

namespace {
// Describes the seven tone methods, one note each, with their declaration lines taken from the
// constants in tone.h. The one-value and three-value forms share a public name, so only the
// constant (with or without RGB) ties a note to the right form. The level range is shared by both
// brightness families and by the offset of the custom curve. At its ends both brightness curves go
// flat: -255 turns every value to 0, and 255 turns every value to 255.
const xkv::ParamRange kLevel = {-255, 255, 1};
// The curve multiplies the distance from 127 by the parameter plus 1. At -1 the factor is 0 and
// every value becomes 127; at 3 it is 4, so 150 becomes 23 × 4 + 127 = 219.
const xkv::ParamRange kContrast = {-1, 3, 0.01};
}  // namespace

// Every note is marked pixelwise, which holds because each curve reads nothing but the channel
// value it replaces.
XKV_NOTES(operations_tone) {
  // The linear curve stays within 0 to 255 for parameters in the level range, so its missing clamp
  // shows only beyond it: with 300, black becomes 300, stored as 44.
  return {
      {.line = xkv::PictureLine(ChangeBrightnessAbsoluteRGBXKVDeclaration),
       .usage = "p2 = p.ChangeBrightnessAbsoluteXKV(30, 0, -30)",
       .description =
           "Adds r, g and b to the red, green and blue of every pixel, clamped to 0 to 255.",
       .tiles = {{"ChangeBrightnessAbsoluteXKV(60, 0, -60)"}},
       .ranges = {{"r", kLevel}, {"g", kLevel}, {"b", kLevel}},
       .pixelwise = true},
      {.line = xkv::PictureLine(ChangeBrightnessLinearRGBXKVDeclaration),
       .usage = "p2 = p.ChangeBrightnessLinearXKV(100, 0, -100)",
       .description = "Maps each channel along a straight line that lifts black to the value (when "
                      "positive) or lowers white by it (when negative); not clamped.",
       .tiles = {{"ChangeBrightnessLinearXKV(120, 0, -120)"}},
       .ranges = {{"r", kLevel}, {"g", kLevel}, {"b", kLevel}},
       .pixelwise = true},
      {.line = xkv::PictureLine(ChangeBrightnessAbsoluteXKVDeclaration),
       .usage = "p2 = p.ChangeBrightnessAbsoluteXKV(40)",
       .description = "Adds x to every channel of every pixel, clamped to 0 to 255.",
       .tiles = {{"ChangeBrightnessAbsoluteXKV(80)"}},
       .ranges = {{"x", kLevel}},
       .pixelwise = true},
      {.line = xkv::PictureLine(ChangeBrightnessLinearXKVDeclaration),
       .usage = "p2 = p.ChangeBrightnessLinearXKV(-100)",
       .description = "Linear brightness with the same value for all three channels.",
       .tiles = {{"ChangeBrightnessLinearXKV(-100)"}},
       .ranges = {{"x", kLevel}},
       .pixelwise = true},
      {.line = xkv::PictureLine(ChangeCustomXKVDeclaration),
       .usage = "p2 = p.ChangeCustomXKV(1.5, -40)",
       .description = "Maps every channel value v to v × a + b, clamped to 0 to 255 and truncated.",
       .tiles = {{"ChangeCustomXKV(1.5, -40)"}, {"ChangeCustomXKV(-1, 255)"}},
       .ranges = {{"a", {-3, 3, 0.01}}, {"b", kLevel}},
       .pixelwise = true},
      {.line = xkv::PictureLine(ChangeContrastXKVDeclaration),
       .usage = "p2 = p.ChangeContrastXKV(0.5)",
       .description =
           "Spreads the values away from 127 by the factor x + 1 (x above 0) or pulls them "
           "towards it (x between -1 and 0), clamped.",
       .tiles = {{"ChangeContrastXKV(0.8)"}, {"ChangeContrastXKV(-0.6)"}},
       .ranges = {{"x", kContrast}},
       .pixelwise = true},
      {.line = xkv::PictureLine(ChangeContrastRGBXKVDeclaration),
       .usage = "p2 = p.ChangeContrastXKV(1, 0, -0.5)",
       .description = "Contrast with a factor of its own per channel.",
       .tiles = {{"ChangeContrastXKV(1, 0, -0.5)"}},
       .ranges = {{"xr", kContrast}, {"xg", kContrast}, {"xb", kContrast}},
       .pixelwise = true},
  };
}
