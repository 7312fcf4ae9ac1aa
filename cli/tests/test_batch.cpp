// xkvpic batch: the same steps on many files over worker processes, with
// the same outputs and summary however many workers share the work.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <random>
#include <thread>
#include <utility>

#include "cli/tests/tool.h"

namespace xkvclitest {
namespace {

class Batch : public CliTest {
 protected:
  static std::vector<std::string> FakeArgs(std::vector<std::string> args) {
    args.insert(args.begin(), "batch");
    // Before "--", which ends the options.
    args.insert(std::find(args.begin(), args.end(), "--"), {"--plugin", FakePlugin()});
    return args;
  }
  ToolResult Fake(const std::vector<std::string>& args) { return Tool(FakeArgs(args)); }
  // As Fake, with the soft resource limits given (they hold for the workers
  // too); a tool still running after a minute is killed and fails the test.
  ToolResult Watched(const std::vector<std::string>& args,
                     const std::vector<std::pair<int, rlim_t>>& limits = {}) {
    const fs::path out = dir / ".stdout", err = dir / ".stderr";
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(o, 0);
    EXPECT_GE(e, 0);
    // This process takes the limits only while it starts the tool.
    std::vector<std::pair<int, rlimit>> before;
    for (const auto& [resource, soft] : limits) {
      rlimit old{}, now{};
      getrlimit(resource, &old);
      now = old;
      now.rlim_cur = soft;
      before.emplace_back(resource, old);
      EXPECT_EQ(setrlimit(resource, &now), 0) << std::strerror(errno);
    }
    const pid_t pid = Start(FakeArgs(args), o, e);
    for (const auto& [resource, old] : before) setrlimit(resource, &old);
    close(o);
    close(e);
    ToolResult r;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);  // its workers die with it
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the tool was still running after a minute";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = ReadBytes(out);
    r.err = ReadBytes(err);
    fs::remove(out);
    fs::remove(err);
    return r;
  }
  std::vector<std::string> FilesIn(const std::string& folder) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / folder))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(Batch, OneAndFourWorkersGiveTheSameOutputsAndSummary) {
  fs::create_directories(dir / "in");
  for (int i = 0; i < 6; ++i)
    WritePng("in/" + std::string(1, char('a' + i)) + ".png", Pattern(9 + i, 6, i));
  Write("in/g.jpg", xkvcli::EncodeJpeg(Pattern(16, 8, 7), 90));
  Write("in/h.bmp", xkvcli::EncodeBmp(Pattern(5, 4, 8), false));
  ASSERT_EQ(Tool({"run", "in/a.png", "-o", "in/p.ppic", "--plugin", FakePlugin()}).status, 0);
  const std::string png = xkvcli::EncodePng(Pattern(9, 6, 9), false);
  Write("in/cut.png", png.substr(0, png.size() - 30));
  Write("in/notes.txt", "not a picture\n");
  const std::vector<std::string> inputs = {
      "in/a.png",     "in/cut.png", "in/b.png", "in/c.png",       "in/g.jpg", "in/d.png",
      "in/notes.txt", "in/e.png",   "in/h.bmp", "in/missing.png", "in/f.png", "in/p.ppic"};
  const std::vector<std::string> steps = {"FakeLevelsXKV(10)", "FakeMeanXKV"};
  ToolResult results[2];
  for (int k = 0; k < 2; ++k) {
    std::vector<std::string> args = steps;
    for (std::string a : {"-o", k ? "out4" : "out1", "-j", k ? "4" : "1", "--"}) args.push_back(a);
    args.insert(args.end(), inputs.begin(), inputs.end());
    results[k] = Fake(args);
    EXPECT_EQ(results[k].status, 1) << results[k].err;
  }
  EXPECT_EQ(results[0].err, results[1].err);
  EXPECT_EQ(results[0].out, results[1].out);
  const std::vector<std::string> summary = Lines(results[0].err);
  ASSERT_EQ(summary.size(), 4u) << results[0].err;
  EXPECT_EQ(summary[0], "xkvpic batch: 12 files, 9 done, 3 failed");
  EXPECT_EQ(summary[1].rfind("  in/cut.png: damaged or truncated PNG", 0), 0u) << summary[1];
  EXPECT_EQ(summary[2],
            "  in/notes.txt: not a PNG, JPEG, BMP, TIFF, WebP, GIF or binary picture string "
            "(.ppic) file");
  EXPECT_EQ(summary[3], "  in/missing.png: cannot read in/missing.png: No such file or directory");

  const std::vector<std::string> outputs = {"a.png", "b.png", "c.png", "d.png", "e.png",
                                            "f.png", "g.jpg", "h.bmp", "p.ppic"};
  EXPECT_EQ(FilesIn("out1"), outputs);
  EXPECT_EQ(FilesIn("out4"), outputs);
  // Every output is what `run` makes of its input, and the result lines
  // come in the order of the inputs.
  std::string printed;
  for (const std::string& input : inputs) {
    const std::string name = fs::path(input).filename().string();
    if (std::find(outputs.begin(), outputs.end(), name) == outputs.end()) continue;
    std::vector<std::string> args = {"run", input};
    args.insert(args.end(), steps.begin(), steps.end());
    for (const std::string& a :
         {std::string("-o"), "one." + name, std::string("--plugin"), FakePlugin()})
      args.push_back(a);
    const ToolResult one = Tool(args);
    ASSERT_EQ(one.status, 0) << one.err;
    printed += input + ": " + one.out;
    EXPECT_EQ(ReadBytes(dir / ("one." + name)), ReadBytes(dir / "out1" / name)) << name;
    EXPECT_EQ(ReadBytes(dir / "out1" / name), ReadBytes(dir / "out4" / name)) << name;
  }
  EXPECT_EQ(results[0].out, printed);
}

TEST_F(Batch, NeverOverwritesAnInput) {
  fs::create_directories(dir / "sub");
  fs::create_directories(dir / "out");
  for (const char* name : {"a.png", "c.png", "sub/a.png", "sub/b.png"})
    WritePng(name, Pattern(5, 4, static_cast<int>(std::string(name).size())));
  fs::create_symlink("../a.png", dir / "out/b.png");                     // out/b.png is a.png
  ASSERT_EQ(link(Path("c.png").c_str(), Path("out/c.png").c_str()), 0);  // and out/c.png is c.png
  const std::string a = ReadBytes(dir / "a.png"), c = ReadBytes(dir / "c.png");

  ToolResult r =
      Fake({"FakeLevelsXKV(40)", "-o", "out", "--", "sub/b.png", "a.png", "sub/a.png", "c.png"});
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 4u) << r.err;
  EXPECT_EQ(lines[0], "xkvpic batch: 4 files, 1 done, 3 failed");
  EXPECT_EQ(lines[1], "  sub/b.png: out/b.png is one of the inputs: not overwritten");
  EXPECT_EQ(lines[2], "  sub/a.png: out/a.png is also the output of a.png");
  EXPECT_EQ(lines[3], "  c.png: out/c.png is one of the inputs: not overwritten");
  EXPECT_EQ(ReadBytes(dir / "a.png"), a);
  EXPECT_EQ(ReadBytes(dir / "c.png"), c);
  EXPECT_TRUE(fs::is_symlink(dir / "out/b.png"));
  EXPECT_NE(ReadBytes(dir / "out/a.png"), a);

  // Into the inputs' own folder.
  r = Fake({"FakeLevelsXKV(40)", "-o", ".", "--", "a.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.err).back(), "  a.png: ./a.png is one of the inputs: not overwritten");
  EXPECT_EQ(ReadBytes(dir / "a.png"), a);
}

// A worker that dies takes its file with it; a new worker takes the rest.
TEST_F(Batch, GoesOnPastAWorkerThatDies) {
  for (int w : {5, 6, 7, 6, 8}) WritePng("w" + std::to_string(w) + ".png", Pattern(w, 3, w));
  Write("w9.png", ReadBytes(dir / "w6.png"));  // a second input that kills its worker
  for (const char* jobs : {"1", "3"}) {
    fs::remove_all(dir / "out");
    const ToolResult r = Fake({"FakeCrashXKV(6)", "-o", "out", "-j", jobs, "--", "w5.png", "w6.png",
                               "w7.png", "w9.png", "w8.png"});
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 3u) << r.err;
    EXPECT_EQ(lines[0], "xkvpic batch: 5 files, 3 done, 2 failed");
    EXPECT_EQ(lines[1], "  w6.png: the worker process stopped with signal 9 (Killed)");
    EXPECT_EQ(lines[2], "  w9.png: the worker process stopped with signal 9 (Killed)");
    EXPECT_EQ(FilesIn("out"), (std::vector<std::string>{"w5.png", "w7.png", "w8.png"})) << jobs;
  }
}

// A worker killed as it writes (here by the file size limit, as the
// out-of-memory killer would with SIGKILL) leaves no temporary file behind,
// also where the output is a symbolic link into another folder.
TEST_F(Batch, RemovesTheTemporaryFilesOfAWorkerKilledWhileWriting) {
  fs::create_directories(dir / "out");
  fs::create_directories(dir / "elsewhere");
  WritePng("small.png", Pattern(5, 4, 1));
  // Noise, which no encoder makes small: far beyond the limit as PNG.
  std::mt19937 random(7);
  for (const char* name : {"big.png", "linked.png"}) {
    Image noise = Pattern(256, 256);
    for (std::uint32_t& v : noise.pixels) v = random() & 0x00FFFFFFu;
    WritePng(name, noise);
  }
  fs::create_symlink("../elsewhere/target.png", dir / "out/linked.png");
  const ToolResult r = Watched(
      {"FakeLevelsXKV(3)", "-o", "out", "-j", "2", "--", "big.png", "small.png", "linked.png"},
      {{RLIMIT_FSIZE, 64 * 1024}, {RLIMIT_CORE, 0}});
  EXPECT_EQ(r.status, 1);
  const std::string how = "the worker process stopped with signal " + std::to_string(SIGXFSZ) +
                          " (" + strsignal(SIGXFSZ) + ")";
  EXPECT_EQ(Lines(r.err), (std::vector<std::string>{"xkvpic batch: 3 files, 1 done, 2 failed",
                                                    "  big.png: " + how, "  linked.png: " + how}));
  EXPECT_EQ(FilesIn("out"), (std::vector<std::string>{"linked.png", "small.png"}));
  EXPECT_TRUE(FilesIn("elsewhere").empty()) << FilesIn("elsewhere").front();
}

// Only regular files are opened: a FIFO would hang the batch, and a pipe's
// first bytes, read to learn its format, would be gone for the worker. The
// others are refused with one line each, and the rest goes on.
TEST_F(Batch, RefusesInputsThatAreNotRegularFiles) {
  fs::create_directories(dir / "sub");
  WritePng("a.png", Pattern(5, 4, 1));
  WritePng("b.png", Pattern(6, 4, 2));
  fs::create_symlink("b.png", dir / "to-b.png");  // a link to a regular file is one
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(Path("sock").size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, Path("sock").c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A pipe that holds a whole PNG, as from process substitution: the tool
  // inherits its read end.
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  const std::string png = xkvcli::EncodePng(Pattern(5, 4, 3), false);
  ASSERT_EQ(write(pipeEnds[1], png.data(), png.size()), static_cast<ssize_t>(png.size()));
  const std::string fromPipe = "/dev/fd/" + std::to_string(pipeEnds[0]);

  const ToolResult r = Watched({"FakeLevelsXKV(3)", "-o", "out", "--", "fifo", "a.png", "/dev/null",
                                "sock", fromPipe, "sub", "to-b.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.err), (std::vector<std::string>{
                              "xkvpic batch: 7 files, 2 done, 5 failed",
                              "  fifo: not a regular file (a pipe)",
                              "  /dev/null: not a regular file (a device)",
                              "  sock: not a regular file (a socket)",
                              "  " + fromPipe + ": not a regular file (a pipe)",
                              "  sub: cannot read sub: it is a folder",
                          }));
  EXPECT_EQ(FilesIn("out"), (std::vector<std::string>{"a.png", "to-b.png"}));
  // Not a byte of the pipe was taken.
  ASSERT_EQ(fcntl(pipeEnds[0], F_SETFL, O_NONBLOCK), 0);
  std::string left(png.size() + 1, '\0');
  const ssize_t n = read(pipeEnds[0], left.data(), left.size());
  EXPECT_EQ(left.substr(0, n > 0 ? static_cast<std::size_t>(n) : 0), png);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  close(sock);
}

TEST_F(Batch, OutputsTakeTheInputsFormatOrTheOneNamed) {
  fs::create_directories(dir / "in");
  WritePng("in/p.png", Pattern(5, 4, 1));
  Write("in/q.jpeg", xkvcli::EncodeJpeg(Pattern(8, 8, 2), 90));
  Write("in/r.dat", xkvcli::EncodeBmp(Pattern(5, 4, 3), false));  // named for none
  Write("in/s.png", xkvcli::EncodeJpeg(Pattern(8, 8, 4), 90));    // named for another
  const std::vector<std::string> inputs = {"in/p.png", "in/q.jpeg", "in/r.dat", "in/s.png"};
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> outputs;
  };
  const std::vector<Case> cases = {
      {{"-o", "own"}, {"p.png", "q.jpeg", "r.bmp", "s.jpg"}},
      {{"-o", "named", "--format", "bmp"}, {"p.bmp", "q.bmp", "r.bmp", "s.bmp"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"FakeLevelsXKV(3)"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("--");
    args.insert(args.end(), inputs.begin(), inputs.end());
    const ToolResult r = Fake(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(FilesIn(c.options[1]), c.outputs);
    for (const std::string& name : c.outputs) {
      const std::string bytes = ReadBytes(dir / c.options[1] / name);
      EXPECT_EQ(xkvcli::SniffFormat(bytes), xkvcli::FormatOfPath(name)) << name;
    }
  }
}

TEST_F(Batch, CommandLineErrorsComeBeforeAnyWork) {
  WritePng("in.png", Pattern(5, 4));
  struct Case {
    std::vector<std::string> args;  // the plugin is added before "--"
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"FakeLevelsXKV(1)", "-o", "out", "in.png"}, "batch needs -- between the steps and"},
      {{"-o", "out", "--"}, "batch needs input files after --"},
      {{"FakeLevelsXKV(1)", "--", "in.png"}, "batch needs an output folder (-o FOLDER)"},
      {{"-o", "-", "--", "in.png"}, "not to -"},
      {{"-o", "out", "--", "-"}, "batch reads files, not standard input"},
      {{"NoSuchXKV", "-o", "out", "--", "in.png"}, "step 1 \"NoSuchXKV\": unknown method"},
      {{"-o", "out", "--save-mask", "m.png", "--", "in.png"},
       "unknown option --save-mask for batch"},
      {{"-o", "out", "--alpha", "--format", "jpeg", "--", "in.png"}, "JPEG files hold no alpha"},
      {{"-o", "out", "--format", "gif", "--", "in.png"},
       "--format gif: GIF files are read, not written (use png, jpeg"},
      {{"-o", "out", "-j", "0", "--", "in.png"}, "-j needs a whole number from 1 to 256"},
  };
  for (const Case& c : cases) {
    const ToolResult r = Fake(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out")) << c.message;
  }
}

}  // namespace
}  // namespace xkvclitest
