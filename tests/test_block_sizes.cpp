// The memory blocks of the histogram and table methods: a block the plugin
// made itself is never asked its size; a caller's block is refused only when
// the host answers a size that is too short, and is used as it is when the
// host cannot tell.
#include <array>
#include <cstring>

#include "testsupport/case_names.h"
#include "testsupport/host_fixture.h"

namespace xkvtest {
namespace {

constexpr const char* kCountColors =
    "CountColorsXKV(byref red as memoryblock, byref blue as memoryblock, byref green as "
    "memoryblock, byref count as integer)";
constexpr const char* kTransform =
    "TransformColorsXKV(red as memoryblock, blue as memoryblock, green as memoryblock) as picture";

// How the host answers a block's "Size".
enum class SizeAnswer { Answers, CannotTell, Withheld };

struct HostCase {
  const char* name;
  SizeAnswer answer;
};

class BlockSizes : public FreshHostTest, public ::testing::WithParamInterface<HostCase> {
 protected:
  void SetUp() override {
    FreshHostTest::SetUp();
    // A fresh plugin copy has resolved nothing yet, so withholding takes effect.
    if (GetParam().answer == SizeAnswer::Withheld) H().Withhold("REALGetPropValueInt");
    H().Record(true);
  }
  void TearDown() override {
    made_.clear();
    FreshHostTest::TearDown();
  }
  Obj Block(std::int32_t size, std::uint8_t fill = 0) {
    Obj b = H().NewMemoryBlock(size);
    std::memset(H().BlockBytes(b.get())->data(), fill, std::size_t(size));
    if (GetParam().answer == SizeAnswer::CannotTell) H().SetBlockSizeKnown(b.get(), false);
    return b;
  }
  int SizeQuestions() {
    int n = 0;
    for (const ServiceCall& c : H().Calls())
      n += c.service == "REALGetPropValueInt" && c.text == "Size";
    return n;
  }
  // CountColorsXKV with byref variables holding these blocks; made blocks are kept.
  std::vector<Value> CountColors(Ref picture, Ref red, Ref blue, Ref green) {
    std::vector<Value> args = {Value::Object(red, xkvhost::ParamType::MemoryBlock),
                               Value::Object(blue, xkvhost::ParamType::MemoryBlock),
                               Value::Object(green, xkvhost::ParamType::MemoryBlock),
                               Value::Int(7)};
    const CatalogueEntry* e = H().Find(EntryKind::PictureMethod, kCountColors);
    EXPECT_NE(e, nullptr);
    if (!e) return args;
    H().Call(*e, picture, args);
    const Ref given[] = {red, blue, green};
    for (int i = 0; i < 3; ++i)
      if (args[i].ref && args[i].ref != given[i]) made_.emplace_back(&H(), args[i].ref);
    return args;
  }
  std::uint32_t Counter(Ref block, int i) {
    std::uint32_t c;
    std::memcpy(&c, H().BlockBytes(block)->data() + 4 * i, 4);
    return c;
  }
  std::vector<Obj> made_;
};

// Three nil variables on a 10 x 10 picture of (16, 32, 48): whatever the host
// can say of sizes, three new blocks hold 100 at 16, 32 and 48, count is 100,
// and the plugin asks no size of the blocks it made.
TEST_P(BlockSizes, NilVariablesGetCountedBlocksWithoutSizeQuestions) {
  Obj p = Picture(10, 10, [](int, int) { return 0x00102030u; });
  std::vector<Value> v = CountColors(p.get(), 0, 0, 0);
  EXPECT_EQ(v[3].i, 100);
  for (Ref b : {v[0].ref, v[1].ref, v[2].ref}) {
    ASSERT_NE(b, 0u);
    EXPECT_EQ(H().BlockBytes(b)->size(), 1024u);
  }
  EXPECT_EQ(Counter(v[0].ref, 16), 100u);
  EXPECT_EQ(Counter(v[1].ref, 32), 100u);
  EXPECT_EQ(Counter(v[2].ref, 48), 100u);
  EXPECT_EQ(SizeQuestions(), 0);
}

// A caller's block of 1,024 bytes is counted into in every host; one of 1,020
// bytes is refused where the host says so, and taken as it is (as the only
// information there is) where the host cannot tell.
TEST_P(BlockSizes, CallersBlocksAreRefusedOnlyWhenTheHostSaysTooShort) {
  Obj p = Picture(3, 2, [](int, int) { return 0x00010203u; });
  Obj red = Block(1024), green = Block(1024);
  std::vector<Value> v = CountColors(p.get(), red.get(), 0, green.get());
  EXPECT_EQ(v[3].i, 6);
  EXPECT_EQ(Counter(red.get(), 1), 6u);
  EXPECT_EQ(Counter(green.get(), 3), 6u);
  EXPECT_EQ(SizeQuestions(), GetParam().answer == SizeAnswer::Withheld ? 0 : 2);

  if (GetParam().answer == SizeAnswer::Answers) {
    Obj shortBlock = Block(1020);
    v = CountColors(p.get(), red.get(), shortBlock.get(), green.get());
    EXPECT_EQ(v[3].i, -1);
    EXPECT_EQ(Counter(red.get(), 1), 6u) << "nothing counted after a refusal";
  }
}

TEST_P(BlockSizes, TransformTablesAreRefusedOnlyWhenTheHostSaysTooShort) {
  Obj p = Picture(4, 3, [](int x, int y) { return PatternAt(x, y); });
  Obj zeros = Block(256, 0), ones = Block(256, 1);
  Obj out = H().PictureResult(
      H().CallPicture(kTransform, p.get(),
                      {Value::Object(zeros.get(), xkvhost::ParamType::MemoryBlock),
                       Value::Object(ones.get(), xkvhost::ParamType::MemoryBlock),
                       Value::Object(zeros.get(), xkvhost::ParamType::MemoryBlock)}));
  ExpectPicture(out.get(), 4, 3, [](int, int) { return 0x00000001u; });

  if (GetParam().answer == SizeAnswer::Answers) {
    Obj shortTable = Block(255);
    EXPECT_EQ(H().CallPicture(kTransform, p.get(),
                              {Value::Object(zeros.get(), xkvhost::ParamType::MemoryBlock),
                               Value::Object(ones.get(), xkvhost::ParamType::MemoryBlock),
                               Value::Object(shortTable.get(), xkvhost::ParamType::MemoryBlock)})
                  .value.ref,
              0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, BlockSizes,
                         ::testing::Values(HostCase{"answers", SizeAnswer::Answers},
                                           HostCase{"cannot_tell", SizeAnswer::CannotTell},
                                           HostCase{"withheld", SizeAnswer::Withheld}),
                         ByName());

// A nil table in any position gives nil before any host call at all.
TEST_F(HostTest, TransformRefusesNilTablesBeforeAnyHostCall) {
  Obj p = Picture(2, 2, Pattern);
  Obj t = H().NewMemoryBlock(256);
  for (int position = 0; position < 3; ++position) {
    std::vector<Value> args(3, Value::Object(t.get(), xkvhost::ParamType::MemoryBlock));
    args[position] = Value::Nil(xkvhost::ParamType::MemoryBlock);
    H().Record(true);
    H().ClearCalls();
    EXPECT_EQ(H().CallPicture(kTransform, p.get(), args).value.ref, 0u);
    EXPECT_TRUE(H().Calls().empty()) << "nil at " << position << ": " << H().Calls()[0].service;
  }
}

}  // namespace
}  // namespace xkvtest
