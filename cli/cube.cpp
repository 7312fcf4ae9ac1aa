#include "cli/cube.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string_view>

#include "base/byte_order.h"
#include "base/text.h"
#include "cli/cli_error.h"
#include "cli/files.h"

namespace xkvcli {
namespace {

constexpr int kMaxCubeSize = 256;
// Lines of a .cube file are short: a keyword and its values, or three numbers.
constexpr std::size_t kMaxLineBytes = 4096;
// An entry line holds three numbers; 256 bytes for each of the 256³ entries
// of the largest cube is far beyond what any writer uses.
constexpr std::uint64_t kMaxCubeBytes =
    std::uint64_t{kMaxCubeSize} * kMaxCubeSize * kMaxCubeSize * 256;

bool Number(std::string_view s, double& v) {
  const char* b = s.data() + (!s.empty() && s[0] == '+');
  auto [end, ec] = std::from_chars(b, s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && std::isfinite(v);
}

std::string Quoted(std::string_view word) { return "'" + Excerpt(word) + "'"; }

[[noreturn]] void Bad(const std::string& name, std::size_t line, const std::string& why) {
  Failure(name + ":" + std::to_string(line) + ": " + why);
}

[[noreturn]] void TooLarge(const std::string& name) {
  Failure(name + ": larger than " + std::to_string(kMaxCubeBytes >> 30) +
          " GiB, more than a .cube file of LUT_3D_SIZE " + std::to_string(kMaxCubeSize) + " needs");
}

// Where a table's bytes come from: up to n bytes into out, fewer only at the
// end, 0 after it.
using ByteSource = std::function<std::size_t(char* out, std::size_t n)>;

// The lines of a file, read through a fixed buffer, so that memory does not
// grow with the file: at most kMaxLineBytes a line and kMaxCubeBytes in all.
// The end of the file ends a last line, empty when the file ends with '\n'.
class LineReader {
 public:
  LineReader(const ByteSource& in, const std::string& name) : in_(in), name_(name) {
    line_.reserve(kMaxLineBytes);
  }
  std::size_t Number() const { return number_; }
  // The next line without its '\n' or "\r\n"; false after the last one.
  bool Next(std::string_view& out) {
    if (done_) return false;
    line_.clear();
    ++number_;
    while (true) {
      if (pos_ == len_ && !Fill()) {
        done_ = true;
        break;
      }
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      const std::size_t n = nl ? static_cast<const char*>(nl) - start : len_ - pos_;
      if (line_.size() + n > kMaxLineBytes)
        Bad(name_, number_,
            "a line longer than " + std::to_string(kMaxLineBytes) +
                " bytes (is this a .cube 3D LUT?)");
      line_.append(start, n);
      pos_ += n;
      if (nl) {
        ++pos_;
        break;
      }
    }
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    out = line_;
    return true;
  }

 private:
  bool Fill() {
    pos_ = 0;
    len_ = in_(buf_, sizeof buf_);
    if (len_ == 0) return false;
    total_ += len_;
    if (total_ > kMaxCubeBytes) TooLarge(name_);
    return true;
  }

  const ByteSource& in_;
  const std::string& name_;
  char buf_[65536];
  std::size_t pos_ = 0, len_ = 0, number_ = 0;
  std::uint64_t total_ = 0;
  bool done_ = false;
  std::string line_;
};

// Where node i (of 16) falls on an axis of n grid points that spans the input
// values lo to hi (the picture's values being 0 to 1): lower point, upper
// point and the fraction between them. Inputs outside the domain take its
// edge. Exact for the usual domain 0 to 1, and when the node sits on a point.
struct AxisSample {
  int lo, hi;
  double f;
};
AxisSample Sample(int i, int n, double lo, double hi) {
  constexpr int kLast = kLutNodes - 1;
  if (lo == 0 && hi == 1) {
    const int num = i * (n - 1);  // position num / 15 on the grid
    const int at = num / kLast, rem = num % kLast;
    return {at, rem ? at + 1 : at, rem / double(kLast)};
  }
  double p = (i - kLast * lo) * (n - 1) / (kLast * (hi - lo));
  if (std::fabs(p - std::round(p)) < 1e-9) p = std::round(p);
  if (!(p > 0)) return {0, 0, 0.0};
  if (p >= n - 1) return {n - 1, n - 1, 0.0};
  const int at = static_cast<int>(p);
  const double f = p - at;
  return {at, f > 0 ? at + 1 : at, f};
}

LutNodes ReadCube(const ByteSource& in, const std::string& name) {
  LineReader lines(in, name);
  int size = 0;
  std::size_t sizeLine = 0;
  double lo[3] = {0, 0, 0}, hi[3] = {1, 1, 1};
  // Only the grid points that some node needs are kept (at most 32 per axis),
  // so a large cube needs little memory.
  std::vector<int> slot[3];  // per axis: grid index -> compact index, or -1
  int kept[3] = {0, 0, 0};
  AxisSample samples[3][kLutNodes];
  std::vector<double> grid;  // compact (r, g, b) -> 3 values
  std::size_t entries = 0;
  std::vector<std::string_view> t;
  std::string_view line;
  while (lines.Next(line)) {
    const std::size_t lineNo = lines.Number();
    const std::size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    xkv::base::SplitWords(line, t);  // into a vector kept between lines
    if (t.empty()) continue;
    const char c0 = t[0][0];
    const bool data =
        std::isdigit(static_cast<unsigned char>(c0)) || c0 == '-' || c0 == '+' || c0 == '.';
    if (!data) {
      const std::string k = Excerpt(t[0]);
      if (entries) Bad(name, lineNo, k + " after the table's first entry");
      if (k == "TITLE") {
        // Free text in quotes; nothing in it matters here.
      } else if (k == "LUT_3D_SIZE") {
        double v;
        if (t.size() != 2 || !Number(t[1], v) || v != std::floor(v))
          Bad(name, lineNo, "LUT_3D_SIZE needs one whole number");
        if (v < 2 || v > kMaxCubeSize)
          Bad(name, lineNo, "LUT_3D_SIZE " + Excerpt(t[1]) + " is outside 2 to 256");
        if (size) Bad(name, lineNo, "a second LUT_3D_SIZE");
        size = static_cast<int>(v);
        sizeLine = lineNo;
      } else if (k == "LUT_1D_SIZE") {
        Bad(name, lineNo, "a 1D LUT (LUT_1D_SIZE); only 3D LUTs can fill a 3D table");
      } else if (k == "DOMAIN_MIN" || k == "DOMAIN_MAX") {
        double* target = k == "DOMAIN_MIN" ? lo : hi;
        if (t.size() != 4) Bad(name, lineNo, k + " needs three numbers");
        for (int c = 0; c < 3; ++c)
          if (!Number(t[c + 1], target[c])) Bad(name, lineNo, "bad number " + Quoted(t[c + 1]));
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
      for (int c = 0; c < 3; ++c) {
        if (!(hi[c] > lo[c]))
          Bad(name, lineNo, "DOMAIN_MAX must be above DOMAIN_MIN in every channel");
        slot[c].assign(size, -1);
        for (int i = 0; i < kLutNodes; ++i) {
          samples[c][i] = Sample(i, size, lo[c], hi[c]);
          for (int g : {samples[c][i].lo, samples[c][i].hi})
            if (slot[c][g] < 0) slot[c][g] = kept[c]++;
        }
      }
      grid.assign(std::size_t(kept[0]) * kept[1] * kept[2] * 3, 0.0);
    }
    const std::size_t total = std::size_t(size) * size * size;
    if (entries >= total)
      Bad(name, lineNo,
          "more table entries than the " + std::to_string(total) + " of LUT_3D_SIZE " +
              std::to_string(size));
    if (t.size() != 3) Bad(name, lineNo, "a table entry needs three numbers");
    double v[3];
    for (int c = 0; c < 3; ++c) {
      if (!Number(t[c], v[c])) Bad(name, lineNo, "bad number " + Quoted(t[c]));
      // Outputs are absolute, 0 to 1 for the picture's 0 to 255, whatever the domain.
      v[c] *= 255.0;
      if (!std::isfinite(v[c])) Bad(name, lineNo, Quoted(t[c]) + " is out of range");
    }
    // Red varies fastest, then green, then blue.
    const int r = static_cast<int>(entries % size);
    const int g = static_cast<int>((entries / size) % size);
    const int b = static_cast<int>(entries / (std::size_t(size) * size));
    if (slot[0][r] >= 0 && slot[1][g] >= 0 && slot[2][b] >= 0) {
      double* out =
          &grid[((std::size_t(slot[0][r]) * kept[1] + slot[1][g]) * kept[2] + slot[2][b]) * 3];
      for (int c = 0; c < 3; ++c) out[c] = v[c];
    }
    ++entries;
  }
  if (!size) Failure(name + ": no LUT_3D_SIZE line (is this a .cube 3D LUT?)");
  const std::size_t total = std::size_t(size) * size * size;
  if (entries != total)
    Bad(name, lines.Number(),
        "the table ends after " + std::to_string(entries) + " of the " + std::to_string(total) +
            " entries that LUT_3D_SIZE " + std::to_string(size) + " (line " +
            std::to_string(sizeLine) + ") needs");

  auto at = [&](int r, int g, int b, int c) {
    return grid[((std::size_t(slot[0][r]) * kept[1] + slot[1][g]) * kept[2] + slot[2][b]) * 3 + c];
  };
  LutNodes nodes;
  nodes.size = kLutNodes;
  nodes.values.resize(std::size_t(kLutNodes) * kLutNodes * kLutNodes * 3);
  for (int i = 0; i < kLutNodes; ++i)
    for (int j = 0; j < kLutNodes; ++j)
      for (int k = 0; k < kLutNodes; ++k) {
        const AxisSample s[3] = {samples[0][i], samples[1][j], samples[2][k]};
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
        // Written as steps from the lower corner, so that equal corners give
        // their value exactly.
        for (int c = 0; c < 3; ++c) {
          const double a0 = at(v0[0], v0[1], v0[2], c), a1 = at(v1[0], v1[1], v1[2], c),
                       a2 = at(v2[0], v2[1], v2[2], c), a3 = at(v3[0], v3[1], v3[2], c);
          double v = f1 == 0 ? a0 : a0 + f1 * (a1 - a0) + f2 * (a2 - a1) + f3 * (a3 - a2);
          // Corners near the limits of a double, far apart, overflow the
          // steps between them; the same point as a weighted mean of the
          // corners lies between them.
          if (!std::isfinite(v))
            v = std::clamp((1 - f1) * a0 + (f1 - f2) * a1 + (f2 - f3) * a2 + f3 * a3,
                           std::min({a0, a1, a2, a3}), std::max({a0, a1, a2, a3}));
          out[c] = v;
        }
      }
  return nodes;
}

}  // namespace

LutNodes ReadCubeFile(const std::string& path, const std::string& name) {
  InputFile in(path);
  if (in.size() && *in.size() > kMaxCubeBytes) TooLarge(name);
  return ReadCube([&](char* out, std::size_t n) { return in.Read(out, n); }, name);
}

LutNodes ReadCubeText(const std::string& text, const std::string& name) {
  if (text.size() > kMaxCubeBytes) TooLarge(name);
  std::size_t at = 0;
  return ReadCube(
      [&](char* out, std::size_t n) {
        n = std::min(n, text.size() - at);
        std::memcpy(out, text.data() + at, n);
        at += n;
        return n;
      },
      name);
}

LutNodes IdentityNodes() {
  LutNodes nodes;
  nodes.size = kLutNodes;
  nodes.values.resize(std::size_t(kLutNodes) * kLutNodes * kLutNodes * 3);
  for (int r = 0; r < kLutNodes; ++r)
    for (int g = 0; g < kLutNodes; ++g)
      for (int b = 0; b < kLutNodes; ++b) {
        double* out = &nodes.values[((std::size_t(r) * kLutNodes + g) * kLutNodes + b) * 3];
        out[0] = 17.0 * r, out[1] = 17.0 * g, out[2] = 17.0 * b;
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
    const std::uint64_t bits = xkv::base::LoadLE64(bytes.data() + i * 8);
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
