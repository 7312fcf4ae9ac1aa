// The gallery as a reader uses it: its links, the commands it shows, its
// header, its regions on pictures of other sizes; the histogram chart; the
// README's examples run for real.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>

#include "cli/commands/readme.h"
#include "cli/session/histogram.h"
#include "cli/tests/tool.h"

namespace xkvclitest {
namespace {

std::string Unescaped(std::string s) {
  const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities)
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1))
      s.replace(at, std::strlen(from), to);
  return s;
}

// The text between `open` and the next `close` after it, unescaped; empty when absent.
std::string Between(const std::string& s, const std::string& open, const std::string& close) {
  const std::size_t b = s.find(open);
  if (b == std::string::npos) return "";
  const std::size_t e = s.find(close, b + open.size());
  return Unescaped(s.substr(b + open.size(), e - b - open.size()));
}

struct Figure {
  std::string html, status, entry, command, image, value;
};

std::vector<Figure> Figures(const std::string& html) {
  std::vector<Figure> out;
  for (std::size_t at = html.find("<figure "); at != std::string::npos;
       at = html.find("<figure ", at + 1)) {
    Figure f;
    f.html = html.substr(at, html.find("</figure>", at) - at);
    f.status = Between(f.html, "class=\"", "\"");
    f.entry = Between(f.html, "data-entry=\"", "\"");
    f.command = Between(f.html, "<pre class=\"cmd\"><code>", "</code>");
    f.image = Between(f.html, "<a href=\"", "\"");
    f.value = Between(f.html, "<span class=\"value\">", "</span>");
    out.push_back(f);
  }
  return out;
}

struct Tally {
  std::size_t pictures = 0, values = 0, nils = 0, histograms = 0;
};

// Runs every tile's command in a copy of the gallery folder: it writes the
// tile's file byte for byte, or prints what the tile shows.
Tally ExpectCommandsReproduce(const fs::path& gallery, const fs::path& copy,
                              const std::string& html) {
  fs::copy(gallery, copy);
  const std::string tool = ToolPath();
  Tally tally;
  for (const Figure& f : Figures(html)) {
    if (f.command.empty()) continue;  // the input's own tile
    SCOPED_TRACE(f.command);
    EXPECT_EQ(f.command.rfind("xkvpic run chart.png --mask chart-mask.png '", 0), 0u);
    std::string output;
    const int status = xkvcli::RunExample(copy.string(), f.command, tool, "", &output);
    const bool svg = f.image.size() > 4 && f.image.compare(f.image.size() - 4, 4, ".svg") == 0;
    if (f.status == "ok") {
      EXPECT_NE(f.command.find((svg ? " --histogram " : " -o ") + f.image), std::string::npos)
          << "the command writes the tile's file " << f.image;
      EXPECT_EQ(status, 0) << output;
      EXPECT_EQ(ReadBytes(copy / f.image), ReadBytes(gallery / f.image)) << f.image;
      ++(svg ? tally.histograms : tally.pictures);
    } else if (f.status == "value") {
      EXPECT_EQ(status, 0) << output;
      EXPECT_EQ(f.html.find("<img"), std::string::npos) << "no picture for a method without one";
      if (f.entry != "Picture MakeHBITMAPXKV as integer") {  // a new handle every time
        EXPECT_EQ(output, f.value + "\n");
      }
      ++tally.values;
    } else {
      EXPECT_EQ(f.status, "nil");
      EXPECT_EQ(status, 1);
      EXPECT_EQ(output, "xkvpic: " + f.value + "\n");
      ++tally.nils;
    }
  }
  return tally;
}

using Gallery = CliTest;

// Every link and picture of the page is a file of the folder, the header
// shows no path of this machine, and every tile's command reproduces it.
TEST_F(Gallery, CommandsReproduceTheirTilesAndLinksResolve) {
  ASSERT_EQ(Tool({"gallery", "-o", "g"}).status, 0);
  const std::string html = ReadBytes(dir / "g" / "index.html");

  const std::regex link("(?:href|src)=\"([^\"]*)\"");
  std::size_t links = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), link); it != std::sregex_iterator();
       ++it, ++links) {
    const std::string target = Unescaped((*it)[1]);
    EXPECT_TRUE(fs::is_regular_file(dir / "g" / target)) << target;
  }
  EXPECT_GT(links, 50u);

  // The header names the plugin by its file name and shows no folder of this machine.
  const std::string header = Between(html, "<header>", "</header>");
  EXPECT_NE(header.find("<code>libxkvpic.so</code>"), std::string::npos) << header;
  EXPECT_NE(header.find("the built-in test chart of 384 × 256 pixels"), std::string::npos);
  EXPECT_EQ(html.find(fs::path(ToolPath()).parent_path().string()), std::string::npos);
  EXPECT_EQ(html.find(dir.string()), std::string::npos);

  const Tally tally = ExpectCommandsReproduce(dir / "g", dir / "again", html);
  EXPECT_GT(tally.pictures, 30u);
  EXPECT_EQ(tally.histograms, 1u);
  EXPECT_GE(tally.values, 4u);  // HasMaskXKV, MakeHBITMAPXKV, CountColorXKV, ...
  EXPECT_GE(tally.nils, 1u);
}
// The two sepia weights whose names say another channel are flagged where
// a tile sets them, and only there.
TEST_F(Gallery, CaptionsFlagTheSwappedSepiaWeights) {
  ASSERT_EQ(Tool({"gallery", "-o", "g"}).status, 0);
  std::size_t flagged = 0;
  for (const Figure& f : Figures(ReadBytes(dir / "g" / "index.html"))) {
    const std::string code = Between(f.html, "<pre><code>", "</code>");
    for (const auto& [property, holds] :
         {std::pair<std::string, std::string>{"FactorBlue", "green"}, {"FactorGreen", "blue"}}) {
      const std::size_t at = code.find("." + property + " = ");
      const bool sets = at != std::string::npos;
      const std::string flag =
          property + " is the weight of " + holds + ": the name is swapped by design";
      if (sets) {
        const std::string line = code.substr(at, code.find('\n', at) - at);
        const std::string comment = "  ' the weight of " + holds + " (swapped by design)";
        EXPECT_EQ(line.substr(line.size() - std::min(line.size(), comment.size())), comment);
      }
      EXPECT_EQ(sets, f.html.find("<p class=\"flag\">" + flag + "</p>") != std::string::npos)
          << code;
      flagged += sets;
    }
    const std::size_t red = code.find(".FactorRed = ");
    if (red != std::string::npos) {
      EXPECT_EQ(code.substr(red, code.find('\n', red) - red).find('\''), std::string::npos)
          << "FactorRed weighs red: no comment";
    }
  }
  EXPECT_EQ(flagged, 2u);
}

// On a picture of another size the rectangle and region arguments scale with
// it: the inverted rectangle and the sepia region cover the same part of it.
TEST_F(Gallery, RegionsScaleWithTheInput) {
  struct Case {
    int width, height;
    bool alpha;
    const char* invert;
    const char* sepia;
  };
  const Case cases[] = {
      {192, 128, false, "'InvertXKV(20, 15, 80, 60)'",
       "'PictureSepiaXKV(MinX=48, MaxX=144, MinY=20, MaxY=100, SepiaRed=60, SepiaBlue=-30)'"},
      {480, 320, true, "'InvertXKV(50, 38, 200, 150)'",
       "'PictureSepiaXKV(MinX=120, MaxX=360, MinY=50, MaxY=250, SepiaRed=60, SepiaBlue=-30)'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    fs::remove_all(dir / "g");
    fs::remove_all(dir / "again");
    const Image in = Pattern(c.width, c.height, 3, c.alpha);
    WritePng("in.png", in, c.alpha);
    ASSERT_EQ(Tool({"gallery", Path("in.png"), "-o", "g"}).status, 0);
    const std::string html = ReadBytes(dir / "g" / "index.html");
    EXPECT_NE(html.find("chart.png</a>: in.png (" + std::to_string(c.width) + " × " +
                        std::to_string(c.height) + " pixels)"),
              std::string::npos)
        << Between(html, "<header>", "</header>");
    EXPECT_NE(html.find(c.alpha ? "its alpha in the fourth byte" : "0 in the fourth byte"),
              std::string::npos);
    // An RGB input stays RGB: a chart.png with an alpha of 0 everywhere would show nothing.
    EXPECT_EQ(ReadBytes(dir / "g" / "chart.png").at(25), c.alpha ? 6 : 2) << "PNG colour type";
    EXPECT_EQ(html.find(dir.string()), std::string::npos) << "no absolute path of the input";
    EXPECT_GT(ExpectCommandsReproduce(dir / "g", dir / "again", html).pictures, 30u);
    const Figure *invert = nullptr, *sepia = nullptr;
    std::vector<Figure> figures = Figures(html);
    for (const Figure& f : figures) {
      if (f.command.find("'InvertXKV(") != std::string::npos) invert = &f;
      if (f.entry == "class PictureSepiaXKV" && f.command.find("MinX") != std::string::npos)
        sepia = &f;
    }
    ASSERT_NE(sepia, nullptr);
    EXPECT_NE(sepia->command.find(c.sepia), std::string::npos) << sepia->command;
    ASSERT_NE(invert, nullptr);
    ASSERT_NE(invert->command.find(c.invert), std::string::npos) << invert->command;
    int l, t, w, h;
    ASSERT_EQ(std::sscanf(c.invert, "'InvertXKV(%d, %d, %d, %d)'", &l, &t, &w, &h), 4);
    const Image out = Read("g/" + invert->image);
    ASSERT_EQ(out.width, c.width);
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) {
        const bool inside = x >= l && x < l + w && y >= t && y < t + h;
        ASSERT_EQ(out.At(x, y) & 0xFFFFFF, inside ? ~in.At(x, y) & 0xFFFFFF : 0xFFFFFFu)
            << x << ", " << y;
      }
  }
}

// A log scale lifts a small count well off the baseline beside a huge one,
// where a linear scale leaves it on the baseline; labels are escaped.
TEST(HistogramSvg, LogScaleKeepsSmallCountsVisible) {
  std::vector<xkvcli::Histogram> blocks(1);
  blocks[0].label = "red & <more>";
  blocks[0].block = "red";
  blocks[0].counts.assign(256, 0);
  blocks[0].counts[0] = 1'000'000;
  blocks[0].counts[128] = 10;
  // The height of value v's point above the lowest point, as a fraction of the highest one's.
  auto height = [](const std::string& svg, int v) {
    const std::string points = Between(svg, "points=\"", "\"");
    std::vector<double> ys;
    std::istringstream in(points);
    std::string xy;
    while (in >> xy) ys.push_back(std::stod(xy.substr(xy.find(',') + 1)));
    EXPECT_EQ(ys.size(), 256u);
    const double base = *std::max_element(ys.begin(), ys.end());
    const double peak = *std::min_element(ys.begin(), ys.end());
    return (base - ys[v]) / (base - peak);
  };
  const std::string log = xkvcli::HistogramSvg(blocks, xkvcli::HistogramScale::Log);
  const std::string linear = xkvcli::HistogramSvg(blocks, xkvcli::HistogramScale::Linear);
  EXPECT_NEAR(height(log, 128), std::log1p(10.0) / std::log1p(1e6), 0.01);
  EXPECT_LT(height(linear, 128), 0.001);
  EXPECT_NE(log.find(">red &amp; &lt;more&gt; (block red)</text>"), std::string::npos);
  EXPECT_NE(log.find(">100000</text>"), std::string::npos) << "a power of ten is labelled";
  EXPECT_EQ(log.rfind("<svg ", 0), 0u);
  EXPECT_EQ(log.substr(log.size() - 7), "</svg>\n");
}

using HistogramFile = CliTest;

TEST_F(HistogramFile, TheToolWritesTheChartOnTheScaleAsked) {
  WritePng("in.png", Pattern(9, 6, 2));
  const std::vector<std::string> count = {"run", "in.png", "CountColorsXKV(nil, nil, nil, 0)",
                                          "--plugin", FakePlugin()};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = count;
    args.insert(args.end(), more.begin(), more.end());
    return Tool(args);
  };
  for (const char* scale : {"log", "linear"}) {
    ASSERT_EQ(with({"--histogram", std::string(scale) + ".svg", "--histogram-scale", scale}).status,
              0);
    ASSERT_EQ(with({"--histogram", std::string(scale) + ".png", "--histogram-scale", scale}).status,
              0);
  }
  EXPECT_NE(ReadBytes(dir / "log.svg").find("(log scale)"), std::string::npos);
  EXPECT_EQ(ReadBytes(dir / "linear.svg").find("(log scale)"), std::string::npos);
  EXPECT_NE(ReadBytes(dir / "log.png"), ReadBytes(dir / "linear.png"));
  ASSERT_EQ(with({"--histogram", "default.png"}).status, 0);
  EXPECT_EQ(ReadBytes(dir / "default.png"), ReadBytes(dir / "linear.png"));

  ToolResult r = with({"--histogram", "h.svg", "--histogram-scale", "cubic"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "xkvpic: --histogram-scale is log or linear, not \"cubic\"\n");
  r = with({"--histogram", "h.gif"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "xkvpic: --histogram h.gif: write a .csv table or a .png or .svg chart\n");
}

// The README check runs every example in a gallery folder, in order, and
// reports each one whose exit status is not the one its comment gives.
TEST_F(Gallery, ReadmeCheckRunsEveryExample) {
  const std::string readme = ReadBytes(ReadmePath());
  const int n = static_cast<int>(Lines(readme).size());
  Write("README.md", readme +
                         "\n```sh\n"
                         "xkvpic run chart.png 'InvertXKV' -o inverted.png\n"
                         "xkvpic run inverted.png 'InvertXKV' -o back.png\n"
                         "xkvpic run missing.png 'InvertXKV'   # exit 1: cannot read it\n"
                         "xkvpic run chart.png 'InvertXKV'     # exit 1: but it works\n"
                         "xkvpic run nothere.png -o x.png\n"
                         "xkvpic list --max-pixels 0    # exit 2\n"
                         "```\n");
  const ToolResult r = Tool({"readme-methods", "--check", "README.md"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.err),
            (std::vector<std::string>{
                "xkvpic: README.md:" + std::to_string(n + 6) +
                    ": exited with 0, not 1: xkvpic: nothing was written: no step printed a "
                    "result and there is no -o OUTPUT for the picture",
                "xkvpic: README.md:" + std::to_string(n + 7) +
                    ": exited with 1, not 0: xkvpic: cannot read nothere.png: No such file or "
                    "directory",
            }));
  EXPECT_FALSE(fs::exists(dir / "inverted.png")) << "the examples run in a folder of their own";
}

}  // namespace
}  // namespace xkvclitest
