// The tool's own file and stream calls failing: each open, read, write,
// flush, fsync, close and rename of a run fails in turn, and every failure
// is one line and exit 1 with no temporary file left and every earlier
// output as it was. And how outputs replace the files of their names.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "cli/tests/tool.h"

namespace xkvclitest {
namespace {

// What the library fails each kind of call with (see io_faults.c).
const std::map<std::string, int> kKinds = {{"open", EIO},     {"read", EIO},  {"write", ENOSPC},
                                           {"flush", ENOSPC}, {"fsync", EIO}, {"close", ENOSPC},
                                           {"rename", EIO}};

struct FaultRun {
  const char* name;
  std::vector<std::string> args;     // after "run" and before --plugin
  std::vector<std::string> outputs;  // the named outputs, which exist beforehand
  std::vector<std::string> kinds;    // of call that the run makes
};

// Between them, inputs of every kind (PNG, JPEG, BMP, TIFF, WebP, GIF and
// .ppic pictures, a .cube file, a memory block, a string) and outputs of
// every kind (-o, the host mask, the histogram table, results and a picture
// on standard output).
const std::vector<FaultRun> kRuns = {
    {"files",
     {"in.ppic", "--mask", "mask.jpg", "FakeStampXKV(1, 1, true)", "FakeMeasureXKV(label.txt)",
      "CountColorsXKV(nil, nil, nil, 0)", "-o", "out.png", "--save-mask", "m.bmp", "--histogram",
      "h.csv"},
     {"out.png", "m.bmp", "h.csv"},
     {"open", "read", "write", "flush", "fsync", "close", "rename"}},
    {"standard output",
     {"in.png", "FakeOverlayXKV(other.bmp)", "FakeTableXKV(table.bin)",
      "FakeFilterXKV(Gain=0.5, cube=look.cube)", "-o", "-", "--format", "bmp"},
     {},
     {"open", "read", "write", "flush"}},
    {"other formats",
     {"in.gif", "FakeOverlayXKV(other.tif)", "FakeOverlayXKV(other.webp)", "-o", "out.tif"},
     {"out.tif"},
     {"open", "read", "write", "flush", "fsync", "close", "rename"}},
};

class FaultedRun : public CliTest, public ::testing::WithParamInterface<FaultRun> {
 protected:
  void WriteInputs() {
    WritePng("in.png", Pattern(9, 6));
    Write("mask.jpg", xkvcli::EncodeJpeg(Pattern(9, 6, 2), 90));
    Write("other.bmp", xkvcli::EncodeBmp(Pattern(9, 6, 3), false));
    std::string table(256, '\0');
    for (int i = 0; i < 256; ++i) table[i] = static_cast<char>(255 - i);
    Write("table.bin", table);
    Write("label.txt", "a label");
    Write("look.cube", "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n");
    ASSERT_EQ(Tool({"run", "in.png", "-o", "in.ppic", "--plugin", FakePlugin()}).status, 0);
    ASSERT_EQ(Tool({"run", "in.png", "-o", "other.webp", "--lossless"}).status, 0);
    ASSERT_EQ(Tool({"run", "other.bmp", "-o", "other.tif"}).status, 0);
    fs::copy_file(PictureFixture("base.gif"), dir / "in.gif");
  }
  void WriteOldOutputs(const FaultRun& run) {
    for (const std::string& o : run.outputs) Write(o, "the old " + o);
  }
  ToolResult Run(const FaultRun& run) {
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), run.args.begin(), run.args.end());
    args.push_back("--plugin");
    args.push_back(FakePlugin());
    return Tool(args);
  }
};

TEST_P(FaultedRun, EveryFailedCallIsOneLineAndLeavesTheOutputsAsTheyWere) {
  const FaultRun& run = GetParam();
  WriteInputs();
  WriteOldOutputs(run);
  const std::vector<std::string> before = Files();

  // The run as it goes without faults, counting its calls.
  const fs::path counts = dir.string() + ".counts";
  environment = {"LD_PRELOAD=" + IoFaults(), "XKV_IO_COUNT=" + counts.string(),
                 // The sanitizers' runtime need not come first.
                 std::string("ASAN_OPTIONS=") +
                     (getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "") +
                     ":verify_asan_link_order=0"};
  const ToolResult good = Run(run);
  const std::string countLines = ReadBytes(counts);
  fs::remove(counts);
  ASSERT_EQ(good.status, 0) << good.err;
  std::map<std::string, int> calls;
  for (const std::string& line : Lines(countLines)) {
    const std::size_t space = line.find(' ');
    calls[line.substr(0, space)] = std::stoi(line.substr(space + 1));
  }
  for (const std::string& kind : run.kinds) EXPECT_GT(calls[kind], 0) << kind << " never called";
  for (const std::string& o : run.outputs) EXPECT_NE(ReadBytes(dir / o), "the old " + o) << o;

  environment.erase(environment.begin() + 1);  // no counts from here on
  int runs = 0;
  for (const auto& [kind, err] : kKinds)
    for (int k = 1; k <= calls[kind]; ++k) {
      SCOPED_TRACE(kind + " call " + std::to_string(k) + " of " + std::to_string(calls[kind]));
      WriteOldOutputs(run);
      environment.push_back("XKV_IO_FAIL=" + kind + ":" + std::to_string(k));
      const ToolResult r = Run(run);
      environment.pop_back();
      ++runs;
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
      EXPECT_EQ(r.err.rfind("xkvpic: cannot ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find(std::strerror(err)), std::string::npos) << r.err;
      EXPECT_EQ(Files(), before) << "a file was made or left behind";
      for (const std::string& o : run.outputs) EXPECT_EQ(ReadBytes(dir / o), "the old " + o) << o;
    }
  std::string figures;
  for (const auto& [kind, n] : calls) figures += " " + kind + " " + std::to_string(n);
  RecordProperty("calls", figures);
  std::cout << "[ calls  ]" << figures << "; " << runs << " runs with a fault\n";
}

INSTANTIATE_TEST_SUITE_P(Runs, FaultedRun, ::testing::ValuesIn(kRuns), ByName());

using Outputs = CliTest;

// A file replaced keeps its permissions; a symbolic link stays a link and
// its target (made if missing) gets the new content.
TEST_F(Outputs, ReplacingKeepsPermissionsAndWritesThroughLinks) {
  const Image in = Pattern(9, 6);
  WritePng("in.png", in);
  fs::create_directory(dir / "sub");
  Write("out.png", "the old output");
  fs::permissions(dir / "out.png", fs::perms(0640));
  Write("sub/target.png", "the old mask");
  fs::create_symlink("sub/target.png", dir / "mask.png");
  fs::create_symlink("sub/made.csv", dir / "h.csv");
  const ToolResult r =
      Tool({"run", "in.png", "--mask", "in.png", "CountColorsXKV(nil, nil, nil, 0)", "-o",
            "out.png", "--save-mask", "mask.png", "--histogram", "h.csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fs::status(dir / "out.png").permissions(), fs::perms(0640));
  EXPECT_TRUE(SameImage(in, Read("out.png")));
  EXPECT_EQ(fs::read_symlink(dir / "mask.png"), "sub/target.png");
  EXPECT_TRUE(SameImage(in, Read("sub/target.png")));
  EXPECT_EQ(fs::read_symlink(dir / "h.csv"), "sub/made.csv");
  EXPECT_EQ(Lines(ReadBytes(dir / "sub/made.csv")).size(), 257u);
  EXPECT_EQ(Files(), (std::vector<std::string>{"h.csv", "in.png", "mask.png", "out.png", "sub"}));
  std::vector<std::string> inSub;
  for (const auto& e : fs::directory_iterator(dir / "sub")) inSub.push_back(e.path().filename());
  std::sort(inSub.begin(), inSub.end());
  EXPECT_EQ(inSub, (std::vector<std::string>{"made.csv", "target.png"}));
}

}  // namespace
}  // namespace xkvclitest
