// What the tool tells of the colour replacements and look-ups.
#include <algorithm>

#include "interface/method_notes.h"
#include "operations/colors.h"

namespace {

using Facts = xkv::CallFacts;

// Nil arguments are skipped because AnyArgNil already reports them: a 255-byte block matches here,
// a 256-byte block does not.
bool ShortTable(const Facts& f) {
  // With no arguments at all, any_of gives false, so nothing is reported.
  return std::any_of(f.args.begin(), f.args.end(),
                     [](const Facts::Arg& a) { return !a.nil && a.size < 256; });
}

}  // namespace

// The two nil conditions mirror the refusals at the top of TransformColorsXKV. The limit is a
// literal 256 here, while the method tests kChannelTableSize, so the two must change together.
XKV_NOTES(operations_colors) {
  // Designated initializers must keep the member order of the notes type, so a new field has to go
  // in its declared place.
  return {
      {.line = xkv::PictureLine(TransformColorsXKVDeclaration),
       .usage = "p2 = p.TransformColorsXKV(rt, bt, gt)",
       .description = "Looks every red, blue and green value up in a 256-byte table of its own "
                      "(parameters in that order), held in memory blocks.",
       .tiles = {{"TransformColorsXKV(solarize.tbl, posterize.tbl, identity.tbl)"}},
       .nil = {{"a table is nil", xkv::AnyArgNil},
               {"a table holds fewer than 256 bytes", ShortTable}},
       .pixelwise = true},
      {.line = xkv::PictureLine(ReplaceColorXKVDeclaration),
       .usage = "p2 = p.ReplaceColorXKV(&cFF0000, &c00FF00)",
       .description = "Replaces every pixel of exactly one colour with another.",
       .tiles = {{"ReplaceColorXKV(&cFFFFFF, &cFF00FF)"}},
       .pixelwise = true},
      {.line = xkv::PictureLine(ExtractColorXKVDeclaration),
       .usage = "p2 = p.ExtractColorXKV(&cFF0000, &cFFFFFF, &c000000)",
       .description = "A two-colour picture: ReplaceWithColor where the picture has SearchColor, "
                      "BackGroundColor everywhere else.",
       .tiles = {{"ExtractColorXKV(&cFFFF00, &cFFFFFF, &c202020)"}},
       .pixelwise = true},
  };
}
