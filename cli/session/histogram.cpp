/*
 * Turns the memory blocks that a step handed back into a table or a chart. ReadHistograms copies
 * their counters into Histogram records, and HistogramFile passes these to the CSV, SVG or PNG
 * writer that the path asks for. Both charts take their scale from Axis, their colours from
 * CurveColour and their names from Legend, so the two pictures of the same data agree. The raster
 * chart works in whole pixels, the SVG in tenths of a unit. Nothing is kept between calls, and the
 * path can be checked on its own before there is any data.
 */
#include "cli/session/histogram.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "base/byte_order.h"
#include "base/text.h"
#include "cli/formats/drawing.h"
#include "cli/platform/cli_error.h"

namespace xkvcli {

using xkv::base::MarkupEscaped;
namespace {

// The three channel names, in lower case, get their own colour. Other labels go by i, the block's
// place among all blocks, so the fifth such block has the first one's colour again.
std::uint32_t CurveColour(const std::string& label, std::size_t i) {
  if (label == "red") return 0xD7301Fu;
  if (label == "green") return 0x23963Bu;
  if (label == "blue") return 0x2458D0u;
  const std::uint32_t others[] = {0x7A3FB0u, 0xD08A10u, 0x108A8Au, 0x555555u};
  return others[i % 4];
}

// The vertical axis of a chart: where a count falls, as a fraction of the
// plot's height, and the counts that get a grid line and a label.
struct Axis {
  HistogramScale scale;
  // Starting at 1 keeps Fraction from dividing by zero when there are no blocks or all counts are
  // 0, as log1p(1) is above 0 too.
  std::uint32_t max = 1;

  Axis(const std::vector<Histogram>& blocks, HistogramScale s) : scale(s) {
    for (const Histogram& h : blocks)
      for (std::uint32_t c : h.counts) max = std::max(max, c);
  }
  double Fraction(std::uint32_t count) const {
    if (scale == HistogramScale::Linear) return double(count) / max;
    // Adding 1 before the logarithm puts a count of 0 at exactly 0. With a maximum of 9999, a
    // count of 99 gives log(100) / log(10000) = 0.5.
    return std::log1p(double(count)) / std::log1p(double(max));
  }
  // Linear: five even steps up to the largest count; log: 0 and the powers of ten up to it.
  std::vector<std::uint64_t> Ticks() const {
    std::vector<std::uint64_t> t;
    if (scale == HistogramScale::Linear) {
      // The product is 64-bit because four times a large 32-bit count would wrap. A maximum of 10
      // gives 0, 2, 5, 7, 10; a maximum below 4 repeats a label.
      for (int q = 0; q <= 4; ++q) t.push_back(std::uint64_t(max) * q / 4);
    } else {
      // 1 would sit too close to 0 for its label to be read.
      t.push_back(0);
      // A maximum of 5000 gives 0, 10, 100, 1000; one of 50 starts at 1 and gives 0, 1, 10. With p
      // in 64 bits the loop can step past the largest 32-bit count and end.
      for (std::uint64_t p = max < 100 ? 1 : 10; p <= max; p *= 10) t.push_back(p);
    }
    return t;
  }
  // Where tick i of Ticks() goes: linear ticks are evenly spaced (their
  // labels rounded down), log ticks sit on their counts.
  double TickFraction(std::size_t i, std::uint64_t tick) const {
    // With a maximum of 10, the tick labelled 2 stands for 2.5 and goes at 0.25, not at 0.2. The
    // cast loses nothing, as no log tick exceeds max.
    return scale == HistogramScale::Linear ? double(i) / 4
                                           : Fraction(static_cast<std::uint32_t>(tick));
  }
};

// The block's name is added only where a label differs from it; without a note both are the
// parameter's name.
std::string Legend(const Histogram& h) {
  return h.label == h.block ? h.label : h.label + " (block " + h.block + ")";
}

std::string Colour(std::uint32_t rgb) {
  // Room for the hash sign, six digits and the terminating zero; the mask in the next step keeps
  // the number to six digits.
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%06X", unsigned(rgb & 0xFFFFFFu));
  return buf;
}

std::string Number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  std::string s = buf;
  // Whole numbers lose their ending, so 62.0 is written as 62 while 63.6 stays, which keeps the
  // SVG text short.
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s;
}

// The result includes the dot and keeps its case. Only the last suffix counts: a.b.csv gives .csv.
std::string Extension(const std::string& path) {
  return std::filesystem::path(path).extension().string();
}

}  // namespace

std::optional<HistogramScale> HistogramScaleOfName(const std::string& name) {
  if (name == "linear") return HistogramScale::Linear;
  if (name == "log") return HistogramScale::Log;
  return std::nullopt;
}

bool FillsHistograms(const PreparedStep& p) {
  // Assignments and class steps end here, before the parameters are looked at.
  if (p.kind != PreparedStep::Kind::Call) return false;
  for (const xkvhost::Param& q : p.entry->decl.params)
    if (q.byref && q.type == xkvhost::ParamType::MemoryBlock) return true;
  return false;
}

std::vector<Histogram> ReadHistograms(const xkvhost::Host& host, const PreparedStep& step,
                                      const StepResult& result) {
  std::vector<std::pair<std::string, std::string>> wanted;  // parameter, label
  if (step.note && !step.note->histogram.empty()) {
    wanted = step.note->histogram;
  } else {
    for (const StepResult::Block& b : result.blocks) wanted.emplace_back(b.param, b.param);
  }
  std::vector<Histogram> out;
  for (const auto& [param, label] : wanted) {
    // The outer loop sets the order of the result. A wanted name that matches no block adds
    // nothing, and names are compared with SameText, so the note's spelling may differ in case.
    for (const StepResult::Block& b : result.blocks) {
      if (!xkv::base::SameText(b.param, param)) continue;
      Histogram h{label, b.param, {}};
      // A block whose bytes cannot be had still gives an entry, with no counts, so its label stays
      // in the table and the legend.
      if (const std::vector<std::uint8_t>* bytes = host.BlockBytes(b.ref)) {
        // Bytes after the last whole counter are ignored: 10 bytes give 2 counters. The limit of
        // 256 also keeps the curves inside the plot, whose horizontal axis ends at 255.
        const std::size_t n = std::min<std::size_t>(bytes->size() / 4, 256);
        for (std::size_t k = 0; k < n; ++k)
          h.counts.push_back(xkv::base::LoadLE32(bytes->data() + 4 * k));
      }
      out.push_back(std::move(h));
    }
  }
  return out;
}

std::string HistogramCsv(const std::vector<Histogram>& blocks) {
  std::string out = "value";
  // The longest block sets the number of rows; shorter ones leave their cells empty below their
  // end, so the columns stay aligned. Without blocks only the heading line is written.
  std::size_t rows = 0;
  for (const Histogram& h : blocks) {
    out += "," + h.label;
    rows = std::max(rows, h.counts.size());
  }
  out += "\n";
  for (std::size_t v = 0; v < rows; ++v) {
    out += std::to_string(v);
    for (const Histogram& h : blocks)
      out += "," + (v < h.counts.size() ? std::to_string(h.counts[v]) : std::string());
    out += "\n";
  }
  return out;
}

Image HistogramChart(const std::vector<Histogram>& blocks, HistogramScale scale, int width,
                     int height) {
  const std::uint32_t ink = 0x303030u, grid = 0xDDDDDDu;
  Image image = Blank(width, height, 0xFCFCFCu);
  // The margins leave room for the count labels on the left, the title and legend above, and the
  // value labels below. At 640 by 360 the plot runs from 58 to 624 across and from 44 to 330 down.
  const int left = 58, right = width - 16, top = 44, bottom = height - 30;
  const Axis axis(blocks, scale);
  auto yOf = [&](std::uint32_t count) {
    // The linear case stays in integers, with a 64-bit product because a large count times the
    // plot's height would not fit 32 bits.
    if (scale == HistogramScale::Linear)
      return bottom -
             static_cast<int>(static_cast<unsigned long long>(count) * (bottom - top) / axis.max);
    return bottom - static_cast<int>(std::lround(axis.Fraction(count) * (bottom - top)));
  };
  const std::vector<std::uint64_t> ticks = axis.Ticks();
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    const std::uint64_t tick = ticks[i];
    // Placed by index, like TickFraction, since the labels are rounded down. With the default
    // height tick 1 is at 330 - 286 / 4 = 259, whatever its label says.
    const int y = scale == HistogramScale::Linear ? bottom - int(i) * (bottom - top) / 4
                                                  : yOf(static_cast<std::uint32_t>(tick));
    DrawLine(image, left, y, right, y, grid);
    const std::string label = std::to_string(tick);
    DrawText(image, left - 6 - TextWidth(label), y - 3, label, ink);
  }
  for (int v : {0, 64, 128, 192, 255}) {
    // The curves use this same formula, so value 64 of a curve lies exactly on its grid line: 58 +
    // 64 * 566 / 255 = 200.
    const int x = left + v * (right - left) / 255;
    DrawLine(image, x, top, x, bottom, grid);
    const std::string label = std::to_string(v);
    DrawText(image, x - TextWidth(label) / 2, bottom + 8, label, ink);
  }
  // The axes come after the grid, which would otherwise paint over them, and the curves come after
  // both.
  DrawLine(image, left, bottom, right, bottom, ink);
  DrawLine(image, left, top, left, bottom, ink);
  DrawText(image, left, 8,
           scale == HistogramScale::Log ? "PIXELS PER VALUE (LOG)" : "PIXELS PER VALUE", ink, 2);
  int lx = left;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Histogram& h = blocks[i];
    const std::uint32_t colour = CurveColour(h.label, i);
    std::vector<int> ys;
    for (std::size_t v = 0; v < h.counts.size(); ++v) ys.push_back(yOf(h.counts[v]));
    // Each segment joins a value to the one before it, so a block with fewer than two counts draws
    // no curve but still gets its legend entry.
    for (std::size_t v = 1; v < ys.size(); ++v)
      DrawLine(image, left + int(v - 1) * (right - left) / 255, ys[v - 1],
               left + int(v) * (right - left) / 255, ys[v], colour, 2);
    FillRect(image, lx, 30, lx + 10, 38, colour);
    // DrawText's result serves as the width of the text; 14 covers the colour square and its gap,
    // 16 the space before the next entry.
    lx += 14 + DrawText(image, lx + 14, 31, Legend(h), ink) + 16;
  }
  return image;
}

std::string HistogramSvg(const std::vector<Histogram>& blocks, HistogramScale scale, int width,
                         int height) {
  // Sizes in the picture's own units: the text stays readable when the chart
  // is shown a third smaller, as in a gallery tile.
  const double font = 15, small = 13, charWidth = 0.52;  // average advance, in ems
  const double left = 62, right = width - 14.0, bottom = height - 30.0;
  const Axis axis(blocks, scale);
  // The legend: one row, or more when the labels do not fit across.
  struct Item {
    double x, y;
    std::string text;
    std::uint32_t colour;
  };
  std::vector<Item> legend;
  // The legend is laid out before anything is written because the top of the plot depends on how
  // many rows it takes.
  double lx = left, ly = 46;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::string text = Legend(blocks[i]);
    // SVG text cannot be measured here, so its width is estimated: "red" takes 18 + 3 * 0.52 * 13
    // + 14, about 52 units.
    const double advance = 18 + text.size() * charWidth * small + 14;
    // The gap after an item does not count against the right edge. An item at the start of a row
    // stays there even when it is too wide, so no row is left empty.
    if (lx > left && lx + advance - 14 > right) lx = left, ly += small + 8;
    legend.push_back({lx, ly, text, CurveColour(blocks[i].label, i)});
    lx += advance;
  }
  // One legend row puts the plot's top at 60; each further row moves it down by 21.
  const double top = ly + 14;
  auto yOf = [&](std::uint32_t c) { return bottom - axis.Fraction(c) * (bottom - top); };
  auto xOf = [&](std::size_t v) { return left + double(v) * (right - left) / 255; };

  std::string o = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
                  "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " +
                  std::to_string(width) + " " + std::to_string(height) +
                  "\" font-family=\"system-ui, sans-serif\" font-size=\"" + Number(small) + "\">\n";
  o += "<title>Pixels per value" + std::string(scale == HistogramScale::Log ? " (log scale)" : "") +
       "</title>\n";
  o += "<rect width=\"100%\" height=\"100%\" fill=\"#FCFCFC\"/>\n";
  o += "<text x=\"" + Number(left) + "\" y=\"22\" font-size=\"" + Number(font) +
       "\" font-weight=\"600\" fill=\"#303030\">Pixels per value" +
       (scale == HistogramScale::Log ? " (log scale)" : "") + "</text>\n";
  const std::vector<std::uint64_t> ticks = axis.Ticks();
  auto tickY = [&](std::size_t i) {
    return bottom - axis.TickFraction(i, ticks[i]) * (bottom - top);
  };
  o += "<g stroke=\"#DDDDDD\" stroke-width=\"1\">\n";
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    const std::string y = Number(tickY(i));
    o += "<line x1=\"" + Number(left) + "\" y1=\"" + y + "\" x2=\"" + Number(right) + "\" y2=\"" +
         y + "\"/>\n";
  }
  for (int v : {0, 64, 128, 192, 255})
    o += "<line x1=\"" + Number(xOf(v)) + "\" y1=\"" + Number(top) + "\" x2=\"" + Number(xOf(v)) +
         "\" y2=\"" + Number(bottom) + "\"/>\n";
  o += "</g>\n<g fill=\"#303030\">\n";
  // The y of SVG text is its baseline, so about a third of the font size is added to centre the
  // label on its grid line.
  for (std::size_t i = 0; i < ticks.size(); ++i)
    o += "<text x=\"" + Number(left - 6) + "\" y=\"" + Number(tickY(i) + small * 0.35) +
         "\" text-anchor=\"end\">" + std::to_string(ticks[i]) + "</text>\n";
  for (int v : {0, 64, 128, 192, 255})
    o += "<text x=\"" + Number(xOf(v)) + "\" y=\"" + Number(bottom + small + 6) +
         "\" text-anchor=\"middle\">" + std::to_string(v) + "</text>\n";
  o += "</g>\n";
  o += "<path d=\"M" + Number(left) + " " + Number(top) + "V" + Number(bottom) + "H" +
       Number(right) + "\" fill=\"none\" stroke=\"#303030\" stroke-width=\"1.2\"/>\n";
  // The legend has one item per block in the same order, so index i gives the curve its legend
  // colour.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Histogram& h = blocks[i];
    std::string points;
    for (std::size_t v = 0; v < h.counts.size(); ++v)
      points += (v ? " " : "") + Number(xOf(v)) + "," + Number(yOf(h.counts[v]));
    // The curve's title names it for viewers that show titles. Its text is escaped because a label
    // with an ampersand or angle bracket would break the markup.
    o += "<polyline fill=\"none\" stroke=\"" + Colour(legend[i].colour) +
         "\" stroke-width=\"1.6\" stroke-linejoin=\"round\" points=\"" + points + "\"><title>" +
         MarkupEscaped(Legend(h)) + "</title></polyline>\n";
  }
  for (const Item& it : legend)
    o += "<rect x=\"" + Number(it.x) + "\" y=\"" + Number(it.y - 10) +
         "\" width=\"12\" height=\"10\" fill=\"" + Colour(it.colour) + "\"/><text x=\"" +
         Number(it.x + 17) + "\" y=\"" + Number(it.y) + "\" fill=\"#303030\">" +
         MarkupEscaped(it.text) + "</text>\n";
  o += "</svg>\n";
  return o;
}

void CheckHistogramPath(const std::string& path) {
  // The comparison is exact, so chart.PNG is refused, as is a path without an extension.
  const std::string ext = Extension(path);
  if (ext != ".csv" && ext != ".png" && ext != ".svg")
    UsageError("--histogram " + path + ": write a .csv table or a .png or .svg chart");
}

std::string HistogramFile(const std::string& path, const std::vector<Histogram>& blocks,
                          HistogramScale scale) {
  CheckHistogramPath(path);
  const std::string ext = Extension(path);
  if (ext == ".csv") return HistogramCsv(blocks);
  if (ext == ".svg") return HistogramSvg(blocks, scale);
  // The check above has left .png as the only other extension.
  return EncodePng(HistogramChart(blocks, scale), false);
}

}  // namespace xkvcli
