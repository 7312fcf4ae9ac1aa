// Chains of pixel-wise steps go through in strips of rows: the output's
// bytes are those of the picture run whole, for every such method, strip
// heights that do and do not divide the picture, and rows given by the
// arguments that cross the strips' edges. Anything else goes whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "cli/formats/files.h"
#include "cli/platform/cli_error.h"
#include "cli/session/resolve.h"
#include "cli/session/session.h"
#include "cli/session/step.h"
#include "cli/tests/tool.h"

namespace xkvclitest {
namespace {

using xkvcli::Format;
using xkvcli::OutputChoice;
using xkvcli::OutputFiles;
using xkvcli::PreparedStep;
using xkvcli::Session;
using xkvcli::SessionOptions;
using xkvcli::StepResult;

class Strips : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    // 61 x 45, odd in both, with alpha that varies, and pictures of its size
    // for the steps that take one.
    WritePng("in.png", Pattern(61, 45, 1, true), true);
    WritePng("other.png", Pattern(61, 45, 2), false);
    WritePng("large.png", Pattern(70, 50, 3), false);
    Write("in.jpg", xkvcli::EncodeJpeg(Pattern(61, 45, 4), 90));
    Write("in.tif", xkvcli::Encode(Format::Tiff, Pattern(61, 45, 5, true), true));
    // Tiles of 16 x 16, the last ones cut by the picture's edges.
    ASSERT_EQ(
        std::system(("convert " + Quoted(Path("in.png")) +
                     " -define tiff:tile-geometry=16x16 -compress zip " + Quoted(Path("tiled.tif")))
                        .c_str()),
        0);
    std::string table;
    for (int i = 0; i < 256; ++i) table += static_cast<char>((i * 7 + 3) & 0xFF);
    Write("t.bin", table);
  }

  std::vector<PreparedStep> Prepare(const std::vector<std::string>& words) {
    std::vector<PreparedStep> steps;
    for (const xkvcli::Step& s : xkvcli::ParseSteps(words, 1))
      steps.push_back(xkvcli::PrepareStep(ip.H().Catalogue(), s));
    return steps;
  }
  SessionOptions Options(std::int32_t rows) {
    SessionOptions o;
    o.baseFolder = dir.string();
    o.stripRows = rows;
    o.warn = [this](const std::string& w) { warnings.push_back(w); };
    return o;
  }
  // The output's bytes by RunToFile, and how it ran.
  std::string Streamed(const std::string& input, const std::vector<std::string>& words,
                       const std::string& output, std::int32_t rows, Session::Ran* ran,
                       SessionOptions options = {}, const OutputChoice& choice = {}) {
    SessionOptions o = Options(rows);
    o.depth = options.depth ? options.depth : 32;
    o.colourToSrgb = options.colourToSrgb;
    Session session(ip.H(), o);
    const std::vector<PreparedStep> steps = Prepare(words);
    OutputFiles files;
    *ran = session.RunToFile(input, "", steps, files, Path(output), *xkvcli::FormatOfPath(output),
                             choice, [](const PreparedStep&, const StepResult&) {});
    files.Commit();
    return ReadBytes(dir / output);
  }
  // The same, read, run and written whole.
  std::string Whole(const std::string& input, const std::vector<std::string>& words,
                    const std::string& output, SessionOptions options = {},
                    const OutputChoice& choice = {}) {
    SessionOptions o = Options(0);
    o.depth = options.depth ? options.depth : 32;
    o.colourToSrgb = options.colourToSrgb;
    Session session(ip.H(), o);
    session.RunSteps(input, "", Prepare(words), [](const PreparedStep&, const StepResult&) {});
    OutputFiles files;
    const std::string path = Path("whole-" + output);
    session.Write(files, path, session.Current(), *xkvcli::FormatOfPath(output), choice);
    files.Commit();
    return ReadBytes(path);
  }

  InProcess ip;
  std::vector<std::string> warnings;
};

// Every method whose notes call it pixel-wise, alone and in chains, at strip
// heights of one row, of a few that leave a short last strip, and of more
// than the picture has.
TEST_F(Strips, GiveTheWholePicturesBytes) {
  const std::vector<std::vector<std::string>> chains = {
      {},
      {"InvertXKV"},
      {"InvertXKV(10, 5, 30, 17)"},
      {"InvertXKV(-5, -5, 30, 30)"},
      {"InvertXKV(3, 30, 2147483647, 2147483647)"},
      {"InvertXKV(3, 20, 10, -4)"},
      {"InvertXKV(0, 44, 61, 1)"},
      {"ChangeBrightnessAbsoluteXKV(30, 0, -30)", "ChangeBrightnessLinearXKV(120, 0, -120)"},
      {"ChangeBrightnessAbsoluteXKV(80)", "ChangeBrightnessLinearXKV(-100)"},
      {"ChangeCustomXKV(1.5, -40)", "ChangeContrastXKV(0.8)", "ChangeContrastXKV(1, 0, -0.5)"},
      {"ChangeSaturationXKV(60)", "TintPictureXKV(@, &c808080, &cA07040)"},
      {"TransformColorsXKV(t.bin, t.bin, t.bin)"},
      {"ReplaceColorXKV(&c000000, &cFF0000)", "ExtractColorXKV(&cFF0000, &c00FF00, &c0000FF)"},
      {"ReplaceRedChannelXKV(other.png)", "ReplaceGreenChannelXKV(@)",
       "ReplaceBlueChannelXKV(other.png)"},
      {"CombinePicturesXKV(other.png, @, other.png)", "MergePictureXKV(@, other.png)"},
      {"EmbeddedMaskXKV(true)"},
      {"EmbeddedMaskXKV(false)=other.png", "InvertXKV(4, 9, 20, 20)"},
      {"PictureSepiaXKV(MinX=5, MaxX=40, MinY=7, MaxY=30, SepiaRed=40)"},
      {"PictureSepiaXKV(MinY=-3, MaxY=0)"},
      {"PictureSepiaXKV(MinY=20, MaxY=10)"},
      {"PictureSepiaXKV(MinY=50)"},
      {"PictureLut3DXKV(identity, MinY=12, MaxY=13)", "ChangeContrastXKV(-0.6)"},
  };
  for (const char* input : {"in.png", "in.jpg", "in.tif", "tiled.tif"})
    for (const char* output : {"out.png", "out.jpg", "out.tif", "out.pam"})
      for (const std::vector<std::string>& chain : chains)
        for (std::int32_t rows : {1, 4, 7, 45, 1000}) {
          std::string steps;
          for (const std::string& s : chain) steps += s + " ";
          SCOPED_TRACE(std::string(input) + " -> " + output + ", " + steps + "in strips of " +
                       std::to_string(rows));
          Session::Ran ran = Session::Ran::Whole;
          const std::string streamed = Streamed(input, chain, output, rows, &ran);
          EXPECT_EQ(ran, Session::Ran::InStrips);
          ASSERT_TRUE(streamed == Whole(input, chain, output)) << "the bytes differ";
        }
  EXPECT_TRUE(ip.Balanced()) << ip.H().GetBooks().Report();
}

// Random strip heights with random rectangles, and the options that change
// how the picture is read and written.
TEST_F(Strips, RandomStripsAndOptionsGiveTheSameBytes) {
  std::mt19937 random(7);
  for (int round = 0; round < 40; ++round) {
    const int top = int(random() % 60) - 8, height = int(random() % 60) - 5;
    const std::vector<std::string> chain = {
        "InvertXKV(2, " + std::to_string(top) + ", 50, " + std::to_string(height) + ")",
        "PictureSepiaXKV(MinY=" + std::to_string(random() % 50) +
            ", MaxY=" + std::to_string(random() % 50) + ")"};
    SessionOptions options;
    options.depth = round % 3 == 0 ? 24 : 32;
    OutputChoice choice;
    choice.alpha = round % 4 == 1   ? xkvcli::AlphaOut::Picture
                   : round % 4 == 2 ? xkvcli::AlphaOut::None
                                    : xkvcli::AlphaOut::Input;
    choice.strip = round % 5 == 0;
    const std::int32_t rows = 1 + std::int32_t(random() % 50);
    SCOPED_TRACE(chain[0] + " " + chain[1] + " in strips of " + std::to_string(rows) + ", round " +
                 std::to_string(round));
    Session::Ran ran = Session::Ran::Whole;
    const std::string streamed = Streamed("in.png", chain, "out.png", rows, &ran, options, choice);
    EXPECT_EQ(ran, Session::Ran::InStrips);
    ASSERT_TRUE(streamed == Whole("in.png", chain, "out.png", options, choice))
        << "the bytes differ";
  }
  EXPECT_TRUE(ip.Balanced()) << ip.H().GetBooks().Report();
}

// What cannot go in strips goes whole, to the same bytes.
TEST_F(Strips, OtherChainsAndFilesGoWhole) {
  WritePng("tall.png", Pattern(45, 61, 5), false);
  ASSERT_EQ(std::system(("convert " + Quoted(Path("in.png")) + " -interlace PNG " +
                         Quoted(Path("interlaced.png")))
                            .c_str()),
            0);
  struct Case {
    const char* input;
    std::vector<std::string> chain;
    const char* output;
  } cases[] = {
      {"in.png", {"ScrollXKV(3, 4, true, false)"}, "out.png"},
      {"in.png", {"ReplaceRedChannelXKV(large.png)"}, "out.png"},
      {"in.png", {"MergePictureXKV(@, tall.png)"}, "out.png"},
      {"in.png", {"InvertXKV"}, "out.bmp"},
      {"in.png", {"InvertXKV"}, "out.ppic"},
      {"interlaced.png", {"InvertXKV"}, "out.png"},
      {"in.png", {"CountColorXKV(&c000000)"}, "out.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " " + c.chain[0] + " -> " + c.output);
    Session::Ran ran = Session::Ran::InStrips;
    std::string streamed;
    try {
      streamed = Streamed(c.input, c.chain, c.output, 5, &ran);
    } catch (const std::exception&) {
      // A chain that gives nil fails the same way whole.
      EXPECT_THROW(Whole(c.input, c.chain, c.output), std::exception);
      continue;
    }
    EXPECT_EQ(ran, Session::Ran::Whole);
    EXPECT_TRUE(streamed == Whole(c.input, c.chain, c.output)) << "the bytes differ";
  }
  EXPECT_TRUE(ip.Balanced()) << ip.H().GetBooks().Report();
}

// Failures in strips are those of the whole run: the reading's first, then
// the step's; no output is left.
TEST_F(Strips, FailLikeTheWholeRun) {
  std::string png = ReadBytes(dir / "in.png");
  Write("cut.png", png.substr(0, png.size() / 2));
  // Rows come out of a cut JPEG before its reader fails.
  const std::string jpg = xkvcli::EncodeJpeg(Pattern(200, 300, 6), 90);
  Write("cut.jpg", jpg.substr(0, jpg.size() * 3 / 5));
  struct Case {
    const char* input;
    std::vector<std::string> chain;
  } cases[] = {
      {"in.png", {"ReplaceRedChannelXKV(nil)"}},
      {"cut.png", {"InvertXKV"}},
      {"cut.png", {"ReplaceRedChannelXKV(nil)"}},
      {"cut.jpg", {"ReplaceRedChannelXKV(nil)"}},
      {"cut.jpg", {"InvertXKV"}},
      {"in.png", {"InvertXKV", "ReplaceRedChannelXKV(missing.png)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " " + c.chain.back());
    std::string whole, streamed;
    try {
      Whole(c.input, c.chain, "out.png");
    } catch (const xkvcli::CliError& e) {
      whole = e.what();
    }
    Session::Ran ran;
    try {
      Streamed(c.input, c.chain, "out.png", 3, &ran);
    } catch (const xkvcli::CliError& e) {
      streamed = e.what();
    }
    EXPECT_NE(whole, "");
    EXPECT_EQ(streamed, whole);
    EXPECT_FALSE(fs::exists(dir / "out.png"));
  }
  EXPECT_TRUE(ip.Balanced()) << ip.H().GetBooks().Report();
}

}  // namespace
}  // namespace xkvclitest
