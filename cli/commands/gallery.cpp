#include "cli/commands/gallery.h"
#include "cli/platform/progress.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <sstream>

#include "base/text.h"
#include "cli/commands/chart.h"
#include "cli/commands/gallery_page.h"
#include "cli/formats/files.h"
#include "cli/platform/cli_error.h"
#include "cli/session/caption.h"
#include "cli/session/histogram.h"
#include "cli/session/method_notes.h"
#include "cli/session/resolve.h"
#include "cli/session/session.h"
#include "cli/session/step.h"

namespace xkvcli {

using xkv::base::MarkupEscaped;
namespace fs = std::filesystem;
using xkvhost::CatalogueEntry;
using xkvhost::EntryKind;

namespace {

constexpr int kMaxInputWidth = 480, kMaxInputHeight = 360;

const char* KindLabel(EntryKind k) {
  switch (k) {
    case EntryKind::Class:
      return "class";
    case EntryKind::GraphicsMethod:
      return "graphics";
    case EntryKind::Global:
      return "global";
    default:
      return "Picture";
  }
}

struct Tile {
  Tile(const CatalogueEntry* e, std::vector<std::string> s) : entry(e), steps(std::move(s)) {}
  const CatalogueEntry* entry;
  std::vector<std::string> steps;  // scaled to the input
  std::string code, result, image, svg, csv, command;
  std::vector<std::string> files;  // the files that the steps read
  std::vector<std::string> flags;  // properties whose names mislead
  std::string returns;             // Value: what the last step gives instead of a picture
  // Picture: a picture to show; Value: the steps make no picture and leave
  // the current one as it was, so the tile shows what they printed.
  enum class Status { Picture, Histogram, Value, Nil, Error } status = Status::Picture;
};

// Region and rectangle arguments: a column (or width) or a row (or height).
enum class Extent { None, Across, Down };
Extent ExtentOf(const std::string& name) {
  for (const char* n : {"left", "width", "MinX", "MaxX"})
    if (xkv::base::SameText(name, n)) return Extent::Across;
  for (const char* n : {"top", "height", "MinY", "MaxY"})
    if (xkv::base::SameText(name, n)) return Extent::Down;
  return Extent::None;
}

// The notes' steps are written for the test chart; on a picture of another
// size their region and rectangle arguments are scaled so that they fall on
// the same part of it.
std::string ScaledStep(const std::vector<CatalogueEntry>& catalogue, const std::string& text,
                       double across, double down) {
  if (across == 1 && down == 1) return text;
  Step step;
  PreparedStep prepared;
  try {
    step = ParseStep(text, 1);
    prepared = PrepareStep(catalogue, step);
  } catch (const CliError&) {
    return text;  // its tile reports the error
  }
  std::vector<std::string> parts;
  bool changed = false;
  for (std::size_t i = 0; i < step.elements.size(); ++i) {
    const Element& el = step.elements[i];
    std::string name = el.key;
    if (!el.named && prepared.kind == PreparedStep::Kind::Call && i < prepared.args.size())
      name = prepared.args[i].param.name;
    const Extent extent = ExtentOf(name);
    if (extent == Extent::None || el.keyHasArgs || el.value.kind != Literal::Kind::Integer ||
        el.value.hexForm) {
      parts.push_back(el.source);
      continue;
    }
    const std::string v = std::to_string(
        std::llround(double(el.value.integer) * (extent == Extent::Across ? across : down)));
    parts.push_back(el.named ? el.key + "=" + v : v);
    changed = true;
  }
  if (!changed) return text;
  return step.name + "(" + xkv::base::Join(parts, ", ") + ")" +
         (step.assigned ? "=" + step.assigned->source : "");
}

// The files that a prepared step reads, as written in it.
void AddFiles(const PreparedStep& p, std::vector<std::string>& files) {
  auto add = [&files](const std::string& f) {
    if (std::find(files.begin(), files.end(), f) == files.end()) files.push_back(f);
  };
  auto arg = [&](const PreparedArg& a) {
    const Literal& l = a.literal;
    if (l.kind == Literal::Kind::Word ||
        (l.kind == Literal::Kind::String && a.param.type != xkvhost::ParamType::String))
      add(l.text);
  };
  for (const PreparedArg& a : p.args) arg(a);
  if (p.value) arg(*p.value);
  for (const PreparedStep::Setting& s : p.settings) {
    if (s.kind == PreparedStep::Setting::Kind::Cube ||
        s.kind == PreparedStep::Setting::Kind::RawTable)
      add(s.path);
    if (s.kind == PreparedStep::Setting::Kind::Property ||
        s.kind == PreparedStep::Setting::Kind::Setter)
      arg(s.value);
    for (const PreparedArg& a : s.args) arg(a);
  }
}

std::string Links(const std::vector<std::string>& files) {
  std::string o;
  for (const std::string& f : files)
    o += (o.empty() ? "" : ", ") + std::string("<a href=\"") + MarkupEscaped(f) + "\">" +
         MarkupEscaped(f) + "</a>";
  return o;
}

std::string Size(int w, int h) { return std::to_string(w) + " × " + std::to_string(h); }

// The picture every tile starts from, with what the page's header says of it.
struct Input {
  Image chart;
  std::string text;
};

Input LoadInput(xkvhost::Host& host, const GalleryOptions& options) {
  Input in;
  Image& chart = in.chart;
  if (options.input.empty()) {
    chart = TestChart();
    in.text = "<a href=\"chart.png\">chart.png</a>, the built-in test chart of " +
              Size(chart.width, chart.height) +
              " pixels: a grey ramp, red, green and blue ramps, eight colour bars, a hue wheel, a "
              "red-by-green colour field, fine gratings and a zone plate, with a radial ramp in "
              "the fourth byte of every pixel (the PNG's alpha, shown over a checkerboard)";
  } else {
    Session loader(host, SessionOptions{"", options.maxPixels, 32});
    xkvhost::Obj p = loader.LoadPicture(options.input);
    const xkvhost::PictureInfo info = host.Info(p.get());
    chart = FitWithin(loader.ImageOf(p.get()), kMaxInputWidth, kMaxInputHeight);
    // An RGB file gives 0 in every fourth byte: chart.png is then RGB too.
    chart.hasAlpha = std::any_of(chart.pixels.begin(), chart.pixels.end(),
                                 [](std::uint32_t px) { return (px >> 24) != 0; });
    const std::string name = options.input == "-" ? std::string("standard input")
                                                  : fs::path(options.input).filename().string();
    in.text = "<a href=\"chart.png\">chart.png</a>: " + MarkupEscaped(name) + " (" +
              Size(info.width, info.height) + " pixels" +
              (chart.width != info.width ? ", scaled down to " + Size(chart.width, chart.height) +
                                               " to fit " + Size(kMaxInputWidth, kMaxInputHeight)
                                         : std::string()) +
              ")" +
              (chart.hasAlpha ? ", its alpha in the fourth byte of every pixel (shown over a "
                                "checkerboard)"
                              : ", 0 in the fourth byte of every pixel");
  }
  in.text += ". Its host mask is <a href=\"chart-mask.png\">chart-mask.png</a>, a white disc.";
  if (chart.hasAlpha)
    in.text +=
        " The commands write their pictures with <code>--no-alpha</code>: an output of the "
        "input's size would otherwise keep chart.png's alpha, and the tiles show the colours.";
  return in;
}

// Writes the chart, its mask and the files that the notes' steps read into
// the folder. Returns what the page says when chart.ppic could not be made.
std::string WriteChartFiles(xkvhost::Host& host, const SessionOptions& so,
                            const GalleryOptions& options, const Image& chart, const Image& mask) {
  std::error_code ec;
  fs::create_directories(options.folder, ec);
  if (!fs::is_directory(options.folder))
    Failure("cannot make the folder " + options.folder + (ec ? ": " + ec.message() : ""));
  const fs::path dir(options.folder);
  // chart.png carries the fourth bytes as alpha (unless they are all 0), so
  // that `xkvpic run` reads back the very picture that every tile starts from.
  WriteFileAtomically((dir / "chart.png").string(), EncodePng(chart, chart.hasAlpha));
  WriteFileAtomically((dir / "chart-mask.png").string(), EncodePng(mask, false));
  WriteGalleryFiles(options.folder, chart);
  Session files(host, so);
  try {
    xkvhost::Obj p = files.PictureFromImage(chart, 32);
    WriteFileAtomically((dir / "chart.ppic").string(),
                        files.Encode(p.get(), Format::Ppic, false, 90));
  } catch (const CliError& e) {
    return " (chart.ppic could not be made: " + std::string(e.what()) + ")";
  }
  return "";
}

// One tile per set of steps in a method's notes (scaled to the input), or
// one default step for a method without them.
std::vector<Tile> PlanTiles(xkvhost::Host& host, double across, double down) {
  std::vector<Tile> tiles;
  for (const CatalogueEntry* e : StepEntries(host)) {
    const MethodNote* note = NoteForLine(e->Line());
    if (note && !note->tiles.empty()) {
      for (const auto& steps : note->tiles) {
        std::vector<std::string> scaled;
        for (const std::string& step : steps)
          scaled.push_back(ScaledStep(host.Catalogue(), step, across, down));
        tiles.emplace_back(e, scaled);
      }
    } else {
      tiles.emplace_back(e, std::vector<std::string>{DefaultStep(host, *e)});
    }
  }
  return tiles;
}

// What running a tile's steps left besides the session's current picture.
struct TileRun {
  std::vector<std::string> code, printed;
  std::vector<Histogram> histograms;  // of the last step that filled them
  bool makesPicture = false;
};

// The flags and the "returns" line that one prepared step adds to its tile.
void DescribeStep(const PreparedStep& p, Tile& t) {
  for (const PreparedStep::Setting& set : p.settings) {
    const std::string holds = set.kind == PreparedStep::Setting::Kind::Property
                                  ? MisnamedProperty(p.entry->className, set.entry->decl.name)
                                  : std::string();
    if (!holds.empty())
      t.flags.push_back(set.entry->decl.name + " is " + holds + ": the name is swapped by design");
  }
  if (p.kind == PreparedStep::Kind::Call) {
    const xkvhost::ParamType r = p.entry->decl.result;
    const std::string type = xkvhost::CapitalisedTypeName(r);
    const bool an = !type.empty() && std::string("AEIOU").find(type[0]) != std::string::npos;
    t.returns = r == xkvhost::ParamType::None
                    ? p.entry->decl.name + " returns nothing"
                    : p.entry->decl.name + " returns " + (an ? "an " : "a ") + type;
  }
}

// Runs a tile's steps in the session; a nil result or an error ends them and
// sets the tile's status.
TileRun RunSteps(xkvhost::Host& host, Session& s, Tile& t) {
  TileRun run;
  CodeNames names;
  try {
    for (std::size_t i = 0; i < t.steps.size(); ++i) {
      const PreparedStep p = PrepareStep(host.Catalogue(), ParseStep(t.steps[i], int(i) + 1));
      run.code.push_back(RealbasicCode(p, names));
      AddFiles(p, t.files);
      DescribeStep(p, t);
      run.makesPicture = run.makesPicture || p.kind == PreparedStep::Kind::Class ||
                         (p.kind == PreparedStep::Kind::Call &&
                          p.entry->decl.result == xkvhost::ParamType::Picture);
      const StepResult result = s.Execute(p);
      if (!result.line.empty()) run.printed.push_back(result.line);
      if (FillsHistograms(p)) run.histograms = ReadHistograms(host, p, result);
    }
  } catch (const NilResult& e) {
    t.status = Tile::Status::Nil;
    run.printed.push_back(e.what());
  } catch (const CliError& e) {
    t.status = Tile::Status::Error;
    run.printed.push_back(e.what());
  }
  return run;
}

// Writes what a tile shows (its histograms or its picture) as file `stem`
// with the right extension. Returns the output option of its command.
std::string WriteTileFiles(Session& s, Tile& t, const TileRun& run, const fs::path& dir,
                           const std::string& stem, const std::vector<std::uint32_t>& start,
                           bool alpha) {
  if (t.status != Tile::Status::Picture) return "";
  if (!run.histograms.empty()) {
    t.status = Tile::Status::Histogram;
    t.image = stem + ".svg";
    t.svg = HistogramSvg(run.histograms, HistogramScale::Log);
    WriteFileAtomically((dir / t.image).string(), t.svg);
    t.csv = stem + ".csv";
    WriteFileAtomically((dir / t.csv).string(), HistogramCsv(run.histograms));
    return " --histogram " + ShellWord(t.image) + " --histogram-scale log";
  }
  if (!run.makesPicture && s.ImageOf(s.Current()).pixels == start) {
    t.status = Tile::Status::Value;
    return "";
  }
  t.image = stem + ".png";
  WriteFileAtomically((dir / t.image).string(), s.Encode(s.Current(), Format::Png, false, 90));
  // An output of the input's size keeps chart.png's alpha; the tiles show
  // the colours the steps made, so they are written without it, as
  // --no-alpha writes them.
  return " -o " + ShellWord(t.image) + (alpha ? " --no-alpha" : "");
}

// Everything a tile needs to run: the chart with its mask, the pixels every
// tile starts from and the folder.
struct TileBench {
  xkvhost::Host& host;
  const SessionOptions& so;
  const Image& chart;
  const Image& mask;
  const std::vector<std::uint32_t>& start;
  const fs::path& dir;
};

// Runs tile `number` on a fresh copy of the chart and fills in its code,
// result and command.
void RunTile(const TileBench& b, Tile& t, int number) {
  Session s(b.host, b.so);
  xkvhost::Obj picture = s.PictureFromImage(b.chart, 32);
  xkvhost::Obj maskPicture = s.PictureFromImage(b.mask, 32);
  b.host.SetMask(picture.get(), maskPicture.get());
  s.SetCurrent(std::move(picture));
  const TileRun run = RunSteps(b.host, s, t);
  char stem[32];
  std::snprintf(stem, sizeof stem, "%02d-", number);
  const std::string output =
      WriteTileFiles(s, t, run, b.dir, stem + t.entry->decl.name, b.start, b.chart.hasAlpha);
  t.command = "xkvpic run chart.png --mask chart-mask.png";
  for (const std::string& step : t.steps) t.command += " " + ShellWord(step, true);
  t.command += output;
  for (std::size_t i = 0; i < run.code.size(); ++i) t.code += (i ? "\n" : "") + run.code[i];
  if (run.code.empty())
    for (std::size_t i = 0; i < t.steps.size(); ++i) t.code += (i ? "\n" : "") + t.steps[i];
  for (std::size_t i = 0; i < run.printed.size(); ++i) t.result += (i ? "\n" : "") + run.printed[i];
}

// The page's header and the first figure, the input itself.
void WriteHeader(std::ostream& html, std::size_t tiles, const GalleryOptions& options,
                 const std::string& input, const std::string& ppicNote) {
  html << "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
       << "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
       << "<title>xkvpic gallery</title>\n<style>\n"
       << kGalleryCss << "</style></head>\n<body>\n"
       << "<header><h1>xkvpic gallery</h1>\n"
       << "<p>" << tiles << " tiles: every operation that the plugin <code>"
       << MarkupEscaped(fs::path(options.pluginLabel).filename().string())
       << "</code> registers. Each tile shows the REALbasic code that made it and the "
          "<code>xkvpic run</code> command that writes the same file when it is run in this "
          "folder; click a picture to see it at full size.</p>\n"
       << "<p>Every tile starts from " << input << "</p>\n"
       << "<p>In the code, <code>p</code> is that picture; <code>other</code>, "
          "<code>flipped</code>, <code>mask</code>, <code>look</code>, <code>identity</code>, "
          "<code>solarize</code>, <code>posterize</code> and <code>chart</code> are the files of "
          "the same names in this folder"
       << MarkupEscaped(ppicNote) << ".</p>\n</header>\n<main>\n";
  html << "<figure class=\"ok\" id=\"chart\"><a href=\"chart.png\"><img src=\"chart.png\" "
          "class=\"alpha\" alt=\"the input\"></a><figcaption><pre><code>p</code></pre><p "
          "class=\"result\">the picture every tile starts from</p><p class=\"files\">its host "
          "mask: <a href=\"chart-mask.png\">chart-mask.png</a></p></figcaption></figure>\n";
}

// Tile `id`'s figure: its picture (or what it printed) and its caption.
void WriteFigure(std::ostream& html, const Tile& t, std::size_t id) {
  const char* status = t.status == Tile::Status::Nil     ? "nil"
                       : t.status == Tile::Status::Error ? "error"
                       : t.status == Tile::Status::Value ? "value"
                                                         : "ok";
  html << "<figure class=\"" << status << "\" id=\"t" << id << "\" data-entry=\""
       << MarkupEscaped(t.entry->Line()) << "\">";
  std::string result = t.result;
  switch (t.status) {
    case Tile::Status::Picture:
      html << "<a href=\"" << MarkupEscaped(t.image) << "\"><img src=\"" << MarkupEscaped(t.image)
           << "\" alt=\"" << MarkupEscaped(t.steps.empty() ? "" : t.steps.back())
           << "\" loading=\"lazy\"></a>";
      break;
    case Tile::Status::Histogram:
      html << "<a href=\"" << MarkupEscaped(t.image) << "\">" << t.svg << "</a>";
      break;
    default:
      html << "<div class=\"none\"><span>"
           << (t.status == Tile::Status::Value
                   ? MarkupEscaped(t.returns) + ", no picture; it prints"
               : t.status == Tile::Status::Nil ? std::string("nil: no picture")
                                               : std::string("failed"))
           << "</span><span class=\"value\">"
           << MarkupEscaped(t.result.empty() ? "(nothing printed)" : t.result) << "</span></div>";
      result.clear();
  }
  html << "<figcaption><span class=\"kind\">" << KindLabel(t.entry->kind) << "</span><pre><code>"
       << MarkupEscaped(t.code) << "</code></pre>";
  for (const std::string& f : t.flags) html << "<p class=\"flag\">" << MarkupEscaped(f) << "</p>";
  if (!result.empty()) html << "<p class=\"result\">" << MarkupEscaped(result) << "</p>";
  html << "<pre class=\"cmd\"><code>" << MarkupEscaped(t.command) << "</code></pre>";
  if (!t.files.empty()) html << "<p class=\"files\">uses " << Links(t.files) << "</p>";
  if (!t.csv.empty())
    html << "<p class=\"files\">the counts as a table: <a href=\"" << MarkupEscaped(t.csv) << "\">"
         << MarkupEscaped(t.csv) << "</a></p>";
  html << "<p class=\"decl\">" << MarkupEscaped(t.entry->Line()) << "</p></figcaption></figure>\n";
}

}  // namespace

std::string RunGallery(xkvhost::Host& host, const GalleryOptions& options, std::ostream& summary,
                       bool showProgress) {
  Progress progress(showProgress);
  SessionOptions so;
  so.baseFolder = options.folder;
  so.maxPixels = options.maxPixels;
  const Input input = LoadInput(host, options);
  const Image& chart = input.chart;
  const Image mask = DiscMask(chart.width, chart.height);
  const std::string ppicNote = WriteChartFiles(host, so, options, chart, mask);
  const fs::path dir(options.folder);

  std::vector<Tile> tiles =
      PlanTiles(host, double(chart.width) / kChartWidth, double(chart.height) / kChartHeight);
  const std::vector<std::uint32_t> start = [&] {
    Session s(host, so);
    xkvhost::Obj p = s.PictureFromImage(chart, 32);
    return s.ImageOf(p.get()).pixels;
  }();
  const TileBench bench{host, so, chart, mask, start, dir};
  int number = 0;
  for (Tile& t : tiles) {
    ++number;
    const std::string what = t.steps.empty() ? std::string() : t.steps.back();
    progress.Show("gallery: [" + std::to_string(number) + "/" + std::to_string(tiles.size()) +
                  "] " + what);
    RunTile(bench, t, number);
  }
  progress.Clear();

  int nil = 0, failed = 0;
  std::ostringstream html;
  WriteHeader(html, tiles.size(), options, input.text, ppicNote);
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    nil += tiles[i].status == Tile::Status::Nil;
    failed += tiles[i].status == Tile::Status::Error;
    WriteFigure(html, tiles[i], i + 1);
  }
  html << "</main>\n</body></html>\n";
  const fs::path index = dir / "index.html";
  WriteFileAtomically(index.string(), html.str());
  summary << "gallery: " << tiles.size() << " tiles";
  if (nil) summary << ", " << nil << " gave nil";
  if (failed) summary << ", " << failed << " failed";
  summary << "\n";
  return fs::absolute(index).lexically_normal().string();
}

}  // namespace xkvcli
