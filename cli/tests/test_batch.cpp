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
#include <utility>

#include <map>
#include <nlohmann/json.hpp>

#include "cli/commands/batch.h"
#include "cli/platform/cli_error.h"
#include "cli/tests/tool.h"

namespace xkvclitest {
namespace {

// Fixture of the batch tests. A test writes its inputs into the folder dir of CliTest, runs the
// tool there as a process, and judges it by exit status, standard output, standard error and the
// files it leaves. In these tests status 0 means that no file failed, 1 that some file failed, and
// 2 that the command line was refused.
class Batch : public CliTest {
 protected:
  // Turns the arguments of one batch into a whole command line: {"S", "-o", "out", "--", "a.png"}
  // becomes {"batch", "S", "-o", "out", "--plugin", P, "--", "a.png"}. With no "--" in the list,
  // std::find gives end() and the plugin goes last, which the test of a forgotten "--" relies on.
  static std::vector<std::string> FakeArgs(std::vector<std::string> args) {
    // This insert can move the vector's storage, so the search for "--" has to start afterwards
    // from fresh iterators.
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
    // The qualifier is needed: this method hides the one of the same name in CliTest, which also
    // takes the time limit.
    return CliTest::Watched(FakeArgs(args), std::chrono::minutes(1), limits);
  }
  // Names of the direct entries of a folder: files, subfolders, links and dot files alike, so a
  // leftover of any kind shows up in a comparison. A folder that does not exist makes the iterator
  // throw, which fails the test.
  std::vector<std::string> FilesIn(const std::string& folder) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / folder))
      names.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted, by byte: "B.PNG" comes before
    // "a.png", and "pages-1.tif" before "pages.tif". Expected lists must be written in that order.
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Nine good inputs of several formats are mixed with three bad ones. Both runs must agree with
// each other and with a separate `run` of each good file, so neither the number of workers nor the
// order in which they finish may show.
TEST_F(Batch, OneAndFourWorkersGiveTheSameOutputsAndSummary) {
  fs::create_directories(dir / "in");
  for (int i = 0; i < 6; ++i)
    WritePng("in/" + std::string(1, char('a' + i)) + ".png", Pattern(9 + i, 6, i));
  Write("in/g.jpg", xkvcli::EncodeJpeg(Pattern(16, 8, 7), 90));
  Write("in/h.bmp", xkvcli::EncodeBmp(Pattern(5, 4, 8), false));
  // The tool itself makes this input out of a.png, so the loop above must have run first. It is an
  // ASSERT because the file counts among the nine that are expected to be done.
  ASSERT_EQ(Tool({"run", "in/a.png", "-o", "in/p.ppic", "--plugin", FakePlugin()}).status, 0);
  const std::string png = xkvcli::EncodePng(Pattern(9, 6, 9), false);
  // A PNG ends with an IEND chunk of 12 bytes, so losing 30 bytes takes that chunk and part of the
  // one before it. The signature at the front stays: the file is still recognized as a PNG and
  // fails only when it is decoded.
  Write("in/cut.png", png.substr(0, png.size() - 30));
  Write("in/notes.txt", "not a picture\n");
  // The bad files stand second, seventh and tenth, between good ones. The summary must list them
  // in this order, whichever worker meets them first.
  const std::vector<std::string> inputs = {
      "in/a.png",     "in/cut.png", "in/b.png", "in/c.png",       "in/g.jpg", "in/d.png",
      "in/notes.txt", "in/e.png",   "in/h.bmp", "in/missing.png", "in/f.png", "in/p.ppic"};
  const std::vector<std::string> steps = {"FakeLevelsXKV(10)", "FakeMeanXKV"};
  ToolResult results[2];
  for (int k = 0; k < 2; ++k) {
    std::vector<std::string> args = steps;
    // Round 0 gets "-o out1 -j 1 --" and round 1 "-o out4 -j 4 --"; nothing else differs. Equal
    // texts below therefore mean that neither the folder nor the worker count leaks into what is
    // printed.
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
  // rfind with position 0 gives 0 only when the line starts with the text, so the end of the
  // message, with the decoder's details, is left open.
  EXPECT_EQ(summary[1].rfind("  in/cut.png: damaged or truncated PNG", 0), 0u) << summary[1];
  EXPECT_EQ(summary[2], "  in/notes.txt: not a " + xkvcli::ReadableList() + " file");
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
    // The three inputs that fail have no output and no result line, so they are passed over. The
    // others keep their file name in the output folder, which lets one name serve for both.
    if (std::find(outputs.begin(), outputs.end(), name) == outputs.end()) continue;
    std::vector<std::string> args = {"run", input};
    args.insert(args.end(), steps.begin(), steps.end());
    for (const std::string& a :
         {std::string("-o"), "one." + name, std::string("--plugin"), FakePlugin()})
      args.push_back(a);
    const ToolResult one = Tool(args);
    ASSERT_EQ(one.status, 0) << one.err;
    // `run` prints the bare result, and batch puts the input as it was given in front: "in/a.png:
    // " and then the line. Adding these up in the order of the inputs gives the whole expected
    // standard output.
    printed += input + ": " + one.out;
    EXPECT_EQ(ReadBytes(dir / ("one." + name)), ReadBytes(dir / "out1" / name)) << name;
    EXPECT_EQ(ReadBytes(dir / "out1" / name), ReadBytes(dir / "out4" / name)) << name;
  }
  EXPECT_EQ(results[0].out, printed);
}

// An output can be an input under another name (a symbolic or a hard link), or the output of an
// earlier input. Each is refused for that file alone, and the rest of the batch goes on.
TEST_F(Batch, NeverOverwritesAnInput) {
  fs::create_directories(dir / "sub");
  fs::create_directories(dir / "out");
  for (const char* name : {"a.png", "c.png", "sub/a.png", "sub/b.png"})
    WritePng(name, Pattern(5, 4, static_cast<int>(std::string(name).size())));
  fs::create_symlink("../a.png", dir / "out/b.png");                     // out/b.png is a.png
  // A hard link has no target to resolve: both names are the same file on equal terms. Comparing
  // paths would not find it; only the identity of the file does.
  ASSERT_EQ(link(Path("c.png").c_str(), Path("out/c.png").c_str()), 0);  // and out/c.png is c.png
  // Taken before the run, to be compared with the bytes found afterwards.
  const std::string a = ReadBytes(dir / "a.png"), c = ReadBytes(dir / "c.png");

  ToolResult r =
      Fake({"FakeLevelsXKV(40)", "-o", "out", "--", "sub/b.png", "a.png", "sub/a.png", "c.png"});
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 4u) << r.err;
  EXPECT_EQ(lines[0], "xkvpic batch: 4 files, 1 done, 3 failed");
  EXPECT_EQ(lines[1], "  sub/b.png: out/b.png is one of the inputs: not overwritten");
  // Both a.png and sub/a.png would become out/a.png. The one given first gets the name, and the
  // message for the later one names its rival.
  EXPECT_EQ(lines[2], "  sub/a.png: out/a.png is also the output of a.png");
  EXPECT_EQ(lines[3], "  c.png: out/c.png is one of the inputs: not overwritten");
  EXPECT_EQ(ReadBytes(dir / "a.png"), a);
  EXPECT_EQ(ReadBytes(dir / "c.png"), c);
  // The bytes of a.png would also stay the same if a new file had been moved over the link, so the
  // link itself is checked too.
  EXPECT_TRUE(fs::is_symlink(dir / "out/b.png"));
  EXPECT_NE(ReadBytes(dir / "out/a.png"), a);

  // Into the inputs' own folder.
  r = Fake({"FakeLevelsXKV(40)", "-o", ".", "--", "a.png"});
  EXPECT_EQ(r.status, 1);
  // The only failure is the last line of the summary. The output is shown as the folder of -o
  // joined with the name, hence "./a.png", while the input is shown as given.
  EXPECT_EQ(Lines(r.err).back(), "  a.png: ./a.png is one of the inputs: not overwritten");
  EXPECT_EQ(ReadBytes(dir / "a.png"), a);
}

// A worker that dies takes its file with it; a new worker takes the rest.
TEST_F(Batch, GoesOnPastAWorkerThatDies) {
  // The names tell the widths of the pictures, except for w9.png below, a copy of w6.png that is
  // also 6 wide. The argument 6 of the crashing step fits just these two, the ones expected to
  // fail.
  for (int w : {5, 6, 7, 6, 8}) WritePng("w" + std::to_string(w) + ".png", Pattern(w, 3, w));
  Write("w9.png", ReadBytes(dir / "w6.png"));  // a second input that kills its worker
  // With one job, the only worker dies twice and files are still waiting each time, so the batch
  // can finish only by starting new workers. With three, other workers may be busy when one dies.
  for (const char* jobs : {"1", "3"}) {
    // The outputs of the first round must go, or the check of the folder could pass on them in the
    // second.
    fs::remove_all(dir / "out");
    const ToolResult r = Fake({"FakeCrashXKV(6)", "-o", "out", "-j", jobs, "--", "w5.png", "w6.png",
                               "w7.png", "w9.png", "w8.png"});
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 3u) << r.err;
    EXPECT_EQ(lines[0], "xkvpic batch: 5 files, 3 done, 2 failed");
    // A process cannot catch signal 9, so the worker has no chance to report its own end: the text
    // has to come from the process that waits for it.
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
  // Each picture has 65,536 pixels with 24 random bits, which is 196,608 bytes of noise, three
  // times the limit of 65,536 set below. The fixed seed makes it the same noise in every run.
  for (const char* name : {"big.png", "linked.png"}) {
    Image noise = Pattern(256, 256);
    for (std::uint32_t& v : noise.pixels) v = random() & 0x00FFFFFFu;
    WritePng(name, noise);
  }
  fs::create_symlink("../elsewhere/target.png", dir / "out/linked.png");
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process and dumps core.
  // The core limit of 0 keeps such a dump from appearing among the files that the test counts.
  const ToolResult r = Watched(
      {"FakeLevelsXKV(3)", "-o", "out", "-j", "2", "--", "big.png", "small.png", "linked.png"},
      {{RLIMIT_FSIZE, 64 * 1024}, {RLIMIT_CORE, 0}});
  EXPECT_EQ(r.status, 1);
  // The number and the wording of this signal differ between systems, so the expected text is
  // built from the system's own.
  const std::string how = "the worker process stopped with signal " + std::to_string(SIGXFSZ) +
                          " (" + strsignal(SIGXFSZ) + ")";
  EXPECT_EQ(Lines(r.err), (std::vector<std::string>{"xkvpic batch: 3 files, 1 done, 2 failed",
                                                    "  big.png: " + how, "  linked.png: " + how}));
  // linked.png here is the link made above, still in place. big.png must be absent altogether,
  // under its own name or a temporary one.
  EXPECT_EQ(FilesIn("out"), (std::vector<std::string>{"linked.png", "small.png"}));
  // The message after << is evaluated only when the check fails, that is when the folder holds
  // something, so front() is never called on an empty list.
  EXPECT_TRUE(FilesIn("elsewhere").empty()) << FilesIn("elsewhere").front();
}

// A page or frame of a file (FILE[N]) is an input of its own, named as
// ImageMagick numbers pages: two pages of one file do not clash.
TEST_F(Batch, PagesOfAFileAreInputsOfTheirOwn) {
  fs::copy_file(PictureFixture("pages.tif"), dir / "pages.tif");
  fs::copy_file(PictureFixture("frames.gif"), dir / "frames.gif");
  // InvertXKV is used without the fake plugin, so this goes through Tool with a full command line.
  // The number goes before the extension: "pages.tif[1]" becomes "pages-1.tif", while the bare
  // "pages.tif" keeps its name.
  const ToolResult r = Tool({"batch", "InvertXKV", "-o", "out", "--quiet", "--", "pages.tif[1]",
                             "pages.tif[2]", "frames.gif[3]", "pages.tif"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(FilesIn("out"),
            (std::vector<std::string>{"frames-3.gif", "pages-1.tif", "pages-2.tif", "pages.tif"}));
  for (const auto& [input, output] :
       std::vector<std::pair<std::string, std::string>>{{"pages.tif[1]", "pages-1.tif"},
                                                        {"pages.tif[2]", "pages-2.tif"},
                                                        {"frames.gif[3]", "frames-3.gif"}}) {
    SCOPED_TRACE(input);
    // Both TIFF pages use the same "one.tif", so the second round replaces the first one's file.
    // It is read back within the round, before that can happen.
    const std::string one = "one" + fs::path(output).extension().string();
    ASSERT_EQ(Tool({"run", input, "InvertXKV", "-o", one, "--quiet"}).status, 0);
    // Compared as decoded pictures, not byte by byte.
    EXPECT_TRUE(SameImage(Read(one), Read("out/" + output)));
  }
}

// Only regular files are opened: a FIFO would hang the batch, and a pipe's
// first bytes, read to learn its format, would be gone for the worker. The
// others are refused with one line each, and the rest goes on.
TEST_F(Batch, RefusesInputsThatAreNotRegularFiles) {
  fs::create_directories(dir / "sub");
  WritePng("a.png", Pattern(5, 4, 1));
  WritePng("b.png", Pattern(6, 4, 2));
  fs::create_symlink("b.png", dir / "to-b.png");  // a link to a regular file is one
  // Nothing ever writes to this FIFO, so a plain open for reading would wait for good. The time
  // limit of Watched turns such a hang into a failed test.
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a small array of fixed size. Strictly less leaves room for the closing zero that
  // strcpy writes after the path.
  ASSERT_LT(Path("sock").size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, Path("sock").c_str());
  // Binding is what creates the socket's file in the folder; no listening is needed for it to be
  // there as an input.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A pipe that holds a whole PNG, as from process substitution: the tool
  // inherits its read end.
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  const std::string png = xkvcli::EncodePng(Pattern(5, 4, 3), false);
  // The picture is tiny, so it fits into the empty pipe in one go. With more than the pipe holds,
  // this write would wait for a reader that never comes.
  ASSERT_EQ(write(pipeEnds[1], png.data(), png.size()), static_cast<ssize_t>(png.size()));
  // The path names the descriptor by its number, which is the same in the tool because it inherits
  // the open descriptor.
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
                              "  sub: no pictures in the folder",
                          }));
  // The output takes the name of the link that was given, to-b.png, not that of the file it points
  // to.
  EXPECT_EQ(FilesIn("out"), (std::vector<std::string>{"a.png", "to-b.png"}));
  // Not a byte of the pipe was taken.
  ASSERT_EQ(fcntl(pipeEnds[0], F_SETFL, O_NONBLOCK), 0);
  // The write end is still open here, so reading an emptied pipe would wait for more;
  // non-blocking, it returns -1 instead, which counts as nothing left. The extra byte of room
  // would reveal anything beyond the one PNG.
  std::string left(png.size() + 1, '\0');
  const ssize_t n = read(pipeEnds[0], left.data(), left.size());
  EXPECT_EQ(left.substr(0, n > 0 ? static_cast<std::size_t>(n) : 0), png);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  close(sock);
}

// Content decides the format, and the name is kept where it fits. So q.jpeg keeps its spelling,
// r.dat with BMP bytes becomes r.bmp, and s.png with JPEG bytes becomes s.jpg.
TEST_F(Batch, OutputsTakeTheInputsFormatOrTheOneNamed) {
  fs::create_directories(dir / "in");
  WritePng("in/p.png", Pattern(5, 4, 1));
  Write("in/q.jpeg", xkvcli::EncodeJpeg(Pattern(8, 8, 2), 90));
  Write("in/r.dat", xkvcli::EncodeBmp(Pattern(5, 4, 3), false));  // named for none
  Write("in/s.png", xkvcli::EncodeJpeg(Pattern(8, 8, 4), 90));    // named for another
  const std::vector<std::string> inputs = {"in/p.png", "in/q.jpeg", "in/r.dat", "in/s.png"};
  struct Case {
    // The folder must be the second option in each case: the checks below read it as options[1].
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
      // Checks the bytes against the name, so a file that was merely renamed, with its old format
      // inside, would fail.
      EXPECT_EQ(xkvcli::SniffFormat(bytes), xkvcli::FormatOfPath(name)) << name;
    }
  }
}

// Each case has one thing wrong and must end with a single line on standard error and no output
// folder, which shows that the mistake is found before anything is created.
TEST_F(Batch, CommandLineErrorsComeBeforeAnyWork) {
  WritePng("in.png", Pattern(5, 4));
  struct Case {
    std::vector<std::string> args;  // the plugin is added before "--"
    // Only a part of the error line, found anywhere in it, so the cases do not depend on the full
    // wording.
    std::string message;
  };
  std::vector<Case> cases = {
      {{"FakeLevelsXKV(1)", "-o", "out", "in.png"}, "batch needs -- between the steps and"},
      {{"-o", "out", "--"}, "batch needs input files after --"},
      {{"FakeLevelsXKV(1)", "--", "in.png"}, "batch needs an output folder (-o FOLDER)"},
      {{"-o", "-", "--", "in.png"}, "not to -"},
      {{"-o", "out", "--", "-"}, "batch reads files, not standard input"},
      {{"NoSuchXKV", "-o", "out", "--", "in.png"}, "step 1 \"NoSuchXKV\": unknown method"},
      {{"-o", "out", "--save-mask", "m.png", "--", "in.png"},
       "unknown option --save-mask for batch"},
      {{"-o", "out", "--alpha", "--format", "jpeg", "--", "in.png"}, "JPEG files hold no alpha"},
      {{"-o", "out", "-j", "0", "--", "in.png"}, "-j needs a whole number from 1 to 256"},
      {{"-o", "out", "--name", "../{stem}.{ext}", "--", "in.png"},
       "--name ../{stem}.{ext}: the outputs must stay in the folder of -o"},
      {{"-o", "out", "--name", "/elsewhere/{stem}.{ext}", "--", "in.png"},
       "the outputs must stay in the folder of -o"},
      {{"-o", "out", "--name", "{dir}/../{stem}", "--", "in.png"},
       "the outputs must stay in the folder of -o"},
      {{"-o", "out", "--name", "{stem}/", "--", "in.png"}, "the outputs must stay in the folder"},
      {{"-o", "out", "--name", "{base}.png", "--", "in.png"},
       "{base} is none of {stem}, {ext}, {n} and {dir}"},
      {{"-o", "out", "--name", "{stem.png", "--", "in.png"}, "a { without its }"},
      {{"-o", "out", "-0", "--", "in.png"}, "-0 goes with --files-from FILE"},
      {{"-o", "out", "--report", "-", "--", "in.png"}, "--report writes a file, not to -"},
      {{"-o", "out", "--shard", "4/4", "--", "in.png"}, "--shard is K/N, share K of N from 0"},
      {{"-o", "out", "--shard", "1", "--", "in.png"}, "not \"1\""},
      {{"-o", "out", "--shard", "0/0", "--", "in.png"}, "not \"0/0\""},
      {{"-o", "out", "--shard", "-1/4", "--", "in.png"}, "not \"-1/4\""},
      {{"-o", "out", "--files-from", "no-such-list", "--", "in.png"}, "cannot read no-such-list"},
  };
  // A format that is read but not written, if this build has one.
  for (const xkvcli::FormatInfo& f : xkvcli::Formats()) {
    // Which formats can be written depends on the build, so this case is made at run time from the
    // first that can only be read. If there is none, the other cases still run.
    if (!f.read || xkvcli::Writes(f.format)) continue;
    cases.push_back({{"-o", "out", "--format", f.extensions[0], "--", "in.png"},
                     "--format " + f.extensions[0] + ": " + f.name +
                         " files are read, not written (use png, jpeg"});
    break;
  }
  for (const Case& c : cases) {
    const ToolResult r = Fake(c.args);
    // A list that cannot be read is a file's failure, not the command line's.
    EXPECT_EQ(r.status, c.message.rfind("cannot read", 0) == 0 ? 1 : 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // One line and no more: neither a usage text nor the summary of a batch may follow.
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out")) << c.message;
    fs::remove_all(dir / "out");  // so that each case is seen on its own
  }
}

// Every file below a folder, as paths relative to it, sorted.
std::vector<std::string> FilesBelow(const fs::path& folder) {
  std::vector<std::string> names;
  // Only files are listed, so an empty folder leaves no trace in the result. Links to folders are
  // neither entered nor listed, since the iterator does not follow them by default and
  // is_directory() looks through the link.
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (!e.is_directory()) names.push_back(e.path().lexically_relative(folder).string());
  std::sort(names.begin(), names.end());
  return names;
}

// Calls the naming function directly, without the tool or any files, with 7 as the input's number
// in the table.
TEST(BatchNames, TemplatesMakeNamesBelowTheFolder) {
  struct Case {
    std::string nameTemplate, stem, ext, dir, name;  // name: "" for refused
  };
  // Doubled braces stand for one literal brace, so "{{{stem}}}" gives "{a}". A result must name a
  // file below the folder: "{dir}" with "." would be the folder itself, and "{stem}/{n}.{ext}"
  // with the stem ".." would be "../7.png", above it.
  const std::vector<Case> cases = {
      {"{stem}.{ext}", "IMG_0001", "jpg", ".", "IMG_0001.jpg"},
      {"{stem}-sepia.{ext}", "a", "png", ".", "a-sepia.png"},
      {"{dir}/{stem}.{ext}", "a", "png", ".", "a.png"},
      {"{dir}/{stem}.{ext}", "a", "png", "2019/summer", "2019/summer/a.png"},
      {"{n}.{ext}", "a", "tiff", ".", "7.tiff"},
      {"{{{stem}}}", "a", "png", ".", "{a}"},
      {"sub/./{stem}", "a", "png", ".", "sub/a"},
      {"../{stem}.{ext}", "a", "png", ".", ""},
      {"/abs/{stem}.{ext}", "a", "png", ".", ""},
      {"{stem}/", "a", "png", ".", ""},
      {"{dir}", "a", "png", ".", ""},
      // An input named "...png" has the stem "..".
      {"{stem}/{n}.{ext}", "..", "png", ".", ""},
      {"{stem}", "..", "png", ".", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(xkvcli::OutputName(c.nameTemplate, c.stem, c.ext, 7, c.dir), c.name)
        << c.nameTemplate << " " << c.stem;
  // A malformed template is wrong for every input and throws, unlike a name that is refused for
  // one input, which comes back empty.
  for (const char* bad : {"{base}", "{stem", "stem}", "{}"})
    EXPECT_THROW(xkvcli::OutputName(bad, "a", "png", 1, "."), xkvcli::CliError) << bad;
}

// Outputs named by the template and the inputs' folders, and the clash that
// is still refused, naming both inputs.
TEST_F(Batch, NamesOutputsByTemplateAndFolder) {
  for (const char* name : {"photos/2019/a.png", "photos/2020/a.png", "photos/2020/b.png",
                           "dup/a/IMG_0001.png", "dup/b/IMG_0001.png"}) {
    fs::create_directories((dir / name).parent_path());
    WritePng(name, Pattern(5, 4, static_cast<int>(std::string(name).size())));
  }
  Write("photos/2020/c.png", xkvcli::EncodeJpeg(Pattern(8, 8, 3), 90));  // named for another
  struct Case {
    std::vector<std::string> options, inputs, outputs;
  };
  // With --keep-folders the deepest folder common to the inputs is cut off: photos/2019/a.png and
  // photos/2020/a.png leave 2019/a.png and 2020/a.png. {n} counts the inputs in sorted order, not
  // as given: photos/2020/b.png comes first on its command line but gets 3, after
  // dup/a/IMG_0001.png and photos/2019/a.png. When both options are used, the template names the
  // file inside the kept folder.
  const std::vector<Case> cases = {
      {{"--keep-folders"},
       {"photos/2020/a.png", "photos/2019/a.png"},
       {"2019/a.png", "2020/a.png"}},
      {{"--keep-folders"},
       {"dup/a/IMG_0001.png", "dup/b/IMG_0001.png"},
       {"a/IMG_0001.png", "b/IMG_0001.png"}},
      // One input: it is in the common root.
      {{"--keep-folders"}, {"photos/2019/a.png"}, {"a.png"}},
      // A folder given is the root of its pictures.
      {{"--keep-folders", "--recursive"},
       {"photos"},
       {"2019/a.png", "2020/a.png", "2020/b.png", "2020/c.jpg"}},
      {{"--name", "{stem}-sepia.{ext}"},
       {"photos/2020/b.png", "photos/2020/c.png"},
       {"b-sepia.png", "c-sepia.jpg"}},
      {{"--name", "{dir}-{n}.{ext}", "--format", "bmp"},
       {"photos/2020/b.png", "photos/2019/a.png", "dup/a/IMG_0001.png"},
       {"dup/a-1.bmp", "photos/2019-2.bmp", "photos/2020-3.bmp"}},
      {{"--keep-folders", "--name", "{n}.{ext}"},
       {"photos/2020/b.png", "photos/2019/a.png"},
       {"2019/1.png", "2020/2.png"}},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    // A folder for each case, numbered by its place in the table, so no case sees the outputs of
    // another.
    const std::string out = "out" + std::to_string(k);
    std::vector<std::string> args = {"FakeLevelsXKV(3)", "-o", out};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("--");
    args.insert(args.end(), c.inputs.begin(), c.inputs.end());
    const ToolResult r = Fake(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(FilesBelow(dir / out), c.outputs) << k;
  }
  // The same outputs as flat ones, byte for byte.
  ASSERT_EQ(Fake({"FakeLevelsXKV(3)", "-o", "flat", "--", "photos/2019/a.png"}).status, 0);
  // out0 belongs to the first case of the table, so that case has to stay first and keep
  // photos/2019/a.png.
  EXPECT_EQ(ReadBytes(dir / "out0/2019/a.png"), ReadBytes(dir / "flat/a.png"));

  // The same two inputs as in the second case, but without their folders both would be
  // IMG_0001.png.
  const ToolResult r =
      Fake({"FakeLevelsXKV(3)", "-o", "same", "--", "dup/a/IMG_0001.png", "dup/b/IMG_0001.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      Lines(r.err),
      (std::vector<std::string>{
          "xkvpic batch: 2 files, 1 done, 1 failed",
          "  dup/b/IMG_0001.png: same/IMG_0001.png is also the output of dup/a/IMG_0001.png"}));
  // A name that leaves the folder through an input's own name.
  Write("...png", ReadBytes(dir / "photos/2019/a.png"));
  // The stem of "...png" is "..", so its name would be "../1.png". The template itself is in
  // order, so this is the failure of one file with status 1, not a command line error with 2. The
  // other input keeps its number 2, although the first one failed.
  const ToolResult up = Fake({"FakeLevelsXKV(3)", "-o", "up", "--name", "{stem}/{n}.{ext}", "--",
                              "...png", "photos/2019/a.png"});
  EXPECT_EQ(up.status, 1);
  EXPECT_EQ(Lines(up.err),
            (std::vector<std::string>{"xkvpic batch: 2 files, 1 done, 1 failed",
                                      "  ...png: --name gives it a name outside up"}));
  EXPECT_EQ(FilesBelow(dir / "up"), (std::vector<std::string>{"a/2.png"}));
}

// The list comes from a file or from standard input, with newlines or, with -0, zero bytes between
// the names, and adds to the inputs named after "--".
TEST_F(Batch, TakesInputsFromAList) {
  fs::create_directories(dir / "in");
  for (const char* name : {"in/a.png", "in/b.png", "in/two\nlines.png", "in/c d.png"})
    WritePng(name, Pattern(5, 4, static_cast<int>(std::string(name).size())));
  struct Case {
    std::string list;
    bool nul, fromStandardInput;
    std::vector<std::string> words;  // after --
    std::vector<std::string> outputs;
  };
  // Blank lines and the carriage return before a newline are dropped, but spaces belong to the
  // name. The zero-separated lists need explicit lengths, as a plain literal would end at its
  // first zero. The 27 is 16 + 1 + 8 + 1 and the literal's own closing zero, an empty entry that
  // must be passed over like a blank line. An empty list is no error: the folder is made and stays
  // empty.
  const std::vector<Case> cases = {
      {"in/a.png\n\nin/c d.png\r\n", false, false, {}, {"a.png", "c d.png"}},
      {"in/b.png\n", false, true, {"in/a.png"}, {"a.png", "b.png"}},
      {std::string("in/two\nlines.png\0in/a.png\0", 27),
       true,
       true,
       {},
       {"a.png", "two\nlines.png"}},
      {std::string("in/c d.png\0", 11), true, false, {}, {"c d.png"}},
      {"", false, false, {}, {}},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    Write("list", c.list);
    const std::string out = "out" + std::to_string(k);
    // Built by hand rather than with Fake, which has no way to pass a standard input.
    std::vector<std::string> args = {"batch",        "FakeLevelsXKV(3)",
                                     "-o",           out,
                                     "--files-from", c.fromStandardInput ? "-" : "list",
                                     "--plugin",     FakePlugin()};
    if (c.nul) args.push_back("-0");
    // Left out when no words follow, which shows that a list alone is enough.
    if (!c.words.empty()) args.push_back("--");
    args.insert(args.end(), c.words.begin(), c.words.end());
    const ToolResult r = Tool(args, c.fromStandardInput ? Path("list") : "");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(FilesIn(out), c.outputs) << k;
  }
}

// A folder is searched by file name, in upper or lower case, and names that start with a dot are
// passed over, files and folders alike. A BMP without an extension is thus left out here, though a
// file named directly is known by its content.
TEST_F(Batch, AFolderStandsForItsPictures) {
  for (const char* name : {"in/a.png", "in/B.PNG", "in/sub/c.png", "in/sub/deeper/d.png",
                           "in/.hidden.png", "in/sub/.staged/e.png", "empty/only/f.png"}) {
    fs::create_directories((dir / name).parent_path());
    WritePng(name, Pattern(5, 4, static_cast<int>(std::string(name).size())));
  }
  Write("in/b.jpeg", xkvcli::EncodeJpeg(Pattern(8, 8, 2), 90));
  Write("in/notes.txt", "not a picture\n");
  Write("in/noext", xkvcli::EncodeBmp(Pattern(5, 4, 3), false));  // named for none: left out
  fs::create_symlink(".", dir / "in/sub/loop");                   // a loop
  fs::create_symlink("sub", dir / "in/again");                    // the same folder twice
  fs::create_symlink("../empty", dir / "in/linked");              // a linked folder, once
  struct Case {
    std::vector<std::string> options, inputs;
    int status;
    std::vector<std::string> outputs, summary;
  };
  // Without --recursive only the folder's own files count. With it, each real folder is walked
  // once: its pictures come under sub/, not again through in/again or in/sub/loop, and those of
  // the linked folder under linked/. A folder that yields nothing counts as one failed input, so
  // the last case has 2 files.
  const std::vector<Case> cases = {
      {{}, {"in"}, 0, {"B.PNG", "a.png", "b.jpeg"}, {"xkvpic batch: 3 files, 3 done, 0 failed"}},
      {{"--recursive", "--keep-folders"},
       {"in"},
       0,
       {"B.PNG", "a.png", "b.jpeg", "linked/only/f.png", "sub/c.png", "sub/deeper/d.png"},
       {"xkvpic batch: 6 files, 6 done, 0 failed"}},
      {{},
       {"empty", "in/sub/deeper"},
       1,
       {"d.png"},
       {"xkvpic batch: 2 files, 1 done, 1 failed",
        "  empty: no pictures in the folder (--recursive takes its subfolders)"}},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    const std::string out = "out" + std::to_string(k);
    std::vector<std::string> args = {"FakeLevelsXKV(3)", "-o", out, "--quiet"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("--");
    args.insert(args.end(), c.inputs.begin(), c.inputs.end());
    // Following the link that leads back to its own folder could go on without end, hence the time
    // limit.
    const ToolResult r = Watched(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(Lines(r.err), c.summary) << k;
    EXPECT_EQ(FilesBelow(dir / out), c.outputs) << k;
  }
  // The output folder inside the one walked is not walked: a rerun finds
  // the same inputs.
  for (int run = 0; run < 2; ++run) {
    // The first run leaves six pictures in in/out. If that folder were walked, the second run
    // would count them as inputs too and report more than 6.
    const ToolResult r = Watched({"FakeLevelsXKV(3)", "-o", "in/out", "--recursive", "--", "in"});
    EXPECT_EQ(Lines(r.err).front(), "xkvpic batch: 6 files, 6 done, 0 failed") << r.err;
  }
}

// A rerun after a crash: the outputs newer than their inputs stay as they are.
TEST_F(Batch, SkipExistingDoesOnlyTheRest) {
  for (const char* name : {"a.png", "b.png", "c.png", "d.png"})
    WritePng(name, Pattern(5, 4, name[0]));
  ASSERT_EQ(
      Fake({"FakeLevelsXKV(3)", "-o", "out", "--", "a.png", "b.png", "c.png", "d.png"}).status, 0);
  const std::string b = ReadBytes(dir / "out/b.png");
  // a: done before the crash (marked, to see that it is left alone); b: not
  // done; c: its input changed since; d: as old as its input.
  Write("out/a.png", "kept");
  fs::remove(dir / "out/b.png");
  // The time of a finished output serves as the reference for c: its input is put 5 seconds later
  // and its output at exactly this time, a gap that no coarse file clock can blur.
  const auto t = fs::last_write_time(dir / "out/a.png");
  fs::last_write_time(dir / "c.png", t + std::chrono::seconds(5));
  Write("out/c.png", "stale");
  fs::last_write_time(dir / "out/c.png", t);
  Write("out/d.png", "as old");
  // The time is set after the text is written, since writing would renew it. Equal times do not
  // count as newer, so d is done again.
  fs::last_write_time(dir / "out/d.png", fs::last_write_time(dir / "d.png"));
  const ToolResult r = Fake({"FakeLevelsXKV(3)", "-o", "out", "--skip-existing", "--", "a.png",
                             "b.png", "c.png", "d.png", "missing.png"});
  EXPECT_EQ(r.status, 1);
  // Files left alone get a count of their own, and they are not failures: the status 1 comes from
  // missing.png alone.
  EXPECT_EQ(Lines(r.err),
            (std::vector<std::string>{
                "xkvpic batch: 5 files, 3 done, 1 skipped, 1 failed",
                "  missing.png: cannot read missing.png: No such file or directory"}));
  EXPECT_EQ(ReadBytes(dir / "out/a.png"), "kept");
  EXPECT_EQ(ReadBytes(dir / "out/b.png"), b);
  // The placeholder texts are no PNG, so finding one here proves that the file was written anew.
  for (const char* redone : {"out/c.png", "out/d.png"})
    EXPECT_EQ(xkvcli::SniffFormat(ReadBytes(dir / redone)), xkvcli::Format::Png) << redone;
}

TEST_F(Batch, ReportsEachInputAsAJsonLine) {
  const std::string odd =
      std::string("q\"\\\x01\x7f\xff\xc3\xa9.png");  // quote, controls, bad UTF-8, é
  for (const std::string& name : {std::string("a.png"), std::string("b.png"), odd})
    WritePng(name, Pattern(5, 4, static_cast<int>(name.size())));
  const std::string png = xkvcli::EncodePng(Pattern(9, 6, 9), false);
  Write("cut.png", png.substr(0, png.size() - 30));
  // Gives b.png an output newer than itself, which the next run with --skip-existing must report
  // as skipped.
  ASSERT_EQ(Fake({"FakeLevelsXKV(3)", "-o", "out", "--", "b.png"}).status, 0);
  const ToolResult r =
      Fake({"FakeLevelsXKV(3)", "FakeMeanXKV", "-o", "out", "-j", "2", "--skip-existing",
            "--report", "report.jsonl", "--", "a.png", "cut.png", "b.png", odd});
  EXPECT_EQ(r.status, 1) << r.err;
  // Keyed by input, because the test does not rely on the order of the report's lines. emplace()
  // refuses a key it already holds, so a second line for the same input fails the check below.
  std::map<std::string, nlohmann::json> byInput;
  for (const std::string& line : Lines(ReadBytes(dir / "report.jsonl"))) {
    const nlohmann::json j = nlohmann::json::parse(line);  // throws unless it is JSON
    EXPECT_TRUE(byInput.emplace(j.at("input").get<std::string>(), j).second) << line;
    EXPECT_TRUE(j.at("time").is_number()) << line;
  }
  ASSERT_EQ(byInput.size(), 4u);
  // Only the byte 0xFF is replaced, by the three bytes EF BF BD; the valid pair C3 A9 after it
  // must stay as it is.
  const std::string shown = "q\"\\\x01\x7f\xef\xbf\xbd\xc3\xa9.png";  // the bad byte as U+FFFD
  ASSERT_TRUE(byInput.count(shown)) << ReadBytes(dir / "report.jsonl");
  struct Expected {
    std::string input;
    nlohmann::json output;
    std::string status;
    nlohmann::json error;
    bool results;
  };
  const std::string cutError = Lines(r.err).at(1).substr(std::string("  cut.png: ").size());
  // A nullptr stands for JSON null: there is an error only where the file failed. The output is
  // named in every case, also for an input that failed or was skipped.
  const std::vector<Expected> expected = {
      {"a.png", "out/a.png", "done", nullptr, true},
      {"cut.png", "out/cut.png", "failed", cutError, false},
      {"b.png", "out/b.png", "skipped", nullptr, false},
      {shown, "out/" + shown, "done", nullptr, true},
  };
  for (const Expected& e : expected) {
    const nlohmann::json& j = byInput[e.input];
    EXPECT_EQ(j.at("output"), e.output) << e.input;
    EXPECT_EQ(j.at("status"), e.status) << e.input;
    EXPECT_EQ(j.at("error"), e.error) << e.input;
    // The lines that standard output shows for the input.
    const std::vector<std::string> results = j.at("results").get<std::vector<std::string>>();
    // FakeMeanXKV gives one line for each picture that went through the steps; a failed or skipped
    // input has an empty list.
    EXPECT_EQ(results.size(), e.results ? 1u : 0u) << e.input;
    if (e.results) {
      // The search starts at the ": " after the input's name, so it does not depend on how the odd
      // name is printed.
      EXPECT_NE(r.out.find(": " + results[0] + "\n"), std::string::npos) << results[0] << r.out;
    }
  }
}

// The shares of a sorted list: together every input once, as one run does it.
TEST_F(Batch, ShardsShareTheSortedInputs) {
  std::vector<std::string> inputs;
  for (int i = 9; i >= 0; --i) {  // given out of order
    inputs.push_back("in/p" + std::to_string(i) + ".png");
    fs::create_directories(dir / "in");
    WritePng(inputs.back(), Pattern(5 + i, 4, i));
  }
  // Two inputs of one output, in different shares: the later one is
  // refused in its share as in the whole run.
  fs::create_directories(dir / "x");
  WritePng("x/p3.png", Pattern(7, 7, 7));
  inputs.push_back("x/p3.png");
  // {n} numbers the whole sorted list, not the share, so a file gets the same name in either run.
  // It also keeps the two p3.png apart: in/p3.png becomes 4-p3.png and x/p3.png becomes 11-p3.png.
  const auto run = [&](const std::string& out, const std::vector<std::string>& options) {
    std::vector<std::string> args = {"FakeLevelsXKV(3)", "FakeMeanXKV",     "-o", out,
                                     "--name",           "{n}-{stem}.{ext}"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    args.insert(args.end(), inputs.begin(), inputs.end());
    return Fake(args);
  };
  const ToolResult whole = run("whole", {});
  EXPECT_EQ(Lines(whole.err),
            (std::vector<std::string>{"xkvpic batch: 11 files, 11 done, 0 failed"}))
      << whole.err;
  // Without {n} the two clash.
  const ToolResult clash = Fake({"FakeLevelsXKV(3)", "-o", "clash", "--shard", "2/3", "--",
                                 "in/p3.png", "x/p3.png", "in/p9.png"});
  EXPECT_EQ(Lines(clash.err),
            (std::vector<std::string>{"xkvpic batch: 1 file (shard 2/3 of 3), 0 done, 1 failed",
                                      "  x/p3.png: clash/p3.png is also the output of in/p3.png"}));
  std::string printed;
  std::vector<std::string> all;
  for (int k = 0; k < 3; ++k) {
    const std::string out = "share" + std::to_string(k);
    const ToolResult r = run(out, {"--shard", std::to_string(k) + "/3"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::size_t size = FilesIn(out).size();
    // The sorted list is cut at 0, 3, 7 and 11, which makes shares of 3, 4 and 4.
    EXPECT_EQ(size, k == 0 ? 3u : 4u) << k;  // 11 in three shares
    EXPECT_EQ(Lines(r.err).front(), "xkvpic batch: " + std::to_string(size) + " files (shard " +
                                        std::to_string(k) + "/3 of 11), " + std::to_string(size) +
                                        " done, 0 failed");
    for (const std::string& name : FilesIn(out)) {
      all.push_back(name);
      EXPECT_EQ(ReadBytes(dir / out / name), ReadBytes(dir / "whole" / name)) << name;
    }
    printed += r.out;
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, FilesIn("whole"));  // each once: the shares hold no name twice
  // Contiguous shares of the sorted names: p0 to p2 first.
  EXPECT_EQ(FilesIn("share0"), (std::vector<std::string>{"1-p0.png", "2-p1.png", "3-p2.png"}));
  // The whole run prints in the order given, from p9 down, while the shares one after another
  // start with p0. Only the set of lines can be the same, so both are sorted before they are
  // compared.
  std::vector<std::string> a = Lines(printed), b = Lines(whole.out);
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace xkvclitest
