// The level cap of the test builds: each kernel family's own choice stays at
// or below the level XKV_LEVEL names (and is the best entry there), the test
// copy of the plugin that hosts load by path sees the same cap, every entry
// of every table is reached by one of the levels ctest runs, and a name that
// is no level stops the program.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "pixels/byte_rows.h"
#include "pixels/channel_tables_rows.h"
#include "pixels/lut3d_rows.h"
#include "pixels/saturation_rows.h"
#include "pixels/sepia_rows.h"
#include "pixels/tint_rows.h"
#include "platform/host_loader.h"
#include "testsupport/levels.h"

namespace xkvtest {
namespace {

using xkv::Level;

// One family: its entries, the one its own chooser took in this program,
// and the one the chooser takes at each level.
struct Family {
  std::string name;
  std::vector<const char*> names;
  std::vector<Level> levels;
  int chosen = -1;  // the entry the family's dispatcher answers
  int AtLevel(Level level) const {
    int best = 0;
    for (int i = 0; i < int(levels.size()); ++i)
      if (levels[i] <= level && levels[i] >= levels[best]) best = i;
    return best;
  }
};

template <class F, std::size_t N>
Family Describe(const char* name, const xkv::Variant<F> (&table)[N], F dispatched) {
  Family f;
  f.name = name;
  for (std::size_t i = 0; i < N; ++i) {
    f.names.push_back(table[i].name);
    f.levels.push_back(table[i].level);
    if (table[i].function == dispatched) f.chosen = int(i);
    // Entry i is what the shared chooser takes at its own level.
    EXPECT_EQ(xkv::ChooseAt(table, table[i].level), table[i].function) << name << " " << i;
  }
  return f;
}

std::vector<Family> Families() {
  return {
      Describe("PackRgbRow", xkv::kPackRgbRowVariants, xkv::PackRgbRow()),
      Describe("UnpackRgbRow", xkv::kUnpackRgbRowVariants, xkv::UnpackRgbRow()),
      Describe("LookUpRow", xkv::kLookUpRowVariants, xkv::LookUpRow()),
      Describe("Lut3DRow", xkv::kLut3DRowVariants, xkv::Lut3DRow()),
      Describe("SaturateRow", xkv::kSaturateRowVariants, xkv::SaturateRow()),
      Describe("SepiaRow", xkv::kSepiaRowVariants, xkv::SepiaRow()),
      Describe("TintRow", xkv::kTintRowVariants, xkv::TintRow()),
      Describe("MaxRow", xkv::kMaxRowVariants, xkv::MaxRow()),
      Describe("SelectRow", xkv::kSelectRowVariants, xkv::SelectRow()),
      Describe("Select3Row", xkv::kSelect3RowVariants, xkv::Select3Row()),
      Describe("RedToFourthRow", xkv::kRedToFourthRowVariants, xkv::RedToFourthRow()),
  };
}

// What this program's kernels should use: the machine's level, capped.
Level Expected() {
  const std::optional<Level> asked = RequestedLevel();
  return asked && *asked < xkv::MachineLevel() ? *asked : xkv::MachineLevel();
}

TEST(Levels, EachFamilyTakesItsBestEntryNotAboveTheCap) {
  ASSERT_STREQ(xkv::LevelName(xkv::RunLevel()), xkv::LevelName(Expected()));
  for (const Family& f : Families()) {
    ASSERT_GE(f.chosen, 0) << f.name << ": the dispatcher answers no entry of its table";
    // (An entry 0 runs on every build, below its level too.)
    EXPECT_TRUE(f.chosen == 0 || f.levels[f.chosen] <= Expected())
        << f.name << " runs " << f.names[f.chosen] << " above " << xkv::LevelName(Expected());
    EXPECT_EQ(f.chosen, f.AtLevel(Expected()))
        << f.name << " runs " << f.names[f.chosen] << ", not its best entry at "
        << xkv::LevelName(Expected());
  }
}

TEST(Levels, TheTestCopyOfThePluginRunsAtTheCap) {
  const std::string dir = xkv::platform::ProgramDirectory();
  std::string error;
  // The shipped plugin answers no such query.
  xkv::platform::LoadedLibrary shipped =
      xkv::platform::LoadLibraryFile(dir + "/" + xkv::platform::PluginFileName(), false, &error);
  ASSERT_NE(shipped.handle, nullptr) << error;
  EXPECT_EQ(xkv::platform::LibraryExport(shipped, kLevelsQuery), nullptr);
  xkv::platform::UnloadLibraryFile(shipped);

  // A program run beside the shipped plugin alone (as the release check
  // runs it) has no copy to ask; a run at a level needs one.
  const std::string path = dir + "/levels/" + xkv::platform::PluginFileName();
  if (!RequestedLevel() && !std::ifstream(path)) GTEST_SKIP() << "no test copy at " << path;
  xkv::platform::LoadedLibrary copy = xkv::platform::LoadLibraryFile(path, false, &error);
  ASSERT_NE(copy.handle, nullptr) << error;
  const auto query =
      reinterpret_cast<LevelsQuery>(xkv::platform::LibraryExport(copy, kLevelsQuery));
  ASSERT_NE(query, nullptr) << "the test copy has no " << kLevelsQuery;
  int requested = -2, machine = -2, run = -2;
  query(&requested, &machine, &run);
  const std::optional<Level> asked = RequestedLevel();
  EXPECT_EQ(requested, asked ? int(*asked) : -1);
  EXPECT_EQ(machine, int(xkv::MachineLevel()));
  EXPECT_EQ(run, int(Expected())) << "the copy runs at " << xkv::LevelName(Level(run));
  xkv::platform::UnloadLibraryFile(copy);
}

// The levels ctest runs the sweep, the soak and the tool's tests at (beside
// the uncapped runs at the machine's own level) reach every entry this
// machine can run: an entry no tested level picks would go untested.
TEST(Levels, TheTestedLevelsReachEveryEntry) {
  std::vector<Level> listed, tested = {xkv::MachineLevel()};
  std::string bad;
  ASSERT_TRUE(ParseLevels(XKV_TEST_LEVELS, &listed, &bad)) << bad;
  for (Level l : listed)
    if (l <= xkv::MachineLevel()) tested.push_back(l);
  for (const Family& f : Families())
    for (int i = 0; i < int(f.levels.size()); ++i) {
      if (f.levels[i] > xkv::MachineLevel()) continue;
      bool reached = false;
      for (Level l : tested) reached |= f.AtLevel(l) == i;
      EXPECT_TRUE(reached) << f.name << "'s " << f.names[i] << " entry is taken at no tested level";
    }
}

TEST(LevelsDeathTest, ANameThatIsNoLevelStopsTheProgram) {
  EXPECT_DEATH(LevelNamed("avx3"), "XKV_LEVEL=avx3: not a level");
  EXPECT_FALSE(LevelNamed("").has_value());
  EXPECT_EQ(LevelNamed("sse2"), Level::kSse2);
}

}  // namespace
}  // namespace xkvtest
