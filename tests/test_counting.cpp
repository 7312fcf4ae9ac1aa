// Colour counting and per-channel histograms in memory blocks.
#include <array>
#include <cstring>
#include <functional>

#include "interface/host_services.h"
#include "operations/counting.h"

#include "testsupport/alloc_hook.h"
#include "testsupport/case_names.h"
#include "testsupport/host_fixture.h"

namespace xkvtest {
namespace {

constexpr const char* kCountColor = "CountColorXKV(col as color) as integer";
// The parameter names don't tell which histogram arrives: the second parameter, named blue, takes
// the green counts and the third, named green, takes the blue ones. The expectations below pair
// them that way.
constexpr const char* kCountColors =
    "CountColorsXKV(byref red as memoryblock, byref blue as memoryblock, byref green as "
    "memoryblock, byref count as integer)";

using PixelFn = std::function<std::uint32_t(int, int)>;

// A pattern in which the colour 0x123456 recurs, under varied fourth bytes.
std::uint32_t Spotted(int x, int y) {
  // As 3 and 4 share no factor, one pixel in four along a row is a spot. The shift keeps the low 8
  // bits of x * 37 + y: at (7, 0) the test gives 21 % 4 == 1 and 259 << 24 leaves 0x03, so the
  // pixel is 0x03123456. A comparison of all 32 bits would miss it.
  return (x * 3 + y) % 4 == 1 ? 0x00123456u | (static_cast<std::uint32_t>(x * 37 + y) << 24)
                              : PatternAt(x, y);
}

// ---------------------------------------------------------------- one colour

struct CountCase {
  const char* name;
  int w, h, depth;
  // The test tells the two apart by whether a newPicture call shows up in the host's call log.
  bool converted;  // read through a 32-bit copy rather than in place
};

class CountColor : public HostTest, public ::testing::WithParamInterface<CountCase> {};

// Counts each colour twice, once plain and once with bits set above the red byte, against a pixel
// by pixel count of what the host reads back.
TEST_P(CountColor, CountsExactRgbMatchesInPlaceWhereItCan) {
  const CountCase& c = GetParam();
  Obj p = Picture(c.w, c.h, Spotted, c.depth);
  // What the picture holds, read back through the host, decides the count.
  auto rgbAt = [&](int x, int y) {
    std::uint32_t v = H().Pixel(p.get(), x, y);
    // An 8-bit pixel reads back as one value, which stands for three equal channels: 0x5A becomes
    // 0x5A5A5A. So 0x123456 can never match in the grey case and its expected count is 0. At other
    // depths the fourth byte is masked off.
    return c.depth == 8 ? v * 0x010101u : v & 0x00FFFFFFu;
  };
  // The last colour is that of the bottom right pixel, so one search is sure to have a match, and
  // it lies where a loop that stops early would miss it.
  for (std::uint32_t colour : {0x00123456u, 0x00000000u, 0x00FFFFFFu, rgbAt(c.w - 1, c.h - 1)}) {
    int want = 0;
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) want += rgbAt(x, y) == colour;
    H().Record(true);
    // The log would otherwise still hold the calls made for the previous colour, and the search
    // for newPicture below must see this call's alone.
    H().ClearCalls();
    CallResult r = H().CallPicture(kCountColor, p.get(), {Value::Col(colour)});
    EXPECT_EQ(r.value.i, want) << c.name << " " << std::hex << colour;
    bool copied = false;
    for (const std::string& n : H().CallNames()) copied |= n == "newPicture";
    EXPECT_EQ(copied, c.converted) << c.name;
    // Bits above the colour's red byte are ignored.
    EXPECT_EQ(H().CallPicture(kCountColor, p.get(), {Value::Col(colour | 0xA7000000u)}).value.i,
              want);
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, CountColor,
                         ::testing::Values(CountCase{"rgb32", 19, 5, 32, false},
                                           CountCase{"rgb24_padded_rows", 7, 3, 24, false},
                                           CountCase{"rgb24_unpadded_rows", 4, 3, 24, false},
                                           CountCase{"rgb24_one_column", 1, 6, 24, false},
                                           CountCase{"grey8", 9, 2, 8, true}),
                         ByName());

using CountColorTest = HostTest;

// The odd picture is all zero and the colour sought is 0, so an honest count is 9, and a result of
// 0 can only mean that the picture was not read.
TEST_F(CountColorTest, UnreadablePictureCountsZero) {
  EXPECT_EQ(H().CallPicture(kCountColor, 0, {Value::Col(0)}).value.i, 0);
  Obj odd = Picture(
      3, 3, [](int, int) { return 0u; }, 32, PictureForm::Undescribable);
  // Only the next newPicture call fails. The first count loses its copy and gives 0; the second
  // gets one and counts all 9 pixels.
  H().FailCall("newPicture", 1);
  EXPECT_EQ(H().CallPicture(kCountColor, odd.get(), {Value::Col(0)}).value.i, 0);
  // Undescribable but convertible: counted through the copy.
  EXPECT_EQ(H().CallPicture(kCountColor, odd.get(), {Value::Col(0)}).value.i, 9);
}

// ---------------------------------------------------------------- histograms

// The 256 counters of a block, read little-endian.
using Counters = std::array<std::uint32_t, 256>;

// Shared by the histogram tests: builds blocks with known counters, calls the plugin through the
// host's catalogue, and works out the expected counters independently from the pixel function.
class HistogramTest : public HostTest {
 protected:
  // The argument list as the call left it. The accessors follow the parameter order red, blue,
  // green, which differs from the red, green, blue order of Expected. The refs here own nothing.
  struct Outcome {
    std::vector<Value> args;
    bool raised;
    Ref red() const { return args[0].ref; }
    Ref blue() const { return args[1].ref; }
    Ref green() const { return args[2].ref; }
    std::int32_t count() const { return args[3].i; }
  };
  // Calls through the host with byref variables holding these blocks (0 is
  // nil); blocks the plugin makes are then kept in owned_.
  Outcome CountColors(Ref picture, Ref red, Ref blue, Ref green, std::int32_t count = 12345) {
    // The count goes in as 12345 by default, neither -1 nor a pixel count used here, so a call
    // that never wrote it fails the checks on count().
    std::vector<Value> args = {Value::Object(red, ParamType::MemoryBlock),
                               Value::Object(blue, ParamType::MemoryBlock),
                               Value::Object(green, ParamType::MemoryBlock), Value::Int(count)};
    const CatalogueEntry* e = H().Find(EntryKind::PictureMethod, kCountColors);
    EXPECT_NE(e, nullptr);
    // EXPECT_NE doesn't stop the function, and an ASSERT can't be used in one that returns a
    // value, so this return keeps the null entry from being dereferenced.
    if (!e) return {args, false};
    CallResult r = H().Call(*e, picture, args);
    const Ref given[] = {red, blue, green};
    // A given block already belongs to the caller's Obj. Only a non-nil ref that differs from the
    // one passed in at its position is adopted, so that no block gets two owners.
    for (int i = 0; i < 3; ++i)
      if (args[i].ref && args[i].ref != given[i]) owned_.emplace_back(&H(), args[i].ref);
    return {args, r.raised};
  }
  // A missing or short block is recorded as a test failure and reads as all zeros, so the caller
  // can go on without reading past the end.
  Counters Read(Ref block) {
    Counters c{};
    std::vector<std::uint8_t>* bytes = H().BlockBytes(block);
    EXPECT_TRUE(bytes && bytes->size() >= 1024);
    if (bytes && bytes->size() >= 1024) std::memcpy(c.data(), bytes->data(), 1024);
    return c;
  }
  // A block whose counter i holds f(i).
  Obj Block(const std::function<std::uint32_t(int)>& f, std::int32_t size = 1024) {
    Obj b = H().NewMemoryBlock(size);
    std::vector<std::uint8_t>& bytes = *H().BlockBytes(b.get());
    // Fills as many whole counters as fit, not just 256: 1020 bytes hold 255 of them, and 1500
    // bytes hold 375, so f is also called with i above 255.
    for (int i = 0; 4 * i + 4 <= size; ++i) {
      std::uint32_t v = f(i);
      std::memcpy(bytes.data() + 4 * i, &v, 4);
    }
    return b;
  }
  // Histograms of the red, green and blue bytes of f over w x h.
  static std::array<Counters, 3> Expected(int w, int h, const PixelFn& f) {
    // Works from f rather than from the picture. Bits 24 to 31 are never looked at, so the same
    // expectation serves 24-bit and 32-bit pictures.
    std::array<Counters, 3> n{};
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        std::uint32_t v = f(x, y);
        ++n[0][(v >> 16) & 0xFF];
        ++n[1][(v >> 8) & 0xFF];
        ++n[2][v & 0xFF];
      }
    return n;
  }
  // Adds b to a the given number of times in unsigned arithmetic, so the expected counters wrap
  // modulo 2^32 just as the stored ones must.
  static Counters Sum(const Counters& a, const Counters& b, std::uint32_t times = 1) {
    Counters s{};
    for (int i = 0; i < 256; ++i) s[i] = a[i] + times * b[i];
    return s;
  }
  std::vector<Obj> owned_;
  void TearDown() override {
    // These handles were made with a pointer to the host, so they are let go before the base
    // fixture is torn down.
    owned_.clear();
    HostTest::TearDown();
  }
};

// Indexes into the result of Expected, not parameter positions.
enum { kR, kG, kB };

struct HistogramCase {
  const char* name;
  int w, h, depth;
  PixelFn pixel;
};

class Histogram : public HistogramTest, public ::testing::WithParamInterface<HistogramCase> {};

TEST_P(Histogram, NilVariablesGetNewBlocksWithGreenInBlueAndBlueInGreen) {
  const HistogramCase& c = GetParam();
  Obj p = Picture(c.w, c.h, c.pixel, c.depth);
  Outcome o = CountColors(p.get(), 0, 0, 0);
  EXPECT_FALSE(o.raised);
  EXPECT_EQ(o.count(), c.w * c.h);
  ASSERT_TRUE(o.red() && o.blue() && o.green());
  EXPECT_TRUE(o.red() != o.blue() && o.blue() != o.green() && o.red() != o.green());
  for (Ref b : {o.red(), o.blue(), o.green()}) EXPECT_EQ(H().BlockBytes(b)->size(), 1024u);
  const auto want = Expected(c.w, c.h, c.pixel);
  EXPECT_EQ(Read(o.red()), want[kR]);
  EXPECT_EQ(Read(o.blue()), want[kG]) << "the second parameter takes the green histogram";
  EXPECT_EQ(Read(o.green()), want[kB]) << "the third parameter takes the blue histogram";
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, Histogram,
    ::testing::Values(HistogramCase{"uniform", 10, 10, 32, [](int, int) { return 0xFF102030u; }},
                      HistogramCase{"pattern_with_remainder", 23, 4, 32, PatternAt},
                      HistogramCase{"pattern_24bit", 5, 3, 24, PatternAt},
                      HistogramCase{"runs_of_equal_values", 64, 2, 32,
                                    [](int x, int y) {
                                      // Integer division gives seven runs of 9 equal pixels and a
                                      // last run of 1 in each row of 64. Run 7 of row 0 is
                                      // 0x070E15, so the three channels step by different amounts
                                      // from run to run.
                                      return static_cast<std::uint32_t>((x / 9) * 0x010203 + y);
                                    }}),
    ByName());

TEST_F(HistogramTest, CountsAddToWhatTheBlocksHeld) {
  Obj p = Picture(9, 4, Pattern);
  auto start = [](int i) { return 0xFFFFFFF8u + (i & 7u); };  // counters wrap modulo 2^32
  // The green block is longer than its 1024 bytes of counters; the 476 bytes after them are saved
  // below to show that the call leaves them alone.
  Obj r = Block(start), b = Block(start), g = Block(start, 1500);
  const std::vector<std::uint8_t> tail(H().BlockBytes(g.get())->begin() + 1024,
                                       H().BlockBytes(g.get())->end());
  Outcome first = CountColors(p.get(), r.get(), b.get(), g.get());
  EXPECT_EQ(first.count(), 36);
  EXPECT_EQ(first.red(), r.get()) << "a given block stays in its variable";
  const auto want = Expected(9, 4, Pattern);
  Counters before{};
  for (int i = 0; i < 256; ++i) before[i] = start(i);
  EXPECT_EQ(Read(r.get()), Sum(before, want[kR]));
  // The -7 must be overwritten rather than added to, while the blocks keep the first call's
  // counts. That is why the sums below take the histograms twice.
  Outcome second = CountColors(p.get(), r.get(), b.get(), g.get(), -7);
  EXPECT_EQ(second.count(), 36) << "the count is of this call's pixels only";
  EXPECT_EQ(Read(r.get()), Sum(before, want[kR], 2));
  EXPECT_EQ(Read(b.get()), Sum(before, want[kG], 2));
  EXPECT_EQ(Read(g.get()), Sum(before, want[kB], 2));
  EXPECT_EQ(std::vector<std::uint8_t>(H().BlockBytes(g.get())->begin() + 1024,
                                      H().BlockBytes(g.get())->end()),
            tail)
      << "bytes past the counters are untouched";
}

// With one block in several variables the additions must pile up, not replace each other. When all
// three name block 0, its counters grow by 90 in total for the 30 pixels, and block 1 stays zero.
TEST_F(HistogramTest, ABlockGivenTwiceReceivesBothChannels) {
  Obj p = Picture(6, 5, Pattern);
  const auto want = Expected(6, 5, Pattern);
  struct Case {
    int red, blue, green;  // which of the blocks a, b goes to each parameter
  };
  for (Case c : {Case{0, 0, 1}, Case{0, 1, 0}, Case{1, 0, 0}, Case{0, 0, 0}}) {
    Obj blocks[2] = {Block([](int) { return 0u; }), Block([](int) { return 0u; })};
    Outcome o =
        CountColors(p.get(), blocks[c.red].get(), blocks[c.blue].get(), blocks[c.green].get());
    EXPECT_EQ(o.count(), 30);
    Counters got[2] = {Read(blocks[0].get()), Read(blocks[1].get())};
    Counters expect[2] = {};
    // Each line adds to what the line before may have put in the same element, so shared blocks
    // come out as the sum of their channels.
    expect[c.red] = Sum(expect[c.red], want[kR]);
    expect[c.blue] = Sum(expect[c.blue], want[kG]);
    expect[c.green] = Sum(expect[c.green], want[kB]);
    EXPECT_EQ(got[0], expect[0]) << c.red << c.blue << c.green;
    EXPECT_EQ(got[1], expect[1]) << c.red << c.blue << c.green;
  }
}

// A failure sets count to -1 and leaves every given block as it was, while
// variables that held nil still receive new blocks.
struct FailureCase {
  const char* name;
  int position;  // the parameter given the bad block, or -1
  enum { Short, NilPicture, Unlockable, NoNewBlock, NoAddress } kind;
};

class HistogramFailure : public HistogramTest, public ::testing::WithParamInterface<FailureCase> {};

// Each case breaks one thing, then compares every block that was passed in with a copy taken
// before the call. Counting that began before a later failure was noticed would show as a changed
// block.
TEST_P(HistogramFailure, CountsNothing) {
  const FailureCase& c = GetParam();
  // An undescribable picture can only be read through a converted copy; failing newPicture below
  // takes that way out too.
  Obj p = c.kind == FailureCase::Unlockable ? Picture(3, 3, Pattern, 32, PictureForm::Undescribable)
                                            : Picture(3, 3, Pattern);
  auto fill = [](int i) { return 1000u + i; };
  Obj given[3] = {Block(fill), Block(fill), Block(fill)};
  // 1020 bytes is one counter short of the 1024 needed.
  if (c.kind == FailureCase::Short) given[c.position] = Block(fill, 1020);
  Ref vars[3] = {given[0].get(), given[1].get(), given[2].get()};
  if (c.kind == FailureCase::NoNewBlock || c.kind == FailureCase::NilPicture) {
    vars[1] = 0;  // the blue variable holds nil
    if (c.kind == FailureCase::NoNewBlock) H().FailCall("newMemoryBlock", 1);
  }
  if (c.kind == FailureCase::Unlockable) H().FailCall("newPicture", 1);
  // The failing call is chosen by its number, so the case relies on addresses being asked for in
  // parameter order: position 2, green, is the third request.
  if (c.kind == FailureCase::NoAddress) H().FailCall("memoryBlockGetPtr", c.position + 1);
  std::vector<std::uint8_t> before[3];
  for (int i = 0; i < 3; ++i)
    if (vars[i]) before[i] = *H().BlockBytes(vars[i]);

  Outcome o =
      CountColors(c.kind == FailureCase::NilPicture ? 0 : p.get(), vars[0], vars[1], vars[2]);
  EXPECT_EQ(o.count(), -1);
  EXPECT_FALSE(o.raised);
  for (int i = 0; i < 3; ++i)
    if (vars[i]) {
      EXPECT_EQ(*H().BlockBytes(vars[i]), before[i]) << "block " << i << " changed";
    }
  if (c.kind == FailureCase::NilPicture) {
    ASSERT_NE(o.blue(), 0u) << "a nil variable gets its block even when counting fails";
    // The new block must hold zeros, not leftover memory, as later calls add to whatever it
    // contains.
    EXPECT_EQ(Read(o.blue()), Counters{});
  }
  if (c.kind == FailureCase::NoNewBlock) {
    EXPECT_EQ(o.blue(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HistogramFailure,
    ::testing::Values(FailureCase{"short_red", 0, FailureCase::Short},
                      FailureCase{"short_blue", 1, FailureCase::Short},
                      FailureCase{"short_green", 2, FailureCase::Short},
                      FailureCase{"nil_picture", -1, FailureCase::NilPicture},
                      FailureCase{"unlockable_picture", -1, FailureCase::Unlockable},
                      FailureCase{"no_new_block", -1, FailureCase::NoNewBlock},
                      FailureCase{"no_address_red", 0, FailureCase::NoAddress},
                      FailureCase{"no_address_green", 2, FailureCase::NoAddress}),
    ByName());

// The plugin's own function, given nil variable addresses as no real host
// would: nothing is written through them and nothing is counted.
class HistogramDirect : public HistogramTest {
 protected:
  void SetUp() override {
    HistogramTest::SetUp();
    // These tests call CountColorsXKV directly instead of through the host's Call, so the plugin
    // is pointed at this host's services first.
    xkv::SetHostResolver(Host::Resolver());
  }
};

TEST_F(HistogramDirect, NilVariableAddressesCountNothing) {
  Obj p = Picture(2, 2, Pattern);
  Obj r = Block([](int) { return 0u; });
  xkv::MemoryBlockRef red = r.get(), blue = 0;
  xkv::PixelCount count{99};
  // Only the address of the green variable is null. The nil blue variable still gets its block,
  // the count becomes -1, and the red block stays at zero.
  CountColorsXKV(p.get(), &red, &blue, nullptr, &count);
  Obj made(&H(), blue);
  EXPECT_EQ(count.value, -1);
  EXPECT_NE(blue, 0u);
  EXPECT_EQ(Read(r.get()), Counters{});
  xkv::MemoryBlockRef green = 0;
  // The blue variable now holds the block made by the call above, so green is the only one left to
  // fill. With nowhere to report a count, red must still gain nothing.
  CountColorsXKV(p.get(), &red, &blue, &green, nullptr);  // no count variable
  Obj made2(&H(), green);
  EXPECT_EQ(Read(r.get()), Counters{});
}

// A host service that throws (here the host's own allocation of a new block
// failing) is caught by the registered function's guard, which still gives
// the caller the failure count; the block given in stays untouched.
TEST_F(HistogramTest, AThrowFromTheHostStillGivesMinusOne) {
  if (!AllocationHookAvailable()) GTEST_SKIP() << "no allocation hook in this build";
  Obj p = Picture(4, 3, Pattern);
  Obj r = Block([](int i) { return 7u * i; });
  // Copied before the failures are armed, since this copy itself allocates 1024 bytes.
  const std::vector<std::uint8_t> before = *H().BlockBytes(r.get());
  Outcome o{};
  {
    AllocationFailures fail(1024);  // the new block's bytes
    // Red is given, so the first block to be made is the blue one. The scope ends right after the
    // call, which keeps the failures away from the checks below.
    o = CountColors(p.get(), r.get(), 0, 0, 12345);
  }
  EXPECT_EQ(o.count(), -1);
  EXPECT_EQ(o.blue(), 0u);
  EXPECT_EQ(*H().BlockBytes(r.get()), before);
}

}  // namespace
}  // namespace xkvtest
