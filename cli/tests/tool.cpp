/*
 * Runs the built tool as a child process in a scratch folder and supplies the pictures, reference
 * decodings and comparisons that judge its results. A run goes through three steps: OpenOutputs
 * makes the capture files, Start forks and executes the tool on their descriptors, and Finish
 * waits, reads the files back and removes them. SetUp has to come first, since the scratch folder
 * it makes is the tool's working directory. ImageMagickRgba decodes a file with convert through a
 * pipe, and SameImage compares two pictures byte by byte. One counter keeps scratch folders and
 * convert's error files apart.
 */
#include "cli/tests/tool.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "platform/host_loader.h"

namespace xkvclitest {
namespace {

// Joined with the process id in file names: the id separates test processes running at the same
// time, the counter separates uses within one process.
std::atomic<int> g_folders{0};

// Where a run of the tool sends its stdout and stderr.
struct Outputs {
  // Both files lie in the scratch folder itself, so Files() would list them if Finish did not
  // remove them after the run.
  fs::path out, err;
  int o = -1, e = -1;
};

Outputs OpenOutputs(const fs::path& dir) {
  Outputs f{dir / ".stdout", dir / ".stderr"};
  f.o = open(f.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  f.e = open(f.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(f.o, 0);
  EXPECT_GE(f.e, 0);
  return f;
}

// Waits for the tool started into `f` and reads back what it wrote; one
// still running after `limit` (if not zero) is killed and fails the test.
ToolResult Finish(pid_t pid, const Outputs& f, std::chrono::seconds limit) {
  // The child holds its own copies of these descriptors; the test's copies are no longer needed
  // once it has started.
  close(f.o);
  close(f.e);
  int status = 0;
  if (limit.count() == 0) {
    waitpid(pid, &status, 0);
  } else {
    // Polls every 10 ms, because waitpid has no timeout of its own; with WNOHANG it returns 0
    // while the tool is still running. After the kill, a blocking waitpid collects the child so
    // that no zombie stays behind, and status then tells of the signal.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);  // its workers die with it
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the tool was still running after " << limit.count() << " s";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ToolResult r;
  // Signals are reported the way a shell does: a tool killed by SIGKILL (9) gives 128 + 9 = 137,
  // while a normal exit gives its own code.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = ReadBytes(f.out);
  r.err = ReadBytes(f.err);
  fs::remove(f.out);
  fs::remove(f.err);
  return r;
}

// With XKV_LEVEL set, ctest runs these tests at that instruction-set level:
// the tool's picture commands load the test copy of the plugin (levels/
// beside the tool), whose kernels stop there, unless a test names its own.
std::string LevelPlugin() {
  const char* level = std::getenv("XKV_LEVEL");
  // An empty XKV_LEVEL counts as unset.
  if (!level || !*level) return "";
  return (fs::path(XKV_CLI_PATH).parent_path() / "levels" / xkv::platform::PluginFileName())
      .string();
}

// Puts the plugin option right after the command word, so {"run", "a.tif"} becomes {"run",
// "--plugin", path, "a.tif"}. Other commands, and argument lists that already name a plugin in
// either spelling, come back unchanged.
std::vector<std::string> AtTheLevel(std::vector<std::string> args) {
  const std::string plugin = LevelPlugin();
  if (plugin.empty() || args.empty()) return args;
  if (args[0] != "run" && args[0] != "batch" && args[0] != "gallery") return args;
  for (const std::string& a : args)
    if (a == "--plugin" || a.rfind("--plugin=", 0) == 0) return args;
  args.insert(args.begin() + 1, {"--plugin", plugin});
  return args;
}

// The test copy's own account of its levels: what XKV_LEVEL asks, what the
// machine runs and what its kernels use.
struct CopyLevels {
  int requested = -1, machine = -1, run = -1;
};
std::optional<CopyLevels> ReadCopyLevels(const std::string& plugin, std::string* error) {
  xkv::platform::LoadedLibrary copy = xkv::platform::LoadLibraryFile(plugin, false, error);
  if (!copy.handle) return std::nullopt;
  using Query = void (*)(int*, int*, int*);
  // The cast is unchecked: the exported function must really take three int pointers, in the order
  // requested, machine, run.
  const auto query = reinterpret_cast<Query>(xkv::platform::LibraryExport(copy, "XkvTestLevels"));
  std::optional<CopyLevels> levels;
  if (query) {
    levels.emplace();
    query(&levels->requested, &levels->machine, &levels->run);
  } else {
    *error = plugin + " answers no XkvTestLevels";
  }
  // The levels were copied out as plain ints, so they stay valid after the library is unloaded.
  // This point is reached whether or not the export was found.
  xkv::platform::UnloadLibraryFile(copy);
  return levels;
}

}  // namespace

// Where the build put the tool and the stand-in plugin, and the project's own files.
std::string ToolPath() { return XKV_CLI_PATH; }
std::string FakePlugin() { return XKV_FAKE_PLUGIN_PATH; }
std::string IoFaults() { return XKV_IO_FAULTS_PATH; }
// XKV_SOURCE_DIR has to be a string literal here and below, since it is joined to the literal
// beside it at compile time.
std::string ReadmePath() { return XKV_SOURCE_DIR "/README.md"; }
std::string FixturePath(const std::string& name) {
  return XKV_SOURCE_DIR "/tests/fixtures/" + name;
}
std::string PictureFixture(const std::string& name) {
  return XKV_SOURCE_DIR "/cli/tests/fixtures/" + name;
}

// Calls `pixel` row by row from y = 0, with x running fastest; that is the order in which the
// pixels are stored.
Image Filled(int width, int height, bool alpha,
             const std::function<std::uint32_t(int x, int y)>& pixel) {
  Image image;
  image.width = width;
  image.height = height;
  image.hasAlpha = alpha;
  image.pixels.reserve(std::size_t(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image.pixels.push_back(pixel(x, y));
  return image;
}

Image Pattern(int width, int height, int seed, bool alpha) {
  return Filled(width, height, alpha, [&](int x, int y) {
    // The unsigned product wraps modulo 2^32, which spreads small coordinate steps over all four
    // bytes. At (0, 0) with seed 0 the sum is 17 and the product 0x81AF14C1; without alpha the top
    // byte is cleared, leaving 0x00AF14C1.
    const std::uint32_t v =
        static_cast<std::uint32_t>(x * 73 + y * 151 + 17 + seed * 1009) * 2654435761u;
    return alpha ? v : v & 0x00FFFFFFu;
  });
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void CliTest::SetUp() {
  // At a level the machine lacks, the copy would run its best one instead.
  if (const std::string plugin = LevelPlugin(); !plugin.empty()) {
    std::string error;
    const std::optional<CopyLevels> levels = ReadCopyLevels(plugin, &error);
    ASSERT_TRUE(levels) << error;
    // A level above the machine's skips the test. Otherwise the kernels must run at exactly the
    // level asked for, or the test would pass without having exercised it.
    if (levels->requested > levels->machine)
      GTEST_SKIP() << "this machine has no " << std::getenv("XKV_LEVEL");
    ASSERT_EQ(levels->run, levels->requested) << plugin << " runs at another level";
  }
  dir = fs::temp_directory_path() /
        ("xkvpic-cli-" + std::to_string(getpid()) + "-" + std::to_string(++g_folders));
  // Clears what an earlier process with the same id may have left under this name.
  fs::remove_all(dir);
  fs::create_directories(dir);
}

// GoogleTest calls this even when SetUp skipped or failed; `dir` may then still be empty, and
// there is nothing to remove.
void CliTest::TearDown() { fs::remove_all(dir); }

pid_t CliTest::Start(const std::vector<std::string>& given, int stdoutFd, int stderrFd,
                     const std::string& stdinFile, std::uint64_t addressSpace) {
  // argv and envp hold bare pointers into these strings, `args` and `environment`, so all of them
  // must live until the fork. Building everything beforehand also spares the child from allocating
  // between fork and execve.
  const std::string tool = ToolPath();
  const std::vector<std::string> args = AtTheLevel(given);
  const std::string in = stdinFile.empty() ? std::string("/dev/null") : Path(stdinFile);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(tool.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    // Drops an inherited variable that `environment` sets anew. The comparison includes the '=',
    // so a setting "HOME=/x" replaces HOME but leaves HOMER alone.
    const std::string_view name(*e, std::strcspn(*e, "="));
    bool replaced = false;
    for (const std::string& mine : environment)
      replaced = replaced || mine.compare(0, name.size() + 1, std::string(name) + "=") == 0;
    if (!replaced) envp.push_back(*e);
  }
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // A child that cannot be set up leaves with 127, as a shell does for a command it cannot run.
    // _exit skips the exit handlers and stdio buffers copied from the test process. As the folder
    // changes before execve, a relative tool path would be looked up in the scratch folder.
    if (chdir(dir.c_str()) != 0) _exit(127);
    const int i = open(in.c_str(), O_RDONLY);
    if (i < 0) _exit(127);
    dup2(i, 0), dup2(stdoutFd, 1), dup2(stderrFd, 2);
    // As from a terminal, whatever the test runner ignores.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);
    if (addressSpace) {
      // Soft and hard limit are both lowered, so the tool cannot raise its own limit again. Set in
      // the child, it leaves the test process alone.
      const rlimit limit{addressSpace, addressSpace};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
    }
    execve(tool.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

ToolResult CliTest::Tool(const std::vector<std::string>& args, const std::string& stdinFile,
                         std::uint64_t addressSpace) {
  // A limit of zero makes Finish wait without a deadline.
  const Outputs f = OpenOutputs(dir);
  return Finish(Start(args, f.o, f.e, stdinFile, addressSpace), f, std::chrono::seconds(0));
}

ToolResult CliTest::Watched(const std::vector<std::string>& args, std::chrono::seconds limit,
                            const std::vector<std::pair<int, rlim_t>>& softLimits) {
  // Opened before the limits are lowered, so that a tight limit on open files does not hit the
  // capture files.
  const Outputs f = OpenOutputs(dir);
  // This process takes the limits only while it starts the tool.
  std::vector<std::pair<int, rlimit>> before;
  // The child inherits the limits through fork. Only the soft value changes: an unprivileged
  // process may raise that again up to its hard limit, which is what lets the old values be
  // restored below.
  for (const auto& [resource, soft] : softLimits) {
    rlimit old{}, now{};
    getrlimit(resource, &old);
    now = old;
    now.rlim_cur = soft;
    before.emplace_back(resource, old);
    EXPECT_EQ(setrlimit(resource, &now), 0) << std::strerror(errno);
  }
  const pid_t pid = Start(args, f.o, f.e);
  for (const auto& [resource, old] : before) setrlimit(resource, &old);
  return Finish(pid, f, limit);
}

void CliTest::Write(const std::string& name, const std::string& bytes) {
  // The temporary stream is flushed and closed at the end of this statement, so a tool started
  // next reads the whole file.
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

void CliTest::WritePng(const std::string& name, const Image& image, bool alpha) {
  Write(name, xkvcli::EncodePng(image, alpha));
}

Image CliTest::Read(const std::string& name, xkvcli::PictureMeta* meta) {
  const std::string bytes = ReadBytes(dir / name);
  // The format comes from the bytes, not the extension, so a file written under a misleading name
  // is still decoded as what it is. A Ppic counts as a failure here, and the caller gets an empty
  // image.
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
  // Directory iteration has no fixed order; sorting lets tests compare against a plain list.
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
  // Sizes are compared first because the loop below uses the expected size to index both pictures.
  if (expected.width != actual.width || expected.height != actual.height)
    return ::testing::AssertionFailure()
           << "size " << actual.width << " x " << actual.height << ", expected " << expected.width
           << " x " << expected.height;
  for (int y = 0; y < expected.height; ++y)
    for (int x = 0; x < expected.width; ++x) {
      // Bytes outside the mask become 0 on both sides and so always agree; the default mask
      // thereby ignores alpha.
      const std::uint32_t e = expected.At(x, y) & mask, a = actual.At(x, y) & mask;
      // Each byte is held to the tolerance by itself: with tolerance 1, 0x80 against 0x81 passes
      // and 0x80 against 0x82 fails. The first differing pixel in row order ends the comparison.
      bool same = true;
      for (int shift = 0; shift < 32; shift += 8)
        same = same && std::abs(int(e >> shift & 0xFF) - int(a >> shift & 0xFF)) <= tolerance;
      if (!same)
        return ::testing::AssertionFailure()
               << "pixel (" << x << ", " << y << ") is " << std::hex << a << ", expected " << e;
    }
  return ::testing::AssertionSuccess();
}

// "tiled-rgba.tif" becomes "tiled_rgba_tif". Names that differ only in punctuation come out equal,
// so cases of one suite must differ in a letter or digit.
std::string CaseName(std::string text) {
  for (char& c : text)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return text;
}

// A final newline adds no empty line: "a\nb\n" gives two lines and empty text none, while blank
// lines in between are kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string Quoted(const std::string& s) {
  std::string q = "'";
  // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
  // quote added and the string reopened: it's becomes 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

bool HaveImageMagick() {
  // Asked once per process and remembered, so later tests do not start convert again.
  static const bool have = [] {
    FILE* p = popen("convert -version 2>/dev/null", "r");
    if (!p) return false;
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p)) text += buffer;
    return pclose(p) == 0 && text.find("ImageMagick") != std::string::npos;
  }();
  return have;
}

std::optional<Image> ImageMagickRgba(const std::string& file, const ImageMagickOptions& options,
                                     std::string* err) {
  const std::string picture = std::to_string(options.picture);
  std::string command = "convert ";
  // With picture 2 of 5 frames, the clone is appended as index 5, and 0--2 deletes from the first
  // to the last but one, indexes 0 to 4.
  if (options.coalesce)  // the one frame kept as the last, the others deleted
    command += Quoted(file) + " -coalesce -clone " + picture + " -delete 0--2";
  else
    command += Quoted(file + "[" + picture + "]");
  // convert applies its operators in the order given, so the orientation must be set before
  // -auto-orient acts on it.
  if (options.orient) command += std::string(" -orient ") + options.orient;
  if (options.autoOrient) command += " -auto-orient";
  const fs::path errFile =
      fs::temp_directory_path() /
      ("xkvpic-convert-" + std::to_string(getpid()) + "-" + std::to_string(++g_folders) + ".err");
  // Standard output carries a text line with width and height, then raw samples of two bytes each,
  // high byte first. convert's messages must stay out of that stream, so they go to a file or are
  // dropped.
  command += " -depth 16 -endian MSB -print '%w %h\\n' rgba:- 2>" +
             (err ? Quoted(errFile.string()) : std::string("/dev/null"));
  FILE* p = popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  std::string bytes;
  char buffer[4096];
  // Appends by count, since the samples may contain zero bytes.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) bytes.append(buffer, n);
  const int status = pclose(p);
  // Read only after pclose, when convert has ended and its messages are complete.
  if (err) {
    *err = ReadBytes(errFile);
    fs::remove(errFile);
  }
  // The first newline ends the size line; later bytes of the same value belong to the samples.
  const std::size_t eol = bytes.find('\n');
  if (status != 0 || eol == std::string::npos) return std::nullopt;
  Image image;
  std::istringstream(bytes.substr(0, eol)) >> image.width >> image.height;
  const std::string rgba = bytes.substr(eol + 1);
  const bool sized = (options.width == 0 || image.width == options.width) &&
                     (options.height == 0 || image.height == options.height);
  // Four samples of two bytes make 8 bytes a pixel, so 37 x 21 needs 6216. Demanding the exact
  // length keeps the indexing below within the data.
  if (image.width <= 0 || image.height <= 0 || !sized ||
      rgba.size() != std::size_t(image.width) * image.height * 8) {
    if (err)
      *err += "convert gave " + std::to_string(image.width) + " x " + std::to_string(image.height) +
              " pixels in " + std::to_string(rgba.size()) + " bytes";
    return std::nullopt;
  }
  image.hasAlpha = true;
  // Joins two bytes and rounds: 0xFF 0x00 is 65280, and (65280 * 255 + 32767) / 65535 gives 254.
  const auto sample = [&](std::size_t i) {
    return Nearest8(std::uint32_t(std::uint8_t(rgba[i])) << 8 | std::uint8_t(rgba[i + 1]));
  };
  // The stream holds red, green, blue, alpha at offsets 0, 2, 4 and 6; they are repacked with
  // alpha in the top byte.
  for (std::size_t i = 0; i < rgba.size(); i += 8)
    image.pixels.push_back(sample(i + 6) << 24 | sample(i) << 16 | sample(i + 2) << 8 |
                           sample(i + 4));
  return image;
}

}  // namespace xkvclitest
