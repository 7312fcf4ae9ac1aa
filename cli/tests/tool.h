// Running the built xkvpic as a user would, in a scratch folder, and the
// in-process host that gives the results to compare with.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <png.h>
#include <sys/resource.h>
#include <sys/types.h>

#include "cli/formats/image.h"
#include "host/host.h"

namespace xkvclitest {

namespace fs = std::filesystem;
using xkvcli::Image;

struct ToolResult {
  int status = -1;
  std::string out, err;
};

std::string ToolPath();
std::string FakePlugin();
std::string IoFaults();  // the library that fails the tool's file calls (see io_faults.c)
std::string ReadmePath();
std::string FixturePath(const std::string& name);     // a file of the project's test fixtures
std::string PictureFixture(const std::string& name);  // a picture of cli/tests/fixtures

// A picture of `pixel(x, y)` for every pixel, as 0xAARRGGBB.
Image Filled(int width, int height, bool alpha,
             const std::function<std::uint32_t(int x, int y)>& pixel);
// A small picture with odd width and varied colours; `seed` varies it.
Image Pattern(int width, int height, int seed = 0, bool alpha = false);
std::string ReadBytes(const fs::path& path);

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  fs::path dir;
  // NAME=value settings added to the tool's environment.
  std::vector<std::string> environment;
  std::string Path(const std::string& name) const { return (dir / name).string(); }
  // Runs the tool in the scratch folder; stdin from the named file, if any;
  // with addressSpace, its address space is limited to that many bytes.
  ToolResult Tool(const std::vector<std::string>& args, const std::string& stdinFile = "",
                  std::uint64_t addressSpace = 0);
  // As Tool with no stdin, under the soft resource limits given (they hold
  // for its workers too); a tool still running after `limit` is killed and
  // fails the test.
  ToolResult Watched(const std::vector<std::string>& args, std::chrono::seconds limit,
                     const std::vector<std::pair<int, rlim_t>>& softLimits = {});
  // Starts the tool in the scratch folder with stdin from /dev/null and
  // stdout and stderr into the given descriptors; the caller waits for it.
  pid_t Start(const std::vector<std::string>& args, int stdoutFd, int stderrFd,
              const std::string& stdinFile = "", std::uint64_t addressSpace = 0);
  void Write(const std::string& name, const std::string& bytes);
  void WritePng(const std::string& name, const Image& image, bool alpha = false);
  // Any format the tool reads, by content; meta gets what the file carries.
  Image Read(const std::string& name, xkvcli::PictureMeta* meta = nullptr);
  std::vector<std::string> Files() const;
};

// A host of its own (the real plugin by default), for expected results.
class InProcess {
 public:
  explicit InProcess(const std::string& plugin = "");
  ~InProcess();
  xkvhost::Host& H() { return *host_; }
  xkvhost::Obj Picture(const Image& image, int depth = 32);
  Image ImageOf(xkvhost::Ref picture);
  bool Balanced() { return host_->GetBooks().Balanced(); }

 private:
  std::unique_ptr<xkvhost::Host> host_;
};

// Same size and, for every pixel, the same bytes under `mask`, or bytes
// within `tolerance` of them (lossy formats).
::testing::AssertionResult SameImage(const Image& expected, const Image& actual,
                                     std::uint32_t mask = 0x00FFFFFFu, int tolerance = 0);

std::vector<std::string> Lines(const std::string& text);

// ------------------------------------------------ ImageMagick, for reference
// `s` quoted for a POSIX shell.
std::string Quoted(const std::string& s);
// Whether ImageMagick's convert is on the PATH (GraphicsMagick's has no
// -auto-orient of the same kind, and prints another banner).
bool HaveImageMagick();

// A 16-bit sample to 8 bits as the tool's readers take it: to the nearest level.
inline std::uint32_t Nearest8(std::uint32_t v16) { return (v16 * 255 + 32767) / 65535; }

struct ImageMagickOptions {
  // The page to take; with coalesce, the frame as shown: the frames before
  // drawn under it, each disposed of as it says.
  int picture = 0;
  bool coalesce = false;
  // Turned upright by its orientation (-auto-orient), after taking `orient`
  // as the file's, where convert does not read it or has turned the rows.
  bool autoOrient = true;
  const char* orient = nullptr;
  // The size it must have, where known (0 for any).
  int width = 0, height = 0;
};
// `file` as ImageMagick decodes it, as 0xAARRGGBB (alpha 255 where the file
// has none): read at 16 bits and rounded to 8 as the tool's readers round
// (convert's own -depth 8 truncates). Nothing when convert fails or gives
// another size; `err`, if given, then says why.
std::optional<Image> ImageMagickRgba(const std::string& file,
                                     const ImageMagickOptions& options = {},
                                     std::string* err = nullptr);

// `text` as a test name, which may hold only letters, digits and '_'.
std::string CaseName(std::string text);
// Names parameterised tests after their cases' `name`. (Written here rather
// than as a lambda in INSTANTIATE_TEST_SUITE_P: the macro's own function has
// a parameter called `info`, which a lambda's `info` would shadow.)
struct ByName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return CaseName(info.param.name);
  }
};
// Names parameterised tests by what `name` makes of their cases.
template <class Name>
auto NamedBy(Name name) {
  return [name](const auto& test) { return CaseName(name(test.param)); };
}

}  // namespace xkvclitest
