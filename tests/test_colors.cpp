// Colour replacement, extraction and per-channel transformation tables.
#include <functional>

#include "testsupport/case_names.h"
#include "testsupport/host_fixture.h"

namespace xkvtest {
namespace {

constexpr const char* kReplace =
    "ReplaceColorXKV(SearchColor as color, ReplaceWithColor as color) as picture";
constexpr const char* kExtract =
    "ExtractColorXKV(SearchColor as color, ReplaceWithColor as color, BackGroundColor as color) "
    "as picture";
// Blue is the second table and green the third, unlike the usual red, green, blue; the Transform
// helper takes its references in this same order.
constexpr const char* kTransform =
    "TransformColorsXKV(red as memoryblock, blue as memoryblock, green as memoryblock) as picture";

using PixelFn = std::function<std::uint32_t(int, int)>;
using TableFn = std::function<std::uint8_t(int)>;

constexpr std::uint32_t kSearch = 0x00123456u;

// A pattern in which kSearch recurs under varied fourth bytes, wide enough
// for whole blocks of pixels and a remainder.
constexpr int kW = 19, kH = 4;
// The search colour falls on every third pixel and moves along by one from row to row: x = 0, 3, 6
// in row 0, then 1, 4, 7 in row 1. Its top byte varies with the place: (3, 0) holds 87, or 0x57,
// giving 0x57123456. Larger products lose their high bits in the shift, so 261 at (9, 0) leaves 5.
std::uint32_t Spotted(int x, int y) {
  return (x + 2 * y) % 3 == 0 ? kSearch | (static_cast<std::uint32_t>(x * 29 + y) << 24)
                              : PatternAt(x, y);
}

class ColorFixture : public HostTest {
 protected:
  // Writes straight into the block's bytes. The function sees the index modulo 256, so a block
  // longer than 256 repeats its entries, and a size below 256 makes a table that is too short.
  Obj Table(const TableFn& f, std::int32_t size = 256) {
    Obj b = H().NewMemoryBlock(size);
    std::vector<std::uint8_t>& bytes = *H().BlockBytes(b.get());
    for (std::int32_t i = 0; i < size; ++i) bytes[i] = f(i & 0xFF);
    return b;
  }
  CallResult Transform(Ref picture, Ref red, Ref blue, Ref green) {
    return H().CallPicture(
        kTransform, picture,
        {Value::Object(red, ParamType::MemoryBlock), Value::Object(blue, ParamType::MemoryBlock),
         Value::Object(green, ParamType::MemoryBlock)});
  }
};

// ---------------------------------------------------------------- replace, extract

struct MatchCase {
  const char* name;
  PixelFn source;
  std::uint32_t search, with, background;  // colours as passed, top bits included
};

class ColorMatch : public ColorFixture, public ::testing::WithParamInterface<MatchCase> {};

// Runs both methods on one source with one test for a match. They treat matching pixels alike and
// differ in the rest: replacement keeps the source's pixel, extraction writes the background.
TEST_P(ColorMatch, ReplaceAndExtractCompareRgbOnly) {
  const MatchCase& c = GetParam();
  Obj src = Picture(kW, kH, c.source);
  // The key drops the top byte, and the pixels are masked the same way before comparing. A search
  // for 0xFF123456 therefore finds a pixel stored as 0x57123456.
  const std::uint32_t key = c.search & 0x00FFFFFFu;
  auto matches = [&](int x, int y) { return (c.source(x, y) & 0x00FFFFFFu) == key; };

  Obj replaced = H().PictureResult(
      H().CallPicture(kReplace, src.get(), {Value::Col(c.search), Value::Col(c.with)}));
  ExpectPicture(replaced.get(), kW, kH,
                [&](int x, int y) { return matches(x, y) ? c.with : c.source(x, y); });
  Obj extracted = H().PictureResult(H().CallPicture(
      kExtract, src.get(), {Value::Col(c.search), Value::Col(c.with), Value::Col(c.background)}));
  ExpectPicture(extracted.get(), kW, kH,
                [&](int x, int y) { return matches(x, y) ? c.with : c.background; });
  // In the spotted pattern pixel (0, 0) is a match, so a replacement made in place would show here
  // when the new colour differs.
  EXPECT_EQ(H().Pixel(src.get(), 0, 0), c.source(0, 0)) << "source changed";
}

// In the last case the pixels with x + y odd are 0xFF000000, which is black under a full top byte
// and must match, while the others are one step of blue away and must not. Replacing a colour by
// itself has to give the source back.
INSTANTIATE_TEST_SUITE_P(
    Cases, ColorMatch,
    ::testing::Values(
        MatchCase{"present", Spotted, kSearch, 0x00ABCDEFu, 0x00010203u},
        MatchCase{"top_bits_ignored", Spotted, 0xFF000000u | kSearch, 0x7FABCDEFu, 0xC0010203u},
        MatchCase{"absent", PatternAt, 0x00FEDCBAu, 0x00ABCDEFu, 0x00010203u},
        MatchCase{"replaced_by_itself", Spotted, kSearch, kSearch, 0x00010203u},
        MatchCase{"all_search_colour", [](int x, int) { return kSearch | (x << 24); }, kSearch,
                  0x00ABCDEFu, 0x00010203u},
        MatchCase{"black", [](int x, int y) { return (x + y) % 2 ? 0xFF000000u : 0x00000001u; },
                  0x00000000u, 0x00FFFFFFu, 0x00808080u}),
    ByName());

using ColorTest = ColorFixture;

TEST_F(ColorTest, OtherDepthsAreConvertedAndFailuresGiveNil) {
  Obj src = Picture(5, 3, Spotted, 24);
  Obj out = H().PictureResult(
      H().CallPicture(kReplace, src.get(), {Value::Col(kSearch), Value::Col(0x00FFFFFF)}));
  ExpectPicture(out.get(), 5, 3, [](int x, int y) {
    // The mask is needed because the 24-bit source has no room for the varied top byte that the
    // pattern carries.
    std::uint32_t v = Spotted(x, y) & 0x00FFFFFFu;
    return v == kSearch ? 0x00FFFFFFu : v;
  });
  EXPECT_EQ(H().CallPicture(kReplace, 0, {Value::Col(0), Value::Col(0)}).value.ref, 0u);
  EXPECT_EQ(H().CallPicture(kExtract, 0, {Value::Col(0), Value::Col(0), Value::Col(0)}).value.ref,
            0u);
  H().FailCall("newPicture", 1);
  EXPECT_EQ(
      H().CallPicture(kExtract, src.get(), {Value::Col(0), Value::Col(0), Value::Col(0)}).value.ref,
      0u);
}

// ---------------------------------------------------------------- tables

struct TableCase {
  const char* name;
  TableFn red, blue, green;  // in the order of the parameters
};

class TransformTables : public ColorFixture, public ::testing::WithParamInterface<TableCase> {};

TEST_P(TransformTables, EachTableServesItsOwnChannel) {
  const TableCase& c = GetParam();
  Obj src = Picture(kW, kH, Pattern);
  Obj red = Table(c.red), blue = Table(c.blue), green = Table(c.green);
  Obj out = H().PictureResult(Transform(src.get(), red.get(), blue.get(), green.get()));
  // Rebuilds the pixel from its low byte up: blue, green, red. With the second table inverted,
  // 0x00102030 becomes 0x001020CF, since 255 - 0x30 is 0xCF; had that table been used for green,
  // the result would be 0x0010DF30.
  ExpectPicture(out.get(), kW, kH, [&](int x, int y) {
    std::uint32_t v = Pattern(x, y);
    return std::uint32_t{c.blue(v & 0xFF)} | std::uint32_t{c.green((v >> 8) & 0xFF)} << 8 |
           std::uint32_t{c.red((v >> 16) & 0xFF)} << 16;
  });
}

std::uint8_t Identity(int i) { return static_cast<std::uint8_t>(i); }
std::uint8_t Inverted(int i) { return static_cast<std::uint8_t>(255 - i); }
std::uint8_t Zero(int) { return 0; }

// The last case gives the three channels different functions, so an exchange of two tables shows;
// identity alone could not reveal one.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransformTables,
    ::testing::Values(TableCase{"identity", Identity, Identity, Identity},
                      TableCase{"red_removed", Zero, Identity, Identity},
                      TableCase{"second_table_is_blue", Identity, Inverted, Identity},
                      TableCase{"three_different",
                                [](int i) { return static_cast<std::uint8_t>(i ^ 0x5A); }, Inverted,
                                [](int i) { return static_cast<std::uint8_t>(i / 3); }}),
    ByName());

TEST_F(ColorTest, TablesAreReadRedGreenBlueAfterTheDestinationIsMade) {
  Obj src = Picture(3, 2, Pattern, 24);  // converted: still a 32-bit result of its size
  // Tables longer than 256 bytes are accepted, here 4096 and 300, and the entries past the first
  // 256 play no part in the result.
  Obj red = Table(Identity), blue = Table(Identity, 4096), green = Table(Inverted, 300);
  H().Record(true);
  Obj out = H().PictureResult(Transform(src.get(), red.get(), blue.get(), green.get()));
  // Inverting a byte, 255 - g, is the same as g ^ 0xFF, so the expected pixel is the source with
  // its green bits flipped.
  ExpectPicture(out.get(), 3, 2, [](int x, int y) { return Pattern(x, y) ^ 0x0000FF00u; });
  std::vector<std::string> order;
  for (const ServiceCall& c : H().Calls()) {
    // The three blocks are separate objects, so the reference tells which table's address was
    // asked for. The order is red, green, blue, not that of the parameters.
    if (c.service == "memoryBlockGetPtr")
      order.push_back(c.args[0] == red.get()     ? "red"
                      : c.args[0] == green.get() ? "green"
                      : c.args[0] == blue.get()  ? "blue"
                                                 : "?");
    if (c.service == "newPicture") order.push_back("newPicture");
  }
  // The first new picture is the 24-bit source's copy, the second the result.
  EXPECT_EQ(order, (std::vector<std::string>{"newPicture", "newPicture", "red", "green", "blue"}));
}

TEST_F(ColorTest, UnusableTablesGiveNil) {
  Obj src = Picture(4, 4, Pattern);
  Obj good = Table(Identity);
  // One byte short of the 256 a table needs, the nearest size that must be refused.
  Obj shortTable = Table(Identity, 255);
  for (Ref bad : {Ref{0}, shortTable.get()}) {
    for (int position = 0; position < 3; ++position) {
      Ref t[3] = {good.get(), good.get(), good.get()};
      t[position] = bad;
      H().Record(true);
      // Empties the log before each of the six calls, two bad tables in three positions, so a lock
      // found afterwards belongs to this call. Tables are judged before the picture is locked.
      H().ClearCalls();
      EXPECT_EQ(Transform(src.get(), t[0], t[1], t[2]).value.ref, 0u) << position;
      for (const std::string& n : H().CallNames())
        EXPECT_NE(n, "REALLockPictureDescription") << "the picture was touched";
    }
  }
  EXPECT_EQ(Transform(0, good.get(), good.get(), good.get()).value.ref, 0u);
}

TEST_F(ColorTest, MissingTableAddressFreesTheDestination) {
  Obj src = Picture(4, 4, Pattern);
  Obj t = Table(Identity);
  // The same good table fills all three places, so nth decides which address request fails: 1 is
  // red, 2 green, 3 blue. The destination exists by then and has to be given up again; a leaked
  // one would make the count of live objects 3 instead of 2.
  for (int nth = 1; nth <= 3; ++nth) {
    H().FailCall("memoryBlockGetPtr", nth);
    EXPECT_EQ(Transform(src.get(), t.get(), t.get(), t.get()).value.ref, 0u) << nth;
    Books b = H().GetBooks();
    EXPECT_EQ(b.liveObjects, 2u) << "only the picture and the table are left";
    EXPECT_EQ(b.descriptionLocks, 0u);
  }
  // The source is already 32-bit, so the first new picture is the destination itself, and its
  // failure must also end in nil.
  H().FailCall("newPicture", 1);
  EXPECT_EQ(Transform(src.get(), t.get(), t.get(), t.get()).value.ref, 0u);
}

}  // namespace
}  // namespace xkvtest
