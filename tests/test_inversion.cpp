/*
 * Calls the plugin's two InvertXKV methods through the host and compares their results pixel by
 * pixel. CallPicture makes the call and PictureResult turns the returned reference into an owned
 * Obj, while the expected colours are computed from Pattern, the function that also filled the
 * source. The rectangle cases set a recognisable fill first, so pixels the method left alone stand
 * out. The remaining tests cover sources that need converting, and the nil returned for a nil
 * source or a failing service.
 */
#include "testsupport/case_names.h"
#include "testsupport/host_fixture.h"

namespace xkvtest {
namespace {

constexpr const char* kInvert = "InvertXKV as picture";
constexpr const char* kInvertRect =
    "InvertXKV(left as integer,top as integer,width as integer,height as integer) as picture";

using InversionTest = HostTest;

TEST_F(InversionTest, WholePictureInvertsColourAndClearsFourthByte) {
  Obj src = Picture(7, 5, Pattern);  // odd width: 32-bit rows still unpadded, checks stride
  Obj once = H().PictureResult(H().CallPicture(kInvert, src.get()));
  ASSERT_TRUE(once);
  PictureInfo info = H().Info(once.get());
  EXPECT_EQ(info.width, 7);
  EXPECT_EQ(info.height, 5);
  EXPECT_EQ(info.depth, 32);
  Obj twice = H().PictureResult(H().CallPicture(kInvert, once.get()));
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) {
      // ~ binds tighter than &, so the value is complemented and then loses its fourth byte:
      // 0x12345678 becomes 0xEDCBA987, then 0x00CBA987. Inverting again gives 0x00345678, which is
      // why the next line expects Rgb of the pattern and not the pattern itself.
      EXPECT_EQ(H().Pixel(once.get(), x, y), ~Pattern(x, y) & 0x00FFFFFFu);
      EXPECT_EQ(H().Pixel(twice.get(), x, y), Rgb(Pattern(x, y)));
      EXPECT_EQ(H().Pixel(src.get(), x, y), Pattern(x, y)) << "source changed";
    }
}

TEST_F(InversionTest, BlackAndWhiteSwap) {
  Obj src = Picture(2, 1, [](int x, int) { return x ? 0x00FFFFFFu : 0u; });
  Obj r = H().PictureResult(H().CallPicture(kInvert, src.get()));
  EXPECT_EQ(H().Pixel(r.get(), 0, 0), 0x00FFFFFFu);
  EXPECT_EQ(H().Pixel(r.get(), 1, 0), 0u);
}

struct RectCase {
  const char* name;
  int w, h;
  std::int32_t left, top, width, height;
  // x1 and y1 are exclusive; four zeros mean that nothing is inverted.
  int x0, y0, x1, y1;  // the pixels expected inverted
};

class InversionRect : public HostTest, public ::testing::WithParamInterface<RectCase> {};

TEST_P(InversionRect, InvertsOnlyTheClippedRectangle) {
  const RectCase& c = GetParam();
  const std::uint32_t fill = 0x5A123456;
  // Set before the call, since the destination is made during it.
  H().SetNewPictureFill(fill);
  Obj src = Picture(c.w, c.h, Pattern);
  Obj r = H().PictureResult(H().CallPicture(
      kInvertRect, src.get(),
      {Value::Int(c.left), Value::Int(c.top), Value::Int(c.width), Value::Int(c.height)}));
  ASSERT_TRUE(r) << c.name;
  ASSERT_EQ(H().Info(r.get()).width, c.w);
  for (int y = 0; y < c.h; ++y)
    for (int x = 0; x < c.w; ++x) {
      bool inside = x >= c.x0 && x < c.x1 && y >= c.y0 && y < c.y1;
      // Outside the rectangle the result keeps the new picture's fill; the source is not copied
      // there.
      std::uint32_t want = inside ? ~Pattern(x, y) & 0x00FFFFFFu : fill;
      ASSERT_EQ(H().Pixel(r.get(), x, y), want) << c.name << " at " << x << "," << y;
    }
}

const std::int32_t kMin = INT32_MIN, kMax = INT32_MAX;

// The part of a rectangle that hangs over is lost, not moved inside: left -5 with width 10 ends at
// 5, so columns 0 to 4 are inverted. In "huge", INT32_MIN plus INT32_MAX is -1, which ends before
// the picture. In "max width from one", 1 plus INT32_MAX would wrap to INT32_MIN in 32 bits, yet
// columns 1 to 9 are expected. In "min left, negative width" the sum would wrap to INT32_MAX and
// seem to cover the row, yet nothing may be inverted.
INSTANTIATE_TEST_SUITE_P(
    Cases, InversionRect,
    ::testing::Values(RectCase{"top-left overhang", 100, 100, -5, -5, 10, 10, 0, 0, 5, 5},
                      RectCase{"bottom-right overhang", 100, 100, 90, 90, 50, 50, 90, 90, 100, 100},
                      RectCase{"inside", 9, 7, 2, 1, 3, 4, 2, 1, 5, 5},
                      RectCase{"zero width", 10, 10, 0, 0, 0, 10, 0, 0, 0, 0},
                      RectCase{"negative height", 10, 10, 0, 5, 10, -3, 0, 0, 0, 0},
                      RectCase{"wholly outside", 10, 10, 20, 20, 5, 5, 0, 0, 0, 0},
                      RectCase{"huge", 10, 10, kMin, kMin, kMax, kMax, 0, 0, 0, 0},
                      RectCase{"huge from zero", 10, 10, 0, 0, kMax, kMax, 0, 0, 10, 10},
                      RectCase{"left+width overflows", 10, 10, kMax, 0, kMax, 10, 0, 0, 0, 0},
                      RectCase{"negative overflow", 10, 10, kMin, kMin, -1, -1, 0, 0, 0, 0},
                      RectCase{"min with max size", 10, 10, -20, -20, kMax, kMax, 0, 0, 10, 10},
                      // The sums that wrap in 32 bits: to the edge, and nothing.
                      RectCase{"max width from one", 10, 10, 1, 0, kMax, 1, 1, 0, 10, 1},
                      RectCase{"min left, negative width", 10, 10, kMin, 0, -1, 1, 0, 0, 0, 0}),
    ByName());

TEST_F(InversionTest, ConvertsOtherDepthsAndForms) {
  for (int depth : {24, 8}) {
    Obj src = Picture(5, 3, Pattern, depth);
    Obj r = H().PictureResult(H().CallPicture(kInvert, src.get()));
    ASSERT_TRUE(r) << depth;
    EXPECT_EQ(H().Info(r.get()).depth, 32);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x) {
        // A 24-bit source has lost only the fourth byte. An 8-bit one keeps the low byte as a grey
        // level: 0x78 reads as 0x787878 and inverts to 0x878787.
        std::uint32_t v = depth == 24 ? Rgb(Pattern(x, y)) : (Pattern(x, y) & 0xFF) * 0x010101u;
        EXPECT_EQ(H().Pixel(r.get(), x, y), ~v & 0x00FFFFFFu) << depth;
      }
  }
  // The same pixels in forms other than the plain one; the result must match that of an ordinary
  // 32-bit source.
  for (PictureForm form : {PictureForm::Undescribable, PictureForm::OtherKind}) {
    Obj src = Picture(4, 4, Pattern, 32, form);
    Obj r = H().PictureResult(H().CallPicture(kInvert, src.get()));
    ASSERT_TRUE(r);
    EXPECT_EQ(H().Pixel(r.get(), 3, 2), ~Pattern(3, 2) & 0x00FFFFFFu);
  }
}

TEST_F(InversionTest, NilAndFailuresGiveNil) {
  EXPECT_EQ(H().CallPicture(kInvert, 0).value.ref, 0u);
  EXPECT_EQ(
      H().CallPicture(kInvertRect, 0, {Value::Int(0), Value::Int(0), Value::Int(1), Value::Int(1)})
          .value.ref,
      0u);
  Obj src = Picture(3, 3, Pattern);
  H().FailCall("newPicture", 1);
  EXPECT_EQ(H().CallPicture(kInvert, src.get()).value.ref, 0u);
  // The first lock, the source's, succeeds. By the second the destination already exists, and the
  // method must still return nil rather than an unwritten picture.
  H().FailCall("REALLockPictureDescription", 2);  // the destination's lock
  EXPECT_EQ(H().CallPicture(kInvert, src.get()).value.ref, 0u);
}

}  // namespace
}  // namespace xkvtest
