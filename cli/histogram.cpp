/*
 * Recognises steps that fill counter blocks, reads those blocks into lists of counts, and renders
 * the lists as CSV text or a line chart. A caller asks FillsHistograms first, hands the executed
 * step's result to ReadHistograms, and passes the list on to either output. The order of that list
 * sets the columns, the legend and which curve lies on top.
 */
#include "cli/histogram.h"

#include <algorithm>
#include <utility>

#include "base/byte_order.h"
#include "base/text.h"
#include "cli/drawing.h"

namespace xkvcli {
namespace {

// Labels must match exactly, in lower case. Others go by their position among all the blocks, so
// index 5 takes others[1] and unnamed curves four apart share a colour.
std::uint32_t CurveColour(const std::string& label, std::size_t i) {
  if (label == "red") return 0xD7301Fu;
  if (label == "green") return 0x23963Bu;
  if (label == "blue") return 0x2458D0u;
  const std::uint32_t others[] = {0x7A3FB0u, 0xD08A10u, 0x108A8Au, 0x555555u};
  return others[i % 4];
}

}  // namespace

bool FillsHistograms(const PreparedStep& p) {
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
  // Looping over the wanted names first gives the note's order; a name without a block in the
  // result adds nothing.
  for (const auto& [param, label] : wanted) {
    for (const StepResult::Block& b : result.blocks) {
      if (!xkv::base::SameText(b.param, param)) continue;
      Histogram h{label, b.param, {}};
      // A block without bytes is still kept, with no counts, and so keeps its column and legend.
      if (const std::vector<std::uint8_t>* bytes = host.BlockBytes(b.ref)) {
        // Only whole counters are read: 10 bytes give 2, and 2048 bytes stop at 256.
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
  // The longest block sets the rows; shorter ones leave empty cells, which differ from a count of
  // 0.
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

Image HistogramChart(const std::vector<Histogram>& blocks, int width, int height) {
  const std::uint32_t ink = 0x303030u, grid = 0xDDDDDDu;
  Image image = Blank(width, height, 0xFCFCFCu);
  // At the default size the plot spans x 58 to 624 and y 44 to 330. Width and height must both
  // exceed 74 to leave any plot.
  const int left = 58, right = width - 16, top = 44, bottom = height - 30;
  // Starts at 1 so that blocks of zeros do not cause a division by zero below. All curves share
  // this one scale.
  std::uint32_t max = 1;
  for (const Histogram& h : blocks)
    for (std::uint32_t c : h.counts) max = std::max(max, c);
  for (int q = 0; q <= 4; ++q) {
    const int y = bottom - q * (bottom - top) / 4;
    DrawLine(image, left, y, right, y, grid);
    // Widened to 64 bits, since four times a large count would overflow 32.
    const std::string label = std::to_string(static_cast<unsigned long long>(max) * q / 4);
    DrawText(image, left - 6 - TextWidth(label), y - 3, label, ink);
  }
  for (int v : {0, 64, 128, 192, 255}) {
    const int x = left + v * (right - left) / 255;
    DrawLine(image, x, top, x, bottom, grid);
    const std::string label = std::to_string(v);
    DrawText(image, x - TextWidth(label) / 2, bottom + 8, label, ink);
  }
  // The axes come after the grid to cover its lines at zero.
  DrawLine(image, left, bottom, right, bottom, ink);
  DrawLine(image, left, top, left, bottom, ink);
  DrawText(image, left, 8, "PIXELS PER VALUE", ink, 2);
  int lx = left;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Histogram& h = blocks[i];
    const std::uint32_t colour = CurveColour(h.label, i);
    std::vector<int> ys;
    for (std::size_t v = 0; v < h.counts.size(); ++v)
      ys.push_back(bottom - static_cast<int>(static_cast<unsigned long long>(h.counts[v]) *
                                             (bottom - top) / max));
    // Joins neighbouring values, so fewer than two counts draw no curve. The x formula matches the
    // grid's: value 128 falls on x 342 in both.
    for (std::size_t v = 1; v < ys.size(); ++v)
      DrawLine(image, left + int(v - 1) * (right - left) / 255, ys[v - 1],
               left + int(v) * (right - left) / 255, ys[v], colour, 2);
    const std::string legend = h.label == h.block ? h.label : h.label + " (block " + h.block + ")";
    FillRect(image, lx, 30, lx + 10, 38, colour);
    // What DrawText returns is used as the text's width, to place the next swatch on the same row.
    lx += 14 + DrawText(image, lx + 14, 31, legend, ink) + 16;
  }
  return image;
}

}  // namespace xkvcli
