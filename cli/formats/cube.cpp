#include "cli/formats/cube.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string_view>

#include "base/byte_order.h"
#include "base/text.h"
#include "cli/formats/files.h"
#include "cli/platform/cli_error.h"

namespace xkvcli {
namespace {

constexpr int kMaxCubeSize = 256;
constexpr int kMax1DSize = 65536;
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
                " bytes (is this a .cube LUT?)");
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

// Where an input falls on an axis of n grid points: lower point, upper point
// and the fraction between them.
struct AxisSample {
  int lo, hi;
  double f;
};

// The input x (the picture's values being 0 to 1) on an axis of n points that
// spans the input values lo to hi; inputs outside take the grid's edge. A
// position within a hair of a point lands on it.
AxisSample Place(double x, int n, double lo, double hi) {
  // Halved, so that no difference overflows, whatever the numbers.
  double p = (0.5 * x - 0.5 * lo) / (0.5 * hi - 0.5 * lo) * (n - 1);
  if (std::fabs(p - std::round(p)) < 1e-9) p = std::round(p);
  if (!(p > 0)) return {0, 0, 0.0};
  if (p >= n - 1) return {n - 1, n - 1, 0.0};
  const int at = static_cast<int>(p);
  const double f = p - at;
  return {at, f > 0 ? at + 1 : at, f};
}

// The same for the channel value v (0 to 255); exact for the usual domain 0 to 1.
AxisSample PlaceLevel(int v, int n, double lo, double hi) {
  if (lo == 0 && hi == 1) {
    const int num = v * (n - 1);  // position num / 255 on the grid
    const int at = num / 255, rem = num % 255;
    return {at, rem ? at + 1 : at, rem / 255.0};
  }
  return Place(v / 255.0, n, lo, hi);
}

// The tetrahedron of a cell that holds the point of fractions (fr, fg, fb):
// its four corners, as bits (4 red, 2 green, 1 blue) set where the corner
// takes the axis's upper point, and their weights. The axes go by fraction,
// largest first, and the walk from the lower corner moves up one axis at a
// time; the table's Run and .cube readers split a cell alike.
struct Tetra {
  int corner[4];
  double f[3];  // the fractions, largest first
  double w[4];
};
inline Tetra TetraOf(double fr, double fg, double fb) {
  int a, b;  // the bits of the first two axes
  double f1, f2, f3;
  if (fr >= fg) {
    if (fg >= fb)
      a = 4, b = 2, f1 = fr, f2 = fg, f3 = fb;
    else if (fr >= fb)
      a = 4, b = 1, f1 = fr, f2 = fb, f3 = fg;
    else
      a = 1, b = 4, f1 = fb, f2 = fr, f3 = fg;
  } else {
    if (fr >= fb)
      a = 2, b = 4, f1 = fg, f2 = fr, f3 = fb;
    else if (fg >= fb)
      a = 2, b = 1, f1 = fg, f2 = fb, f3 = fr;
    else
      a = 1, b = 2, f1 = fb, f2 = fg, f3 = fr;
  }
  return {{0, a, a | b, 7}, {f1, f2, f3}, {1 - f1, f1 - f2, f2 - f3, f3}};
}

// The value at a point of a tetrahedron with corner values a0 to a3: written
// as steps from the lower corner, so that equal corners give their value
// exactly. Corners near the limits of a double, far apart, overflow the steps
// between them; the same point as a weighted mean of the corners does not.
inline double Interpolate(const Tetra& t, double a0, double a1, double a2, double a3) {
  const double v = a0 + t.f[0] * (a1 - a0) + t.f[1] * (a2 - a1) + t.f[2] * (a3 - a2);
  if (std::isfinite(v)) return v;
  return std::clamp(t.w[0] * a0 + t.w[1] * a1 + t.w[2] * a2 + t.w[3] * a3,
                    std::min({a0, a1, a2, a3}), std::max({a0, a1, a2, a3}));
}

// ------------------------------------------------------------ fitting
// The table's Run maps a colour to a weighted sum of four nodes. A file's LUT
// of another grid is brought to the 16 nodes by least squares: the node
// values whose interpolation comes closest to the file's own interpolation
// over all 2^24 colours, with every node kept within the range of the file's
// values, so that the fit does not overshoot. Run clamps the result to 0 to
// 255, and so may a fitted table: values beyond that range serve only to get
// the slopes right at its edges, and a margin of one range either side is
// plenty for that.
constexpr double kLowest = -255, kHighest = 510;

constexpr int kN = kLutNodes;
constexpr int kNodeCount = kN * kN * kN;  // node (r, g, b) is number (r × 16 + g) × 16 + b
constexpr int kRed = kN * kN;             // from a node to the next one up on red
// From a cell's lower node to its corner of bits 4 red, 2 green, 1 blue.
constexpr int kCorner[8] = {0, 1, kN, kN + 1, kRed, kRed + 1, kRed + kN, kRed + kN + 1};

// A channel value's cell on the table's axis (0 to 14) and its fraction in
// the cell. 255 is the top of cell 14, the point of node 15, so that every
// value belongs to one cell.
struct Level {
  int cell;
  double f;
};
Level NodeLevel(int v) {
  const int cell = std::min(v / 17, kN - 2);
  return {cell, (v - 17 * cell) / 17.0};
}

// A value within a hair of a whole number becomes it: Run truncates, so that
// the fit of an exact node value must not fall just short of it.
double Tidy(double v) {
  const double r = std::round(v);
  return std::fabs(v - r) < 1e-7 ? r : v;
}

// The normal equations' matrix over all 2^24 colours: entry (i, j) sums the
// products of the weights of nodes i and j over the colours that use both,
// which lie in a 3 × 3 × 3 neighbourhood: 27 entries a node, neighbour
// (dr, dg, db) at ((dr + 1) × 3 + dg + 1) × 3 + db + 1. Every cell holds the
// same pattern of colours but the last one on an axis, which also holds 255.
std::vector<double> NormalMatrix() {
  double local[8][8][8] = {};  // [last cell on red, green, blue as bits][corner][corner]
  for (int type = 0; type < 8; ++type) {
    const int nr = type & 4 ? 18 : 17, ng = type & 2 ? 18 : 17, nb = type & 1 ? 18 : 17;
    for (int a = 0; a < nr; ++a)
      for (int b = 0; b < ng; ++b)
        for (int c = 0; c < nb; ++c) {
          const Tetra t = TetraOf(a / 17.0, b / 17.0, c / 17.0);
          for (int p = 0; p < 4; ++p)
            for (int q = 0; q < 4; ++q) local[type][t.corner[p]][t.corner[q]] += t.w[p] * t.w[q];
        }
  }
  std::vector<double> m(std::size_t(kNodeCount) * 27, 0.0);
  constexpr int kLast = kN - 2;
  for (int i = 0; i <= kLast; ++i)
    for (int j = 0; j <= kLast; ++j)
      for (int k = 0; k <= kLast; ++k) {
        const int type = (i == kLast) << 2 | (j == kLast) << 1 | (k == kLast);
        const int base = (i * kN + j) * kN + k;
        for (int p = 0; p < 8; ++p)
          for (int q = 0; q < 8; ++q) {
            const int d =
                ((((q >> 2) & 1) - ((p >> 2) & 1) + 1) * 3 + ((q >> 1) & 1) - ((p >> 1) & 1) + 1) *
                    3 +
                (q & 1) - (p & 1) + 1;
            m[std::size_t(base + kCorner[p]) * 27 + d] += local[type][p][q];
          }
      }
  return m;
}

// Gauss-Seidel, each value kept within lo to hi, on the normal equations of
// one channel (matrix m as above, right-hand side rhs, stride 3), from x.
// The matrix is a well-conditioned mass matrix, so that a few dozen sweeps
// settle it.
void SolveNodes(const std::vector<double>& m, const double* rhs, double lo, double hi, double* x) {
  for (int sweep = 0; sweep < 500; ++sweep) {
    double change = 0;
    for (int r = 0; r < kN; ++r)
      for (int g = 0; g < kN; ++g)
        for (int b = 0; b < kN; ++b) {
          const int n = (r * kN + g) * kN + b;
          const double* row = &m[std::size_t(n) * 27];
          double sum = rhs[n * 3];
          for (int dr = -1; dr <= 1; ++dr) {
            if (r + dr < 0 || r + dr >= kN) continue;
            for (int dg = -1; dg <= 1; ++dg) {
              if (g + dg < 0 || g + dg >= kN) continue;
              for (int db = -1; db <= 1; ++db) {
                if (b + db < 0 || b + db >= kN || (dr | dg | db) == 0) continue;
                sum -= row[((dr + 1) * 3 + dg + 1) * 3 + db + 1] *
                       x[((r + dr) * kN + g + dg) * kN * 3 + (b + db) * 3];
              }
            }
          }
          const double v = std::clamp(sum / row[13], lo, hi);
          change = std::max(change, std::fabs(v - x[n * 3]));
          x[n * 3] = v;
        }
    if (change < 1e-10) break;
  }
}

// The same for one axis: the 16 values whose linear interpolation at the
// channel values 0 to 255 comes closest to target[0 to 255], from x.
void SolveAxis(const double* target, double lo, double hi, double* x) {
  double diag[kN] = {}, off[kN] = {}, rhs[kN] = {};  // off[i]: between i and i + 1
  for (int v = 0; v < 256; ++v) {
    const Level l = NodeLevel(v);
    const double w0 = 1 - l.f, w1 = l.f;
    diag[l.cell] += w0 * w0, diag[l.cell + 1] += w1 * w1, off[l.cell] += w0 * w1;
    rhs[l.cell] += w0 * target[v], rhs[l.cell + 1] += w1 * target[v];
  }
  for (int sweep = 0; sweep < 1000; ++sweep) {
    double change = 0;
    for (int i = 0; i < kN; ++i) {
      double sum = rhs[i];
      if (i > 0) sum -= off[i - 1] * x[i - 1];
      if (i + 1 < kN) sum -= off[i] * x[i + 1];
      const double v = std::clamp(sum / diag[i], lo, hi);
      change = std::max(change, std::fabs(v - x[i]));
      x[i] = v;
    }
    if (change < 1e-12) break;
  }
}

// The fit of a 3D grid of n points per axis, fed the file's entries in its
// order (red fastest, blue slowest). The file's interpolation at a colour
// needs the two planes of blue around it, so only two planes are kept: when
// plane p is complete, every colour whose blue lies up to it is taken into
// the normal equations' right-hand side, and the plane before is let go.
class GridFit {
 public:
  // axis[c][v]: where channel c's value v falls on the grid.
  GridFit(int n, const std::vector<AxisSample> (&axis)[3])
      : n_(n), plane_(std::size_t(n) * n), axis_(axis), byPlane_(n) {
    planes_.assign(plane_ * 2 * 3, 0.0);
    rhs_.assign(std::size_t(kNodeCount) * 3, 0.0);
    start_.assign(std::size_t(kNodeCount) * 3, 0.0);
    for (int v = 0; v < 256; ++v) byPlane_[axis_[2][v].hi].push_back(v);
  }

  // Entry e of the grid (0 to n³ - 1), on the 0 to 255 scale.
  void Add(std::size_t e, const double v[3]) {
    const std::size_t p = e / plane_, at = e % plane_;
    double* out = &planes_[((p & 1) * plane_ + at) * 3];
    for (int c = 0; c < 3; ++c) {
      out[c] = v[c];
      lo_[c] = std::min(lo_[c], v[c]), hi_[c] = std::max(hi_[c], v[c]);
    }
    if (at == plane_ - 1)
      for (int blue : byPlane_[p]) AddColours(blue);
  }

  LutNodes Solve() const {
    const std::vector<double> m = NormalMatrix();
    std::vector<double> x = start_;
    for (int c = 0; c < 3; ++c)
      SolveNodes(m, &rhs_[c], std::clamp(lo_[c], kLowest, kHighest),
                 std::clamp(hi_[c], kLowest, kHighest), &x[c]);
    LutNodes nodes;
    nodes.size = kN;
    nodes.values.resize(x.size());
    std::transform(x.begin(), x.end(), nodes.values.begin(), Tidy);
    return nodes;
  }

 private:
  const double* Plane(int p) const { return &planes_[(p & 1) * plane_ * 3]; }

  // Every colour of blue value vb: the file's value there into the
  // right-hand side, through the weights of its four nodes.
  void AddColours(int vb) {
    const AxisSample& sb = axis_[2][vb];
    const double* lower = Plane(sb.lo);
    const double* upper = Plane(sb.hi);
    const Level lb = NodeLevel(vb);
    const std::size_t rowSize = std::size_t(n_) * 3;
    for (int vg = 0; vg < 256; ++vg) {
      const AxisSample& sg = axis_[1][vg];
      const Level lg = NodeLevel(vg);
      // The table's tetrahedra along red, by the place of red in its cell.
      Tetra along[18];
      for (int t = 0; t < 18; ++t) along[t] = TetraOf(t / 17.0, lg.f, lb.f);
      // By corner bits 2 (green) and 1 (blue).
      const double* row[4] = {lower + sg.lo * rowSize, upper + sg.lo * rowSize,
                              lower + sg.hi * rowSize, upper + sg.hi * rowSize};
      for (int vr = 0; vr < 256; ++vr) {
        const AxisSample& sr = axis_[0][vr];
        const Tetra ft = TetraOf(sr.f, sg.f, sb.f);
        const double* a[4];
        for (int k = 0; k < 4; ++k) {
          const int c = ft.corner[k];
          a[k] = row[c & 3] + (c & 4 ? sr.hi : sr.lo) * 3;
        }
        double f[3];
        for (int c = 0; c < 3; ++c)
          f[c] = std::clamp(Interpolate(ft, a[0][c], a[1][c], a[2][c], a[3][c]), kLowest, kHighest);
        const int cell = std::min(vr / 17, kN - 2);
        const Tetra& nt = along[vr - 17 * cell];
        const int base = (cell * kN + lg.cell) * kN + lb.cell;
        for (int k = 0; k < 4; ++k) {
          double* out = &rhs_[std::size_t(base + kCorner[nt.corner[k]]) * 3];
          const double w = nt.w[k];
          out[0] += w * f[0], out[1] += w * f[1], out[2] += w * f[2];
        }
        if (vr % 17 == 0 && vg % 17 == 0 && vb % 17 == 0) {
          double* s = &start_[(std::size_t(vr / 17 * kN + vg / 17) * kN + vb / 17) * 3];
          s[0] = f[0], s[1] = f[1], s[2] = f[2];
        }
      }
    }
  }

  int n_;
  std::size_t plane_;  // entries a plane
  const std::vector<AxisSample> (&axis_)[3];
  std::vector<std::vector<int>> byPlane_;  // the blue values taken in when each plane is complete
  std::vector<double> planes_;             // two planes of blue, by parity
  std::vector<double> rhs_;                // the normal equations' right-hand side
  std::vector<double> start_;              // the file's values at the nodes, where the solve starts
  double lo_[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi_[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
};

// ------------------------------------------------------------ reading
// A .cube file, line by line: its keywords, then its entries (the 1D
// shaper's, if any, then the 3D table's, red varying fastest).
class CubeReader {
 public:
  explicit CubeReader(const std::string& name) : name_(name) {}

  // One line's words, without its comment.
  void Line(const std::vector<std::string_view>& t, std::size_t lineNo) {
    const char c0 = t[0][0];
    const bool data =
        std::isdigit(static_cast<unsigned char>(c0)) || c0 == '-' || c0 == '+' || c0 == '.';
    if (data)
      Entry(t, lineNo);
    else
      Keyword(t, lineNo);
  }

  // After the last line, numbered lastLine.
  LutNodes Finish(std::size_t lastLine) {
    if (!size1_ && !size3_)
      Failure(name_ + ": no LUT_3D_SIZE line nor LUT_1D_SIZE (is this a .cube LUT?)");
    if (entries_ == 0 || entries_ != total_) {
      const std::string where =
          size1_ && size3_
              ? " (lines " + std::to_string(line1_) + " and " + std::to_string(line3_) + ") need"
              : " (line " + std::to_string(size1_ ? line1_ : line3_) + ") needs";
      Bad(name_, lastLine,
          "the table ends after " + std::to_string(entries_) + " of the " + Count() +
              " entries that " + Sizes() + where);
    }
    if (size3_) return fit_ ? fit_->Solve() : direct_;
    return FromCurves();
  }

 private:
  std::string Sizes() const {
    const std::string s1 = "LUT_1D_SIZE " + std::to_string(size1_),
                      s3 = "LUT_3D_SIZE " + std::to_string(size3_);
    return size1_ && size3_ ? s1 + " and " + s3 : size1_ ? s1 : s3;
  }

  std::string Count() const {
    const std::string n1 = std::to_string(size1_),
                      n3 = std::to_string(std::size_t(size3_) * size3_ * size3_);
    return size1_ && size3_ ? n1 + " + " + n3 : size1_ ? n1 : n3;
  }

  void Give(int kind, int end, int c, double v) {
    bound_[kind][end][c] = v, given_[kind][end][c] = ++order_;
  }

  void Keyword(const std::vector<std::string_view>& t, std::size_t lineNo) {
    const std::string k = Excerpt(t[0]);
    if (entries_) Bad(name_, lineNo, k + " after the table's first entry");
    if (k == "TITLE") {
      // Free text in quotes; nothing in it matters here.
    } else if (k == "LUT_3D_SIZE" || k == "LUT_1D_SIZE") {
      const bool three = k == "LUT_3D_SIZE";
      const int most = three ? kMaxCubeSize : kMax1DSize;
      double v;
      if (t.size() != 2 || !Number(t[1], v) || v != std::floor(v))
        Bad(name_, lineNo, k + " needs one whole number");
      if (v < 2 || v > most)
        Bad(name_, lineNo, k + " " + Excerpt(t[1]) + " is outside 2 to " + std::to_string(most));
      int& size = three ? size3_ : size1_;
      if (size) Bad(name_, lineNo, "a second " + k);
      size = static_cast<int>(v);
      (three ? line3_ : line1_) = lineNo;
    } else if (k == "DOMAIN_MIN" || k == "DOMAIN_MAX") {
      if (t.size() != 4) Bad(name_, lineNo, k + " needs three numbers");
      for (int c = 0; c < 3; ++c) {
        double v;
        if (!Number(t[c + 1], v)) Bad(name_, lineNo, "bad number " + Quoted(t[c + 1]));
        Give(0, k == "DOMAIN_MAX", c, v);
      }
    } else if (k == "LUT_3D_INPUT_RANGE" || k == "LUT_1D_INPUT_RANGE") {
      double a, b;
      if (t.size() != 3 || !Number(t[1], a) || !Number(t[2], b))
        Bad(name_, lineNo, k + " needs two numbers");
      const int kind = k == "LUT_3D_INPUT_RANGE";
      for (int c = 0; c < 3; ++c) Give(kind, 0, c, a), Give(kind, 1, c, b);
    } else {
      Bad(name_, lineNo, "unknown keyword " + k);
    }
  }

  void Entry(const std::vector<std::string_view>& t, std::size_t lineNo) {
    if (!size1_ && !size3_) Bad(name_, lineNo, "a table entry before LUT_3D_SIZE or LUT_1D_SIZE");
    if (entries_ == 0) Begin(lineNo);
    if (entries_ >= total_)
      Bad(name_, lineNo, "more table entries than the " + Count() + " of " + Sizes());
    if (t.size() != 3) Bad(name_, lineNo, "a table entry needs three numbers");
    double v[3];
    for (int c = 0; c < 3; ++c) {
      if (!Number(t[c], v[c])) Bad(name_, lineNo, "bad number " + Quoted(t[c]));
      // Outputs are absolute, 0 to 1 for the picture's 0 to 255, whatever the domain.
      if (!std::isfinite(v[c] * 255.0)) Bad(name_, lineNo, Quoted(t[c]) + " is out of range");
    }
    if (entries_ < std::size_t(size1_)) {
      for (int c = 0; c < 3; ++c) curve_[entries_ * 3 + c] = v[c];
    } else {
      const std::size_t e = entries_ - size1_;
      if (e == 0) Begin3();
      for (double& x : v) x *= 255.0;
      if (fit_) {
        fit_->Add(e, v);
      } else {  // red varies fastest, then green, then blue
        const std::size_t r = e % kN, g = e / kN % kN, b = e / (kN * kN);
        for (int c = 0; c < 3; ++c) direct_.values[((r * kN + g) * kN + b) * 3 + c] = v[c];
      }
    }
    ++entries_;
  }

  // Channel c's 1D curve at the channel value v, as the file's numbers go.
  double CurveAt(int c, int v) const {
    const AxisSample s = PlaceLevel(v, size1_, lo1_[c], hi1_[c]);
    const double a = curve_[std::size_t(s.lo) * 3 + c], b = curve_[std::size_t(s.hi) * 3 + c];
    return s.f == 0 ? a : a + s.f * (b - a);
  }

  // At the first entry, when every keyword has been read.
  void Begin(std::size_t lineNo) {
    // In a file of one table its domain is what the later line says; with
    // both, DOMAIN_MIN/DOMAIN_MAX and LUT_1D_INPUT_RANGE are the 1D shaper's,
    // which meets the picture's values, and LUT_3D_INPUT_RANGE the 3D table's.
    auto pick = [&](int kind, int end, int c) {
      const int k =
          !(size1_ && size3_) && given_[1 - kind][end][c] > given_[kind][end][c] ? 1 - kind : kind;
      return given_[k][end][c] ? bound_[k][end][c] : double(end);
    };
    for (int c = 0; c < 3; ++c) {
      lo1_[c] = pick(0, 0, c), hi1_[c] = pick(0, 1, c), lo3_[c] = pick(1, 0, c),
      hi3_[c] = pick(1, 1, c);
      if (!(hi1_[c] > lo1_[c]) || !(hi3_[c] > lo3_[c]))
        Bad(name_, lineNo, "DOMAIN_MAX must be above DOMAIN_MIN in every channel");
    }
    total_ = std::size_t(size1_) + std::size_t(size3_) * size3_ * size3_;
    curve_.resize(std::size_t(size1_) * 3);
  }

  // At the 3D table's first entry, when the 1D shaper, if any, is complete.
  void Begin3() {
    bool usual = size3_ == kN && !size1_;
    for (int c = 0; c < 3; ++c) usual = usual && lo3_[c] == 0 && hi3_[c] == 1;
    if (usual) {
      direct_.size = kN;
      direct_.values.resize(std::size_t(kNodeCount) * 3);
      return;
    }
    for (int c = 0; c < 3; ++c) {
      axis_[c].resize(256);
      for (int v = 0; v < 256; ++v)
        axis_[c][v] = size1_ ? Place(CurveAt(c, v), size3_, lo3_[c], hi3_[c])
                             : PlaceLevel(v, size3_, lo3_[c], hi3_[c]);
    }
    fit_ = std::make_unique<GridFit>(size3_, axis_);
  }

  // A 1D table alone: the 3D table's node (r, g, b) holds (red(r), green(g),
  // blue(b)). Tetrahedral interpolation of such a table interpolates each
  // channel linearly along its own axis, so that the best fit per channel
  // along one axis is the best fit of the whole.
  LutNodes FromCurves() const {
    double x[3][kN];
    for (int c = 0; c < 3; ++c) {
      double target[256], lo = HUGE_VAL, hi = -HUGE_VAL;
      for (int i = 0; i < size1_; ++i)
        lo = std::min(lo, 255.0 * curve_[i * 3 + c]), hi = std::max(hi, 255.0 * curve_[i * 3 + c]);
      lo = std::clamp(lo, kLowest, kHighest), hi = std::clamp(hi, kLowest, kHighest);
      for (int v = 0; v < 256; ++v) target[v] = std::clamp(255.0 * CurveAt(c, v), lo, hi);
      for (int i = 0; i < kN; ++i) x[c][i] = target[17 * i];
      SolveAxis(target, lo, hi, x[c]);
      for (double& n : x[c]) n = Tidy(n);
    }
    LutNodes nodes;
    nodes.size = kN;
    nodes.values.resize(std::size_t(kNodeCount) * 3);
    for (int r = 0; r < kN; ++r)
      for (int g = 0; g < kN; ++g)
        for (int b = 0; b < kN; ++b) {
          double* out = &nodes.values[((std::size_t(r) * kN + g) * kN + b) * 3];
          out[0] = x[0][r], out[1] = x[1][g], out[2] = x[2][b];
        }
    return nodes;
  }

  const std::string& name_;
  int size1_ = 0, size3_ = 0;  // LUT_1D_SIZE and LUT_3D_SIZE, 0 where not given
  std::size_t line1_ = 0, line3_ = 0;
  // The domain's bounds as given: [0] by DOMAIN_MIN/DOMAIN_MAX and
  // LUT_1D_INPUT_RANGE, [1] by LUT_3D_INPUT_RANGE; then lower or upper bound,
  // then channel. given_[][][] holds the order of the lines (0: not given).
  double bound_[2][2][3] = {};
  std::size_t given_[2][2][3] = {};
  std::size_t order_ = 0;
  double lo1_[3] = {}, hi1_[3] = {}, lo3_[3] = {}, hi3_[3] = {};  // the domains in use
  std::vector<double> curve_;        // the 1D table, size1 × 3 values as the file has them
  std::vector<AxisSample> axis_[3];  // per channel value, where it falls on the 3D grid
  std::unique_ptr<GridFit> fit_;
  LutNodes direct_;  // a 16-point cube over 0 to 1, node for node
  std::size_t entries_ = 0, total_ = 0;
};

LutNodes ReadCube(const ByteSource& in, const std::string& name) {
  LineReader lines(in, name);
  CubeReader reader(name);
  std::vector<std::string_view> t;
  std::string_view line;
  while (lines.Next(line)) {
    const std::size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    xkv::base::SplitWords(line, t);  // into a vector kept between lines
    if (!t.empty()) reader.Line(t, lines.Number());
  }
  return reader.Finish(lines.Number());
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
