// Words from the input in error messages: a long one is shown by its first 60
// characters and "...", wherever the message comes from. And the messages
// that help a user along: close names, a step the shell split, a picture
// file where bytes go, why a method gave nil, --version.
#include "base/version.h"
#include "cli/tests/tool.h"

namespace xkvclitest {
namespace {

// One case of a word over the limit. The test joins `before`, the first 60 characters of `word`
// and "..." and looks for them as one piece, so `before` must end exactly where the message begins
// to show the word, with the opening quote if the message puts one there.
struct LongWord {
  const char* name;
  std::string step;    // run on in.png
  // Also decides a check: when it is empty the long word stands in the step itself, so the step
  // quoted at the start of the message must be cut as well.
  std::string cube;    // when not empty, the contents of look.cube
  std::string word;    // the long word
  std::string before;  // what the message shows right before the cut word
};

std::string Run(char c, std::size_t n) { return std::string(n, c); }

// The first n UTF-8 characters of s.
std::string FirstChars(const std::string& s, std::size_t n) {
  // A byte of the form 10xxxxxx continues a character and is not counted. The loop stops on the
  // first byte of character n + 1, so a character is never split: for "éé" and n = 1, byte 0
  // counts 1, byte 1 is skipped, byte 2 counts 2, and i = 2 keeps one whole é. A shorter string
  // comes back whole.
  std::size_t i = 0;
  for (std::size_t chars = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && ++chars > n) break;
  return s.substr(0, i);
}

std::string Repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The two cube cases carry their word in look.cube, the others in the step. In the last case the
// 60 characters are the quote and 59 é, which is 119 bytes, so a cut counted in bytes would fail
// it.
const std::vector<LongWord> kLongWords = {
    {"cube number", "PictureLut3DXKV(cube=look.cube)",
     "LUT_3D_SIZE 2\n0 0 " + Run('2', 300) + "x\n", Run('2', 300) + "x", "bad number '"},
    {"cube keyword", "PictureLut3DXKV(cube=look.cube)", "LUT_" + Run('K', 300) + " 1\n",
     "LUT_" + Run('K', 300), "unknown keyword "},
    {"step literal", "ReplaceColorXKV(&c" + Run('F', 300) + ", &c000000)", "", "&c" + Run('F', 300),
     "bad colour "},
    {"argument of the wrong type", "InvertXKV(1, 2, 3, \"" + Run('A', 300) + "\")", "",
     "\"" + Run('A', 300) + "\"", "must be an integer, not "},
    {"class property", "PictureSepiaXKV(" + Run('P', 300) + "=1)", "", Run('P', 300),
     "has no property "},
    {"method name", Run('M', 300) + "(1)", "", Run('M', 300), "unknown method "},
    {"characters, not bytes", "InvertXKV(1, 2, 3, \"" + Repeat("\xC3\xA9", 300) + "\")", "",
     "\"" + Repeat("\xC3\xA9", 300) + "\"", "must be an integer, not "},
};

class LongWords : public CliTest, public ::testing::WithParamInterface<LongWord> {};

TEST_P(LongWords, AreCutInMessages) {
  const LongWord& c = GetParam();
  WritePng("in.png", Pattern(5, 4));
  if (!c.cube.empty()) Write("look.cube", c.cube);
  const ToolResult r = Tool({"run", "in.png", c.step});
  EXPECT_NE(r.status, 0);
  // Must come before the newline check: for an empty string find gives npos and size() - 1 wraps
  // round to the same value, so that check would pass.
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  // The limit is pinned from both sides: 60 characters followed by "..." must appear, and the next
  // check fails if 61 of them appear anywhere, the quoted step included.
  EXPECT_NE(r.err.find(c.before + FirstChars(c.word, 60) + "..."), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(FirstChars(c.word, 61)), std::string::npos) << r.err;
  // Counted in bytes: in the é case the cut step takes 20 + 40 × 2 = 100 and the cut word 119,
  // which leaves 181 for the fixed words.
  EXPECT_LT(r.err.size(), 400u) << r.err;
  // The step itself, quoted at the start of the message, is cut too.
  if (c.cube.empty()) {
    // The 60 characters count from the start of the step, not of the word: `InvertXKV(1, 2, 3, "`
    // uses up 20, so 40 of the A's follow it. The step that names look.cube is shorter than 60 and
    // stays whole.
    EXPECT_EQ(r.err.rfind("xkvpic: step 1 \"" + FirstChars(c.step, 60) + "...\": ", 0), 0u)
        << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Messages, LongWords, ::testing::ValuesIn(kLongWords), ByName());

struct Convention {
  const char* name;
  std::vector<std::string> args;  // "FAKE" stands for the fake plugin's path
  int status;
  // When this is empty and the status is 0, standard error is compared as a whole with "", because
  // a search for an empty part succeeds on any text.
  std::string message;  // part of standard error ("" for none at all)
  std::string absent;   // not on standard error
};

// In the shell split case the hint joins the words up to the one that closes the parenthesis and
// leaves the InvertXKV after it out. With no words after an unclosed step there is nothing to
// join, so no quoting may be suggested.
const std::vector<Convention> kConventions = {
    {"misspelt method",
     {"run", "in.png", "InvertXVK"},
     2,
     "unknown method InvertXVK (see xkvpic list); did you mean InvertXKV?",
     ""},
    {"method without its suffix",
     {"run", "in.png", "ChangeBrightnessLinear(3)"},
     2,
     "unknown method ChangeBrightnessLinear (see xkvpic list); did you mean "
     "ChangeBrightnessLinearXKV?",
     ""},
    {"after --, no option",
     {"run", "in.png", "--", "-o", "out.png"},
     2,
     "step 1 \"-o\": a step starts with a method or class name",
     ""},
    {"nothing written",
     {"run", "in.png", "InvertXKV"},
     0,
     "xkvpic: nothing was written: no step printed a result and there is no -o OUTPUT",
     ""},
    {"a result printed", {"run", "in.png", "CountColorXKV(&cFFFFFF)"}, 0, "", ""},
    {"shell split",
     {"run", "in.png", "InvertXKV(1,", "2,", "3,", "4)", "InvertXKV"},
     2,
     "step 1 \"InvertXKV(1,\": missing ')': the shell split the step at its spaces; quote it "
     "whole, as 'InvertXKV(1, 2, 3, 4)'",
     ""},
    {"unclosed and last", {"run", "in.png", "InvertXKV(1, 2"}, 2, "missing ')'", "quote it"},
    {"picture file as a memory block",
     {"run", "in.png", "FakeTableXKV(big.png)", "--plugin", "FAKE"},
     2,
     "FakeTableXKV argument 1 (table as memoryblock): big.png is a PNG file, not the bytes of a "
     "memory block (give --raw to pass its bytes as they are)",
     ""},
    {"picture file as a string",
     {"run", "in.png", "FakeEchoXKV(in.bmp)", "--plugin", "FAKE"},
     2,
     "in.bmp is a BMP file, not the bytes of a string",
     ""},
    {"--raw passes the bytes",
     {"run", "in.png", "FakeEchoXKV(in.bmp)", "--raw", "--plugin", "FAKE"},
     0,
     "",
     ""},
    {"a binary picture string is a string",
     {"run", "in.png", "FakeEchoXKV(in.ppic)", "--plugin", "FAKE"},
     0,
     "",
     ""},
    {"a table that starts as a BMP would",
     {"run", "in.png", "FakeTableXKV(bm.tbl)", "--plugin", "FAKE"},
     0,
     "nothing was written",
     "is a BMP file"},
    {"nil: sizes that differ",
     {"run", "in.png", "MergePictureXKV(@, small.png)", "-o", "out.png"},
     1,
     "MergePictureXKV gave nil (no picture): the two pictures differ in width or height",
     ""},
    {"nil: a short table",
     {"run", "in.png", "TransformColorsXKV(short.tbl, t.tbl, t.tbl)", "-o", "out.png"},
     1,
     "TransformColorsXKV gave nil (no picture): a table holds fewer than 256 bytes",
     "is nil"},
    {"nil: a channel picture too small",
     {"run", "in.png", "ReplaceBlueChannelXKV(small.png)", "-o", "out.png"},
     1,
     "gave nil (no picture): the channel picture is narrower or lower than the picture",
     ""},
    {"nil: the conditions listed",
     {"run", "in.png", "BuildPictureWithPicHandleDataXKV(\"abc\")", "-o", "out.png"},
     1,
     "gave nil (no picture); it gives nil when the data is nil or empty; or when the data is not "
     "QuickDraw picture data",
     ""},
    {"nil: a method without known conditions",
     {"run", "in.png", "FakeBlendXKV(@, small.png, 0.5)", "--plugin", "FAKE"},
     1,
     "FakeBlendXKV gave nil (no picture)\n",
     ""},
};

class Conventions : public CliTest, public ::testing::WithParamInterface<Convention> {};

TEST_P(Conventions, HelpTheUserAlong) {
  const Convention& c = GetParam();
  WritePng("in.png", Pattern(9, 6));
  WritePng("--odd.png", Pattern(9, 6));
  WritePng("small.png", Pattern(4, 4));
  WritePng("big.png", Pattern(40, 30));
  Write("in.bmp", xkvcli::EncodeBmp(Pattern(9, 6), false));
  ASSERT_EQ(Tool({"run", "in.png", "-o", "in.ppic", "--plugin", FakePlugin()}).status, 0);
  // One byte short of the 256 that a table needs; t.tbl has exactly enough, so only the first
  // argument can be the reason for nil.
  Write("short.tbl", std::string(255, 'x'));
  Write("t.tbl", std::string(256, 'x'));
  // Begins with the two letters of a BMP file but is a plain table of 256 bytes, so those letters
  // alone must not get it refused.
  Write("bm.tbl", "BM" + std::string(254, '\x07'));
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(a == "FAKE" ? FakePlugin() : a);
  const ToolResult r = Tool(args);
  EXPECT_EQ(r.status, c.status) << r.err;
  if (c.message.empty() && c.status == 0) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  if (!c.absent.empty()) {
    EXPECT_EQ(r.err.find(c.absent), std::string::npos) << r.err;
  }
  // At most one line, not exactly one, because some cases expect silence.
  EXPECT_LE(Lines(r.err).size(), 1u) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Messages, Conventions, ::testing::ValuesIn(kConventions), ByName());

// The versions come from the build's one number; the plugin's is read from
// its file, so a plugin without the marker is "unknown".
TEST_F(CliTest, VersionNamesTheToolAndThePlugin) {
  ToolResult r = Tool({"--version"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string plugin = fs::path(ToolPath()).parent_path() / "libxkvpic.so";
  EXPECT_EQ(r.out,
            std::string("xkvpic " XKV_VERSION "\nplugin " XKV_VERSION " (") + plugin + ")\n");
  r = Tool({"--version", "--plugin", FakePlugin()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("xkvpic " XKV_VERSION "\nplugin unknown (") + FakePlugin() + ")\n");
  // A plugin that cannot be found makes the exit status 1, yet the tool's own version is still
  // printed.
  r = Tool({"--version", "--plugin", "nosuch.so"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "xkvpic " XKV_VERSION "\n");
  EXPECT_NE(r.err.find("no plugin at"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace xkvclitest
