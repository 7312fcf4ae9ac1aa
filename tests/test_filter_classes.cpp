// What the two filter classes share: the region of Run, the destination's
// lifecycle, Close and the destructor. The classes differ in one point: a
// failing Run of the look-up table leaves no destination, while the sepia
// filter keeps the previous one.
#include <limits>

#include "testsupport/case_names.h"
#include "testsupport/filter_fixture.h"

namespace xkvtest {
namespace {

// The class name picks the instance to build; the flag picks which of the two outcomes
// FailingRunsAndTheDestination expects.
struct ClassCase {
  const char* cls;
  bool keepsDestinationOnFailure;
};
const ClassCase kClasses[] = {{kLut3D, false}, {kSepia, true}};

// Both classes set up to write 0x004D4D4D wherever they transform.
constexpr std::uint32_t kMark = 0x004D4D4Du;
// The top byte is 0x5A while kMark's is 0, so a pixel that Run left alone can't pass for a
// transformed one, even if only its fourth byte was touched.
constexpr std::uint32_t kFill = 0x5A123456u;

class FilterClassTest : public FilterTest {
 protected:
  // 77 is 0x4D, the value of every colour byte in kMark. The table holds 77 at each used node, so
  // interpolating between nodes gives 77 for any source colour; the sepia factors of 0 drop the
  // source and leave only the offsets of 77. The result therefore shows where Run wrote, whatever
  // Pattern holds.
  Obj Marking(const char* cls) {
    Obj inst = New(cls);
    // The std::string makes this compare the text; == on two const char pointers would compare
    // addresses.
    if (std::string(cls) == kLut3D) {
      FillUsedNodes(inst, [](int, int, int, int) { return 77.0; });
    } else {
      for (const char* f : {"FactorRed", "FactorBlue", "FactorGreen"}) SetDouble(inst, f, 0);
      for (const char* o : {"SepiaRed", "SepiaGreen", "SepiaBlue"}) SetInt(inst, o, 77);
    }
    return inst;
  }
};

struct RegionCase {
  const char* name;
  int w, h;
  std::int32_t minX, minY, maxX, maxY;
  // x1 and y1 are exclusive, and four zeros mean that no pixel is transformed.
  int x0, y0, x1, y1;  // the pixels expected transformed
};

class FilterRegion : public FilterClassTest,
                     public ::testing::WithParamInterface<std::tuple<ClassCase, RegionCase>> {};

TEST_P(FilterRegion, TransformsExactlyTheRegion) {
  const auto& [k, c] = GetParam();
  // Must come before the run, because the destination is made inside it and takes its fill then.
  H().SetNewPictureFill(kFill);
  Obj inst = Marking(k.cls);
  SetInt(inst, "MinX", c.minX);
  SetInt(inst, "MinY", c.minY);
  SetInt(inst, "MaxX", c.maxX);
  SetInt(inst, "MaxY", c.maxY);
  Obj src = HostTest::Picture(c.w, c.h, Pattern);
  Obj dst = RunOn(k.cls, inst, src);
  ASSERT_TRUE(dst);
  ASSERT_EQ(H().Info(dst.get()).width, c.w);
  ASSERT_EQ(H().Info(dst.get()).height, c.h);
  for (int y = 0; y < c.h; ++y)
    for (int x = 0; x < c.w; ++x) {
      const bool inside = x >= c.x0 && x < c.x1 && y >= c.y0 && y < c.y1;
      // All 32 bits are compared, so a write to the fourth byte outside the region fails as well.
      ASSERT_EQ(H().Pixel(dst.get(), x, y), inside ? kMark : kFill) << "at " << x << "," << y;
    }
}

const std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
const std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

// Each axis follows the same rules: the minimum is first raised to 0, a maximum not above it means
// the picture's edge, and a maximum past the edge is cut to it. In max_not_above_min, MinX 8 with
// MaxX 5 gives columns 8 to 99 of 100. In min_at_width, MinX 100 leaves no column even though MaxX
// 0 reaches to the edge.
const RegionCase kRegions[] = {
    {"all_zero", 9, 7, 0, 0, 0, 0, 0, 0, 9, 7},
    {"columns", 100, 50, 10, 0, 20, 0, 10, 0, 20, 50},
    {"rectangle", 6, 4, 2, 1, 4, 3, 2, 1, 4, 3},
    {"max_beyond", 100, 50, 30, 0, 500, 0, 30, 0, 100, 50},
    {"max_not_above_min", 100, 50, 8, 3, 5, 3, 8, 3, 100, 50},
    {"max_at_size", 10, 6, 1, 1, 10, 6, 1, 1, 10, 6},
    {"max_negative", 10, 6, 2, 0, -4, 0, 2, 0, 10, 6},
    {"min_at_width", 100, 50, 100, 0, 0, 0, 0, 0, 0, 0},
    {"min_beyond_height", 10, 6, 0, 1000, 0, 0, 0, 0, 0, 0},
    {"min_huge", 10, 6, kMax, kMax, kMax, kMax, 0, 0, 0, 0},
    // A minimum below 0 counts as 0.
    {"min_negative", 10, 6, -5, kMin, 3, 2, 0, 0, 3, 2},
    {"min_negative_max_zero", 10, 6, -5, -1, 0, 0, 0, 0, 10, 6},
    {"min_negative_max_negative", 10, 6, kMin, 0, -3, 0, 0, 0, 10, 6},
};

// Every region runs once per class, so the class name has to be part of the test name to keep the
// names unique.
INSTANTIATE_TEST_SUITE_P(Cases, FilterRegion,
                         ::testing::Combine(::testing::ValuesIn(kClasses),
                                            ::testing::ValuesIn(kRegions)),
                         NamedBy([](const auto& c) {
                           return std::string(std::get<0>(c).cls) + "_" + std::get<1>(c).name;
                         }));

class FilterLifecycle : public FilterClassTest, public ::testing::WithParamInterface<ClassCase> {};

TEST_P(FilterLifecycle, RunTwiceReplacesTheDestination) {
  const ClassCase& k = GetParam();
  Obj inst = Marking(k.cls);
  Obj src = HostTest::Picture(4, 3, Pattern);
  Obj first = RunOn(k.cls, inst, src);
  ASSERT_TRUE(first);
  EXPECT_EQ(H().RefCount(first.get()), 2);  // ours and the instance's
  EXPECT_EQ(H().RefCount(src.get()), 2);    // the lock is given back
  Obj second = RunOn(k.cls, inst, src);
  ASSERT_TRUE(second);
  // first is still held here, so its reference can't have been reused for the new picture and the
  // inequality is meaningful.
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(H().RefCount(first.get()), 1) << "the first result was not released";
  EXPECT_EQ(H().RefCount(second.get()), 2);
  EXPECT_EQ(H().Pixel(second.get(), 3, 2), kMark);
}

TEST_P(FilterLifecycle, FailingRunsAndTheDestination) {
  const ClassCase& k = GetParam();
  Obj inst = Marking(k.cls);
  Obj src = HostTest::Picture(4, 3, Pattern);
  Obj undescribable = HostTest::Picture(4, 3, Pattern, 32, PictureForm::Undescribable);
  struct Failure {
    const char* what;
    Ref source;
    bool failNewPicture;  // the destination, or the conversion of the source
  };
  for (const Failure& f :
       {Failure{"destination not made", src.get(), true},
        Failure{"source not locked", undescribable.get(), true}, Failure{"no source", 0, false}}) {
    // Each failure starts from a successful Run, so there is a destination to keep or lose.
    Obj earlier = RunOn(k.cls, inst, src);
    ASSERT_TRUE(earlier) << f.what;
    SetSource(inst, f.source);
    // Armed only after the successful Run above, which makes a picture itself and would use up the
    // failure.
    if (f.failNewPicture) H().FailCall("newPicture", 1);
    EXPECT_FALSE(Run(k.cls, inst)) << f.what;
    Obj now = Destination(inst);
    if (k.keepsDestinationOnFailure) {
      EXPECT_EQ(now.get(), earlier.get()) << f.what;
      EXPECT_EQ(H().RefCount(earlier.get()), 3) << f.what;  // ours, now's and the instance's
    } else {
      EXPECT_FALSE(now) << f.what;
      EXPECT_EQ(H().RefCount(earlier.get()), 1) << f.what;
    }
    // SetSource has replaced src in the last two cases, leaving only our reference; in the first
    // case the instance still holds it, which makes 2.
    EXPECT_EQ(H().RefCount(src.get()), f.source == src.get() ? 2 : 1)
        << f.what << ": a source lock was kept";
  }
}

TEST_P(FilterLifecycle, ConvertedSourcesGiveTheSameResult) {
  const ClassCase& k = GetParam();
  Obj inst = New(k.cls);
  // Marking's constant output would hide a wrongly converted source, so here the nodes differ
  // along each axis and the result depends on the colours read.
  if (std::string(k.cls) == kLut3D)
    FillUsedNodes(inst, [](int r, int g, int b, int x) { return 9.0 * r + 5.0 * g + 3.0 * b + x; });
  Obj src32 = HostTest::Picture(7, 3, Pattern);
  // 7 pixels of 3 bytes make 21, padded to 24, so a conversion that ignores the row padding shifts
  // the later rows.
  Obj src24 = HostTest::Picture(7, 3, Pattern, 24);
  Obj want = RunOn(k.cls, inst, src32);
  Obj got = RunOn(k.cls, inst, src24);
  ASSERT_TRUE(want);
  ASSERT_TRUE(got);
  EXPECT_EQ(H().Info(got.get()).depth, 32);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 7; ++x) EXPECT_EQ(H().Pixel(got.get(), x, y), H().Pixel(want.get(), x, y));
}

TEST_P(FilterLifecycle, CloseTwiceThenTheDestructorReleaseEachPictureOnce) {
  const ClassCase& k = GetParam();
  Obj inst = Marking(k.cls);
  // A setting other than the default, so that the run after Close can show it was kept: column 0
  // stays white and column 1 is marked.
  SetInt(inst, "MinX", 1);
  Obj src = HostTest::Picture(4, 3, Pattern);
  Obj dst = RunOn(k.cls, inst, src);
  ASSERT_TRUE(dst);
  Close(k.cls, inst);
  EXPECT_FALSE(PictureProperty(inst, "SourcePicture"));
  EXPECT_FALSE(Destination(inst));
  EXPECT_EQ(H().RefCount(src.get()), 1);
  EXPECT_EQ(H().RefCount(dst.get()), 1);
  // Our own references keep both pictures alive, so a second release by the instance would show as
  // a count below 1.
  Close(k.cls, inst);
  EXPECT_EQ(H().RefCount(src.get()), 1);
  EXPECT_EQ(H().RefCount(dst.get()), 1);
  // The settings survive Close: the instance can run again.
  Obj again = RunOn(k.cls, inst, src);
  ASSERT_TRUE(again);
  EXPECT_EQ(H().Pixel(again.get(), 0, 0), 0x00FFFFFFu);  // left of MinX: the new picture's own
  EXPECT_EQ(H().Pixel(again.get(), 1, 0), kMark);
  Close(k.cls, inst);
  inst.reset();  // the destructor finds nothing left to release
  EXPECT_EQ(H().RefCount(src.get()), 1);
  EXPECT_EQ(H().RefCount(again.get()), 1);
}

// Without a Close first, the destructor itself has to give back both the source and the
// destination; the counts of 1 are our own references.
TEST_P(FilterLifecycle, DestructorReleasesWhatTheInstanceHolds) {
  const ClassCase& k = GetParam();
  Obj inst = Marking(k.cls);
  Obj src = HostTest::Picture(2, 2, Pattern);
  Obj held = RunOn(k.cls, inst, src);
  inst.reset();
  EXPECT_EQ(H().RefCount(src.get()), 1);
  EXPECT_EQ(H().RefCount(held.get()), 1);
}

INSTANTIATE_TEST_SUITE_P(Classes, FilterLifecycle, ::testing::ValuesIn(kClasses),
                         NamedBy([](const ClassCase& c) { return c.cls; }));

}  // namespace
}  // namespace xkvtest
