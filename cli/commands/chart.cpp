/*
 * Computes the gallery's pictures and tables from formulas and writes them as files. A pixel is
 * one 32-bit word with blue in the lowest byte, then green, red and the fourth byte on top. The
 * colour helpers leave that top byte 0, so TestChart can draw all its colours first and add the
 * fourth byte in a last pass. WriteGalleryFiles takes the finished chart, which may also be a
 * shrunken input picture, and sizes its own pictures to match. One colour function, Look, feeds
 * both the cube file and the raw table, so the two describe the same mapping.
 */
#include "cli/commands/chart.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "cli/formats/cube.h"
#include "cli/formats/drawing.h"
#include "cli/formats/files.h"

namespace xkvcli {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Clamping each channel first keeps an out-of-range value from spilling into its neighbour's bits.
std::uint32_t Rgb(int r, int g, int b) {
  auto c = [](int v) { return static_cast<std::uint32_t>(std::clamp(v, 0, 255)); };
  return (c(r) << 16) | (c(g) << 8) | c(b);
}

// Takes the hue in degrees and s and v from 0 to 1. The hue must not be negative, because fmod
// keeps the sign and the sextant tests expect 0 to 6. Hue 120 at full s and v gives hp = 2 and x =
// 0, so the third branch yields pure green.
std::uint32_t Hsv(double h, double s, double v) {
  const double c = v * s, hp = std::fmod(h, 360.0) / 60.0;
  const double x = c * (1 - std::fabs(std::fmod(hp, 2.0) - 1));
  double r = 0, g = 0, b = 0;
  if (hp < 1)
    r = c, g = x;
  else if (hp < 2)
    r = x, g = c;
  else if (hp < 3)
    g = c, b = x;
  else if (hp < 4)
    g = x, b = c;
  else if (hp < 5)
    r = x, b = c;
  else
    r = c, b = x;
  // Adding v - c to all three channels lifts the largest to exactly v; with s = 0 all three equal
  // v, a grey.
  const double m = v - c;
  return Rgb(int((r + m) * 255 + 0.5), int((g + m) * 255 + 0.5), int((b + m) * 255 + 0.5));
}

// Mixes 45% of the input with 55% of a tint that slides from shadow to light along a smooth curve
// of the brightness l. Black has t = 0 and becomes 0.55 * shadow, about (0.01, 0.18, 0.23); white
// has t = 1 and becomes about (1.0, 0.85, 0.68).
void Look(double r, double g, double b, double out[3]) {
  const double l = 0.3 * r + 0.59 * g + 0.11 * b;
  const double t = l * l * (3 - 2 * l);
  const double shadow[3] = {0.02, 0.32, 0.42}, light[3] = {1.0, 0.72, 0.42};
  const double in[3] = {r, g, b};
  for (int c = 0; c < 3; ++c)
    out[c] = std::clamp(0.45 * in[c] + 0.55 * (shadow[c] * (1 - t) + light[c] * t), 0.0, 1.0);
}

void Save(const std::filesystem::path& path, const std::string& bytes) {
  WriteFileAtomically(path.string(), bytes);
}

std::string Table(int (*f)(int)) {
  std::string t(256, '\0');
  for (int i = 0; i < 256; ++i) t[i] = static_cast<char>(std::clamp(f(i), 0, 255));
  return t;
}

// QuickDraw picture data (version 2, no 512-byte file header) holding the
// image as one unpacked 32-bit DirectBitsRect: what a QuickTime picture
// handle would carry, for the import tile of the gallery.
std::string PictureData(const Image& image) {
  std::string out;
  // Writes the high byte first whatever the machine's own byte order, as QuickDraw data needs.
  auto u16 = [&out](unsigned v) {
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
  };
  auto u32 = [&u16](std::uint32_t v) { u16(v >> 16), u16(v & 0xFFFF); };
  // QuickDraw orders a rectangle top, left, bottom, right, so the height goes out before the
  // width.
  auto rect = [&u16](int w, int h) { u16(0), u16(0), u16(h), u16(w); };
  const int w = image.width, h = image.height;
  u16(0);  // picture size: unused at version 2
  rect(w, h);
  u16(0x0011), u16(0x02FF);       // version 2
  u16(0x0C00), u32(0xFFFFFFFFu);  // header: standard version 2
  // These bounds are 16.16 fixed point in the order left, top, right, bottom, unlike the
  // whole-number rectangles elsewhere: a width of 384 is written as 0x01800000.
  u32(0), u32(0), u32(std::uint32_t(w) << 16), u32(std::uint32_t(h) << 16), u32(0);
  u16(0x009A), u32(0x000000FF);       // DirectBitsRect
  // The top bit marks a pixel map and shares its word with the row bytes, so 4 * w must stay below
  // 0x8000, that is, w below 8192. The gallery's inputs are at most 480 wide.
  u16(0x8000 | (4 * w)), rect(w, h);  // a pixel map of 4 * w row bytes
  u16(0), u16(1), u32(0);             // version, pack type 1 (rows as they are), pack size
  u32(72u << 16), u32(72u << 16);     // 72 dpi
  u16(16), u16(32), u16(3), u16(8);   // direct pixels of 32 bits, 3 components of 8
  u32(0), u32(0), u32(0);
  rect(w, h), rect(w, h), u16(0);  // source, destination, copy mode
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) u32(image.At(x, y) & 0x00FFFFFFu);  // x, R, G, B
  if (out.size() % 2) out += '\0';
  u16(0x00FF);  // end
  return out;
}

// The look as a raw table: 16 nodes a side, little-endian doubles on the
// 0 to 255 scale, r slowest, then g, then b, then the component.
std::string RawTable(void (*f)(double r, double g, double b, double out[3])) {
  std::string out;
  for (int r = 0; r < 16; ++r)
    for (int g = 0; g < 16; ++g)
      for (int b = 0; b < 16; ++b) {
        double v[3];
        // Dividing by 15 puts the last of the 16 nodes exactly on 1.0.
        f(r / 15.0, g / 15.0, b / 15.0, v);
        for (double c : v) {
          std::uint64_t bits;
          const double scaled = c * 255;
          std::memcpy(&bits, &scaled, sizeof bits);
          for (int k = 0; k < 8; ++k) out += static_cast<char>((bits >> (8 * k)) & 0xFF);
        }
      }
  return out;
}

}  // namespace

Image TestChart() {
  const int W = kChartWidth, H = kChartHeight;
  Image img = Blank(W, H, 0);
  img.hasAlpha = true;
  for (int x = 0; x < W; ++x) {
    // Dividing by W - 1 makes the ramp reach 255 in the last column.
    const int v = x * 255 / (W - 1);
    for (int y = 0; y < 24; ++y) img.At(x, y) = Rgb(v, v, v);
    for (int y = 24; y < 36; ++y) img.At(x, y) = Rgb(v, 0, 0);
    for (int y = 36; y < 48; ++y) img.At(x, y) = Rgb(0, v, 0);
    for (int y = 48; y < 60; ++y) img.At(x, y) = Rgb(0, 0, v);
  }
  const std::uint32_t bars[8] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00,
                                 0xFF00FF, 0xFF0000, 0x0000FF, 0x000000};
  // Neighbouring bars share an edge computed by the same formula, so no gap opens between them;
  // bar 1 runs from 48 to 96.
  for (int i = 0; i < 8; ++i) FillRect(img, i * W / 8, 60, (i + 1) * W / 8, 116, bars[i]);
  // Hue wheel: hue by angle, saturation by distance from the centre.
  const double cx = 70, cy = 186, radius = 66;
  for (int y = 116; y < H; ++y)
    for (int x = 0; x < 140; ++x) {
      const double dx = x - cx, dy = y - cy, d = std::sqrt(dx * dx + dy * dy);
      // dy is negated because y grows downwards, and 360 is added because atan2 can be negative,
      // which Hsv does not accept. Straight above the centre gives 450, which Hsv folds back to
      // 90.
      const double hue = std::atan2(-dy, dx) * 180 / kPi + 360;
      img.At(x, y) = d <= radius ? Hsv(hue, d / radius, 1.0) : 0x202020u;
    }
  // Colour field: red across, green down.
  for (int y = 116; y < H; ++y)
    for (int x = 140; x < 260; ++x)
      img.At(x, y) = Rgb((x - 140) * 255 / 119, (y - 116) * 255 / (H - 117), 128);
  // Fine detail: a one-pixel checkerboard, gratings of period 2 to 5, a zone plate.
  for (int y = 116; y < 186; ++y) {
    for (int x = 260; x < 322; ++x) img.At(x, y) = ((x + y) & 1) ? 0xFFFFFFu : 0u;
    for (int x = 322; x < W; ++x) {
      // Each period fills 16 columns. An odd period gets the extra column in white: period 3 is
      // two white and one black.
      const int period = 2 + (x - 322) / 16;
      img.At(x, y) = ((x - 322) % period) < (period + 1) / 2 ? 0xFFFFFFu : 0u;
    }
  }
  // The phase k * r2 advances by 2 * k * r per pixel, which reaches pi at r = 62, the left and
  // right edge of the plate. That is half a cycle per pixel, the finest detail the grid can hold.
  const double zx = 322, zy = 221, k = 0.5 * kPi / 62;
  for (int y = 186; y < H; ++y)
    for (int x = 260; x < W; ++x) {
      const double r2 = (x - zx) * (x - zx) + (y - zy) * (y - zy);
      const int v = int(127.5 + 127.5 * std::cos(k * r2));
      img.At(x, y) = Rgb(v, v, v);
    }
  // The fourth byte: 255 in the middle, falling towards the corners.
  const double mx = (W - 1) / 2.0, my = (H - 1) / 2.0, far = std::sqrt(mx * mx + my * my);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const double d = std::sqrt((x - mx) * (x - mx) + (y - my) * (y - my)) / far;
      // The OR relies on the top byte still being 0, so this pass must follow all the drawing
      // above.
      img.At(x, y) |= std::uint32_t(std::clamp(int(255 * (1 - d)), 0, 255)) << 24;
    }
  return img;
}

Image DiscMask(int width, int height) {
  Image img = Blank(width, height, 0);
  // The radius is 40% of the shorter side, 102.4 for a 384 by 256 chart. Testing pixel centres,
  // hence the 0.5 below, keeps the disc symmetric.
  const double cx = width / 2.0, cy = height / 2.0, r = std::min(width, height) * 0.4;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if ((x + 0.5 - cx) * (x + 0.5 - cx) + (y + 0.5 - cy) * (y + 0.5 - cy) <= r * r)
        img.At(x, y) = 0xFFFFFFu;
  return img;
}

Image FitWithin(const Image& in, int maxW, int maxH) {
  if (in.width <= maxW && in.height <= maxH) return in;
  // The larger ratio decides, so both sides fit and the proportions hold: 960 by 540 into 480 by
  // 360 gives ratios 2 and 1.5, hence 480 by 270. The lower clamp keeps a very thin picture at
  // least one pixel thick.
  const double scale = std::max(double(in.width) / maxW, double(in.height) / maxH);
  const int w = std::clamp(int(std::lround(in.width / scale)), 1, maxW);
  const int h = std::clamp(int(std::lround(in.height / scale)), 1, maxH);
  Image out = Blank(w, h, 0);
  out.hasAlpha = in.hasAlpha;
  for (int y = 0; y < h; ++y) {
    // The boxes tile the source without gaps or overlaps: 5 rows into 2 gives rows 0 to 1 and 2 to
    // 4. The output is never larger than the source, so no box is empty and n below is not 0. The
    // 64-bit product avoids overflow.
    const int y0 = int(std::int64_t(y) * in.height / h),
              y1 = int(std::int64_t(y + 1) * in.height / h);
    for (int x = 0; x < w; ++x) {
      const int x0 = int(std::int64_t(x) * in.width / w),
                x1 = int(std::int64_t(x + 1) * in.width / w);
      std::uint64_t sum[4] = {};
      // The four bytes are averaged independently; colours are not weighted by the fourth byte.
      for (int yy = y0; yy < y1; ++yy)
        for (int xx = x0; xx < x1; ++xx)
          for (int c = 0; c < 4; ++c) sum[c] += (in.At(xx, yy) >> (8 * c)) & 0xFF;
      const std::uint64_t n = std::uint64_t(x1 - x0) * (y1 - y0);
      std::uint32_t px = 0;
      for (int c = 0; c < 4; ++c) px |= std::uint32_t(sum[c] / n) << (8 * c);
      out.At(x, y) = px;
    }
  }
  return out;
}

// The folder must exist already; the gallery creates it before this call.
void WriteGalleryFiles(const std::string& folder, const Image& chart) {
  namespace fs = std::filesystem;
  const fs::path dir(folder);
  const int W = chart.width, H = chart.height;
  Image other = Blank(W, H, 0);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      // Red forms rings around a point a third of the way across, green a board of 16-pixel
      // squares and blue a ramp downwards. The max with 1 avoids dividing by zero on a picture one
      // row high.
      const double d = std::sqrt(double(x - W / 3) * (x - W / 3) + double(y - H / 2) * (y - H / 2));
      other.At(x, y) = Rgb(int(128 + 127 * std::sin(d / 6)), ((x / 16 + y / 16) & 1) ? 230 : 40,
                           y * 255 / std::max(1, H - 1));
    }
  Save(dir / "other.png", EncodePng(other, false));
  Image flipped = chart;
  flipped.hasAlpha = false;
  // Both axes are reversed, which is a half turn and not a mirror image.
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) flipped.At(x, y) = chart.At(W - 1 - x, H - 1 - y) & 0x00FFFFFFu;
  Save(dir / "flipped.png", EncodePng(flipped, false));
  Image mask = Blank(W, H, 0);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const int v = 40 + y * 80 / std::max(1, H - 1);
      mask.At(x, y) = Rgb(v, v, v);
    }
  // The letters grow with the picture: 384 by 256 gives min(19, 28) = 19, so the 7-unit height
  // used for centring is 133 pixels.
  const int scale = std::max(1, std::min(W / 20, H / 9));
  const std::string word = "XKV";
  DrawText(mask, (W - TextWidth(word, scale)) / 2, (H - 7 * scale) / 2, word, 0xFFFFFFu, scale);
  Save(dir / "mask.png", EncodePng(mask, false));
  Save(dir / "look.cube", WriteCube(17, "xkvpic teal and orange", Look));
  Save(dir / "look.bin", RawTable(Look));
  Save(dir / "chart.pict", PictureData(chart));
  Save(dir / "identity.tbl", Table([](int i) { return i; }));
  // Rises to 254 at input 127, stays there at 128, then falls to 0 at 255.
  Save(dir / "solarize.tbl", Table([](int i) { return i < 128 ? 2 * i : 2 * (255 - i); }));
  // Integer division leaves four levels, 0, 85, 170 and 255; input 100 falls in the second and
  // gives 85.
  Save(dir / "posterize.tbl", Table([](int i) { return i / 64 * 85; }));
}

}  // namespace xkvcli
