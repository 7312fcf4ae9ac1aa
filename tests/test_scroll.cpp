// ScrollVerticalXKV, ScrollHorizontalXKV, ScrollXKV and their primitives.
#include <climits>

#include "interface/host_services.h"
#include "operations/scroll.h"
#include "platform/win32/native_books.h"

#include "testsupport/case_names.h"
#include "testsupport/host_fixture.h"

namespace xkvtest {
namespace {

// The tests scroll small pictures through the host and compare every pixel with a model that works
// out where each one came from. ScrollTest holds the calls, the snapshots and the model, Expected,
// which the case table and the later tests share. A scroll on both axes takes the horizontal step
// first, and within a step the mask goes before the picture, so a failure must stop whatever comes
// after it. Other tests watch the recorded host calls for lock order and reference counts, or make
// a lock or an allocation fail and check that the pixels stayed as they were.
constexpr const char* kVertical =
    "ScrollVerticalXKV(delta as integer, wrap as boolean, scrollmask as boolean) as boolean";
constexpr const char* kHorizontal =
    "ScrollHorizontalXKV(delta as integer, wrap as boolean, scrollmask as boolean) as boolean";
constexpr const char* kBoth =
    "ScrollXKV(deltaX as integer, deltaY as integer, wrap as boolean, scrollmask as boolean) as "
    "boolean";

// Picks both the method that Scroll calls and the direction in which Expected looks for a pixel's
// origin.
enum class Axis { Vertical, Horizontal };

using Pixels = std::vector<std::uint32_t>;

// Snapshots are row by row, pixel (x, y) at y × width + x. Expected reads and writes the same
// layout, so its result can be fed back in to model a scroll on both axes.
class ScrollTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // One test calls the xkv primitives directly and not through a host call, so the resolver is
    // set here for every test, after the base has set up the host.
    xkv::SetHostResolver(Host::Resolver());
  }
#if !defined(_WIN32)
  void TearDown() override {
    // Disarms an allocation failure that was armed but never met. The work buffer test ends in
    // that state on purpose, and a leftover failure could otherwise hit a later test.
    XkvNativeFailGlobalAllocAt(0);
    HostTest::TearDown();
  }
#endif

  Pixels Snapshot(Ref p) {
    PictureInfo info = H().Info(p);
    Pixels out;
    for (int y = 0; y < info.height; ++y)
      for (int x = 0; x < info.width; ++x) out.push_back(H().Pixel(p, x, y));
    return out;
  }

  // What a scroll by delta must make of the picture whose pixels were before:
  // computed per pixel from where it came from, in 64 bits.
  static Pixels Expected(const Pixels& before, int w, int h, int depth, Axis axis, bool wrap,
                         std::int64_t delta) {
    // The fill colour differs by depth: a 32-bit pixel turns white with its fourth byte set, while
    // a 24-bit pixel has no such byte and reads as 0x00FFFFFF.
    const std::uint32_t white = depth == 32 ? 0xFFFFFFFFu : 0x00FFFFFFu;
    const std::int64_t size = axis == Axis::Vertical ? h : w;
    Pixels out;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Works backwards from the destination. In 64 bits even delta -2^31 is exact: row 0 then
        // comes from row 2147483648, which is out of range and so filled.
        std::int64_t from = (axis == Axis::Vertical ? y : x) - delta;
        // The % operator keeps the sign of its left side, hence the second step. With 4 rows and
        // delta 1, row 0 comes from -1: -1 % 4 is -1, plus 4 is 3, the last row.
        if (wrap) from = ((from % size) + size) % size;
        if (from < 0 || from >= size) {
          out.push_back(white);
          continue;
        }
        const std::int64_t sx = axis == Axis::Vertical ? x : from;
        const std::int64_t sy = axis == Axis::Vertical ? from : y;
        out.push_back(before[static_cast<std::size_t>(sy * w + sx)]);
      }
    return out;
  }

  // Returns the method's own boolean, so a test can expect failure as well as success. What is
  // checked here is just that the method exists.
  bool Scroll(Ref p, Axis axis, std::int32_t delta, bool wrap, bool mask = false) {
    CallResult r = H().CallPicture(axis == Axis::Vertical ? kVertical : kHorizontal, p,
                                   {Value::Int(delta), Value::Bool(wrap), Value::Bool(mask)});
    EXPECT_TRUE(r.found);
    return r.value.i != 0;
  }
  bool ScrollBoth(Ref p, std::int32_t dx, std::int32_t dy, bool wrap, bool mask) {
    CallResult r = H().CallPicture(
        kBoth, p, {Value::Int(dx), Value::Int(dy), Value::Bool(wrap), Value::Bool(mask)});
    EXPECT_TRUE(r.found);
    return r.value.i != 0;
  }
};

// A positive delta moves the pixels down or to the right. The sizes are small so that the deltas
// can sit at, just past and far beyond the picture's size.
struct MoveCase {
  const char* name;
  Axis axis;
  bool wrap;
  int w, h;
  std::int32_t delta;
};

class ScrollMove : public ScrollTest, public ::testing::WithParamInterface<MoveCase> {};

// Every pixel ends where the delta says, the vacated ones white, for 32-bit
// pictures and (vertically, as whole rows with their padding) 24-bit ones.
TEST_P(ScrollMove, MovesEveryPixelByDelta) {
  const MoveCase& c = GetParam();
  for (int depth : {32, 24}) {
    // Horizontal scrolling works on 32-bit pictures alone; the refusal of 24-bit ones has its own
    // test.
    if (c.axis == Axis::Horizontal && depth != 32) continue;
    Obj p = Picture(c.w, c.h, Pattern, depth);
    // The model starts from what the host reports for the new picture and not from Pattern, so a
    // 24-bit picture is compared with its own stored pixels.
    const Pixels before = Snapshot(p.get());
    ASSERT_TRUE(Scroll(p.get(), c.axis, c.delta, c.wrap)) << depth;
    EXPECT_EQ(Snapshot(p.get()), Expected(before, c.w, c.h, depth, c.axis, c.wrap, c.delta))
        << depth;
  }
}

const std::int32_t kMin = INT32_MIN, kMax = INT32_MAX;
constexpr Axis V = Axis::Vertical, Hz = Axis::Horizontal;

// 5 × 4 pictures (24-bit rows padded from 15 to 16 bytes); size is 4 rows
// vertically, 5 pixels horizontally.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScrollMove,
    ::testing::Values(
        MoveCase{"v_fill_0", V, false, 5, 4, 0}, MoveCase{"v_fill_1", V, false, 5, 4, 1},
        MoveCase{"v_fill_m1", V, false, 5, 4, -1}, MoveCase{"v_fill_3", V, false, 5, 4, 3},
        MoveCase{"v_fill_size", V, false, 5, 4, 4}, MoveCase{"v_fill_msize", V, false, 5, 4, -4},
        MoveCase{"v_fill_size1", V, false, 5, 4, 5}, MoveCase{"v_fill_min", V, false, 5, 4, kMin},
        MoveCase{"v_fill_max", V, false, 5, 4, kMax}, MoveCase{"v_wrap_1", V, true, 5, 4, 1},
        MoveCase{"v_wrap_m1", V, true, 5, 4, -1}, MoveCase{"v_wrap_m3", V, true, 5, 4, -3},
        MoveCase{"v_wrap_size", V, true, 5, 4, 4}, MoveCase{"v_wrap_msize", V, true, 5, 4, -4},
        MoveCase{"v_wrap_size1", V, true, 5, 4, 5}, MoveCase{"v_wrap_msize1", V, true, 5, 4, -5},
        MoveCase{"v_wrap_min", V, true, 5, 3, kMin},  // -2^31 mod 3 = 1
        MoveCase{"v_wrap_max", V, true, 5, 4, kMax}, MoveCase{"v_wrap_height1", V, true, 5, 1, 3},
        MoveCase{"h_fill_1", Hz, false, 5, 4, 1}, MoveCase{"h_fill_2", Hz, false, 5, 4, 2},
        MoveCase{"h_fill_m1", Hz, false, 5, 4, -1}, MoveCase{"h_fill_size", Hz, false, 5, 4, 5},
        MoveCase{"h_fill_msize", Hz, false, 5, 4, -5},
        MoveCase{"h_fill_msize1", Hz, false, 5, 4, -6},
        MoveCase{"h_fill_min", Hz, false, 5, 4, kMin},
        MoveCase{"h_fill_max", Hz, false, 5, 4, kMax}, MoveCase{"h_wrap_1", Hz, true, 5, 4, 1},
        MoveCase{"h_wrap_m1", Hz, true, 5, 4, -1}, MoveCase{"h_wrap_3", Hz, true, 5, 4, 3},
        MoveCase{"h_wrap_size", Hz, true, 5, 4, 5}, MoveCase{"h_wrap_msize", Hz, true, 5, 4, -5},
        MoveCase{"h_wrap_size1", Hz, true, 5, 4, 6},
        MoveCase{"h_wrap_min", Hz, true, 5, 4, kMin},  // -2^31 mod 5 = 2
        MoveCase{"h_wrap_max", Hz, true, 5, 4, kMax}, MoveCase{"h_wrap_width1", Hz, true, 1, 4, 7}),
    ByName());

// The same picture goes through all rounds, so an error in one would show in the later ones too.
// The deltas include -kMax and not kMin, because the test negates each one and -kMin does not fit
// in 32 bits. On 7 × 6 pixels 1000003 amounts to 4 columns or 1 row.
TEST_F(ScrollTest, WrapThenUnwrapRestores) {
  Obj p = Picture(7, 6, Pattern);
  const Pixels before = Snapshot(p.get());
  for (Axis axis : {V, Hz})
    for (std::int32_t d : {1, 2, 5, -3, 1000003, kMax, -kMax}) {
      ASSERT_TRUE(Scroll(p.get(), axis, d, true));
      ASSERT_TRUE(Scroll(p.get(), axis, -d, true));
      EXPECT_EQ(Snapshot(p.get()), before) << d;
    }
}

TEST_F(ScrollTest, OnlyThirtyTwoBitPicturesScrollHorizontally) {
  Obj p = Picture(5, 4, Pattern, 24);
  const Pixels before = Snapshot(p.get());
  for (bool wrap : {false, true}) {
    EXPECT_FALSE(Scroll(p.get(), Hz, 1, wrap));
    // The horizontal step fails, so the vertical one is never done...
    EXPECT_FALSE(ScrollBoth(p.get(), 1, 1, wrap, false));
    // Compared after both calls, so neither the refused horizontal scroll nor the combined one may
    // have moved a row.
    EXPECT_EQ(Snapshot(p.get()), before);
  }
  // ...unless there is no horizontal step.
  EXPECT_TRUE(ScrollBoth(p.get(), 0, 1, false, false));
  EXPECT_EQ(Snapshot(p.get()), Expected(before, 5, 4, 24, V, false, 1));
}

TEST_F(ScrollTest, BothAxesMoveTogether) {
  Obj p = Picture(6, 5, Pattern);
  const Pixels before = Snapshot(p.get());
  ASSERT_TRUE(ScrollBoth(p.get(), -2, 3, true, false));
  // Composes the model in the order of the method, columns by -2 and then rows by 3. The two sizes
  // differ, so exchanging the axes or the deltas would not pass.
  Pixels want = Expected(Expected(before, 6, 5, 32, Hz, true, -2), 6, 5, 32, V, true, 3);
  EXPECT_EQ(Snapshot(p.get()), want);
}

TEST_F(ScrollTest, ZeroDeltaIsDoneWithoutLocking) {
  Obj odd = Picture(3, 3, Pattern, 32, PictureForm::Undescribable);
  // Recording starts once the picture exists, so the list checked below holds nothing from its
  // creation.
  H().Record(true);
  // Neither a nil reference nor a picture that cannot be described could be locked, yet a scroll
  // by zero has nothing to do and must report success for both.
  for (Ref p : {Ref{0}, odd.get()}) {
    EXPECT_TRUE(xkv::ShiftRows(p, 0));
    EXPECT_TRUE(xkv::ShiftColumns(p, 0));
    EXPECT_TRUE(xkv::RotateRows(p, 0));
    EXPECT_TRUE(xkv::RotateColumns(p, 0));
  }
  EXPECT_TRUE(H().Calls().empty());
  // Anything else needs the lock, and fails without it.
  for (Ref p : {Ref{0}, odd.get()})
    for (bool wrap : {false, true})
      for (Axis axis : {V, Hz}) EXPECT_FALSE(Scroll(p, axis, 1, wrap));
}

class ScrollMaskTest : public ScrollTest {
 protected:
  // Repeats one grey level in all three colour bytes: at (2, 3) it is 350 & 255 = 94, giving
  // 0x5E5E5E. No two pixels of a 6 × 5 mask get the same level, so a misplaced one shows.
  static std::uint32_t MaskPattern(int x, int y) { return ((x * 40 + y * 90) & 0xFF) * 0x010101u; }
};

// Picture and mask get different patterns but must follow the same movement, so one model, moved,
// serves both. The last scroll leaves scrollmask off, and the mask must then still match its
// earlier position although the picture has gone on.
TEST_F(ScrollMaskTest, MaskMovesWithThePicture) {
  for (bool wrap : {false, true}) {
    Obj p = Picture(6, 5, Pattern);
    Obj m = Picture(6, 5, MaskPattern);
    H().SetMask(p.get(), m.get());
    const Pixels pic = Snapshot(p.get()), mask = Snapshot(m.get());
    ASSERT_TRUE(ScrollBoth(p.get(), 2, -1, wrap, true));
    auto moved = [&](const Pixels& px) {
      return Expected(Expected(px, 6, 5, 32, Hz, wrap, 2), 6, 5, 32, V, wrap, -1);
    };
    EXPECT_EQ(Snapshot(p.get()), moved(pic)) << wrap;
    EXPECT_EQ(Snapshot(m.get()), moved(mask)) << wrap;
    // Without scrollmask the mask stays.
    ASSERT_TRUE(Scroll(p.get(), V, 1, wrap, false));
    EXPECT_EQ(Snapshot(m.get()), moved(mask)) << wrap;
    // Detaches the mask, dropping the host's link to it before the next round builds a new pair.
    H().SetMask(p.get(), 0);
  }
}

// The mask goes first, and its reference is back before the picture is locked:
// one picture lock at a time, in the order mask, picture, mask, picture.
TEST_F(ScrollMaskTest, MaskIsScrolledAndGivenBackFirst) {
  Obj p = Picture(4, 4, Pattern);
  Obj m = Picture(4, 4, MaskPattern);
  H().SetMask(p.get(), m.get());
  // Starts after SetMask so that attaching the mask leaves no entries in the sequence.
  H().Record(true);
  ASSERT_TRUE(ScrollBoth(p.get(), 1, 1, false, true));
  std::vector<std::string> seen;
  for (const ServiceCall& c : H().Calls()) {
    // Names the object by the call's first argument; a call without arguments must be caught
    // before args[0] is read.
    const std::string who = c.args.empty()         ? "?"
                            : c.args[0] == m.get() ? "mask"
                            : c.args[0] == p.get() ? "picture"
                                                   : "other";
    // Unlocks are kept for the mask alone. Those of the picture are left out, so the expected list
    // says nothing about when they happen.
    if (c.service == "REALGetPictureMask" || c.service == "REALLockPictureDescription" ||
        (c.service == "REALUnlockObject" && who == "mask"))
      seen.push_back(c.service + " " + who);
  }
  // Five entries for the horizontal step and the same five for the vertical one: the mask is
  // fetched again for each and not held across both.
  const std::vector<std::string> want = {
      "REALGetPictureMask picture",
      "REALLockPictureDescription mask",
      "REALUnlockObject mask",
      "REALUnlockObject mask",  // the lock's reference, then the mask's own
      "REALLockPictureDescription picture",
      "REALGetPictureMask picture",
      "REALLockPictureDescription mask",
      "REALUnlockObject mask",
      "REALUnlockObject mask",
      "REALLockPictureDescription picture"};
  EXPECT_EQ(seen, want);
  // Each step takes two references to the mask, its own and the lock's. A count back at 2 shows
  // that all of them were returned.
  EXPECT_EQ(H().RefCount(m.get()), 2);  // ours and the host's
}

TEST_F(ScrollMaskTest, MaskThatCannotScrollStopsThePicture) {
  Obj p = Picture(5, 4, Pattern);
  Obj m = Picture(5, 4, MaskPattern, 24);  // fine vertically, not horizontally
  H().SetMask(p.get(), m.get());
  const Pixels pic = Snapshot(p.get()), mask = Snapshot(m.get());
  for (bool wrap : {false, true}) {
    // The picture itself is 32-bit and could scroll, so the refusal comes from the mask, and it
    // must come before any pixel of the picture moves.
    EXPECT_FALSE(Scroll(p.get(), Hz, 1, wrap, true));
    EXPECT_FALSE(ScrollBoth(p.get(), 1, 1, wrap, true));
    EXPECT_EQ(Snapshot(p.get()), pic);
    EXPECT_EQ(Snapshot(m.get()), mask);
  }
  // The vertical step moves whole rows and accepts either depth. The mask is therefore compared
  // with the model's 24-bit white and the picture with its 32-bit white.
  ASSERT_TRUE(Scroll(p.get(), V, 1, false, true));
  EXPECT_EQ(Snapshot(p.get()), Expected(pic, 5, 4, 32, V, false, 1));
  EXPECT_EQ(Snapshot(m.get()), Expected(mask, 5, 4, 24, V, false, 1));
  // A mask whose lock fails stops a vertical scroll as well.
  const Pixels now = Snapshot(p.get());
  // The mask is locked before the picture, so the first lock to fail is the mask's.
  H().FailCall("REALLockPictureDescription", 1);
  EXPECT_FALSE(Scroll(p.get(), V, 1, true, true));
  EXPECT_EQ(Snapshot(p.get()), now);
}

#if !defined(_WIN32)
// The rotating primitives need a work buffer; the filling ones, and a rotation
// by a multiple of the size, need none.
TEST_F(ScrollTest, WorkBufferFailureLeavesThePictureUnchanged) {
  Obj p = Picture(5, 4, Pattern);
  const Pixels before = Snapshot(p.get());
  for (Axis axis : {V, Hz}) {
    // Armed again for each axis, so that the first allocation of either rotation is the one that
    // fails.
    XkvNativeFailGlobalAllocAt(1);
    EXPECT_FALSE(Scroll(p.get(), axis, 1, true));
    EXPECT_EQ(Snapshot(p.get()), before);
  }
  // Stays armed through the four scrolls below, so their success shows that none of them needed
  // the buffer. Deltas 8 and -5 are whole multiples of the 4 rows and 5 columns and must leave the
  // picture as it was; the two fills then move it in place.
  XkvNativeFailGlobalAllocAt(1);
  EXPECT_TRUE(Scroll(p.get(), V, 8, true));
  EXPECT_TRUE(Scroll(p.get(), Hz, -5, true));
  EXPECT_EQ(Snapshot(p.get()), before);
  EXPECT_TRUE(Scroll(p.get(), V, 1, false));
  EXPECT_TRUE(Scroll(p.get(), Hz, -1, false));
  EXPECT_EQ(Snapshot(p.get()),
            Expected(Expected(before, 5, 4, 32, V, false, 1), 5, 4, 32, Hz, false, -1));
}
#endif

}  // namespace
}  // namespace xkvtest
