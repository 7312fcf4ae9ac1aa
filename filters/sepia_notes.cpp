// What the tool tells of PictureSepiaXKV and its members.
#include "filters/sepia.h"
#include "interface/method_notes.h"

namespace {

using xkv::ClassLine;
using xkv::ClassMethodLine;
using xkv::PropertyLine;
using Of = xkv::ParamRange::Of;

// Builds the help entries for the sepia filter: the class with its example tiles, then its
// pictures, region, channel offsets, weights and methods. Each entry pairs a declaration line with
// a usage and a description, and the numeric properties add a range. The ranges only describe: the
// weight setters in filters/sepia.cpp store whatever they are given, and Run does its own
// limiting. The strings in ranges and rows repeat property names, so a renamed property must be
// changed there too.
constexpr char kClass[] = "PictureSepiaXKV";

}  // namespace

// FactorBlue is described as the weight of green and FactorGreen as that of blue because their
// accessors read and write greenWeight and blueWeight in that order. Matching the descriptions to
// the names would make them false. DestinationPicture is said to be nil only before a successful
// Run, since SepiaRun swaps in the new picture at its very end and a failed Run keeps the earlier
// one.
XKV_NOTES(filters_sepia) {
  // The last tile leaves only FactorGreen at 1, so the grey level is the source's blue channel:
  // its weight is 1024 of 1024 and the other two are 0. The region tile covers columns 96 to 287
  // and rows 40 to 199, as the maxima are exclusive. The first weights truncate to 306, 601 and
  // 116, which add up to 1023, so white sums to 260865, just short of 255 × 1024. A weight step of
  // 0.001 is 1.024 units, enough to move the truncated weight every time.
  return {
      {.line = ClassLine(kClass),
       .usage = "f = new PictureSepiaXKV\n"
                "f.SourcePicture = p\n"
                "f.SepiaRed = 40\n"
                "f.SepiaGreen = 20\n"
                "f.SepiaBlue = -20\n"
                "if f.Run then p2 = f.DestinationPicture",
       .description =
           "A sepia filter: on Run every pixel of the region becomes a grey level (the weighted "
           "sum of "
           "its red, green and blue, in units of 1/1024) plus an offset per channel, in a new "
           "picture; "
           "outside the region the new picture stays as the host made it (white in xkvpic).",
       .tiles =
           {{"PictureSepiaXKV(SepiaRed=40, SepiaGreen=20, SepiaBlue=-20)"},
            {"PictureSepiaXKV(MinX=96, MaxX=288, MinY=40, MaxY=200, SepiaRed=60, SepiaBlue=-30)"},
            {"PictureSepiaXKV(FactorRed=0, FactorBlue=0, FactorGreen=1)"}},
       .pixelwise = true,
       .rows = {xkv::RowSpan::Kind::MinAndMaxY, "MinY", "MaxY"}},
      {.line = PropertyLine(kClass, "SourcePicture", "Picture"),
       .usage = "f.SourcePicture = p",
       .description = "The picture to filter; Run never changes it."},
      {.line = PropertyLine(kClass, "DestinationPicture", "Picture"),
       .usage = "p2 = f.DestinationPicture",
       .description = "The picture made by the last successful Run; nil before."},
      {.line = PropertyLine(kClass, "MaxX", "Integer"),
       .usage = "f.MaxX = 100",
       .description = "The column after the last one of the region; 0, or a value not above MinX, "
                      "reaches the right edge.",
       .ranges = {{"MaxX", {0, 1, 1, Of::Width}}}},
      {.line = PropertyLine(kClass, "MinX", "Integer"),
       .usage = "f.MinX = 10",
       .description = "The first column of the region.",
       .ranges = {{"MinX", {0, 1, 1, Of::Width}}}},
      {.line = PropertyLine(kClass, "MaxY", "Integer"),
       .usage = "f.MaxY = 100",
       .description = "The row after the last one of the region; 0, or a value not above MinY, "
                      "reaches the bottom edge.",
       .ranges = {{"MaxY", {0, 1, 1, Of::Height}}}},
      {.line = PropertyLine(kClass, "MinY", "Integer"),
       .usage = "f.MinY = 10",
       .description = "The first row of the region.",
       .ranges = {{"MinY", {0, 1, 1, Of::Height}}}},
      {.line = PropertyLine(kClass, "SepiaRed", "Integer"),
       .usage = "f.SepiaRed = 40",
       .description =
           "Added to the grey level for red (0 at first); the sum is clamped to 0 to 255.",
       .ranges = {{"SepiaRed", {-255, 255, 1}}}},
      {.line = PropertyLine(kClass, "SepiaGreen", "Integer"),
       .usage = "f.SepiaGreen = 20",
       .description = "Added to the grey level for green (0 at first).",
       .ranges = {{"SepiaGreen", {-255, 255, 1}}}},
      {.line = PropertyLine(kClass, "SepiaBlue", "Integer"),
       .usage = "f.SepiaBlue = -20",
       .description = "Added to the grey level for blue (0 at first).",
       .ranges = {{"SepiaBlue", {-255, 255, 1}}}},
      {.line = PropertyLine(kClass, "FactorRed", "Double"),
       .usage = "f.FactorRed = 0.299",
       .description = "The weight of red in the grey level (0.299 at first).",
       .ranges = {{"FactorRed", {0, 2, 0.001}}}},
      {.line = PropertyLine(kClass, "FactorBlue", "Double"),
       .usage = "f.FactorBlue = 0.587",
       .description = "The weight of green in the grey level (0.587 at first), under this name.",
       .ranges = {{"FactorBlue", {0, 2, 0.001}}}},
      {.line = PropertyLine(kClass, "FactorGreen", "Double"),
       .usage = "f.FactorGreen = 0.114",
       .description = "The weight of blue in the grey level (0.114 at first), under this name.",
       .ranges = {{"FactorGreen", {0, 2, 0.001}}}},
      {.line = ClassMethodLine(kClass, SepiaDestructorDeclaration),
       .usage = "f.Close",
       .description = "Gives back SourcePicture and DestinationPicture; the settings stay and the "
                      "filter can be used again."},
      {.line = ClassMethodLine(kClass, SepiaRunDeclaration),
       .usage = "if f.Run then p2 = f.DestinationPicture",
       .description =
           "Filters the region of SourcePicture into a new DestinationPicture, whose other "
           "pixels stay as the host made them; false without a source or when no picture "
           "can be made."},
  };
}
