/*
 * Runs the built tool as a child process in a scratch folder made for each test, and turns what it
 * leaves behind into values to compare. Start does the fork and exec; Tool adds the waiting and
 * collects exit status and output through two temporary files. Write and WritePng prepare inputs,
 * Read decodes results, and InProcess produces expected pictures from a host inside the test
 * process, for SameImage to compare. `environment` is read when a child starts, so it must be
 * filled before Start or Tool.
 */
#include "cli/tests/tool.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

namespace xkvclitest {
namespace {

// Together with the process id this gives each test its own folder, even when several test
// programs run at once.
std::atomic<int> g_folders{0};

}  // namespace

// Where the build put the tool and the stand-in plugin, and the project's own files.
std::string ToolPath() { return XKV_CLI_PATH; }
std::string FakePlugin() { return XKV_FAKE_PLUGIN_PATH; }
std::string IoFaults() { return XKV_IO_FAULTS_PATH; }
std::string ReadmePath() { return XKV_SOURCE_DIR "/README.md"; }
std::string FixturePath(const std::string& name) {
  return XKV_SOURCE_DIR "/tests/fixtures/" + name;
}
std::string PictureFixture(const std::string& name) {
  return XKV_SOURCE_DIR "/cli/tests/fixtures/" + name;
}

Image Pattern(int width, int height, int seed, bool alpha) {
  Image image;
  image.width = width;
  image.height = height;
  image.hasAlpha = alpha;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // The sum differs between neighbouring pixels and between seeds; the multiplication,
      // wrapping at 32 bits, spreads that difference over all four bytes.
      std::uint32_t v =
          static_cast<std::uint32_t>(x * 73 + y * 151 + 17 + seed * 1009) * 2654435761u;
      if (!alpha) v &= 0x00FFFFFFu;
      image.pixels.push_back(v);
    }
  return image;
}

// A file that cannot be opened gives an empty string, not an error.
std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void CliTest::SetUp() {
  dir = fs::temp_directory_path() /
        ("xkvpic-cli-" + std::to_string(getpid()) + "-" + std::to_string(++g_folders));
  // A folder may be left from an earlier process that had the same id.
  fs::remove_all(dir);
  fs::create_directories(dir);
}

void CliTest::TearDown() { fs::remove_all(dir); }

pid_t CliTest::Start(const std::vector<std::string>& args, int stdoutFd, int stderrFd,
                     const std::string& stdinFile, std::uint64_t addressSpace) {
  const std::string tool = ToolPath();
  const std::string in = stdinFile.empty() ? std::string("/dev/null") : Path(stdinFile);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(tool.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    // Inherited settings that the test replaces are dropped, so the child sees one value for each.
    // The comparison includes the '=', so PATH does not match PATHX=1.
    const std::string_view name(*e, std::strcspn(*e, "="));
    bool replaced = false;
    for (const std::string& mine : environment)
      replaced = replaced || mine.compare(0, name.size() + 1, std::string(name) + "=") == 0;
    if (!replaced) envp.push_back(*e);
  }
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // The argument and environment lists are built before the fork, since allocating in the child
  // could deadlock if another thread held the heap lock.
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    const int i = open(in.c_str(), O_RDONLY);
    if (i < 0) _exit(127);
    dup2(i, 0), dup2(stdoutFd, 1), dup2(stderrFd, 2);
    // As from a terminal, whatever the test runner ignores.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);
    if (addressSpace) {
      const rlimit limit{addressSpace, addressSpace};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
    }
    execve(tool.c_str(), argv.data(), envp.data());
    // Reached only if execve fails. _exit skips the exit handlers and buffers copied from the test
    // process.
    _exit(127);
  }
  return pid;
}

ToolResult CliTest::Tool(const std::vector<std::string>& args, const std::string& stdinFile,
                         std::uint64_t addressSpace) {
  // Files, not pipes: the tool could block on a full pipe while this waits for it to end.
  const fs::path out = dir / ".stdout", err = dir / ".stderr";
  const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(o, 0);
  EXPECT_GE(e, 0);
  const pid_t pid = Start(args, o, e, stdinFile, addressSpace);
  close(o);
  close(e);
  ToolResult r;
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal is reported as a shell does, so SIGKILL, 9, gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = ReadBytes(out);
  r.err = ReadBytes(err);
  // Removed so that Files shows only what the test and the tool made.
  fs::remove(out);
  fs::remove(err);
  return r;
}

void CliTest::Write(const std::string& name, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so a child started next sees the
  // whole file.
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

void CliTest::WritePng(const std::string& name, const Image& image, bool alpha) {
  Write(name, xkvcli::EncodePng(image, alpha));
}

Image CliTest::Read(const std::string& name, xkvcli::PictureMeta* meta) {
  const std::string bytes = ReadBytes(dir / name);
  const std::optional<xkvcli::Format> format = xkvcli::SniffFormat(bytes);
  if (!format || *format == xkvcli::Format::Ppic) {
    ADD_FAILURE() << name << " is not an image";
    return {};
  }
  return xkvcli::Decode(*format, bytes, name, 1u << 30, meta);
}

std::vector<std::string> CliTest::Files() const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory order is unspecified.
  std::sort(names.begin(), names.end());
  return names;
}

InProcess::InProcess(const std::string& plugin) {
  xkvhost::HostOptions o;
  o.pluginPath = plugin;
  host_ = std::make_unique<xkvhost::Host>(o);
}

InProcess::~InProcess() = default;

xkvhost::Obj InProcess::Picture(const Image& image, int depth) {
  return host_->NewPicture(image, depth);
}

Image InProcess::ImageOf(xkvhost::Ref picture) { return host_->ReadImage(picture); }

::testing::AssertionResult SameImage(const Image& expected, const Image& actual, std::uint32_t mask,
                                     int tolerance) {
  if (expected.width != actual.width || expected.height != actual.height)
    return ::testing::AssertionFailure()
           << "size " << actual.width << " x " << actual.height << ", expected " << expected.width
           << " x " << expected.height;
  for (int y = 0; y < expected.height; ++y)
    for (int x = 0; x < expected.width; ++x) {
      const std::uint32_t e = expected.At(x, y) & mask, a = actual.At(x, y) & mask;
      bool same = true;
      // Compares byte by byte, so the tolerance holds for each channel: 0x10 against 0x12 needs at
      // least 2. The int casts keep the difference from wrapping.
      for (int shift = 0; shift < 32; shift += 8)
        same = same && std::abs(int(e >> shift & 0xFF) - int(a >> shift & 0xFF)) <= tolerance;
      if (!same)
        return ::testing::AssertionFailure()
               << "pixel (" << x << ", " << y << ") is " << std::hex << a << ", expected " << e;
    }
  return ::testing::AssertionSuccess();
}

std::string CaseName(std::string text) {
  for (char& c : text)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace xkvclitest
