// Look-up tables through a class's Table setter: .cube files node for node
// and fitted, 1D curves and shapers, raw tables, the identity, malformed and
// outsized files.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "cli/tests/tool.h"

namespace xkvclitest {
namespace {

// Every node colour once: pixel k has red 17 × (k mod 16), green 17 × (k / 16
// mod 16) and blue 17 × (k / 256). The fake class with Gain=0 writes each
// node's entries, truncated, so the output shows the whole table.
Image NodeChart() {
  // 64 by 64 pixels are 4096, one for each of the 16 × 16 × 16 nodes. Pixel 18 is node (2, 1, 0)
  // and has the colour 0x221100; the last one is 0xFFFFFF, as 17 × 15 is 255.
  Image img;
  img.width = img.height = 64;
  for (int k = 0; k < 4096; ++k)
    img.pixels.push_back((17u * (k % 16) << 16) | (17u * (k / 16 % 16) << 8) | (17u * (k / 256)));
  return img;
}

// Clamps and then cuts off the fraction without rounding: -3 gives 0, 127.9 gives 127 and 300
// gives 255. The expected pictures depend on this cut.
std::uint8_t Byte(double v) { return v < 0 ? 0 : v > 255 ? 255 : static_cast<std::uint8_t>(v); }

// The picture the fake class makes from a table of node values (0 to 255).
template <class F>
Image Expected(F node) {
  // The chart supplies the size alone, as all its pixels are overwritten. node is called with the
  // node's red, green and blue index and the channel, 0 for red to 2 for blue; as a template this
  // takes plain lambdas and std::function alike.
  Image img = NodeChart();
  for (int k = 0; k < 4096; ++k) {
    const int r = k % 16, g = k / 16 % 16, b = k / 256;
    img.pixels[k] = (std::uint32_t(Byte(node(r, g, b, 0))) << 16) |
                    (std::uint32_t(Byte(node(r, g, b, 1))) << 8) | Byte(node(r, g, b, 2));
  }
  return img;
}

// Nine significant digits do not hold a double exactly. A test that expects equal bytes therefore
// has to work from the text parsed back, not from the number it started with.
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
  // `text` as the file `name`, applied: every node within `tolerance` of
  // node(r, g, b, channel).
  void ExpectNodes(const std::string& name, const std::string& text,
                   const std::function<double(int r, int g, int b, int c)>& node, int tolerance) {
    Write(name, text);
    const ToolResult res = Apply("cube=" + name);
    ASSERT_EQ(res.status, 0) << res.err;
    const Image got = Read("out.png"), want = Expected(node);
    for (int i = 0; i < 4096; ++i)
      for (int sh : {0, 8, 16})
        ASSERT_NEAR(int((got.pixels[i] >> sh) & 0xFF), int((want.pixels[i] >> sh) & 0xFF),
                    tolerance)
            << "node " << i % 16 << ", " << i / 16 % 16 << ", " << i / 256;
  }
};

TEST_F(Cube, SixteenNodesOverTheUsualDomainMapNodeForNode) {
  // Windows line ends, a comment, a title and an empty line are part of the test: the reader has
  // to accept them all before the table.
  std::string text =
      "# a comment\r\nTITLE \"test look\"\r\nDOMAIN_MIN 0 0 0\r\nDOMAIN_MAX 1 1 1\r\n"
      "LUT_3D_SIZE 16\r\n\r\n";
  double value[16][16][16][3];  // as the file holds them, parsed back
  for (int b = 0; b < 16; ++b)
    for (int g = 0; g < 16; ++g)
      for (int r = 0; r < 16; ++r) {  // red fastest
        // Red reaches 1.0275 and green runs from -0.5 to 1.5, so clamping is tested at both ends.
        // Blue steps through fifteenths, where the cut to a byte is most easily upset.
        const double v[3] = {r * 0.065 + g * 0.0035, 2 * (b / 15.0) * (b / 15.0) - 0.5,
                             ((r + 2 * g + 3 * b) % 16) / 15.0};
        for (int c = 0; c < 3; ++c) {
          const std::string s = Num(v[c]);
          // 2/15 is written as 0.133333333, and times 255 that is 33.999999915, which is cut to
          // 33, while 2/15 × 255 is 34. Expected values therefore come from the text in the file.
          value[r][g][b][c] = std::strtod(s.c_str(), nullptr);
          text += s + (c < 2 ? " " : "\r\n");
        }
      }
  Write("look.cube", text);
  // The file's values run from 0 to 1, the class's table from 0 to 255.
  auto node = [&](int r, int g, int b, int c) { return value[r][g][b][c] * 255.0; };
  ToolResult res = Apply("cube=look.cube");
  ASSERT_EQ(res.status, 0) << res.err;
  const Image want = Expected(node);
  EXPECT_TRUE(SameImage(want, Read("out.png")));

  // The same nodes as raw tables of 16 and of 18 nodes give the same picture.
  for (int n : {16, 18}) {
    std::string raw;
    // A raw table has red as the outermost index and blue innermost, the reverse of a .cube file,
    // where red changes fastest.
    for (int r = 0; r < n; ++r)
      for (int g = 0; g < n; ++g)
        for (int b = 0; b < n; ++b)
          for (int c = 0; c < 3; ++c) {
            // In the table of 18 the nodes past 15 get a huge value. If one of them were used, a
            // channel would jump to 255 and the pictures would differ.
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

template <class F>
std::string CubeOf(int n, F f) {
  std::string text = "LUT_3D_SIZE " + std::to_string(n) + "\n";
  for (int b = 0; b < n; ++b)
    for (int g = 0; g < n; ++g)
      for (int r = 0; r < n; ++r)
        text += Num(f(r, g, b, 0)) + " " + Num(f(r, g, b, 1)) + " " + Num(f(r, g, b, 2)) + "\n";
  return text;
}

// Grids that the table's own interpolation can hold exactly come back node
// for node: the least-squares fit over all colours has them as its answer.
TEST_F(Cube, OtherGridsAreFittedToTheNodes) {
  // A 16-node table of values k / 256, none a whole number of levels but 0.
  auto table = [](int r, int g, int b, int c) {
    return ((r * 37 + g * 11 + b * 101 + c * 59) * 53 % 256) / 256.0;
  };
  // The same on 31 points: on a node, its value; between nodes, the mean of
  // the lower corner and the corner reached by moving up on each axis that
  // lies between two nodes, which is where the table's tetrahedron puts it.
  auto finer = [&](int r, int g, int b, int c) {
    return (table(r / 2, g / 2, b / 2, c) + table((r + 1) / 2, (g + 1) / 2, (b + 1) / 2, c)) / 2;
  };
  auto affine = [](double r, double g, double b, int c) {
    const double x = r / 4.0, y = g / 4.0, z = b / 4.0;
    return c == 0   ? 0.1 + 0.3 * x + 0.5 * y + 0.1 * z
           : c == 1 ? 0.9 - 0.6 * x + 0.2 * z  // beyond 1 where x is small and z large
                    : 0.05 + 0.3 * y + 0.6 * z;
  };
  struct Case {
    const char* name;
    std::string cube;
    std::function<double(int r, int g, int b, int c)> node;  // on the 0 to 255 scale
    int tolerance;
  };
  const Case cases[] = {
      {"a finer grid made from the table", CubeOf(31, finer),
       [&](int r, int g, int b, int c) { return table(r, g, b, c) * 255; }, 0},
      {"the identity on 33 points",
       CubeOf(33, [](int r, int g, int b, int c) { return (c == 0   ? r
                                                           : c == 1 ? g
                                                                    : b) /
                                                          32.0; }),
       [](int r, int g, int b, int c) { return 17.0 * (c == 0   ? r
                                                       : c == 1 ? g
                                                                : b); }, 0},
      // Two points, only the far corner lit: the tetrahedron containing a node
      // weighs that corner by its smallest fraction (trilinear would multiply them).
      {"the far corner of two points",
       CubeOf(2, [](int r, int g, int b, int) { return r && g && b ? 1.0 : 0.0; }),
       [](int r, int g, int b, int) {
         return 17.0 * std::min({r, g, b});
       },
       1},
      // Run clamps, so that the fit keeps the slope beyond 255.
      {"an affine table over 5 points", CubeOf(5, affine),
       [&](int r, int g, int b, int c) {
         return affine(r * 4 / 15.0, g * 4 / 15.0, b * 4 / 15.0, c) * 255;
       },
       1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_NO_FATAL_FAILURE(ExpectNodes("grid.cube", k.cube, k.node, k.tolerance));
  }
}

// The domain bounds the input only: the grid spans DOMAIN_MIN to DOMAIN_MAX
// (the picture's values being 0 to 1) and the outputs are absolute.
TEST_F(Cube, TheDomainSaysWhichInputsTheGridSpans) {
  auto position = [](int r, int g, int b, int c) { return double(c == 0 ? r : c == 1 ? g : b); };
  auto along = [](double lo, double hi) {
    return [lo, hi](int i) { return std::clamp((i / 15.0 - lo) / (hi - lo), 0.0, 1.0) * 255.0; };
  };
  struct Case {
    const char* name;
    std::string cube;
    std::function<double(int r, int g, int b, int c)> node;
    int tolerance;
  };
  auto wide = along(0, 2), red = along(0, 2), green = along(-1, 1), blue = along(0.4, 1);
  auto onGrid = [](int r, int g, int b, int c) {
    return std::fmod(r * 0.031 + g * g * 0.0007 + b * 0.019 + c * 0.2, 1.0);
  };
  const Case cases[] = {
      {"outputs are absolute values",
       "DOMAIN_MAX 2 2 2\n" + CubeOf(2, [](int, int, int, int c) { return 1.0 - c * 0.5; }),
       [](int, int, int, int c) { return 255.0 - c * 127.5; }, 0},
      {"a grid over 0 to 2 is sampled at half the input",
       "DOMAIN_MAX 2 2 2\n" + CubeOf(2, position),
       [&](int r, int g, int b, int c) { return wide(c == 0   ? r
                                                     : c == 1 ? g
                                                              : b); }, 1},
      {"LUT_3D_INPUT_RANGE is a domain for all three",
       "LUT_3D_INPUT_RANGE 0 2\n" + CubeOf(2, position),
       [&](int r, int g, int b, int c) { return wide(c == 0   ? r
                                                     : c == 1 ? g
                                                              : b); }, 1},
      // Blue's edge falls on node 6, where the table can bend.
      {"each channel has its own domain, inputs outside it take its edge",
       "DOMAIN_MIN 0 -1 0.4\nDOMAIN_MAX 2 1 1\n" + CubeOf(2, position),
       [&](int r, int g, int b, int c) { return c == 0   ? red(r)
                                                : c == 1 ? green(g)
                                                         : blue(b); },
       1},
      {"a node on a grid point takes its value exactly", "DOMAIN_MAX 2 2 2\n" + CubeOf(31, onGrid),
       [&](int r, int g, int b, int c) {
         return std::strtod(Num(onGrid(r, g, b, c)).c_str(), nullptr) * 255.0;
       },
       0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_NO_FATAL_FAILURE(ExpectNodes("domain.cube", k.cube, k.node, k.tolerance));
  }
}

// A faulty .cube file and a piece of the message it must cause. The text is written as look.cube,
// so the messages carry that name.
struct Malformed {
  const char* name;
  std::string text;
  std::string message;
};

// One valid entry per line; eight of them fill a table of LUT_3D_SIZE 2, and 7 or 9 are one too
// few or too many.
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
    {"1D size too large", "LUT_1D_SIZE 65537\n",
     "look.cube:1: LUT_1D_SIZE 65537 is outside 2 to 65536"},
    {"1D size not whole", "LUT_1D_SIZE 4 4\n", "look.cube:1: LUT_1D_SIZE needs one whole number"},
    {"two 1D sizes", "LUT_1D_SIZE 4\nLUT_1D_SIZE 4\n", "look.cube:2: a second LUT_1D_SIZE"},
    {"1D missing lines", "LUT_1D_SIZE 4\n" + Lines2(3),
     "look.cube:5: the table ends after 3 of the 4 entries that LUT_1D_SIZE 4 (line 1) needs"},
    {"1D extra lines", "LUT_1D_SIZE 4\n" + Lines2(5),
     "look.cube:6: more table entries than the 4 of LUT_1D_SIZE 4"},
    {"1D range of one number", "LUT_1D_INPUT_RANGE 0\nLUT_1D_SIZE 2\n",
     "look.cube:1: LUT_1D_INPUT_RANGE needs two numbers"},
    {"empty 1D range", "LUT_1D_INPUT_RANGE 1 1\nLUT_1D_SIZE 2\n" + Lines2(2),
     "look.cube:3: DOMAIN_MAX must be above DOMAIN_MIN"},
    {"shaper and cube short of lines", "LUT_1D_SIZE 2\nLUT_3D_SIZE 2\n" + Lines2(9),
     "look.cube:12: the table ends after 9 of the 2 + 8 entries that LUT_1D_SIZE 2 and "
     "LUT_3D_SIZE 2 (lines 1 and 2) need"},
    {"value beyond any scale", "LUT_3D_SIZE 2\n1e307 0 0\n",
     "look.cube:2: '1e307' is out of range"},
    {"line too long", "LUT_3D_SIZE 2\n# " + std::string(5000, 'x') + "\n" + Lines2(8),
     "look.cube:2: a line longer than 4096 bytes"},
};

class CubeErrors : public Cube, public ::testing::WithParamInterface<Malformed> {};

// A bad table file gives status 1, as a failure while working, and not the 2 of a faulty command
// line.
TEST_P(CubeErrors, NameTheFileAndLine) {
  Write("look.cube", GetParam().text);
  const ToolResult r = Apply("cube=look.cube");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
  // The first line break is the last character, so the error is exactly one line.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_FALSE(fs::exists(dir / "out.png"));
}

INSTANTIATE_TEST_SUITE_P(Files, CubeErrors, ::testing::ValuesIn(kMalformed), ByName());

TEST_F(Cube, RawTablesOfAnotherSizeOrWithoutNumbersAreRefused) {
  // 1000 bytes fit neither accepted size. 16 × 16 × 16 × 3 doubles of 8 bytes are 98304, and with
  // 18 nodes a side it is 139968.
  Write("short.bin", std::string(1000, '\0'));
  ToolResult r = Apply("table=short.bin");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("short.bin: a raw table holds 98304 bytes (16x16x16x3 doubles) or 139968"),
            std::string::npos)
      << r.err;
  std::string nan(98304, '\0');
  const double bad = std::nan("");
  // Zero bytes read as the double 0.0, so entry 5 alone is bad. Entries are single doubles counted
  // from 0: this one starts at byte 40 and is the blue value of node (0, 0, 1).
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
  // A value that reads as a number is not taken as a file name. That is an error in the command,
  // hence status 2.
  const ToolResult bad =
      Tool({"run", "nodes.png", "FakeFilterXKV(cube=3)", "--plugin", FakePlugin()});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("cube= needs a path"), std::string::npos) << bad.err;
}

// ------------------------------------------------------------------ memory
// The tool run from a child process of its own, whose children's peak
// resident memory is then the tool's alone.
struct Measured {
  // Stays -1 if the pipe cannot be made, which cannot be mistaken for an exit status of the tool.
  int status = -1;
  // On Linux ru_maxrss is given in KiB.
  long peakKiB = 0;
  std::string err;
};

class CubeMemory : public Cube {
 protected:
  // RUSAGE_CHILDREN reports the largest child waited for so far, so in the test process an
  // earlier, bigger run would hide this one. The forked process has no children yet; it runs the
  // tool once and sends the figures back through the pipe.
  Measured Run(const std::string& cube) {
    int fd[2];
    if (pipe(fd) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
      close(fd[0]);
      const ToolResult r = Apply("cube=" + cube);
      rusage u{};
      getrusage(RUSAGE_CHILDREN, &u);
      // Status, peak and message, separated by spaces. The message goes last because it contains
      // spaces itself.
      const std::string report =
          std::to_string(r.status) + " " + std::to_string(u.ru_maxrss) + " " + r.err;
      // write may take fewer bytes than it is offered, so the rest is sent in further rounds.
      for (std::size_t at = 0; at < report.size();) {
        const ssize_t n = write(fd[1], report.data() + at, report.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      // Leaves at once, without returning into the test framework, whose clean-up belongs to the
      // parent, and without flushing buffers copied from it.
      _exit(0);
    }
    // As long as the parent held a write end, read would not report the end of the data and the
    // loop below would wait forever.
    close(fd[1]);
    std::string report;
    char buf[4096];
    // The pipe is emptied before waitpid. A child with more to write than the pipe holds would
    // block, and waiting for it first would stop both.
    for (ssize_t n; (n = read(fd[0], buf, sizeof buf)) > 0;) report.append(buf, n);
    close(fd[0]);
    waitpid(pid, nullptr, 0);
    Measured m;
    std::istringstream in(report);
    in >> m.status >> m.peakKiB;
    // Skips the space after the peak and takes the first line of the message; if the tool said
    // nothing, err stays empty.
    std::getline(in >> std::ws, m.err);
    return m;
  }
};

TEST_F(CubeMemory, StaysWithinTheTableWhateverTheFile) {
  // 32 MiB, four times the growth allowed below, so a reader that kept the whole file in memory
  // would be caught.
  constexpr std::size_t kBig = std::size_t{32} << 20;
  Write("small.cube", "LUT_3D_SIZE 2\n" + Lines2(8));
  {
    // One line without an end. It has to be refused once it passes 4096 bytes, not after it has
    // been read in full.
    std::string unbroken(kBig, '7');
    Write("unbroken.cube", unbroken);
    std::string comments = "LUT_3D_SIZE 2\n";
    // Each comment line is 1003 bytes, below the line limit, so here the file is long but valid,
    // and the table after the comments must still be read.
    const std::string comment = "# " + std::string(1000, 'c') + "\n";
    while (comments.size() < kBig) comments += comment;
    Write("comments.cube", comments + Lines2(8));
  }
  {
    // The temporary stream is closed at the end of the statement, so the file exists with one byte
    // when resize_file extends it to one byte over 4 GiB.
    std::ofstream(Path("huge.cube"), std::ios::binary).put('#');
    fs::resize_file(Path("huge.cube"), (std::uint64_t{4} << 30) + 1);  // sparse
  }
  // The peak for a tiny table covers the tool, the plugin and the picture. Subtracting it leaves
  // what the size of the file adds.
  const Measured base = Run("small.cube");
  ASSERT_EQ(base.status, 0) << base.err;
  struct Case {
    const char* file;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"unbroken.cube", 1, "unbroken.cube:1: a line longer than 4096 bytes"},
      {"comments.cube", 0, ""},
      {"huge.cube", 1, "huge.cube: larger than 4 GiB, more than a .cube file of LUT_3D_SIZE 256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Measured m = Run(c.file);
    EXPECT_EQ(m.status, c.status) << m.err;
    // An empty expected message is found at position 0, so this check passes for the file that is
    // meant to work.
    EXPECT_NE(m.err.find(c.message), std::string::npos) << m.err;
    // 8 << 10 KiB are 8 MiB.
    EXPECT_LT(m.peakKiB - base.peakKiB, 8 << 10)
        << "peak " << m.peakKiB << " KiB against " << base.peakKiB << " KiB for a small cube";
  }
}

// ------------------------------------------------------------------ identity
// Every value of every channel, in many combinations.
Image AllValues() {
  // Red is the column and green the row. Blue rises by 3 per column, and as 3 is odd it takes all
  // 256 values in each row. The last pixel has 255 × 8 = 2040, whose low byte is 248.
  Image img;
  img.width = img.height = 256;
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x)
      img.pixels.push_back((std::uint32_t(x) << 16) | (std::uint32_t(y) << 8) |
                           std::uint32_t((x * 3 + y * 5) & 0xFF));
  return img;
}

// Channel 0 is red, shifted by 16, then green by 8 and blue by 0, the same order as the last index
// of Table.
int Channel(std::uint32_t px, int c) { return (px >> (16 - 8 * c)) & 0xFF; }

TEST_F(Cube, IdentityStartsTheRealTableFromTheIdentity) {
  const Image in = AllValues();
  WritePng("all.png", in);
  // An ASSERT cannot be used in a lambda that returns a value, so a failed run gives an empty
  // picture, and the callers check for that before they index pixels.
  auto run = [&](const std::string& step) {
    const ToolResult r = Tool({"run", "all.png", step, "-o", "out.png"});
    EXPECT_EQ(r.status, 0) << step << ": " << r.err;
    return r.status == 0 ? Read("out.png") : Image{};
  };

  // Each channel its input or one lower; a colour on the nodes exactly.
  const Image same = run("PictureLut3DXKV(identity)");
  ASSERT_EQ(same.pixels.size(), in.pixels.size());
  for (std::size_t k = 0; k < in.pixels.size(); ++k) {
    bool onNodes = true;
    for (int c = 0; c < 3; ++c) {
      const int v = Channel(in.pixels[k], c), got = Channel(same.pixels[k], c);
      ASSERT_TRUE(got == v || got == v - 1) << "pixel " << k << " channel " << c << ": " << got;
      // Nodes are 17 apart, so a colour lies on one when all three channels are multiples of 17.
      // There no interpolation is involved, and the result has to be exact.
      onNodes = onNodes && v % 17 == 0;
    }
    if (onNodes) {
      ASSERT_EQ(same.pixels[k] & 0xFFFFFF, in.pixels[k] & 0xFFFFFF) << k;
    }
  }

  // Assignments after it change one node; settings apply in the order given.
  const std::size_t black = 0, light = 255 * 256 + 255;  // (0, 0, 0) and (255, 255, 248)
  ASSERT_EQ(in.pixels[black], 0u);
  ASSERT_EQ(in.pixels[light], 0xFFFFF8u);
  // The black pixel sits on node (0, 0, 0) and turns pure red, while the light one is far from
  // that node and must not change.
  const Image red = run("PictureLut3DXKV(identity, Table(0, 0, 0, 0)=255.0)");
  ASSERT_FALSE(red.pixels.empty());
  EXPECT_EQ(red.pixels[black] & 0xFFFFFF, 0xFF0000u);
  EXPECT_EQ(red.pixels[light] & 0xFFFFFF, same.pixels[light] & 0xFFFFFF);
  // In the opposite order the identity overwrites the assigned entry. The capitals show that the
  // word's case does not matter.
  const Image reset = run("PictureLut3DXKV(Table(0, 0, 0, 0)=255.0, IDENTITY)");
  ASSERT_FALSE(reset.pixels.empty());
  EXPECT_TRUE(SameImage(same, reset));

  // Without it the table starts at zero: one node set, the rest stays black.
  const Image dark = run("PictureLut3DXKV(Table(15, 15, 15, 0)=255.0)");
  ASSERT_FALSE(dark.pixels.empty());
  for (std::size_t k = 0; k < dark.pixels.size(); ++k)
    ASSERT_EQ(dark.pixels[k] & 0x00FFFF, 0u) << k;
  EXPECT_EQ(dark.pixels[black] & 0xFFFFFF, 0u);

  // The word fills a Table, so a class that has none refuses it as a command line error.
  const ToolResult none = Tool({"run", "all.png", "PictureSepiaXKV(identity)"});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("PictureSepiaXKV has no assignable Table(r, g, b, x)"), std::string::npos)
      << none.err;
}

// ------------------------------------------------------------ fitting
// How far the real table's Run, on every value of every channel, lies from
// the colour want(r, g, b, c) (0 to 255) truncated as Run truncates.
struct Distance {
  int max = 0;
  double mean = 0;
  std::string worst;
};

class CubeFit : public Cube {
 protected:
  template <class F>
  Distance Measure(const std::string& cube, F want) {
    const Image in = AllValues();
    WritePng("all.png", in);
    Write("fit.cube", cube);
    const ToolResult r =
        Tool({"run", "all.png", "PictureLut3DXKV(cube=fit.cube)", "-o", "out.png"});
    Distance d;
    if (r.status != 0) {
      d.max = 256, d.worst = r.err;
      return d;
    }
    const Image out = Read("out.png");
    double sum = 0;
    for (std::size_t k = 0; k < in.pixels.size(); ++k) {
      const int rgb[3] = {Channel(in.pixels[k], 0), Channel(in.pixels[k], 1),
                          Channel(in.pixels[k], 2)};
      for (int c = 0; c < 3; ++c) {
        const int got = Channel(out.pixels[k], c);
        const int off = std::abs(got - Byte(want(rgb[0], rgb[1], rgb[2], c)));
        sum += off;
        if (off > d.max)
          d.max = off, d.worst = "colour " + std::to_string(rgb[0]) + ", " +
                                 std::to_string(rgb[1]) + ", " + std::to_string(rgb[2]) +
                                 " channel " + std::to_string(c) + " gives " + std::to_string(got);
      }
    }
    d.mean = sum / (in.pixels.size() * 3);
    return d;
  }
};

// A smooth look on 33 points, finer than the table: fitted over all colours,
// the table comes closer to it than the file's values at the 16 nodes would
// (5 levels at worst and 1.4 on average, against 3 and 0.55).
TEST_F(CubeFit, FinerCubesComeCloserFittedThanSampledAtTheNodes) {
  constexpr double kPi = 3.14159265358979323846;
  auto look = [=](double x, double y, double z, int c) {
    return c == 0   ? 0.5 + 0.4 * std::sin(2 * kPi * x + y)
           : c == 1 ? 0.5 + 0.4 * std::sin(2 * kPi * y) * std::cos(kPi * z)
                    : 0.5 + 0.4 * std::cos(2 * kPi * z + 2 * x);
  };
  const Distance d = Measure(
      CubeOf(33, [&](int r, int g, int b, int c) { return look(r / 32.0, g / 32.0, b / 32.0, c); }),
      [&](int r, int g, int b, int c) { return 255 * look(r / 255.0, g / 255.0, b / 255.0, c); });
  EXPECT_LE(d.max, 3) << d.worst;
  EXPECT_LT(d.mean, 0.8);
}

// A 1D LUT is one curve per channel, which the table follows within a level.
TEST_F(CubeFit, OneDimensionalCurvesFillTheTable) {
  constexpr double kPi = 3.14159265358979323846;
  auto curve = [=](double x, int c) {
    return c == 0 ? x * x : c == 1 ? 0.9 - 0.8 * x : 0.5 - 0.5 * std::cos(kPi * x);
  };
  auto oneD = [](int n, const std::string& head, const std::function<double(double, int)>& f) {
    std::string text = head + "LUT_1D_SIZE " + std::to_string(n) + "\n";
    for (int i = 0; i < n; ++i)
      text += Num(f(i / (n - 1.0), 0)) + " " + Num(f(i / (n - 1.0), 1)) + " " +
              Num(f(i / (n - 1.0), 2)) + "\n";
    return text;
  };
  // A shaper before a 3D table that passes red on as blue, green as red and
  // blue as green: each 3D input is its shaper's output, scaled from the 3D
  // table's own input range of 0 to 2.
  std::string shaper = "LUT_1D_SIZE 256\nLUT_3D_SIZE 2\nLUT_3D_INPUT_RANGE 0 2\n";
  for (int i = 0; i < 256; ++i) {
    const double x = i / 255.0;
    shaper += Num(2 * x * x) + " " + Num(2 - 2 * x) + " " + Num(x + 0.5) + "\n";
  }
  shaper += CubeOf(2, [](int r, int g, int b, int c) {
              return double(c == 0 ? g : c == 1 ? b : r);
            }).substr(std::strlen("LUT_3D_SIZE 2\n"));
  struct Case {
    const char* name;
    std::string cube;
    std::function<double(int r, int g, int b, int c)> want;
  };
  const Case cases[] = {
      {"1024 points", oneD(1024, "", curve),
       [&](int r, int g, int b, int c) {
         return 255 * curve((c == 0 ? r : c == 1 ? g : b) / 255.0, c);
       }},
      {"two points over the inputs 0 to 2",
       "LUT_1D_INPUT_RANGE 0 2\nLUT_1D_SIZE 2\n0 0.9 0.2\n1 0.1 0.6\n",
       [](int r, int g, int b, int c) {
         const double x = (c == 0 ? r : c == 1 ? g : b) / 510.0;
         return 255 * (c == 0 ? x : c == 1 ? 0.9 - 0.8 * x : 0.2 + 0.4 * x);
       }},
      {"a shaper, then a 3D table", shaper,
       [](int r, int g, int b, int c) {
         return c == 0 ? 255 - g : c == 1 ? 63.75 + b / 2.0 : r * r / 255.0;
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Distance d = Measure(k.cube, k.want);
    EXPECT_LE(d.max, 1) << d.worst;
  }
}

}  // namespace
}  // namespace xkvclitest
