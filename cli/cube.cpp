#include "cli/cube.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "cli/cli_error.h"
#include "host/declaration.h"

namespace xkvcli {
namespace {

constexpr int kMaxCubeSize = 256;

bool Number(const std::string& s, double& v) {
  const char* b = s.c_str() + (!s.empty() && s[0] == '+');
  auto [end, ec] = std::from_chars(b, s.c_str() + s.size(), v);
  return ec == std::errc() && end == s.c_str() + s.size() && std::isfinite(v);
}

[[noreturn]] void Bad(const std::string& name, std::size_t line, const std::string& why) {
  Failure(name + ":" + std::to_string(line) + ": " + why);
}

// Where node i (of 16) falls on an axis of n grid points: lower point, upper
// point and the fraction between them, exact when the node sits on a point.
struct AxisSample {
  int lo, hi;
  double f;
};
AxisSample Sample(int i, int n) {
  const int num = i * (n - 1);  // position num / 15 on the grid
  const int lo = num / (kLutNodes - 1), rem = num % (kLutNodes - 1);
  return {lo, rem ? lo + 1 : lo, rem / double(kLutNodes - 1)};
}

}  // namespace

LutNodes ReadCube(const std::string& bytes, const std::string& name) {
  int size = 0;
  std::size_t sizeLine = 0;
  double lo[3] = {0, 0, 0}, hi[3] = {1, 1, 1};
  // Only the grid points that some node needs are kept (at most 32 per axis),
  // so a large cube needs little memory.
  std::vector<int> slot;  // grid index -> compact index, or -1
  int kept = 0;
  std::vector<double> grid;  // compact (r, g, b) -> 3 values
  std::size_t entries = 0, lineNo = 0;
  std::size_t pos = 0;
  while (pos <= bytes.size()) {
    std::size_t end = bytes.find('\n', pos);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    const std::vector<std::string> t = xkvhost::SplitWords(line);
    if (t.empty()) {
      if (end == bytes.size()) break;
      continue;
    }
    const char c0 = t[0][0];
    const bool data =
        std::isdigit(static_cast<unsigned char>(c0)) || c0 == '-' || c0 == '+' || c0 == '.';
    if (!data) {
      if (entries) Bad(name, lineNo, t[0] + " after the table's first entry");
      const std::string& k = t[0];
      if (k == "TITLE") {
        // Free text in quotes; nothing in it matters here.
      } else if (k == "LUT_3D_SIZE") {
        double v;
        if (t.size() != 2 || !Number(t[1], v) || v != std::floor(v))
          Bad(name, lineNo, "LUT_3D_SIZE needs one whole number");
        if (v < 2 || v > kMaxCubeSize)
          Bad(name, lineNo, "LUT_3D_SIZE " + t[1] + " is outside 2 to 256");
        if (size) Bad(name, lineNo, "a second LUT_3D_SIZE");
        size = static_cast<int>(v);
        sizeLine = lineNo;
      } else if (k == "LUT_1D_SIZE") {
        Bad(name, lineNo, "a 1D LUT (LUT_1D_SIZE); only 3D LUTs can fill a 3D table");
      } else if (k == "DOMAIN_MIN" || k == "DOMAIN_MAX") {
        double* target = k == "DOMAIN_MIN" ? lo : hi;
        if (t.size() != 4) Bad(name, lineNo, k + " needs three numbers");
        for (int c = 0; c < 3; ++c)
          if (!Number(t[c + 1], target[c])) Bad(name, lineNo, "bad number '" + t[c + 1] + "'");
      } else if (k == "LUT_3D_INPUT_RANGE") {
        double a, b;
        if (t.size() != 3 || !Number(t[1], a) || !Number(t[2], b))
          Bad(name, lineNo, "LUT_3D_INPUT_RANGE needs two numbers");
        for (int c = 0; c < 3; ++c) lo[c] = a, hi[c] = b;
      } else {
        Bad(name, lineNo, "unknown keyword " + k);
      }
      continue;
    }
    if (!size) Bad(name, lineNo, "a table entry before LUT_3D_SIZE");
    if (entries == 0) {
      for (int c = 0; c < 3; ++c)
        if (!(hi[c] > lo[c]))
          Bad(name, lineNo, "DOMAIN_MAX must be above DOMAIN_MIN in every channel");
      slot.assign(size, -1);
      for (int i = 0; i < kLutNodes; ++i) {
        AxisSample s = Sample(i, size);
        for (int g : {s.lo, s.hi})
          if (slot[g] < 0) slot[g] = kept++;
      }
      grid.assign(std::size_t(kept) * kept * kept * 3, 0.0);
    }
    const std::size_t total = std::size_t(size) * size * size;
    if (entries >= total)
      Bad(name, lineNo,
          "more table entries than the " + std::to_string(total) + " of LUT_3D_SIZE " +
              std::to_string(size));
    if (t.size() != 3) Bad(name, lineNo, "a table entry needs three numbers");
    double v[3];
    for (int c = 0; c < 3; ++c)
      if (!Number(t[c], v[c])) Bad(name, lineNo, "bad number '" + t[c] + "'");
    // Red varies fastest, then green, then blue.
    const int r = static_cast<int>(entries % size);
    const int g = static_cast<int>((entries / size) % size);
    const int b = static_cast<int>(entries / (std::size_t(size) * size));
    if (slot[r] >= 0 && slot[g] >= 0 && slot[b] >= 0) {
      double* out = &grid[((std::size_t(slot[r]) * kept + slot[g]) * kept + slot[b]) * 3];
      for (int c = 0; c < 3; ++c) {
        out[c] = (v[c] - lo[c]) / (hi[c] - lo[c]) * 255.0;
        if (!std::isfinite(out[c]))
          Bad(name, lineNo, "'" + t[c] + "' is out of range for the domain");
      }
    }
    ++entries;
    if (end == bytes.size()) break;
  }
  if (!size) Failure(name + ": no LUT_3D_SIZE line (is this a .cube 3D LUT?)");
  const std::size_t total = std::size_t(size) * size * size;
  if (entries != total)
    Bad(name, lineNo,
        "the table ends after " + std::to_string(entries) + " of the " + std::to_string(total) +
            " entries that LUT_3D_SIZE " + std::to_string(size) + " (line " +
            std::to_string(sizeLine) + ") needs");

  auto at = [&](int r, int g, int b, int c) {
    return grid[((std::size_t(slot[r]) * kept + slot[g]) * kept + slot[b]) * 3 + c];
  };
  LutNodes nodes;
  nodes.size = kLutNodes;
  nodes.values.resize(std::size_t(kLutNodes) * kLutNodes * kLutNodes * 3);
  for (int i = 0; i < kLutNodes; ++i)
    for (int j = 0; j < kLutNodes; ++j)
      for (int k = 0; k < kLutNodes; ++k) {
        const AxisSample s[3] = {Sample(i, size), Sample(j, size), Sample(k, size)};
        // Axes by fraction, largest first; walk from the lower corner up one
        // axis at a time.
        int order[3] = {0, 1, 2};
        std::stable_sort(order, order + 3, [&](int a, int b) { return s[a].f > s[b].f; });
        int v0[3] = {s[0].lo, s[1].lo, s[2].lo};
        int v1[3] = {v0[0], v0[1], v0[2]};
        v1[order[0]] = s[order[0]].hi;
        int v2[3] = {v1[0], v1[1], v1[2]};
        v2[order[1]] = s[order[1]].hi;
        const int v3[3] = {s[0].hi, s[1].hi, s[2].hi};
        const double f1 = s[order[0]].f, f2 = s[order[1]].f, f3 = s[order[2]].f;
        double* out = &nodes.values[((std::size_t(i) * kLutNodes + j) * kLutNodes + k) * 3];
        for (int c = 0; c < 3; ++c) {
          if (f1 == 0) {
            out[c] = at(v0[0], v0[1], v0[2], c);  // on a grid point: the value itself
          } else {
            out[c] = (1 - f1) * at(v0[0], v0[1], v0[2], c) +
                     (f1 - f2) * at(v1[0], v1[1], v1[2], c) +
                     (f2 - f3) * at(v2[0], v2[1], v2[2], c) + f3 * at(v3[0], v3[1], v3[2], c);
          }
        }
      }
  return nodes;
}

LutNodes ReadRawTable(const std::string& bytes, const std::string& name) {
  const std::size_t n16 = std::size_t(16) * 16 * 16 * 3 * 8,
                    n18 = std::size_t(18) * 18 * 18 * 3 * 8;
  LutNodes nodes;
  if (bytes.size() == n16)
    nodes.size = 16;
  else if (bytes.size() == n18)
    nodes.size = 18;
  else
    Failure(name + ": a raw table holds " + std::to_string(n16) +
            " bytes (16x16x16x3 doubles) or " + std::to_string(n18) + " bytes (18x18x18x3), not " +
            std::to_string(bytes.size()));
  nodes.values.resize(bytes.size() / 8);
  for (std::size_t i = 0; i < nodes.values.size(); ++i) {
    std::uint64_t bits = 0;
    for (int b = 7; b >= 0; --b) bits = (bits << 8) | static_cast<unsigned char>(bytes[i * 8 + b]);
    std::memcpy(&nodes.values[i], &bits, 8);
    if (!std::isfinite(nodes.values[i]))
      Failure(name + ": entry " + std::to_string(i) + " of the raw table is not a finite number");
  }
  return nodes;
}

std::string WriteCube(int size, const std::string& title,
                      void (*f)(double r, double g, double b, double out[3])) {
  std::ostringstream o;
  o << "# Made by xkvpic\nTITLE \"" << title << "\"\nLUT_3D_SIZE " << size << "\n";
  char line[96];
  for (int b = 0; b < size; ++b)
    for (int g = 0; g < size; ++g)
      for (int r = 0; r < size; ++r) {
        double out[3];
        f(r / double(size - 1), g / double(size - 1), b / double(size - 1), out);
        std::snprintf(line, sizeof line, "%.6f %.6f %.6f\n", out[0], out[1], out[2]);
        o << line;
      }
  return o.str();
}

}  // namespace xkvcli
