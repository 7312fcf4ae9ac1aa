// The tool's file layer on Windows (run under Wine): outputs replace the
// files of their names, a failed rename puts back the files already
// replaced, and no temporary file stays behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "cli/formats/files.h"
#include "cli/platform/cli_error.h"

namespace fs = std::filesystem;

namespace {

class WindowsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("xkvpic-files-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const char* name) const { return (dir_ / name).string(); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // The names in the folder, to see that no temporary or backup is left.
  std::string Names() const {
    std::set<std::string> sorted;
    for (const auto& e : fs::directory_iterator(dir_)) sorted.insert(e.path().filename().string());
    std::string names;
    for (const std::string& n : sorted) names += n + " ";
    return names;
  }

  fs::path dir_;
};

TEST_F(WindowsFiles, WritesNewAndReplacesExistingFiles) {
  xkvcli::WriteFileAtomically(Path("a.bin"), std::string("first\0x", 7));
  EXPECT_EQ(Read(Path("a.bin")), std::string("first\0x", 7));
  xkvcli::WriteFileAtomically(Path("a.bin"), "second, longer than the first");
  EXPECT_EQ(Read(Path("a.bin")), "second, longer than the first");
  EXPECT_EQ(Names(), "a.bin ");
}

TEST_F(WindowsFiles, AFailedRenamePutsBackTheFilesAlreadyReplaced) {
  Write(Path("a.png"), "old a");
  fs::create_directory(Path("b.png"));  // cannot be replaced by a file
  {
    xkvcli::OutputFiles files;
    files.Add(Path("a.png"), "new a");
    files.Add(Path("b.png"), "new b");
    EXPECT_THROW(files.Commit(), xkvcli::CliError);
  }
  EXPECT_EQ(Read(Path("a.png")), "old a");
  EXPECT_TRUE(fs::is_directory(Path("b.png")));
  EXPECT_EQ(Names(), "a.png b.png ");
}

TEST_F(WindowsFiles, NothingIsReplacedBeforeCommitAndNoTemporaryStays) {
  Write(Path("a.png"), "old a");
  {
    xkvcli::OutputFiles files;
    files.Add(Path("a.png"), "new a");
    files.Add(Path("c.png"), "new c");
    EXPECT_EQ(Read(Path("a.png")), "old a");
  }  // dropped without Commit, as when a later step fails
  EXPECT_EQ(Read(Path("a.png")), "old a");
  EXPECT_EQ(Names(), "a.png ");
}

}  // namespace
