// Colour look-up tables from files, as node values for a class's
// Table(r, g, b, x) setter: Adobe/Resolve .cube 3D LUTs and raw tables.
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

// A .cube file (LUT_3D_SIZE 2 to 256, DOMAIN_MIN/DOMAIN_MAX or
// LUT_3D_INPUT_RANGE, TITLE, # comments; red varies fastest). The result
// always has 16 nodes per axis: a 16-node cube maps node for node; any other
// size is resampled at the 16 nodes by tetrahedral interpolation. Output values
// are scaled from the domain to 0 to 255. Errors name the file and line.
LutNodes ReadCube(const std::string& bytes, const std::string& name);

// A raw table: 16×16×16×3 or 18×18×18×3 little-endian IEEE 754 doubles in
// Table index order (r slowest, then g, then b, component fastest), 0 to 255.
LutNodes ReadRawTable(const std::string& bytes, const std::string& name);

// The .cube text of a table given as a function of the normalised input
// (0 to 1 per channel) returning outputs 0 to 1; used for the gallery's look.
std::string WriteCube(int size, const std::string& title,
                      void (*f)(double r, double g, double b, double out[3]));

}  // namespace xkvcli
