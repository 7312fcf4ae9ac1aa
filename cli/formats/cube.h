// Colour look-up tables from files, as node values for a class's
// Table(r, g, b, x) setter: Adobe/Resolve .cube 1D and 3D LUTs and raw tables.
#pragma once
#include <string>
#include <vector>

namespace xkvcli {

struct LutNodes {
  int size = 0;  // nodes per axis
  // Entry (r, g, b, x) at ((r × size + g) × size + b) × 3 + x, on the 0 to 255 scale.
  std::vector<double> values;
  double At(int r, int g, int b, int x) const {
    return values[((std::size_t(r) * size + g) * size + b) * 3 + x];
  }
};

constexpr int kLutNodes = 16;  // node i stands for the channel value 17 × i

// The .cube file at path ("-" is standard input; errors name it as name):
// TITLE, # comments, LUT_3D_SIZE 2 to 256 and/or LUT_1D_SIZE 2 to 65536,
// DOMAIN_MIN/DOMAIN_MAX, LUT_1D_INPUT_RANGE, LUT_3D_INPUT_RANGE, then the
// entries (a 1D table's first, then a 3D table's with red fastest). A domain
// is the range of input values that a grid spans, the picture's 0 to 255
// standing for 0 to 1 (inputs outside it take the grid's edge); outputs are
// absolute, 0 to 1 becoming 0 to 255. A 1D table is one curve per channel;
// with a 3D table too, it is a shaper whose outputs are the 3D table's inputs,
// and then DOMAIN_MIN/DOMAIN_MAX and LUT_1D_INPUT_RANGE give the shaper's
// domain and LUT_3D_INPUT_RANGE the 3D table's. The result always has 16
// nodes per axis: a 16-point cube over the domain 0 to 1 alone maps node for
// node; anything else is fitted by least squares, so that the table's own
// tetrahedral interpolation comes closest to the file's over all 2^24
// colours, each node within the range of the file's values. The file is read
// a line at a time, and a 3D grid two planes at a time, so memory stays small
// whatever the file holds; lines of more than 4 KiB and files of more than 4
// GiB are refused. Errors name the file and line.
LutNodes ReadCubeFile(const std::string& path, const std::string& name);
// The same from the text of a .cube file in memory.
LutNodes ReadCubeText(const std::string& text, const std::string& name);

// The identity table: node (r, g, b) holds 17 × r, 17 × g and 17 × b.
LutNodes IdentityNodes();

// A raw table: 16×16×16×3 or 18×18×18×3 little-endian IEEE 754 doubles in
// Table index order (r slowest, then g, then b, component fastest), 0 to 255.
LutNodes ReadRawTable(const std::string& bytes, const std::string& name);

// The .cube text of a table given as a function of the normalised input
// (0 to 1 per channel) returning outputs 0 to 1; used for the gallery's look.
std::string WriteCube(int size, const std::string& title,
                      void (*f)(double r, double g, double b, double out[3]));

}  // namespace xkvcli
