// What the tool tells of PictureLut3DXKV and its members.
#include "filters/lut3d.h"
#include "interface/method_notes.h"

namespace {

using xkv::ClassLine;
using xkv::ClassMethodLine;
using xkv::PropertyLine;
using Of = xkv::ParamRange::Of;

// Builds the help entries for the three-dimensional look-up table filter: one for the class, then
// one for each property and method a program can reach. Entries share kClass for their declaration
// lines, while method entries take the rest from the declarations made in filters/lut3d.h.
// Property names and types are typed here by hand, so a change to the registered ones must be
// repeated here. The usage and tile strings spell the class name out, so changing kClass alone
// does not rename them.
constexpr char kClass[] = "PictureLut3DXKV";

}  // namespace

// The texts state behaviour that lives in filters/lut3d.cpp and must change with it.
// DestinationPicture is nil after a failed Run because Lut3DRun releases the old result before its
// first check; the sepia filter keeps its old one.
XKV_NOTES(filters_lut3d) {
  // Node (1, 2, 3) stands for the colour (17, 34, 51), so the 17.0 in the usage is the red an
  // identity table holds there. The table has 18 positions per axis although the nodes end at 15
  // (15 × 17 = 255), hence the two index ranges given for Table. The tile with MinY=128 leaves
  // MaxY at 0, which is not above MinY, so its region runs to the bottom edge.
  return {
      {.line = ClassLine(kClass),
       .usage = "lut = new PictureLut3DXKV\n"
                "lut.Table(1, 2, 3, 0) = 17.0\n"
                "lut.SourcePicture = p\n"
                "if lut.Run then p2 = lut.DestinationPicture",
       .description =
           "A three-dimensional colour look-up table of 16 × 16 × 16 nodes (node i stands for the "
           "value 17 × i), applied on Run by tetrahedral interpolation into a new picture; outside "
           "the region the new picture stays as the host made it (white in xkvpic). Every entry "
           "starts at 0.0, so a table with only some nodes set makes the other colours black: set "
           "every node, or in xkvpic run start from the identity, as in PictureLut3DXKV(identity, "
           "Table(0, 0, 0, 0)=255.0).",
       .tiles = {{"PictureLut3DXKV(cube=look.cube)"},
                 {"PictureLut3DXKV(cube=look.cube, MinY=128)"}},
       .pixelwise = true,
       .rows = {xkv::RowSpan::Kind::MinAndMaxY, "MinY", "MaxY"}},
      {.line = PropertyLine(kClass, "SourcePicture", "Picture"),
       .usage = "lut.SourcePicture = p",
       .description = "The picture to transform; Run never changes it."},
      {.line = PropertyLine(kClass, "DestinationPicture", "Picture"),
       .usage = "p2 = lut.DestinationPicture",
       .description =
           "The picture made by the last successful Run; nil before and after a failed Run."},
      {.line = PropertyLine(kClass, "MaxX", "Integer"),
       .usage = "lut.MaxX = 100",
       .description = "The column after the last one of the region; 0, or a value not above MinX, "
                      "reaches the right edge.",
       .ranges = {{"MaxX", {0, 1, 1, Of::Width}}}},
      {.line = PropertyLine(kClass, "MinX", "Integer"),
       .usage = "lut.MinX = 10",
       .description = "The first column of the region.",
       .ranges = {{"MinX", {0, 1, 1, Of::Width}}}},
      {.line = PropertyLine(kClass, "MaxY", "Integer"),
       .usage = "lut.MaxY = 100",
       .description = "The row after the last one of the region; 0, or a value not above MinY, "
                      "reaches the bottom edge.",
       .ranges = {{"MaxY", {0, 1, 1, Of::Height}}}},
      {.line = PropertyLine(kClass, "MinY", "Integer"),
       .usage = "lut.MinY = 10",
       .description = "The first row of the region.",
       .ranges = {{"MinY", {0, 1, 1, Of::Height}}}},
      {.line = ClassMethodLine(kClass, Lut3DDestructorDeclaration),
       .usage = "lut.Close",
       .description =
           "Gives back SourcePicture and DestinationPicture; the table and region stay."},
      {.line = ClassMethodLine(kClass, Lut3DRunDeclaration),
       .usage = "if lut.Run then p2 = lut.DestinationPicture",
       .description = "Transforms the region of SourcePicture into a new DestinationPicture, whose "
                      "other pixels stay as the host made them; false without a source or when no "
                      "picture can be made."},
      {.line = ClassMethodLine(kClass, Lut3DTableDeclaration),
       .usage = "lut.Table(1, 2, 3, 0) = 17.0\nv = lut.Table(1, 2, 3, 0)",
       .description =
           "Reads or assigns output component x (0 red, 1 green, 2 blue) of node (r, g, "
           "b), 0.0 in a new table; indices outside 0 to 17 read 0.0 and are not stored, "
           "and Run uses 0 to 15."},
  };
}
