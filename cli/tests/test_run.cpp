// `xkvpic run` against the host: every kind of argument, result and step
// reaches the plugin as the host passes it, and images come and go intact.
#include <algorithm>
#include <cstring>

#include "cli/tests/tool.h"

namespace xkvclitest {
namespace {

using xkvhost::Obj;
using xkvhost::Ref;
using xkvhost::Value;

// The in-process expectations select catalogue entries by these full declaration lines, not by
// name: kLevels4 and kLevels1 are both FakeLevelsXKV and only their parameters tell them apart.
// The text passed to CallPicture, CallGlobal and Find therefore has to match the declaration.
constexpr const char* kLevels4 =
    "FakeLevelsXKV(add as integer, scale as double, swap as boolean, tint as color) as picture";
constexpr const char* kLevels1 = "FakeLevelsXKV(add as integer) as picture";
constexpr const char* kOverlay = "FakeOverlayXKV(other as picture) as picture";
constexpr const char* kTable = "FakeTableXKV(table as memoryblock) as picture";
constexpr const char* kAlpha = "FakeAlphaXKV(swap as boolean) as picture";
constexpr const char* kBlend =
    "FakeBlendXKV(a as picture, b as picture, weight as double) as picture";
constexpr const char* kStats =
    "FakeStatsXKV(byref hist as memoryblock, byref count as integer, byref mean as double)";
constexpr const char* kMeasure = "FakeMeasureXKV(label as string) as integer";

// A lookup table that holds each byte value once, since 7 has no factor in common with 256: entry
// 0 is 3, entry 1 is 10, entry 36 is 255 and entry 37 wraps to 6. It is far from the identity, so
// a table that was lost or shifted on its way would show.
std::string TableBytes() {
  std::string t(256, '\0');
  for (int i = 0; i < 256; ++i) t[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return t;
}

// The expected final picture, made in-process from the input and other.png.
using Expect = std::function<Obj(xkvhost::Host&, Ref in, Ref other)>;

// One chain of steps as typed on the command line, and a function that does the same work through
// direct host calls. GiveTheHostsResult runs both and compares the pictures, so the two have to be
// changed together.
struct StepCase {
  const char* name;
  std::vector<std::string> steps;
  Expect expect;
};

// Hands the returned reference to an Obj, so that it is held no longer than the block in which the
// test builds its expectation. EXPECT_FALSE is used because an ASSERT cannot stand in a function
// that returns a value.
Obj Result(xkvhost::Host& h, const xkvhost::CallResult& r) {
  EXPECT_FALSE(r.raised);
  return Obj(&h, r.value.ref);
}

// Does by hand what a class step stands for: make the instance, give it the source picture, set
// the properties in the order listed, run it and fetch the destination. Values come as text and
// only Gain is parsed as a double, so {"Level", "3"} becomes the integer 3; a property of another
// type needs a branch of its own.
Obj Apply(xkvhost::Host& h, Ref in, const std::vector<std::pair<std::string, std::string>>& props,
          const std::function<void(Ref)>& more = {}) {
  Obj f = h.NewInstance("FakeFilterXKV");
  h.SetProperty(f.get(), "SourcePicture", Value::Object(in));
  for (const auto& [name, value] : props)
    h.SetProperty(f.get(), name,
                  name == "Gain" ? Value::Dbl(std::stod(value)) : Value::Int(std::stoi(value)));
  // Runs after the plain properties and before Run, so that table entries set here are in place
  // when the filter works.
  if (more) more(f.get());
  EXPECT_EQ(h.CallMethod("FakeFilterXKV", "Run as boolean", f.get()).value.i, 1);
  return Obj(&h, h.GetProperty(f.get(), "DestinationPicture").ref);
}

const std::vector<StepCase> kCases = {
    {"every plain type",
     {"FakeLevelsXKV(-7, 0.75, true, &c10A0F0)"},
     [](xkvhost::Host& h, Ref in, Ref) {
       // The same four arguments as in the step, each with its declared type: &c10A0F0 arrives as
       // the colour 0x10A0F0.
       return Result(h, h.CallPicture(kLevels4, in,
                                      {Value::Int(-7), Value::Dbl(0.75), Value::Bool(true),
                                       Value::Col(0x10A0F0)}));
     }},
    {"overload by count, hex literal",
     {"FakeLevelsXKV(&h10)"},
     [](xkvhost::Host& h, Ref in, Ref) {
       // One argument has to pick the overload with one parameter, and &h10 is 16.
       return Result(h, h.CallPicture(kLevels1, in, {Value::Int(16)}));
     }},
    {"picture from a file",
     {"FakeOverlayXKV(other.png)"},
     [](xkvhost::Host& h, Ref in, Ref other) {
       return Result(h, h.CallPicture(kOverlay, in, {Value::Object(other)}));
     }},
    {"quoted path and the current picture",
     {"FakeOverlayXKV(\"other.png\")", "FakeOverlayXKV(@)"},
     [](xkvhost::Host& h, Ref in, Ref other) {
       // In the second step @ is the result of the first, not the input file, so the overlaid
       // picture is laid over itself.
       Obj a = Result(h, h.CallPicture(kOverlay, in, {Value::Object(other)}));
       return Result(h, h.CallPicture(kOverlay, a.get(), {Value::Object(a.get())}));
     }},
    {"memory block from a file",
     {"FakeTableXKV(table.bin)"},
     [](xkvhost::Host& h, Ref in, Ref) {
       // The block is made as long as the table, 256 bytes, which the memcpy below relies on. Its
       // Value names the MemoryBlock type, which the picture arguments of the other cases leave
       // out.
       Obj block = h.NewMemoryBlock(256);
       const std::string t = TableBytes();
       std::memcpy(h.BlockBytes(block.get())->data(), t.data(), 256);
       return Result(h,
                     h.CallPicture(kTable, in,
                                   {Value::Object(block.get(), xkvhost::ParamType::MemoryBlock)}));
     }},
    {"global method",
     {"FakeBlendXKV(@, other.png, 0.25)"},
     [](xkvhost::Host& h, Ref in, Ref other) {
       // A global method has no receiver: the current picture reaches it only because the step
       // writes @ as an argument.
       return Result(
           h, h.CallGlobal(kBlend, {Value::Object(in), Value::Object(other), Value::Dbl(0.25)}));
     }},
    {"graphics method paints the current picture",
     {"FakeLevelsXKV(0)", "FakePaintXKV(&cFF8000)"},
     [](xkvhost::Host& h, Ref in, Ref) {
       // The graphics method gives back no picture, so the result is the picture it painted on:
       // the output of the first step, not the input.
       Obj p = Result(h, h.CallPicture(kLevels1, in, {Value::Int(0)}));
       Obj g = h.NewGraphics(p.get());
       h.CallMethod("", "FakePaintXKV(c as color)", g.get(), {Value::Col(0xFF8000)});
       return p;
     }},
    {"class with standard and own-accessor properties",
     {"FakeFilterXKV(Level=3, gain=0.5)"},
     [](xkvhost::Host& h, Ref in, Ref) {
       // The step writes gain in lower case and the expectation sets Gain, so this case also holds
       // property names to matching whatever their case.
       return Apply(h, in, {{"Level", "3"}, {"Gain", "0.5"}});
     }},
    {"class with its assignable method",
     {"FakeFilterXKV(Gain=0, Table(1, 2, 3, 0)=200.5, Table(0, 0, 0, 2)=99)"},
     [](xkvhost::Host& h, Ref in, Ref) {
       return Apply(h, in, {{"Gain", "0"}}, [&](Ref f) {
         // Index arguments and the assigned value travel separately: Table(1, 2, 3, 0)=200.5
         // becomes four integers and the double 200.5. Both entries are set on the one instance,
         // in the order of the step.
         const xkvhost::CatalogueEntry* t = h.FindByName("Table")[0];
         h.CallSetter(*t, f, {Value::Int(1), Value::Int(2), Value::Int(3), Value::Int(0)},
                      Value::Dbl(200.5));
         h.CallSetter(*t, f, {Value::Int(0), Value::Int(0), Value::Int(0), Value::Int(2)},
                      Value::Dbl(99));
       });
     }},
    {"assignment, then the getter",
     {"FakeAlphaXKV(true)=other.png", "FakeAlphaXKV(false)"},
     [](xkvhost::Host& h, Ref in, Ref other) {
       // The assignment changes the picture itself and yields no new one, so the getter that
       // follows is called on the same reference.
       h.CallSetter(*h.Find(xkvhost::EntryKind::PictureMethod, kAlpha), in, {Value::Bool(true)},
                    Value::Object(other));
       return Result(h, h.CallPicture(kAlpha, in, {Value::Bool(false)}));
     }},
};

class RunSteps : public CliTest, public ::testing::WithParamInterface<StepCase> {};

// Takes each case twice, through the command line and through the host in this process, from the
// same pixels. Only the route of the arguments differs, so a mismatch points at the parsing or
// passing of a step, or at the reading and writing of files.
TEST_P(RunSteps, GiveTheHostsResult) {
  const StepCase& c = GetParam();
  const Image in = Pattern(9, 6, 1, true), other = Pattern(9, 6, 2);
  WritePng("in.png", in, true);
  WritePng("other.png", other);
  Write("table.bin", TableBytes());
  std::vector<std::string> args = {"run", "in.png"};
  args.insert(args.end(), c.steps.begin(), c.steps.end());
  for (const char* a : {"-o", "out.png", "--plugin"}) args.push_back(a);
  args.push_back(FakePlugin());
  const ToolResult r = Tool(args);
  ASSERT_EQ(r.status, 0) << r.err;
  // A successful run has to be silent on standard error, so a stray warning fails here even when
  // the picture is right.
  EXPECT_EQ(r.err, "");

  InProcess ip(FakePlugin());
  Image expected;
  {
    // The host's objects are confined to this block and the expected pixels leave it as a plain
    // Image. Were an Obj still alive further down, Balanced would be asked while the host had
    // objects in use.
    Obj a = ip.Picture(in), b = ip.Picture(other);
    Obj result = c.expect(ip.H(), a.get(), b.get());
    // Stops the test before ImageOf is asked for the pixels of a null reference.
    ASSERT_TRUE(result);
    expected = ip.ImageOf(result.get());
  }
  EXPECT_TRUE(SameImage(expected, Read("out.png")));
  EXPECT_TRUE(ip.Balanced());
}

INSTANTIATE_TEST_SUITE_P(Steps, RunSteps, ::testing::ValuesIn(kCases), ByName());

class Run : public CliTest {
 protected:
  // Puts the subcommand first and the fake plugin last, so callers give only the input, the steps
  // and the options in between.
  ToolResult Fake(std::vector<std::string> args) {
    args.insert(args.begin(), "run");
    args.push_back("--plugin");
    args.push_back(FakePlugin());
    return Tool(args);
  }
};

TEST_F(Run, PlainResultsPrintAsNameValue) {
  const Image in = Pattern(9, 6);
  WritePng("in.png", in);
  // Two bytes of UTF-8 for one letter, a line end and a control character, 8 bytes in all: text
  // from a file that was trimmed, re-encoded or cut at the line end would not be the same bytes as
  // those measured in-process.
  const std::string label = "h\xC3\xA9llo\n\x01";
  Write("label.txt", label);
  // In a quoted argument a doubled quote stands for one, so the first step measures ab"c. The
  // second FakeStampXKV aims at column 100 of a picture 9 wide, which is why false is expected of
  // it.
  const ToolResult r = Fake({"in.png", "FakeMeasureXKV(\"ab\"\"c\")", "FakeMeasureXKV(label.txt)",
                             "FakeMeanXKV", "FakeEchoXKV(\"hi\")", "FakeStampXKV(1, 1, false)",
                             "FakeStampXKV(100, 1, false)", "FakeHasAlphaXKV"});
  ASSERT_EQ(r.status, 0) << r.err;
  InProcess ip(FakePlugin());
  Obj p = ip.Picture(in);
  // Asks the plugin itself for the expected number, so the test does not depend on how
  // FakeMeasureXKV works it out.
  auto measure = [&](const std::string& text) {
    Obj s = ip.H().NewString(text);
    return ip.H()
        .CallPicture(kMeasure, p.get(), {Value::Object(s.get(), xkvhost::ParamType::String)})
        .value.i;
  };
  const std::vector<std::string> lines = Lines(r.out);
  // Seven steps, one line each; stopping here keeps the indexes below in range.
  ASSERT_EQ(lines.size(), 7u) << r.out;
  EXPECT_EQ(lines[0], "FakeMeasureXKV: " + std::to_string(measure("ab\"c")));
  EXPECT_EQ(lines[1], "FakeMeasureXKV: " + std::to_string(measure(label)));
  const double mean = ip.H().CallPicture("FakeMeanXKV as double", p.get()).value.d;
  ASSERT_EQ(lines[2].rfind("FakeMeanXKV: ", 0), 0u);
  // The prefix "FakeMeanXKV: " is 13 characters long. Equality is exact on purpose: a double
  // printed with too few digits would read back as a neighbouring value.
  EXPECT_EQ(std::stod(lines[2].substr(13)), mean) << "printed without losing digits";
  EXPECT_EQ(lines[3], "FakeEchoXKV: \"[hi]\"");
  EXPECT_EQ(lines[4], "FakeStampXKV: true");
  EXPECT_EQ(lines[5], "FakeStampXKV: false");
  EXPECT_EQ(lines[6], "FakeHasAlphaXKV: false") << "an RGB file leaves the fourth bytes 0";
}

TEST_F(Run, ByrefValuesPrintAndHistogramsAreWritten) {
  const Image in = Pattern(9, 6);
  WritePng("in.png", in);
  // A block passed in from a file is passed by reference too: counts add to it.
  std::string ones(1024, '\0');
  // 1024 bytes are 256 counts of four bytes, low byte first, so setting every fourth byte starts
  // each count at 1.
  for (int i = 0; i < 256; ++i) ones[4 * i] = 1;
  Write("ones.bin", ones);
  InProcess ip(FakePlugin());
  // Call writes the byref results back into this vector: it goes in with no block and zeros, and
  // comes out with the histogram, the count and the mean that the tool's output is held against.
  std::vector<Value> args = {Value::Nil(xkvhost::ParamType::MemoryBlock), Value::Int(0),
                             Value::Dbl(0)};
  std::vector<std::uint8_t> counts;
  {
    Obj p = ip.Picture(in);
    ip.H().Call(*ip.H().Find(xkvhost::EntryKind::PictureMethod, kStats), p.get(), args);
    Obj block(&ip.H(), args[0].ref);
    // The bytes are copied while block still holds the histogram; the loop below uses them after
    // the block's scope has ended.
    counts = *ip.H().BlockBytes(block.get());
  }
  char mean[64];
  std::snprintf(mean, sizeof mean, "%.17g", args[2].d);

  for (const char* start : {"nil", "ones.bin"}) {
    const bool fromFile = std::string(start) != "nil";
    // The tool starts from 5 and 0.5 where the in-process call started from 0 and 0. Equal results
    // show that the step prints what the plugin wrote, not the values it was given.
    const ToolResult r = Fake(
        {"in.png", std::string("FakeStatsXKV(") + start + ", 5, 0.5)", "--histogram", "h.csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> out = Lines(r.out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].substr(0, out[0].find(", mean=")),
              "FakeStatsXKV: count=" + std::to_string(args[1].i));
    EXPECT_EQ(std::stod(out[0].substr(out[0].find("mean=") + 5)), args[2].d) << mean;
    const std::vector<std::string> csv = Lines(ReadBytes(dir / "h.csv"));
    ASSERT_EQ(csv.size(), 257u);
    EXPECT_EQ(csv[0], "value,hist");
    for (int v = 0; v < 256; ++v) {
      std::uint32_t n;
      std::memcpy(&n, counts.data() + 4 * v, 4);
      // fromFile counts as 1 here, because every count in ones.bin began at 1: a value that occurs
      // 3 times is expected as 3 from nil and as 4 from the file.
      ASSERT_EQ(csv[v + 1], std::to_string(v) + "," + std::to_string(n + fromFile)) << start;
    }
  }
  // The same option with a .png name draws a chart instead of writing the table. Only its width is
  // checked: more than one pixel column for each of the 256 values.
  ASSERT_EQ(Fake({"in.png", "FakeStatsXKV(nil, 0, 0)", "--histogram", "h.png"}).status, 0);
  const Image chart = Read("h.png");
  EXPECT_GT(chart.width, 256);
  EXPECT_TRUE(ip.Balanced());
}

// The step's arguments are called red, blue, green in the REALbasic code of test_rbcode.cpp, while
// the header here reads red, green, blue. Comparing each column with counts taken from the pixels
// makes sure that a heading and the numbers under it belong together.
TEST_F(Run, HistogramColumnsAreLabelledByWhatEachBlockCounts) {
  const Image in = Pattern(9, 6, 8);
  WritePng("in.png", in);
  const ToolResult r = Fake({"in.png", "CountColorsXKV(nil, nil, nil, 0)", "--histogram", "h.csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "CountColorsXKV: count=54\n");
  // Indexed by value, then by channel, with red at shift 16, green at 8 and blue at 0: the pixel
  // 0x10A0F0 adds one to want[0x10][0], want[0xA0][1] and want[0xF0][2].
  std::uint32_t want[256][3] = {};
  for (std::uint32_t p : in.pixels)
    for (int c = 0; c < 3; ++c) ++want[(p >> (16 - 8 * c)) & 0xFF][c];
  const std::vector<std::string> csv = Lines(ReadBytes(dir / "h.csv"));
  ASSERT_EQ(csv.size(), 257u);
  EXPECT_EQ(csv[0], "value,red,green,blue");
  for (int v = 0; v < 256; ++v)
    ASSERT_EQ(csv[v + 1], std::to_string(v) + "," + std::to_string(want[v][0]) + "," +
                              std::to_string(want[v][1]) + "," + std::to_string(want[v][2]));
}

TEST_F(Run, InPlaceStepsChangeThePictureAndItsHostMask) {
  const Image in = Pattern(9, 6), mask = Pattern(9, 6, 5);
  WritePng("in.png", in);
  WritePng("mask.png", mask);
  const ToolResult r = Fake({"in.png", "--mask", "mask.png", "FakeStampXKV(2, 1, true)", "-o",
                             "out.png", "--save-mask", "saved.bmp"});
  ASSERT_EQ(r.status, 0) << r.err;
  Image want = in, wantMask = mask;
  // The stamp leaves blue in the picture and red in the mask, at one pixel each. The different
  // colours expose a swap of the two, and the untouched pixels show that nothing else changed.
  want.At(2, 1) = 0x0000FF;
  wantMask.At(2, 1) = 0xFF0000;
  EXPECT_TRUE(SameImage(want, Read("out.png")));
  EXPECT_TRUE(SameImage(wantMask, Read("saved.bmp")));
}

TEST_F(Run, FourthByteAndDepthReachThePicture) {
  const Image rgba = Pattern(9, 6, 3, true), rgb = Pattern(9, 6, 4);
  WritePng("rgba.png", rgba, true);
  WritePng("rgb.png", rgb);
  // The picture that the alpha getter is expected to return: a fourth byte of 0x80 becomes the
  // grey 0x808080, and a picture whose fourth bytes are 0 becomes black.
  auto alphaAsGrey = [](const Image& i) {
    Image g = i;
    for (std::uint32_t& p : g.pixels) {
      const std::uint32_t a = p >> 24;
      p = a | (a << 8) | (a << 16);
    }
    return g;
  };
  // RGBA input keeps its alpha in the fourth byte; RGB input has 0 there.
  ASSERT_EQ(Fake({"rgba.png", "FakeAlphaXKV(false)", "-o", "a.png"}).status, 0);
  EXPECT_TRUE(SameImage(alphaAsGrey(rgba), Read("a.png")));
  ASSERT_EQ(Fake({"rgb.png", "FakeAlphaXKV(false)", "-o", "b.png"}).status, 0);
  EXPECT_TRUE(SameImage(alphaAsGrey(rgb), Read("b.png")));
  // --alpha writes the fourth byte back: as read, and as assigned.
  ASSERT_EQ(Fake({"rgba.png", "-o", "c.png", "--alpha"}).status, 0);
  // The full mask makes the comparison cover the fourth byte as well as the colours.
  EXPECT_TRUE(SameImage(rgba, Read("c.png"), 0xFFFFFFFFu));
  ASSERT_EQ(Fake({"rgb.png", "FakeAlphaXKV(false)=rgba.png", "-o", "d.png", "--alpha"}).status, 0);
  // Assigning takes the red channel of the given picture as the new fourth byte: red 0x40 moves
  // from 0x00400000 to 0x40000000. The alpha of rgba.png plays no part, and since the target's
  // fourth bytes are 0, or-ing is enough.
  Image assigned = rgb;
  for (int i = 0; i < int(assigned.pixels.size()); ++i)
    assigned.pixels[i] |= (rgba.pixels[i] & 0x00FF0000u) << 8;
  EXPECT_TRUE(SameImage(assigned, Read("d.png"), 0xFFFFFFFFu));
  // --depth 24: a 24-bit picture, which a 32-bit-only lock refuses.
  ToolResult r = Fake({"rgb.png", "FakeStampXKV(0, 0, false)"});
  EXPECT_EQ(r.out, "FakeStampXKV: true\n");
  r = Fake(
      {"rgb.png", "--depth", "24", "FakeStampXKV(0, 0, false)", "FakeLevelsXKV(0)", "-o", "e.png"});
  // The false return is the refused lock. The step after it still gets a picture, and adding 0 has
  // to bring the colours through the 24-bit form unchanged.
  EXPECT_EQ(r.out, "FakeStampXKV: false\n");
  EXPECT_TRUE(SameImage(rgb, Read("e.png")));
}

// --alpha on fourth bytes that are all 0 (a picture read from a file
// without alpha, or one of 24 bits) writes a fully transparent file: it is
// written, with one warning.
TEST_F(Run, AlphaOfZeroFourthBytesWarns) {
  WritePng("rgba.png", Pattern(9, 6, 3, true), true);
  WritePng("rgb.png", Pattern(9, 6, 4));
  const std::string warning =
      "xkvpic: warning: --alpha writes the fourth bytes as alpha, and they are all 0: out.png is "
      "fully transparent\n";
  struct Case {
    std::vector<std::string> args;
    bool warns;
  };
  // The warning depends on the bytes, not on the file type: rgba.png has alpha, but at 24 bits
  // there is no fourth byte left to keep it. Without --alpha nothing is said about the same zero
  // bytes.
  for (const Case& c : std::vector<Case>{{{"rgb.png", "--alpha"}, true},
                                         {{"rgba.png", "--alpha", "--depth", "24"}, true},
                                         {{"rgba.png", "--alpha"}, false},
                                         {{"rgb.png"}, false}}) {
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-o", "out.png"});
    SCOPED_TRACE(::testing::PrintToString(args));
    const ToolResult r = Tool(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.warns ? warning : "");
    const Image out = Read("out.png");
    // Judged from the file that was written. hasAlpha is needed too, because a file without an
    // alpha channel is opaque whatever its fourth bytes hold in memory.
    const bool transparent =
        out.hasAlpha && std::all_of(out.pixels.begin(), out.pixels.end(),
                                    [](std::uint32_t p) { return p >> 24 == 0; });
    EXPECT_EQ(transparent, c.warns);
  }
}

// --quality and --compression reach every picture written: -o and
// --save-mask alike, and either makes the option one that applies.
TEST_F(Run, SettingsReachTheSavedMask) {
  WritePng("in.png", Pattern(64, 48));
  Image gradient;  // which zlib packs tighter at a higher level
  gradient.width = 64, gradient.height = 48;
  // The factors keep each channel inside its byte: red reaches 252, green 235 and blue 110, so no
  // channel spills into the next.
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x)
      gradient.pixels.push_back(std::uint32_t(x * 4) << 16 | std::uint32_t(y * 5) << 8 | (x + y));
  WritePng("mask.png", gradient);
  struct Case {
    std::string mask, option, smaller, larger;
  };
  for (const Case& c :
       std::vector<Case>{{"m.jpg", "--quality", "5", "95"}, {"m.png", "--compression", "9", "0"}}) {
    SCOPED_TRACE(c.option);
    std::vector<std::uintmax_t> sizes;
    for (const std::string& value : {c.smaller, c.larger}) {
      // The main output is a BMP, so a JPEG quality or a PNG compression level has only the saved
      // mask to act on.
      const ToolResult r = Tool({"run", "in.png", "--mask", "mask.png", "-o", "out.bmp",
                                 "--save-mask", c.mask, c.option, value});
      ASSERT_EQ(r.status, 0) << r.err;
      sizes.push_back(fs::file_size(dir / c.mask));
    }
    // The value expected to give the smaller file runs first: quality 5 before 95, but compression
    // 9 before 0.
    EXPECT_LT(sizes[0], sizes[1]);
  }
}

TEST_F(Run, ImageFilesRoundTrip) {
  const Image rgb = Pattern(13, 7), rgba = Pattern(13, 7, 1, true);
  WritePng("rgb.png", rgb);
  WritePng("rgba.png", rgba, true);
  // Lossless formats give the pixels back exactly, alpha included with --alpha.
  for (const char* ext : {"bmp", "png", "ppic"}) {
    const std::string a = std::string("a.") + ext, b = std::string("b.") + ext;
    ASSERT_EQ(Fake({"rgb.png", "-o", a}).status, 0) << ext;
    ASSERT_EQ(Fake({a, "-o", "back.png"}).status, 0) << ext;
    EXPECT_TRUE(SameImage(rgb, Read("back.png"))) << ext;
    // A .ppic holds three bytes a pixel, as the size check below shows, so there is no alpha to
    // bring back.
    if (std::string(ext) == "ppic") continue;
    ASSERT_EQ(Fake({"rgba.png", "--alpha", "-o", b}).status, 0) << ext;
    ASSERT_EQ(Fake({b, "--alpha", "-o", "back.png"}).status, 0) << ext;
    EXPECT_TRUE(SameImage(rgba, Read("back.png"), 0xFFFFFFFFu)) << ext;
  }
  // The .ppic file is the plugin's own binary picture string.
  const std::string ppic = ReadBytes(dir / "a.ppic");
  EXPECT_EQ(ppic.substr(0, 4), "PPIC");
  // 40 bytes, then 273 of pixels, 313 in all. Rows are not padded: 39 bytes rounded up to 40 for
  // each of the 7 rows would give 320.
  EXPECT_EQ(ppic.size(), 40u + 3 * 13 * 7);
  // JPEG: flat areas come back close.
  Image flat = Pattern(32, 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) flat.At(x, y) = x < 16 ? 0x2080C0u : 0xE0E020u;
  WritePng("flat.png", flat);
  ASSERT_EQ(Fake({"flat.png", "-o", "f.jpg", "--quality", "95"}).status, 0);
  const Image j = Read("f.jpg");
  // The samples keep clear of the borders and of the colour edge at x = 16, where JPEG may ring;
  // inside the flat halves a channel may be off by up to 6.
  for (int y = 2; y < 14; ++y)
    for (int x : {3, 12, 20, 28})
      for (int shift : {0, 8, 16})
        EXPECT_NEAR(int((j.At(x, y) >> shift) & 0xFF), int((flat.At(x, y) >> shift) & 0xFF), 6);
  // Standard input and output, with the format named.
  ToolResult r = Tool(
      {"run", "-", "FakeLevelsXKV(10)", "-o", "-", "--format", "bmp", "--plugin", FakePlugin()},
      "rgb.png");
  ASSERT_EQ(r.status, 0) << r.err;
  Write("piped.bmp", r.out);
  // Expected result of adding 10 to each channel with a cap: 250 becomes 255, where a plain
  // addition to the whole pixel would carry into the channel above.
  Image lifted = rgb;
  for (std::uint32_t& p : lifted.pixels) {
    std::uint32_t q = 0;
    for (int s : {0, 8, 16}) q |= std::uint32_t(std::min<int>(255, int((p >> s) & 0xFF) + 10)) << s;
    p = q;
  }
  EXPECT_TRUE(SameImage(lifted, Read("piped.bmp")));
}

// A picture file is its 512-byte header, then picture data: a string
// argument read from it holds the picture data alone.
TEST_F(Run, PictureFilesPassTheirPictureData) {
  const std::string data = ReadBytes(FixturePath("pict/ppm8_13x7.pict"));
  // The cases below rely on these bounds: the data has to end before offset 512, or the padding
  // length 512 - data.size() would wrap around to a huge number.
  ASSERT_GT(data.size(), 100u);
  ASSERT_LT(data.size(), 512u);
  WritePng("in.png", Pattern(9, 6));
  Write("data.pict", data);
  Write("zeros.pict", std::string(512, '\0') + data);
  // A header filled with text instead of zeros: what it contains must not decide whether it is
  // skipped.
  std::string named(512, ' ');
  named.replace(0, 24, "made by some application");
  Write("named.pict", named + data);
  const std::string step = "BuildPictureWithPicHandleDataXKV(";
  ToolResult r = Tool({"run", "in.png", step + "data.pict)", "-o", "want.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Image want = Read("want.png");
  // The input is 9 wide, so 13 proves that the step built a new picture and that want is not the
  // input passed through.
  EXPECT_EQ(want.width, 13);
  for (const char* file : {"zeros.pict", "named.pict"}) {
    r = Tool({"run", "in.png", step + file + ")", "-o", "out.png"});
    ASSERT_EQ(r.status, 0) << file << ": " << r.err;
    EXPECT_TRUE(SameImage(want, Read("out.png"))) << file;
  }

  // Which bytes pass, by content (the echo adds 2 to the length).
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t passed;
  };
  // The length is given because the bytes begin with a zero, at which a plain C string would end.
  // With the 0xFF added below, the data is 13 bytes long.
  const std::string v1 = std::string("\0\x20\0\0\0\0\0\x07\0\x0D\x11\x01", 12);
  std::string upsideDown = data;
  upsideDown[2] = '\x7F';  // top below bottom
  // The first 512 bytes are dropped only if the file does not itself start with picture data and
  // recognisable data follows them. In the other cases everything passes: 512 + 10 = 522 when too
  // little follows, 512 + 600 = 1112 when no version is found, and data at both offsets counts as
  // starting at 0.
  const std::vector<Case> cases = {
      {"version 2 data after a header", std::string(512, '\0') + data, data.size()},
      {"version 1 data after a header", std::string(512, 'x') + v1 + "\xFF", 13},
      {"picture data of its own", data + std::string(600, '\0'), data.size() + 600},
      {"picture data at both offsets", data + std::string(512 - data.size(), '\0') + data,
       512 + data.size()},
      {"too short after the header", std::string(512, '\0') + data.substr(0, 10), 522},
      {"a frame upside down", std::string(512, '\0') + upsideDown, 512 + data.size()},
      {"no version", std::string(512, '\0') + std::string(600, '\0'), 1112},
  };
  for (const Case& c : cases) {
    Write("bytes.bin", c.bytes);
    r = Tool({"run", "in.png", "FakeEchoXKV(bytes.bin)", "--plugin", FakePlugin()});
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    // For these bytes the tool prints a length instead of the text, and the echo's two brackets
    // are part of it: 13 bytes passed show as 15.
    EXPECT_EQ(r.out.substr(0, r.out.find(" bytes")), "FakeEchoXKV: " + std::to_string(c.passed + 2))
        << c.name;
  }
}

TEST_F(Run, GreyAndPalettePngsAreReadAsColour) {
  Image grey = Pattern(5, 3);
  // Spreads the low byte over the three channels, so 0x40 becomes 0x404040: the colour a grey
  // sample has to be read as.
  for (std::uint32_t& p : grey.pixels) p = (p & 0xFF) * 0x010101u;
  // Written with libpng directly to get a file with a single grey channel. The braces zero the
  // structure, as libpng requires before its version is set.
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = 5;
  png.height = 3;
  png.format = PNG_FORMAT_GRAY;
  std::string raw;
  for (std::uint32_t p : grey.pixels) raw += static_cast<char>(p & 0xFF);
  // A row stride of 0 tells libpng that the rows are packed without padding, which matches the one
  // byte per pixel appended to raw.
  ASSERT_TRUE(png_image_write_to_file(&png, Path("grey.png").c_str(), 0, raw.data(), 0, nullptr));
  ASSERT_EQ(Fake({"grey.png", "-o", "out.bmp"}).status, 0);
  EXPECT_TRUE(SameImage(grey, Read("out.bmp")));
}

}  // namespace
}  // namespace xkvclitest
