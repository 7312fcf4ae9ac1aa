// The kernels' tables of variants and the one chooser: every table starts
// with a variant that runs on every build and rises strictly by level (so
// that the chooser's pick, and the variants a machine runs, are what the
// tests and measurements iterate), and the chooser takes the highest level
// allowed.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "pixels/byte_rows.h"
#include "pixels/channel_tables_rows.h"
#include "pixels/cpu.h"
#include "pixels/lut3d_rows.h"
#include "pixels/saturation_rows.h"
#include "pixels/sepia_rows.h"
#include "pixels/tint_rows.h"

namespace {

using xkv::Level;

// Empty when the table keeps the rules, else what breaks them.
template <class F, std::size_t N>
std::string TableFaults(const xkv::Variant<F> (&table)[N]) {
  std::string faults;
  if (table[0].level > Level::kSse2)
    faults += std::string("first entry ") + table[0].name + " is not portable; ";
  std::set<std::string> names;
  for (std::size_t i = 0; i < N; ++i) {
    if (!table[i].function) faults += std::string(table[i].name) + " has no function; ";
    if (!names.insert(table[i].name).second) faults += std::string(table[i].name) + " twice; ";
    if (i > 0 && table[i].level <= table[i - 1].level)
      faults += std::string(table[i].name) + " is not above " + table[i - 1].name + "; ";
  }
  return faults;
}

TEST(KernelTables, EachStartsPortableAndRisesByLevel) {
  EXPECT_EQ(TableFaults(xkv::kPackRgbRowVariants), "");
  EXPECT_EQ(TableFaults(xkv::kUnpackRgbRowVariants), "");
  EXPECT_EQ(TableFaults(xkv::kLookUpRowVariants), "");
  EXPECT_EQ(TableFaults(xkv::kSaturateRowVariants), "");
  EXPECT_EQ(TableFaults(xkv::kSepiaRowVariants), "");
  EXPECT_EQ(TableFaults(xkv::kTintRowVariants), "");
  EXPECT_EQ(TableFaults(xkv::kLut3DRowVariants), "");
  EXPECT_EQ(TableFaults(xkv::kMaxRowVariants), "");
  EXPECT_EQ(TableFaults(xkv::kSelectRowVariants), "");
  EXPECT_EQ(TableFaults(xkv::kSelect3RowVariants), "");
  EXPECT_EQ(TableFaults(xkv::kRedToFourthRowVariants), "");
}

TEST(KernelTables, TheCheckNamesAMisorderedOrUnportableTable) {
  using Kernel = int (*)();
  const Kernel a = [] { return 1; }, b = [] { return 2; };
  const xkv::Variant<Kernel> fine[] = {{"scalar", Level::kScalar, a}, {"avx2", Level::kAvx2, b}};
  const xkv::Variant<Kernel> swapped[] = {{"avx2", Level::kAvx2, b}, {"sse2", Level::kSse2, a}};
  const xkv::Variant<Kernel> same[] = {{"sse2", Level::kSse2, a}, {"sse2b", Level::kSse2, b}};
  EXPECT_EQ(TableFaults(fine), "");
  EXPECT_EQ(TableFaults(swapped), "first entry avx2 is not portable; sse2 is not above avx2; ");
  EXPECT_EQ(TableFaults(same), "sse2b is not above sse2; ");
}

TEST(KernelTables, TheChooserTakesTheHighestLevelAllowed) {
  using Kernel = int (*)();
  const xkv::Variant<Kernel> table[] = {
      {"scalar", Level::kScalar, [] { return 0; }},
      {"sse2", Level::kSse2, [] { return 1; }},
      {"avx2", Level::kAvx2, [] { return 3; }},
      {"avx512", Level::kAvx512, [] { return 4; }},
  };
  const struct {
    Level allowed;
    int chosen;
  } cases[] = {{Level::kScalar, 0}, {Level::kSse2, 1},   {Level::kSsse3, 1},
               {Level::kAvx2, 3},   {Level::kAvx512, 4}, {Level::kAvx512Vbmi, 4}};
  for (const auto& c : cases)
    EXPECT_EQ(xkv::ChooseAt(table, c.allowed)(), c.chosen) << xkv::LevelName(c.allowed);
  // An SSE2 first entry is taken even below its level: it runs on every build.
  const xkv::Variant<Kernel> fromSse2[] = {{"sse2", Level::kSse2, [] { return 1; }},
                                           {"avx2", Level::kAvx2, [] { return 3; }}};
  EXPECT_EQ(xkv::ChooseAt(fromSse2, Level::kScalar)(), 1);
  // What this program runs is what the machine allows, at most.
  EXPECT_LE(xkv::RunLevel(), xkv::MachineLevel());
  EXPECT_GE(xkv::MachineLevel(), Level::kSse2);  // the baseline of both builds
  EXPECT_EQ(xkv::MachineVariants(table).size(),
            std::size_t{xkv::MachineLevel() >= Level::kAvx512 ? 4u
                        : xkv::MachineLevel() >= Level::kAvx2 ? 3u
                                                              : 2u});
}

TEST(KernelTables, LevelNamesReadBack) {
  for (int l = 0; l <= static_cast<int>(Level::kAvx512Vbmi); ++l) {
    Level parsed = Level::kScalar;
    ASSERT_TRUE(xkv::ParseLevel(xkv::LevelName(static_cast<Level>(l)), &parsed)) << l;
    EXPECT_EQ(parsed, static_cast<Level>(l));
  }
  Level untouched = Level::kAvx2;
  for (const char* bad : {"", "AVX2", "avx", "sse2 ", "avx512vbmi2"})
    EXPECT_FALSE(xkv::ParseLevel(bad, &untouched)) << '"' << bad << '"';
  EXPECT_EQ(untouched, Level::kAvx2);
}

}  // namespace
