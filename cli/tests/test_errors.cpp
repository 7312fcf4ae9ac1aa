// Every way a command can go wrong: one line on standard error naming the
// problem, exit status 2 for the command line and 1 for failures, and no
// output file touched or left half-written.
#include "cli/tests/tool.h"

namespace xkvclitest {
namespace {

struct ErrorCase {
  const char* name;
  std::vector<std::string> args;  // after "run"; "FAKE" stands for the fake plugin's path
  int status;
  std::string message;  // part of the one line on standard error
};

const std::vector<ErrorCase> kErrors = {
    {"unknown method", {"in.png", "NoSuchXKV(1)", "-o", "out.png"}, 2, "unknown method NoSuchXKV"},
    {"method of the catalogue not registered",
     {"in.png", "ChangeContrastXKV(0.5)", "-o", "out.png", "--plugin", "FAKE"},
     2,
     "ChangeContrastXKV is not registered in this plugin"},
    {"wrong argument count",
     {"in.png", "InvertXKV(1, 2)", "-o", "out.png"},
     2,
     "InvertXKV takes 0 or 4 arguments, not 2"},
    {"literal of the wrong type",
     {"in.png", "InvertXKV(1, 2, 3, \"x\")", "-o", "out.png"},
     2,
     "InvertXKV argument 4 (height as integer) must be an integer, not \"x\""},
    {"number where a boolean goes",
     {"in.png", "FakeStampXKV(1, 2, 1)", "--plugin", "FAKE"},
     2,
     "argument 3 (withmask as boolean) must be true or false, not 1"},
    {"colour written as a number",
     {"in.png", "FakeLevelsXKV(1, 1.5, true, 255)", "--plugin", "FAKE"},
     2,
     "argument 4 (tint as color) must be a colour &cRRGGBB, not 255"},
    {"integer too large",
     {"in.png", "InvertXKV(1, 2, 3, 3000000000)", "-o", "out.png"},
     2,
     "3000000000 does not fit a 32-bit integer"},
    {"bad colour",
     {"in.png", "FakePaintXKV(&c12345)", "--plugin", "FAKE"},
     2,
     "bad colour &c12345"},
    {"unbalanced parentheses", {"in.png", "InvertXKV(1, 2", "-o", "out.png"}, 2, "missing ')'"},
    {"named argument to a method",
     {"in.png", "InvertXKV(left=1)", "-o", "out.png"},
     2,
     "Name=value is for class steps"},
    {"assigning to a plain method",
     {"in.png", "InvertXKV=in.png", "-o", "out.png"},
     2,
     "InvertXKV cannot be assigned to"},
    {"unknown class property",
     {"in.png", "FakeFilterXKV(Bogus=1)", "--plugin", "FAKE"},
     2,
     "FakeFilterXKV has no property Bogus (it has SourcePicture, DestinationPicture, Level, Gain, "
     "cube, table)"},
    {"class property of the wrong type",
     {"in.png", "FakeFilterXKV(Level=0.5)", "--plugin", "FAKE"},
     2,
     "FakeFilterXKV.Level (integer) must be an integer, not 0.5"},
    {"plain argument to a class",
     {"in.png", "FakeFilterXKV(1)", "--plugin", "FAKE"},
     2,
     "FakeFilterXKV takes Name=value settings"},
    {"unknown option", {"in.png", "--bogus", "-o", "out.png"}, 2, "unknown option --bogus"},
    {"bad depth", {"in.png", "--depth", "16", "-o", "out.png"}, 2, "--depth is 24 or 32"},
    {"option without its value", {"in.png", "-o"}, 2, "-o needs a value"},
    {"unknown output format", {"in.png", "-o", "out.tiff"}, 2, "out.tiff: unknown extension"},
    {"alpha into JPEG", {"in.png", "--alpha", "-o", "out.jpg"}, 2, "JPEG files hold no alpha"},
    {"histogram without a histogram step",
     {"in.png", "InvertXKV", "--histogram", "h.csv"},
     2,
     "--histogram: no step fills histogram blocks"},
    {"no input", {}, 2, "run needs an input file"},
    {"missing input",
     {"missing.png", "InvertXKV", "-o", "out.png"},
     1,
     "cannot read missing.png: No such file or directory"},
    {"truncated PNG",
     {"cut.png", "InvertXKV", "-o", "out.png"},
     1,
     "cut.png: damaged or truncated PNG"},
    {"truncated JPEG",
     {"cut.jpg", "InvertXKV", "-o", "out.png"},
     1,
     "cut.jpg: damaged or truncated JPEG"},
    {"truncated BMP",
     {"cut.bmp", "InvertXKV", "-o", "out.png"},
     1,
     "cut.bmp: damaged or truncated BMP"},
    {"not an image",
     {"notes.txt", "InvertXKV", "-o", "out.png"},
     1,
     "notes.txt: not a PNG, JPEG, BMP or binary picture string (.ppic) file"},
    {"picture argument not an image",
     {"in.png", "FakeOverlayXKV(notes.txt)", "-o", "out.png", "--plugin", "FAKE"},
     1,
     "notes.txt: not a PNG"},
    {"picture too large",
     {"in.png", "InvertXKV", "-o", "out.png", "--max-pixels", "50"},
     1,
     "in.png: 9 x 6 pixels is more than the limit of 50 (see --max-pixels)"},
    {"bad binary picture string",
     {"bad.ppic", "-o", "out.png", "--plugin", "FAKE"},
     1,
     "bad.ppic: not a valid binary picture string"},
    {"nil picture result",
     {"in.png", "FakeBlendXKV(@, small.png, 0.5)", "-o", "out.png", "--plugin", "FAKE"},
     1,
     "FakeBlendXKV gave nil (no picture)"},
    {"damaged mask file",
     {"in.png", "InvertXKV", "InvertXKV", "-o", "out.png", "--mask", "cut.png"},
     1,
     "cut.png: damaged"},
    {"no mask to save",
     {"in.png", "InvertXKV", "-o", "out.png", "--save-mask", "m.png"},
     1,
     "--save-mask: the final picture has no host mask"},
    {"folder missing",
     {"in.png", "InvertXKV", "-o", "nowhere/out.png"},
     1,
     "cannot write nowhere/out.png: No such file or directory"},
    {"plugin missing", {"in.png", "-o", "out.png", "--plugin", "nosuch.so"}, 1, "no plugin at"},
};

class RunErrors : public CliTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(RunErrors, NameTheProblemAndLeaveNoFile) {
  const ErrorCase& c = GetParam();
  const Image in = Pattern(9, 6);
  WritePng("in.png", in);
  WritePng("small.png", Pattern(4, 4));
  const std::string png = xkvcli::EncodePng(in, false), bmp = xkvcli::EncodeBmp(in, false),
                    jpg = xkvcli::EncodeJpeg(in, 90);
  Write("cut.png", png.substr(0, png.size() - 40));
  Write("cut.bmp", bmp.substr(0, bmp.size() - 20));
  Write("cut.jpg", jpg.substr(0, jpg.size() / 2));
  Write("notes.txt", "just some text\n");
  std::string ppic = "PPIC";
  for (std::uint32_t word : {999u, 2u, 2u, 32u, 40u})
    for (int shift : {24, 16, 8, 0}) ppic += static_cast<char>((word >> shift) & 0xFF);
  Write("bad.ppic", ppic + std::string(28, '\0'));
  Write("out.png", "the old output");
  const std::vector<std::string> before = Files();

  std::vector<std::string> args = {"run"};
  for (const std::string& a : c.args) args.push_back(a == "FAKE" ? FakePlugin() : a);
  const ToolResult r = Tool(args);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  EXPECT_EQ(r.err.rfind("xkvpic: ", 0), 0u) << r.err;
  EXPECT_EQ(Files(), before) << "a file was made or left behind";
  EXPECT_EQ(ReadBytes(dir / "out.png"), "the old output");
}

INSTANTIATE_TEST_SUITE_P(Cases, RunErrors, ::testing::ValuesIn(kErrors), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

using Errors = CliTest;

TEST_F(Errors, HostExceptionPrintsAsTheHostNamesIt) {
  WritePng("in.png", Pattern(9, 6));
  const ToolResult r =
      Tool({"run", "in.png", "FakeOverlayXKV(nil)", "-o", "out.png", "--plugin", FakePlugin()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "NilObjectException: the other picture is nil.\n");
  EXPECT_FALSE(fs::exists(dir / "out.png"));
}

TEST_F(Errors, CommandsOtherThanRun) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, 2, "no command"},
      {{"frobnicate"}, 2, "unknown command frobnicate"},
      {{"help", "NoSuchXKV"}, 2, "unknown method NoSuchXKV"},
      {{"help"}, 2, "help takes one method or class name"},
      {{"list", "-o", "x"}, 2, "unknown option -o for list"},
      {{"gallery", "a.png", "b.png"}, 2, "gallery takes at most one input picture"},
      {{"gallery", "missing.png", "-o", "g"}, 1, "cannot read missing.png"},
      {{"list", "--max-pixels", "lots"}, 2, "--max-pixels needs a whole number"},
  };
  for (const Case& c : cases) {
    const ToolResult r = Tool(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_TRUE(Files().empty());
}

}  // namespace
}  // namespace xkvclitest
