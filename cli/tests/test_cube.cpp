// Look-up tables from files through a class's Table setter: .cube files node
// for node and resampled, raw tables, and malformed files.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "cli/tests/tool.h"

namespace xkvclitest {
namespace {

// Every node colour once: pixel k has red 17 × (k mod 16), green 17 × (k / 16
// mod 16) and blue 17 × (k / 256). The fake class with Gain=0 writes each
// node's entries, truncated, so the output shows the whole table.
Image NodeChart() {
  Image img;
  img.width = img.height = 64;
  for (int k = 0; k < 4096; ++k)
    img.pixels.push_back((17u * (k % 16) << 16) | (17u * (k / 16 % 16) << 8) | (17u * (k / 256)));
  return img;
}

std::uint8_t Byte(double v) { return v < 0 ? 0 : v > 255 ? 255 : static_cast<std::uint8_t>(v); }

// The picture the fake class makes from a table of node values (0 to 255).
template <class F>
Image Expected(F node) {
  Image img = NodeChart();
  for (int k = 0; k < 4096; ++k) {
    const int r = k % 16, g = k / 16 % 16, b = k / 256;
    img.pixels[k] = (std::uint32_t(Byte(node(r, g, b, 0))) << 16) |
                    (std::uint32_t(Byte(node(r, g, b, 1))) << 8) | Byte(node(r, g, b, 2));
  }
  return img;
}

std::string Num(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.9g", v);
  return b;
}

class Cube : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    WritePng("nodes.png", NodeChart());
  }
  ToolResult Apply(const std::string& setting) {
    return Tool({"run", "nodes.png", "FakeFilterXKV(Gain=0, " + setting + ")", "-o", "out.png",
                 "--plugin", FakePlugin()});
  }
};

TEST_F(Cube, SixteenNodesMapNodeForNodeWithinTheDomain) {
  const double lo[3] = {0, 0, -1}, hi[3] = {2, 4, 1};
  std::string text =
      "# a comment\r\nTITLE \"test look\"\r\nDOMAIN_MIN 0 0 -1\r\nDOMAIN_MAX 2 4 1\r\n"
      "LUT_3D_SIZE 16\r\n\r\n";
  double value[16][16][16][3];  // as the file holds them, parsed back
  for (int b = 0; b < 16; ++b)
    for (int g = 0; g < 16; ++g)
      for (int r = 0; r < 16; ++r) {  // red fastest
        const double v[3] = {r * 0.13 + g * 0.007, 4 * (b / 15.0) * (b / 15.0),
                             ((r + 2 * g + 3 * b) % 16) / 7.5 - 1};
        for (int c = 0; c < 3; ++c) {
          const std::string s = Num(v[c]);
          value[r][g][b][c] = std::strtod(s.c_str(), nullptr);
          text += s + (c < 2 ? " " : "\r\n");
        }
      }
  Write("look.cube", text);
  auto node = [&](int r, int g, int b, int c) {
    return (value[r][g][b][c] - lo[c]) / (hi[c] - lo[c]) * 255.0;
  };
  ToolResult res = Apply("cube=look.cube");
  ASSERT_EQ(res.status, 0) << res.err;
  const Image want = Expected(node);
  EXPECT_TRUE(SameImage(want, Read("out.png")));

  // The same nodes as raw tables of 16 and of 18 nodes give the same picture.
  for (int n : {16, 18}) {
    std::string raw;
    for (int r = 0; r < n; ++r)
      for (int g = 0; g < n; ++g)
        for (int b = 0; b < n; ++b)
          for (int c = 0; c < 3; ++c) {
            const double v = r < 16 && g < 16 && b < 16 ? node(r, g, b, c) : 1e9;
            char bytes[8];
            std::memcpy(bytes, &v, 8);
            raw.append(bytes, 8);
          }
    Write("nodes.bin", raw);
    res = Apply("table=nodes.bin");
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_TRUE(SameImage(want, Read("out.png"))) << n << " nodes";
  }
}

std::string CubeOf(int n, double (*f)(int r, int g, int b, int c)) {
  std::string text = "LUT_3D_SIZE " + std::to_string(n) + "\n";
  for (int b = 0; b < n; ++b)
    for (int g = 0; g < n; ++g)
      for (int r = 0; r < n; ++r)
        text += Num(f(r, g, b, 0)) + " " + Num(f(r, g, b, 1)) + " " + Num(f(r, g, b, 2)) + "\n";
  return text;
}

TEST_F(Cube, OtherSizesAreResampledTetrahedrally) {
  // 31 grid points: node i falls on point 2i and takes its value exactly.
  auto onGrid = [](int r, int g, int b, int c) {
    return std::fmod(r * 0.031 + g * g * 0.0007 + b * 0.019 + c * 0.2, 1.0);
  };
  Write("grid.cube", CubeOf(31, onGrid));
  ToolResult res = Apply("cube=grid.cube");
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_TRUE(SameImage(Expected([&](int r, int g, int b, int c) {
                          return std::strtod(Num(onGrid(2 * r, 2 * g, 2 * b, c)).c_str(), nullptr) *
                                 255.0;
                        }),
                        Read("out.png")));

  // Two points, only the far corner lit: the tetrahedron containing a node
  // weighs that corner by its smallest fraction (trilinear would multiply them).
  Write("corner.cube", CubeOf(2, [](int r, int g, int b, int) { return r && g && b ? 1.0 : 0.0; }));
  res = Apply("cube=corner.cube");
  ASSERT_EQ(res.status, 0) << res.err;
  const Image corner = Read("out.png");
  for (int k = 0; k < 4096; ++k) {
    const int r = k % 16, g = k / 16 % 16, b = k / 256, m = std::min({r, g, b});
    const int want = Byte(m / 15.0 * 255.0), got = corner.pixels[k] & 0xFF;
    if (r == 15 || g == 15 || b == 15)
      ASSERT_NEAR(got, want, 1) << r << "," << g << "," << b;
    else
      ASSERT_EQ(got, want) << r << "," << g << "," << b;
  }

  // An affine table is reproduced at every node, to within the truncation.
  auto affine = [](int r, int g, int b, int c) {
    const double x = r / 4.0, y = g / 4.0, z = b / 4.0;
    return c == 0   ? 0.1 + 0.3 * x + 0.5 * y + 0.1 * z
           : c == 1 ? 0.9 - 0.6 * x + 0.2 * z
                    : 0.05 + 0.3 * y + 0.6 * z;
  };
  Write("affine.cube", CubeOf(5, affine));
  res = Apply("cube=affine.cube");
  ASSERT_EQ(res.status, 0) << res.err;
  const Image got = Read("out.png");
  const Image want = Expected([&](int r, int g, int b, int c) {
    // The affine function at node (r, g, b), on the 0 to 4 grid scale.
    const double x = r * 4 / 15.0, y = g * 4 / 15.0, z = b * 4 / 15.0;
    const double v = c == 0   ? 0.1 + 0.3 * x / 4 + 0.5 * y / 4 + 0.1 * z / 4
                     : c == 1 ? 0.9 - 0.6 * x / 4 + 0.2 * z / 4
                              : 0.05 + 0.3 * y / 4 + 0.6 * z / 4;
    return v * 255.0;
  });
  for (int k = 0; k < 4096; ++k)
    for (int s : {0, 8, 16})
      ASSERT_NEAR(int((got.pixels[k] >> s) & 0xFF), int((want.pixels[k] >> s) & 0xFF), 1) << k;
}

struct Malformed {
  const char* name;
  std::string text;
  std::string message;
};

std::string Lines2(int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += "0 0.5 1\n";
  return s;
}

const std::vector<Malformed> kMalformed = {
    {"entry before the size", "0 0 0\nLUT_3D_SIZE 2\n",
     "look.cube:1: a table entry before LUT_3D_SIZE"},
    {"no size at all", "TITLE \"x\"\n", "look.cube: no LUT_3D_SIZE line"},
    {"missing lines", "LUT_3D_SIZE 2\n" + Lines2(7),
     "the table ends after 7 of the 8 entries that LUT_3D_SIZE 2 (line 1) needs"},
    {"extra lines", "LUT_3D_SIZE 2\n" + Lines2(9), "look.cube:10: more table entries than the 8"},
    {"bad number", "LUT_3D_SIZE 2\n0 0 0\n0 x 0\n", "look.cube:3: bad number 'x'"},
    {"two numbers", "LUT_3D_SIZE 2\n0 0\n", "look.cube:2: a table entry needs three numbers"},
    {"size too small", "LUT_3D_SIZE 1\n0 0 0\n", "look.cube:1: LUT_3D_SIZE 1 is outside 2 to 256"},
    {"size not whole", "LUT_3D_SIZE 2.5\n", "look.cube:1: LUT_3D_SIZE needs one whole number"},
    {"empty domain", "DOMAIN_MIN 0 0 0\nDOMAIN_MAX 1 0 1\nLUT_3D_SIZE 2\n" + Lines2(8),
     "look.cube:4: DOMAIN_MAX must be above DOMAIN_MIN"},
    {"unknown keyword", "LUT_3D_SIZE 2\nLUT_SHAPE 7\n", "look.cube:2: unknown keyword LUT_SHAPE"},
    {"keyword inside the table", "LUT_3D_SIZE 2\n0 0 0\nTITLE \"late\"\n",
     "look.cube:3: TITLE after the table's first entry"},
    {"a 1D LUT", "LUT_1D_SIZE 4\n", "look.cube:1: a 1D LUT"},
    {"value beyond the domain's range", "DOMAIN_MAX 1e-300 1 1\nLUT_3D_SIZE 2\n1e300 0 0\n",
     "look.cube:3: '1e300' is out of range for the domain"},
};

class CubeErrors : public Cube, public ::testing::WithParamInterface<Malformed> {};

TEST_P(CubeErrors, NameTheFileAndLine) {
  Write("look.cube", GetParam().text);
  const ToolResult r = Apply("cube=look.cube");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_FALSE(fs::exists(dir / "out.png"));
}

INSTANTIATE_TEST_SUITE_P(Files, CubeErrors, ::testing::ValuesIn(kMalformed), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

TEST_F(Cube, RawTablesOfAnotherSizeOrWithoutNumbersAreRefused) {
  Write("short.bin", std::string(1000, '\0'));
  ToolResult r = Apply("table=short.bin");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("short.bin: a raw table holds 98304 bytes (16x16x16x3 doubles) or 139968"),
            std::string::npos)
      << r.err;
  std::string nan(98304, '\0');
  const double bad = std::nan("");
  std::memcpy(&nan[8 * 5], &bad, 8);
  Write("nan.bin", nan);
  r = Apply("table=nan.bin");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("nan.bin: entry 5 of the raw table is not a finite number"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(dir / "out.png"));
}

TEST_F(Cube, FillsTheTableAsOftenAsAskedAndNeedsAPath) {
  Write("look.cube", "LUT_3D_SIZE 2\n" + Lines2(8));
  const ToolResult r = Tool({"run", "nodes.png", "FakeFilterXKV(cube=look.cube, cube=look.cube)",
                             "-o", "out.png", "--plugin", FakePlugin()});
  EXPECT_EQ(r.status, 0) << "a table can be filled twice: " << r.err;
  const ToolResult bad =
      Tool({"run", "nodes.png", "FakeFilterXKV(cube=3)", "--plugin", FakePlugin()});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("cube= needs a path"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace xkvclitest
