// Words from the input in error messages: a long one is shown by its first 60
// characters and "...", wherever the message comes from.
#include "cli/tests/tool.h"

namespace xkvclitest {
namespace {

struct LongWord {
  const char* name;
  std::string step;    // run on in.png
  std::string cube;    // when not empty, the contents of look.cube
  std::string word;    // the long word
  std::string before;  // what the message shows right before the cut word
};

std::string Run(char c, std::size_t n) { return std::string(n, c); }

// The first n UTF-8 characters of s.
std::string FirstChars(const std::string& s, std::size_t n) {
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
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_NE(r.err.find(c.before + FirstChars(c.word, 60) + "..."), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(FirstChars(c.word, 61)), std::string::npos) << r.err;
  EXPECT_LT(r.err.size(), 400u) << r.err;
  // The step itself, quoted at the start of the message, is cut too.
  if (c.cube.empty()) {
    EXPECT_EQ(r.err.rfind("xkvpic: step 1 \"" + FirstChars(c.step, 60) + "...\": ", 0), 0u)
        << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Messages, LongWords, ::testing::ValuesIn(kLongWords),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

}  // namespace
}  // namespace xkvclitest
