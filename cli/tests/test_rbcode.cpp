// The REALbasic code that the gallery and the playground show, parsed with a
// checker of the declarations that the real plugin registers: every step of
// the notes and chains of them compile as written.
#include <algorithm>
#include <memory>

#include "base/text.h"
#include "cli/session/caption.h"
#include "cli/session/method_notes.h"
#include "cli/tests/rb_checker.h"
#include "cli/tests/tool.h"

namespace xkvclitest {
namespace {

using xkvcli::PreparedStep;

class RealbasicCode : public ::testing::Test {
 protected:
  // The real plugin's, made on first use: one host at a time.
  const std::vector<xkvhost::CatalogueEntry>& Catalogue() {
    if (!ip) ip = std::make_unique<InProcess>();
    return ip->H().Catalogue();
  }
  std::unique_ptr<InProcess> ip;

  std::vector<PreparedStep> Prepare(const std::vector<std::string>& steps) {
    std::vector<PreparedStep> prepared;
    for (std::size_t i = 0; i < steps.size(); ++i)
      prepared.push_back(xkvcli::PrepareStep(Catalogue(), xkvcli::ParseStep(steps[i], int(i) + 1)));
    return prepared;
  }
  std::string Fragment(const std::vector<std::string>& steps, const std::string& input) {
    return xkvcli::RealbasicFragment(Prepare(steps), input);
  }
  // The problems of the fragment, with the fragment, for a failure message.
  std::string Problems(const std::string& code, bool pictureGiven = false) {
    std::map<std::string, std::string> given;
    if (pictureGiven) given["p"] = "Picture";
    const std::vector<std::string> problems = CheckRealbasic(code, Catalogue(), given);
    return problems.empty() ? "" : xkv::base::Join(problems, "\n") + "\nin:\n" + code;
  }
};

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The checker refuses what a REALbasic compiler refuses; each case is one
// fault that generated code has had or could have.
TEST_F(RealbasicCode, CheckerFindsTheFaultsOfAFragment) {
  struct Case {
    const char* code;
    const char* problem;  // in the report; "" when the fragment compiles
  };
  const Case cases[] = {
      {"Dim p2 As Picture = p.InvertXKV\nDim n As Integer = p2.CountColorXKV(&cFFFFFF)", ""},
      {"p2 = p.InvertXKV", "p2 is not declared"},
      {"Dim p2 As Picture = q.InvertXKV", "q is not declared"},
      {"Dim f As New PictureSepiaXKV\nDim f As New PictureLut3DXKV", "f is declared again"},
      {"Dim n As Integer\nDim N As Double", "N is declared again"},
      {"Dim ok As Boolean = p.InvertXKV", "a Picture assigned to ok"},
      {"Dim p2 As Picture = p.InvertXKV(1, 2, 3)", "no overload of p.InvertXKV takes"},
      {"Dim n As Integer = p.CountColorXKV(255)", "no overload of p.CountColorXKV takes (Integer)"},
      {"Dim p2 As Picture = p.ChangeSaturationXKV(0.5)", "no overload"},
      {"Dim p2 As Picture = p.ChangeContrastXKV(1)", ""},  // an integer passes as a double
      {"Dim s As String = PicturetoBinaryStringXKV(p)\n"
       "Dim p2 As Picture = BinaryStringtoPictureXKV(nil)",
       "no overload of BinaryStringtoPictureXKV takes (Nil)"},
      {"Dim q As Picture = BinaryStringtoPictureXKV(\"\")", ""},
      {"Dim f As New PictureSepiaXKV\nf.SepiaRed = 0.5", "a Double assigned to f.SepiaRed"},
      {"Dim f As New PictureSepiaXKV\nf.Sepia = 5", "PictureSepiaXKV has no Sepia"},
      {"Dim f As New PictureSepiaXKV\nf.Table(1, 2, 3, 0) = 17.0", "PictureSepiaXKV has no Table"},
      {"Dim f As New PictureLut3DXKV\nf.Table(1, 2, 3) = 17.0", "no overload of f.Table"},
      {"Dim f As New PictureLut3DXKV\nf.Table(1, 2, 3, 0) = 17.0\nDim d As Double = f.Table(1, 2, "
       "3, 0)",
       ""},
      {"Dim f As PictureSepiaXKV = nil\nf.SourcePicture = p\nDim p2 As Picture\n"
       "If f.Run Then p2 = f.DestinationPicture",
       ""},
      {"Dim f As New Picture", "not a class of the plugin"},
      {"p.ScrollXKV(1, 2, True, False)", "the Boolean that p.ScrollXKV returns is thrown away"},
      {"Dim ok As Boolean = p.ScrollXKV(1, 2, 1, False)", "no overload"},
      {"p.Graphics.PaintDesktopXKV", ""},
      {"p.PaintDesktopXKV", "Picture has no PaintDesktopXKV"},
      {"Dim red As MemoryBlock\nDim blue As MemoryBlock\nDim green As MemoryBlock\n"
       "Dim count As Integer\np.CountColorsXKV(red, blue, green, count)",
       ""},
      {"Dim red As MemoryBlock\np.CountColorsXKV(red, nil, nil, 0)", "no overload"},  // byref
      {"Dim t As String = \"abc\"\nDim p2 As Picture = p.TransformColorsXKV(t, t, t)",
       "no overload"},
      {"Dim m As MemoryBlock = \"abc\"\nDim p2 As Picture = p.TransformColorsXKV(m, m, m)", ""},
      {"Dim mask As Picture = GetFolderItem(\"mask.png\").OpenAsPicture\n"
       "p.EmbeddedMaskXKV(False) = mask",
       ""},
      {"p.EmbeddedMaskXKV(False) = 5", "a Integer assigned to p.EmbeddedMaskXKV"},
      {"p.InvertXKV = p", "p.InvertXKV cannot be assigned to"},
      {"Dim r As Integer\nFor r = 0 To 15\nNext\nNext", "no For to close"},
      {"Dim r As Integer\nFor r = 0 To 15", "the For block is not closed"},
      {"Dim d As Double\nFor d = 0 To 15\nNext", "the loop variable d is a Double"},
      {"Dim n As Integer\nIf n Then n = 1", "If takes a Boolean"},
      {"Dim Next As Integer", "reserved"},
      {"' a comment\nDim s As String = \"say \"\"hi\"\"\" ' another", ""},
      {"Dim s As String = \"open", "string not closed"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> problems =
        CheckRealbasic(c.code, Catalogue(), {{"p", "Picture"}});
    const std::string all = xkv::base::Join(problems, "\n");
    if (std::string(c.problem).empty())
      EXPECT_EQ(all, "") << c.code;
    else
      EXPECT_NE(all.find(c.problem), std::string::npos) << c.code << "\n=> " << all;
  }
}

// Each step of the notes (and the default step of an entry without one), as
// the playground copies it from the chart and as the gallery captions it; in
// the real plugin and in the fake one, whose entries have no notes.
TEST_F(RealbasicCode, EveryStepOfTheNotesCompiles) {
  for (const std::string& plugin : {std::string(), FakePlugin()}) {
    InProcess host(plugin);
    std::vector<std::vector<std::string>> chains;
    for (const xkvhost::CatalogueEntry* e : xkvcli::StepEntries(host.H())) {
      const xkvcli::MethodNote* note = xkvcli::NoteForLine(e->Line());
      if (note && !note->tiles.empty())
        for (const auto& tile : note->tiles) chains.push_back(tile);
      else
        chains.push_back({xkvcli::DefaultStep(host.H(), *e)});
    }
    ASSERT_GT(chains.size(), plugin.empty() ? 30u : 3u);
    for (const auto& steps : chains) {
      std::vector<PreparedStep> prepared;
      for (std::size_t i = 0; i < steps.size(); ++i)
        prepared.push_back(
            xkvcli::PrepareStep(host.H().Catalogue(), xkvcli::ParseStep(steps[i], int(i) + 1)));
      const std::string code = xkvcli::RealbasicFragment(prepared, "chart.png");
      EXPECT_EQ(xkv::base::Join(CheckRealbasic(code, host.H().Catalogue()), "\n"), "") << code;
      EXPECT_EQ(code.find("Dim p As Picture = GetFolderItem(\"chart.png\").OpenAsPicture"),
                code.find("Dim "))
          << "the input is loaded first:\n"
          << code;
      // The gallery's tile: the chart is `p`, as its first tile says.
      const std::string tile = xkvcli::RealbasicFragment(prepared, "");
      EXPECT_EQ(
          xkv::base::Join(CheckRealbasic(tile, host.H().Catalogue(), {{"p", "Picture"}}), "\n"), "")
          << tile;
    }
  }
}

// Chains as people make them: the same class twice, one file for several
// arguments, files whose names are the code's own variables or words.
TEST_F(RealbasicCode, ChainsDeclareEachNameOnceWithOneType) {
  struct Case {
    std::vector<std::string> steps;
    std::vector<std::string> lines;  // each must be in the fragment
  };
  const Case cases[] = {
      {{"PictureSepiaXKV(SepiaRed=40)", "ChangeContrastXKV(0.5)", "PictureSepiaXKV(FactorBlue=1)",
        "PictureLut3DXKV(identity)", "PictureLut3DXKV(cube=look.cube, MinX=10)",
        "PictureLut3DXKV(cube=warm.cube)", "PictureLut3DXKV(table=look.bin)"},
       {"Dim sepia1 As New PictureSepiaXKV", "Dim sepia2 As New PictureSepiaXKV",
        "sepia2.SourcePicture = p3", "Dim lut1 As New PictureLut3DXKV", "lut2.SourcePicture = p5",
        "If lut2.Run Then p6 = lut2.DestinationPicture",
        "sepia2.FactorBlue = 1  ' the weight of green (swapped by design)",
        "cube = GetFolderItem(\"warm.cube\").OpenAsTextFile", "node = 0",
        "If lut4.Run Then p8 = lut4.DestinationPicture"}},
      {{"CountColorsXKV(nil, nil, nil, 0)", "InvertXKV", "CountColorsXKV(nil, nil, nil, 0)",
        "CountColorXKV(&cFFFFFF)", "CountColorXKV(&c000000)"},
       {"Dim red As MemoryBlock", "p2.CountColorsXKV(red, blue, green, count)",
        "n = p2.CountColorXKV(&c000000)"}},
      {{"ReplaceRedChannelXKV(other.png)", "MergePictureXKV(@, other.png)",
        "CombinePicturesXKV(other.png, other.png, other.png)",
        "TransformColorsXKV(posterize.tbl, posterize.tbl, identity.tbl)"},
       {"Dim other As Picture = GetFolderItem(\"other.png\").OpenAsPicture",
        "Dim p4 As Picture = CombinePicturesXKV(other, other, other)",
        "Dim bs As BinaryStream = GetFolderItem(\"posterize.tbl\").OpenAsBinaryFile(False)",
        "Dim posterize As MemoryBlock = bs.Read(bs.Length)",
        "bs = GetFolderItem(\"identity.tbl\").OpenAsBinaryFile(False)"}},
      // Files named like the code's variables and REALbasic's words.
      {{"ReplaceRedChannelXKV(p2.png)", "MergePictureXKV(@, n.png)", "CountColorXKV(&cFFFFFF)",
        "ReplaceBlueChannelXKV(next.png)", "ReplaceGreenChannelXKV(P.png)",
        "PictureLut3DXKV(table=lut1.bin)", "BinaryStringtoPictureXKV(2.ppic)",
        "BinaryStringtoPictureXKV(nil)", "MergePictureXKV(@, red.png)",
        "CountColorsXKV(nil, nil, nil, 0)"},
       {"Dim f_next As Picture = GetFolderItem(\"next.png\").OpenAsPicture",
        "Dim f_2 As String = bs.Read(bs.Length)",
        "Dim p10 As Picture = BinaryStringtoPictureXKV(\"\")", "Dim red2 As MemoryBlock",
        "p11.CountColorsXKV(red2, blue, green, count)"}},
      // Text with line ends and quotes; a picture's page.
      {{"BinaryStringtoPictureXKV(\"PPIC\n\"\"a\"\"\tb\")", "MergePictureXKV(@, anim.gif[2])"},
       {"Dim p2 As Picture = BinaryStringtoPictureXKV(\"PPIC\" + Chr(10) + \"\"\"a\"\"\" + Chr(9) "
        "+ \"b\")",
        "Dim anim As Picture = GetFolderItem(\"anim.gif\").OpenAsPicture  ' xkvpic reads page [2] "
        "of the file"}},
      {{"EmbeddedMaskXKV(false)=mask.png", "EmbeddedMaskXKV(true)",
        "EmbeddedMaskXKV(false)=mask.png", "PaintDesktopXKV", "ScrollXKV(1, 2, true, false)",
        "ScrollXKV(3, 4, false, false)"},
       {"p.EmbeddedMaskXKV(False) = mask", "p2.EmbeddedMaskXKV(False) = mask",
        "ok = p2.ScrollXKV(3, 4, False, False)"}},
  };
  for (const Case& c : cases) {
    const std::string code = Fragment(c.steps, "photo one.jpg");
    EXPECT_EQ(Problems(code), "");
    for (const std::string& line : c.lines)
      EXPECT_NE(("\n" + code + "\n").find("\n" + line + "\n"), std::string::npos)
          << line << "\nin:\n"
          << code;
    // Each file is opened once, however many arguments name it.
    for (const char* file : {"other.png", "posterize.tbl", "mask.png", "look.cube"})
      EXPECT_LE(Count(code, std::string("GetFolderItem(\"") + file + "\")"), 1u) << code;
  }
}

// A table from a file is filled by statements that read it, not named in a
// comment; the loops are closed and use the table's own setter.
TEST_F(RealbasicCode, TablesAreFilledByTheCode) {
  for (const std::string setting : {"cube=look.cube", "table=look.bin", "identity"}) {
    const std::string code = Fragment({"PictureLut3DXKV(" + setting + ")"}, "chart.png");
    EXPECT_EQ(Problems(code), "");
    std::size_t filled = 0;
    for (const std::string& line : Lines(code)) {
      const std::size_t at = line.find("lut1.Table(");
      if (at == std::string::npos) continue;
      EXPECT_EQ(line.find('\''), std::string::npos) << line;
      EXPECT_NE(line.find(") = "), std::string::npos) << line;
      ++filled;
    }
    EXPECT_GE(filled, 1u) << code;
    if (setting == "cube=look.cube") {
      EXPECT_NE(code.find("GetFolderItem(\"look.cube\").OpenAsTextFile"), std::string::npos);
    } else if (setting == "table=look.bin") {
      EXPECT_NE(code.find(".ReadDouble"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace xkvclitest
