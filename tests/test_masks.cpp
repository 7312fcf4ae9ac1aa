// HasMaskXKV and EmbeddedMaskXKV, read and assigned.
#include "testsupport/host_fixture.h"

namespace xkvtest {
namespace {

constexpr const char* kHasMask = "HasMaskXKV as boolean";
constexpr const char* kEmbedded = "EmbeddedMaskXKV(swap as boolean) as picture";

class MaskTest : public HostTest {
 protected:
  // Every fourth byte different, the colour bytes a pattern of their own.
  static std::uint32_t WithAlpha(int x, int y) {
    return static_cast<std::uint32_t>((x * 37 + y * 101 + 5) & 0xFF) << 24 | Rgb(Pattern(x, y));
  }
  static std::uint8_t Alpha(std::uint32_t v) { return static_cast<std::uint8_t>(v >> 24); }
  static std::uint8_t Red(std::uint32_t v) { return static_cast<std::uint8_t>(v >> 16); }

  bool HasMask(Ref p) { return H().CallPicture(kHasMask, p).value.i != 0; }
  Obj Get(Ref p, bool swap) {
    return H().PictureResult(H().CallPicture(kEmbedded, p, {Value::Bool(swap)}));
  }
  void Set(Ref p, bool swap, Ref value) {
    const CatalogueEntry* e = H().Find(EntryKind::PictureMethod, kEmbedded);
    ASSERT_TRUE(e && e->setter);
    H().CallSetter(*e, p, {Value::Bool(swap)}, Value::Object(value));
  }
  std::vector<std::uint32_t> Snapshot(Ref p) {
    std::vector<std::uint32_t> out;
    PictureInfo info = H().Info(p);
    for (int y = 0; y < info.height; ++y)
      for (int x = 0; x < info.width; ++x) out.push_back(H().Pixel(p, x, y));
    return out;
  }
};

TEST_F(MaskTest, HasMaskAsksTheHostAndGivesTheMaskBack) {
  Obj p = Picture(3, 3, Pattern);
  EXPECT_FALSE(HasMask(0));
  EXPECT_FALSE(HasMask(p.get()));
  Obj m = Picture(3, 3, Pattern);
  H().SetMask(p.get(), m.get());
  EXPECT_TRUE(HasMask(p.get()));
  EXPECT_EQ(H().RefCount(m.get()), 2);  // ours and the host's: the call's is back
  // The embedded mask is another thing: full fourth bytes are no host mask.
  Obj opaque = Picture(2, 2, [](int, int) { return 0xFF000000u; });
  EXPECT_FALSE(HasMask(opaque.get()));
}

TEST_F(MaskTest, GetterMakesAGreyPictureOfTheFourthBytes) {
  Obj p = Picture(7, 3, WithAlpha);
  for (bool swap : {false, true}) {
    Obj g = Get(p.get(), swap);
    ASSERT_TRUE(g);
    PictureInfo info = H().Info(g.get());
    EXPECT_EQ(info.width, 7);
    EXPECT_EQ(info.height, 3);
    EXPECT_EQ(info.depth, 32);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 7; ++x) {
        std::uint32_t v = Alpha(WithAlpha(x, y));
        if (swap) v = 255 - v;
        ASSERT_EQ(H().Pixel(g.get(), x, y), v * 0x010101u) << swap << " " << x << "," << y;
        ASSERT_EQ(H().Pixel(p.get(), x, y), WithAlpha(x, y)) << "picture changed";
      }
  }
  Obj one = Picture(1, 1, [](int, int) { return 0xC8123456u; });  // fourth byte 200
  EXPECT_EQ(H().Pixel(Get(one.get(), false).get(), 0, 0), 0x00C8C8C8u);
  EXPECT_EQ(H().Pixel(Get(one.get(), true).get(), 0, 0), 0x00373737u);
}

TEST_F(MaskTest, GetterReadsOtherDepthsThroughTheirCopyAndFailsWithNil) {
  Obj p24 = Picture(4, 2, Pattern, 24);
  Obj g = Get(p24.get(), false);
  ASSERT_TRUE(g);
  EXPECT_EQ(H().Info(g.get()).width, 4);
  for (int x = 0; x < 4; ++x) {
    const std::uint32_t v = H().Pixel(g.get(), x, 1);
    EXPECT_EQ(v, (v & 0xFF) * 0x010101u) << "not grey";
  }
  EXPECT_FALSE(Get(0, false));
  Obj p = Picture(2, 2, WithAlpha);
  H().FailCall("newPicture", 1);
  EXPECT_FALSE(Get(p.get(), true));
}

TEST_F(MaskTest, SetterWritesOnlyTheFourthBytes) {
  for (bool swap : {false, true}) {
    Obj p = Picture(5, 3, WithAlpha);
    // A larger value: its top-left part is used.
    Obj value = Picture(7, 4, [](int x, int y) { return WithAlpha(y, x) ^ 0x00FF0000u; });
    Set(p.get(), swap, value.get());
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x) {
        std::uint32_t v = Red(H().Pixel(value.get(), x, y));
        if (swap) v = 255 - v;
        const std::uint32_t got = H().Pixel(p.get(), x, y);
        ASSERT_EQ(Alpha(got), v) << swap << " " << x << "," << y;
        ASSERT_EQ(Rgb(got), Rgb(WithAlpha(x, y))) << "colour changed";
      }
    // Read back with the same swap: the value's red bytes, as grey.
    Obj g = Get(p.get(), swap);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x)
        ASSERT_EQ(H().Pixel(g.get(), x, y), Red(H().Pixel(value.get(), x, y)) * 0x010101u);
  }
  // A 24-bit value is read through its 32-bit copy.
  Obj p = Picture(3, 2, WithAlpha);
  Obj v24 = Picture(
      3, 2, [](int x, int y) { return static_cast<std::uint32_t>(x * 60 + y) << 16; }, 24);
  Set(p.get(), false, v24.get());
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(Alpha(H().Pixel(p.get(), x, y)), x * 60 + y);
}

TEST_F(MaskTest, SetterLeavesThePictureAloneWhenItCannotWrite) {
  Obj p = Picture(5, 3, WithAlpha);
  const std::vector<std::uint32_t> before = Snapshot(p.get());
  Obj white = Picture(5, 3, [](int, int) { return 0x00FFFFFFu; });
  Obj narrow = Picture(4, 3, [](int, int) { return 0x00FFFFFFu; });
  Obj shallow = Picture(5, 2, [](int, int) { return 0x00FFFFFFu; });
  for (Ref value : {Ref{0}, narrow.get(), shallow.get()}) Set(p.get(), false, value);
  Set(0, false, white.get());
  EXPECT_EQ(Snapshot(p.get()), before);
  // A picture that is not 32 bits deep is not changed.
  Obj p24 = Picture(5, 3, Pattern, 24);
  const std::vector<std::uint32_t> before24 = Snapshot(p24.get());
  Set(p24.get(), true, white.get());
  EXPECT_EQ(Snapshot(p24.get()), before24);
  // Nor is one whose value cannot be locked.
  H().FailCall("REALLockPictureDescription", 2);
  H().FailCall("newPicture", 1);  // no converted copy of the value either
  Set(p.get(), false, white.get());
  EXPECT_EQ(Snapshot(p.get()), before);
  // The all-255 value, for contrast, does write.
  Set(p.get(), false, white.get());
  EXPECT_EQ(Alpha(H().Pixel(p.get(), 4, 2)), 255);
}

}  // namespace
}  // namespace xkvtest
