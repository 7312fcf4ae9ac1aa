/*
 * Runs a list of plugin operations on one shared chart picture and leaves a folder of PNG tiles
 * with an HTML page showing them. RunGallery settles the chart, writes the chart, its mask and the
 * helper files, and only then expands the entries from StepEntries into Tile records. The tile
 * loop runs each record in a session of its own and stores code, printed lines, file names and
 * status in it; the page loop afterwards reads nothing but those records. A nil result or CliError
 * in a step is kept in its tile and the run goes on, whereas a failure outside the steps ends the
 * run.
 */
#include "cli/gallery.h"

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <sstream>

#include "cli/caption.h"
#include "cli/chart.h"
#include "cli/cli_error.h"
#include "cli/files.h"
#include "cli/histogram.h"
#include "cli/method_notes.h"
#include "cli/resolve.h"
#include "cli/session.h"
#include "cli/step.h"

namespace xkvcli {
namespace fs = std::filesystem;
using xkvhost::CatalogueEntry;
using xkvhost::EntryKind;

namespace {

constexpr int kMaxInputWidth = 480, kMaxInputHeight = 360;

// Works character by character, so the & of an entity it adds is not escaped again. Calling it
// twice on a string would be wrong: & would become &amp;amp;. Single quotes pass unchanged, so
// attributes on the page must stay in double quotes.
std::string Html(const std::string& s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '&':
        o += "&amp;";
        break;
      case '<':
        o += "&lt;";
        break;
      case '>':
        o += "&gt;";
        break;
      case '"':
        o += "&quot;";
        break;
      default:
        o += c;
    }
  }
  return o;
}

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

// The entry is borrowed, not owned: what StepEntries points to must stay alive until the page is
// written.
struct Tile {
  Tile(const CatalogueEntry* e, std::vector<std::string> s) : entry(e), steps(std::move(s)) {}
  const CatalogueEntry* entry;
  std::vector<std::string> steps;
  // Code and result are lines joined by newlines. Image and csv are names relative to the gallery
  // folder, empty when no such file was written; the page tests for that.
  std::string code, result, image, csv;
  enum class Status { Ok, Nil, Error } status = Status::Ok;
};

// The selectors figure.nil and figure.error must match the status words that the page loop writes
// as the class of each figure.
const char* kStyle = R"(
body{font-family:system-ui,-apple-system,"Segoe UI",sans-serif;margin:0;background:#f2f2ef;color:#222}
header{padding:18px 26px 14px;background:#1f2329;color:#eee}
header h1{margin:0 0 6px;font-size:22px;font-weight:600}
header p{margin:3px 0;font-size:13px;color:#b9bec6;max-width:1100px}
header code{color:#e8d9a0}
header a{color:#9cc8ff}
main{display:grid;grid-template-columns:repeat(auto-fill,minmax(310px,1fr));gap:14px;padding:18px 22px}
figure{margin:0;background:#fff;border-radius:6px;box-shadow:0 1px 3px rgba(0,0,0,.16);overflow:hidden;display:flex;flex-direction:column}
figure img{width:100%;display:block;background:#ccc}
.none{aspect-ratio:3/2;display:flex;align-items:center;justify-content:center;color:#777;font-size:14px;
  background:repeating-linear-gradient(45deg,#f0f0f0 0 10px,#e6e6e6 10px 20px)}
figcaption{padding:8px 10px 10px;font-size:12px}
figcaption pre{margin:0 0 6px;font:12px/1.4 ui-monospace,Menlo,Consolas,monospace;white-space:pre-wrap;color:#0d3f73}
.result{margin:0 0 4px;font-family:ui-monospace,Menlo,Consolas,monospace;color:#2b2b2b;word-break:break-all}
.decl{margin:0;color:#8a8a8a;font-size:11px}
.kind{float:right;font-size:10px;letter-spacing:.06em;text-transform:uppercase;color:#a0a0a0}
figure.nil .result{color:#8a6500}
figure.error .result{color:#b3001b}
)";

}  // namespace

std::string RunGallery(xkvhost::Host& host, const GalleryOptions& options, std::ostream& progress,
                       bool terminal) {
  SessionOptions so;
  so.baseFolder = options.folder;
  so.maxPixels = options.maxPixels;
  Image chart;
  std::string chartLabel = "the built-in test chart";
  if (!options.input.empty()) {
    // The input is loaded before the folder is made, so a picture that cannot be loaded ends the
    // run without leaving a new folder.
    Session loader(host, SessionOptions{"", options.maxPixels, 32});
    xkvhost::Obj p = loader.LoadPicture(options.input);
    chart = FitWithin(loader.ImageOf(p.get()), kMaxInputWidth, kMaxInputHeight);
    // Escaped here because the page header inserts chartLabel as it is.
    chartLabel = Html(options.input);
    if (chart.width != host.Info(p.get()).width) chartLabel += " (scaled down to fit)";
  } else {
    chart = TestChart();
  }
  // With an error code, create_directories does not throw, and its outcome is not the test:
  // is_directory decides, so a folder that already exists is fine and a plain file of that name
  // fails.
  std::error_code ec;
  fs::create_directories(options.folder, ec);
  if (!fs::is_directory(options.folder))
    Failure("cannot make the folder " + options.folder + (ec ? ": " + ec.message() : ""));
  const fs::path dir(options.folder);
  const Image mask = DiscMask(chart.width, chart.height);
  // Written without alpha, so the ramp in the fourth byte does not show in chart.png.
  WriteFileAtomically((dir / "chart.png").string(), EncodePng(chart, false));
  WriteFileAtomically((dir / "chart-mask.png").string(), EncodePng(mask, false));
  // Must come before the tile loop, whose sessions take this folder as their base folder.
  WriteGalleryFiles(options.folder, chart);
  Session files(host, so);
  std::string ppicNote;
  // A CliError here, from the conversion or from writing the file, costs only chart.ppic: its text
  // goes into the page header and the gallery carries on.
  try {
    xkvhost::Obj p = files.PictureFromImage(chart, 32);
    WriteFileAtomically((dir / "chart.ppic").string(),
                        files.Encode(p.get(), Format::Ppic, false, 90));
  } catch (const CliError& e) {
    ppicNote = " (chart.ppic could not be made: " + std::string(e.what()) + ")";
  }

  // An entry whose note lists three step sequences becomes three tiles; one without any gets a
  // single tile with its default step. All are collected first, so that the progress line knows
  // the total.
  std::vector<Tile> tiles;
  for (const CatalogueEntry* e : StepEntries(host)) {
    const MethodNote* note = NoteForLine(e->Line());
    if (note && !note->tiles.empty()) {
      for (const auto& steps : note->tiles) tiles.emplace_back(e, steps);
    } else {
      tiles.emplace_back(e, std::vector<std::string>{DefaultStep(host, *e)});
    }
  }

  int number = 0;
  for (Tile& t : tiles) {
    ++number;
    const std::string what = t.steps.empty() ? std::string() : t.steps.back();
    if (terminal)
      progress << "\r\033[Kgallery: [" << number << "/" << tiles.size() << "] " << what
               << std::flush;
    // A new session and a new picture for each tile keep the steps of one tile from building on
    // what another left behind.
    Session s(host, so);
    xkvhost::Obj picture = s.PictureFromImage(chart, 32);
    xkvhost::Obj maskPicture = s.PictureFromImage(mask, 32);
    // The mask has to be set before SetCurrent, which takes the picture over and leaves the local
    // handle moved from.
    host.SetMask(picture.get(), maskPicture.get());
    s.SetCurrent(std::move(picture));
    CodeNames names;
    std::vector<std::string> code, printed;
    std::vector<Histogram> histograms;  // of the last step that filled them
    try {
      for (std::size_t i = 0; i < t.steps.size(); ++i) {
        const PreparedStep p = PrepareStep(host.Catalogue(), ParseStep(t.steps[i], int(i) + 1));
        // Recorded before Execute, so the caption includes the step that failed. If the second of
        // three steps throws while running, two lines of code are kept and the third step is not
        // tried.
        code.push_back(RealbasicCode(p, names));
        const StepResult result = s.Execute(p);
        if (!result.line.empty()) printed.push_back(result.line);
        if (FillsHistograms(p)) histograms = ReadHistograms(host, p, result);
      }
    } catch (const NilResult&) {
      t.status = Tile::Status::Nil;
      printed.push_back("nil: no picture");
    } catch (const CliError& e) {
      t.status = Tile::Status::Error;
      printed.push_back(e.what());
    }
    char stem[32];
    // The number keeps names distinct when several tiles share an entry. Padding is to two digits:
    // tile 7 starts with "07-", tile 100 with "100-".
    std::snprintf(stem, sizeof stem, "%02d-", number);
    const std::string base = stem + t.entry->decl.name;
    // Other tiles keep an empty image name and get a placeholder on the page. These writes lie
    // outside the try block, so an error in them ends the run.
    if (t.status == Tile::Status::Ok) {
      t.image = base + ".png";
      // A tile that read counters shows their chart in place of the current picture, with the
      // table beside it as CSV.
      if (!histograms.empty()) {
        WriteFileAtomically((dir / t.image).string(), EncodePng(HistogramChart(histograms), false));
        t.csv = base + ".csv";
        WriteFileAtomically((dir / t.csv).string(), HistogramCsv(histograms));
      } else {
        WriteFileAtomically((dir / t.image).string(),
                            s.Encode(s.Current(), Format::Png, false, 90));
      }
    }
    for (std::size_t i = 0; i < code.size(); ++i) t.code += (i ? "\n" : "") + code[i];
    // No code exists when the first step could not be parsed or prepared; the caption then shows
    // the steps as they were written.
    if (code.empty())
      for (std::size_t i = 0; i < t.steps.size(); ++i) t.code += (i ? "\n" : "") + t.steps[i];
    for (std::size_t i = 0; i < printed.size(); ++i) t.result += (i ? "\n" : "") + printed[i];
  }
  if (terminal) progress << "\r\033[K";

  int nil = 0, failed = 0;
  std::ostringstream html;
  html << "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
       << "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
       << "<title>xkvpic gallery</title>\n<style>" << kStyle << "</style></head>\n<body>\n"
       << "<header><h1>xkvpic gallery</h1>\n"
       << "<p>" << tiles.size() << " tiles: every operation that the plugin "
       << Html(options.pluginLabel) << " registers, on " << chartLabel
       << ". Each caption is the REALbasic code that made the tile.</p>\n"
       << "<p><code>p</code> is the chart (<a href=\"chart.png\">chart.png</a>), which carries a "
          "host mask (<a href=\"chart-mask.png\">chart-mask.png</a>) and a radial ramp in the "
          "fourth "
          "byte of every pixel; <code>other</code>, <code>flipped</code>, <code>mask</code>, "
          "<code>look</code>, <code>identity</code>, <code>solarize</code>, <code>posterize</code> "
          "and <code>chart</code> are the files of the same names in this folder"
       << Html(ppicNote) << ".</p>\n</header>\n<main>\n";
  // The chart's own figure stands outside the tiles: it is neither numbered nor counted in the
  // total.
  html << "<figure class=\"ok\" id=\"chart\"><a href=\"chart.png\"><img src=\"chart.png\" "
          "alt=\"the chart\"></a><figcaption><pre><code>p</code></pre><p class=\"result\">the "
          "picture every tile starts from</p></figcaption></figure>\n";
  // Ids count from 1 like the file names, so the tile with id "t7" has the image that starts with
  // "07-".
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const Tile& t = tiles[i];
    const char* status = t.status == Tile::Status::Ok    ? "ok"
                         : t.status == Tile::Status::Nil ? "nil"
                                                         : "error";
    nil += t.status == Tile::Status::Nil;
    failed += t.status == Tile::Status::Error;
    html << "<figure class=\"" << status << "\" id=\"t" << i + 1 << "\" data-entry=\""
         << Html(t.entry->Line()) << "\">";
    if (!t.image.empty())
      html << "<a href=\"" << Html(t.image) << "\"><img src=\"" << Html(t.image) << "\" alt=\""
           << Html(t.steps.empty() ? "" : t.steps.back()) << "\" loading=\"lazy\"></a>";
    else
      html << "<div class=\"none\">" << (t.status == Tile::Status::Nil ? "nil" : "failed")
           << "</div>";
    html << "<figcaption><span class=\"kind\">" << KindLabel(t.entry->kind) << "</span><pre><code>"
         << Html(t.code) << "</code></pre>";
    if (!t.result.empty()) html << "<p class=\"result\">" << Html(t.result) << "</p>";
    if (!t.csv.empty())
      html << "<p class=\"result\"><a href=\"" << Html(t.csv) << "\">" << Html(t.csv) << "</a></p>";
    html << "<p class=\"decl\">" << Html(t.entry->Line()) << "</p></figcaption></figure>\n";
  }
  html << "</main>\n</body></html>\n";
  const fs::path index = dir / "index.html";
  // Written last, when the images it links to are in place.
  WriteFileAtomically(index.string(), html.str());
  // Printed with or without a terminal; the nil and failed parts appear only when their counts are
  // not zero.
  progress << "gallery: " << tiles.size() << " tiles";
  if (nil) progress << ", " << nil << " gave nil";
  if (failed) progress << ", " << failed << " failed";
  progress << "\n";
  return fs::absolute(index).lexically_normal().string();
}

}  // namespace xkvcli
