// The host's DrawPicture: unscaled drawings are copied row by row, scaled
// ones pixel by pixel; both are held to one model of what lands where.
#include <cstdint>

#include "testsupport/host_fixture.h"

namespace xkvtest {
namespace {

struct Drawing {
  int x, y, dw, dh, sx, sy, sw, sh;
};

// What the target pixel (px, py) should hold after the drawing: the nearest
// source pixel's colour where the rectangle covers it and the source has it,
// else what was there. Depths are those of the pictures.
std::uint32_t Expected(Host& h, Ref src, Ref dst, int srcDepth, const Drawing& d, int px, int py) {
  const PictureInfo s = h.Info(src);
  const std::uint32_t before = h.Pixel(dst, px, py);
  const int tx = px - d.x, ty = py - d.y;
  if (tx < 0 || ty < 0 || tx >= d.dw || ty >= d.dh) return before;
  const int qx = d.sx + int(std::int64_t(tx) * d.sw / d.dw);
  const int qy = d.sy + int(std::int64_t(ty) * d.sh / d.dh);
  if (qx < 0 || qy < 0 || qx >= s.width || qy >= s.height) return before;
  std::uint32_t v = h.Pixel(src, qx, qy);
  if (srcDepth == 8) v *= 0x010101u;
  return v & 0x00FFFFFFu;
}

using DrawPictureTest = HostTest;

TEST_F(DrawPictureTest, CopiesTheCoveredPixelsOfEveryDepth) {
  // Inside, overhanging every edge of the target, reaching outside the
  // source on either side, missing entirely, and scaled.
  const Drawing drawings[] = {
      {0, 0, 13, 9, 0, 0, 13, 9}, {2, 1, 7, 5, 3, 2, 7, 5},     {-3, -2, 13, 9, 0, 0, 13, 9},
      {6, 4, 13, 9, 0, 0, 13, 9}, {1, 1, 13, 9, -4, -3, 13, 9}, {0, 0, 20, 12, 5, 4, 20, 12},
      {14, 0, 5, 5, 0, 0, 5, 5},  {0, 0, 5, 5, 13, 0, 5, 5},    {0, 0, 1, 1, 12, 8, 1, 1},
      {1, 0, 12, 9, 0, 0, 13, 9}, {0, 0, 26, 18, 0, 0, 13, 9},  {-1, 2, 5, 7, 3, -1, 9, 4},
  };
  for (int srcDepth : {32, 24, 8})
    for (int dstDepth : {32, 24})
      for (const Drawing& d : drawings) {
        Obj src = Picture(13, 9, Pattern, srcDepth);
        Obj dst = Picture(
            14, 10, [](int x, int y) { return PatternAt(y, x) ^ 0x5A5A5A5Au; }, dstDepth);
        Obj before = Picture(
            14, 10, [](int x, int y) { return PatternAt(y, x) ^ 0x5A5A5A5Au; }, dstDepth);
        Obj g = H().NewGraphics(dst.get());
        H().DrawPicture(g.get(), src.get(), d.x, d.y, d.dw, d.dh, d.sx, d.sy, d.sw, d.sh);
        for (int py = 0; py < 10; ++py)
          for (int px = 0; px < 14; ++px) {
            ASSERT_EQ(H().Pixel(dst.get(), px, py),
                      Expected(H(), src.get(), before.get(), srcDepth, d, px, py))
                << srcDepth << "->" << dstDepth << " drawing at " << d.x << "," << d.y << " "
                << d.dw << "x" << d.dh << " from " << d.sx << "," << d.sy << " pixel " << px << ","
                << py;
          }
      }
}

}  // namespace
}  // namespace xkvtest
