#include "cli/formats/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "cli/platform/cli_error.h"
#include "cli/platform/platform.h"

namespace xkvcli {

namespace fs = std::filesystem;

namespace {

// No input file is read beyond this size (a memory block or picture of more
// is far beyond what the host can hold).
constexpr std::uint64_t kMaxFileBytes = std::uint64_t{1} << 30;

}  // namespace

InputFile::InputFile(const std::string& path)
    : name_(path == "-" ? std::string("standard input") : path) {
  if (path == "-") {
    f_ = stdin;
    return;
  }
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) Failure("cannot read " + name_ + ": it is a folder");
  f_ = std::fopen(path.c_str(), "rb");
  if (!f_) Failure("cannot read " + name_ + ": " + std::strerror(errno));
  struct stat st;
  if (fstat(fileno(f_), &st) == 0 && S_ISREG(st.st_mode)) size_ = std::uint64_t(st.st_size);
}

InputFile::~InputFile() {
  if (f_ != stdin) std::fclose(f_);
}

std::size_t InputFile::Read(void* out, std::size_t n) {
  if (n == 0) return 0;
  const std::size_t got = std::fread(out, 1, n, f_);
  if (got < n && std::ferror(f_)) Failure("cannot read " + name_ + ": " + std::strerror(errno));
  return got;
}

void InputFile::ReadRest(std::string& bytes, std::uint64_t limit, const std::string& limitText) {
  if (size_) {
    if (*size_ > limit) TooLarge(limitText);
    bytes.reserve(static_cast<std::size_t>(*size_));
  }
  char buffer[65536];
  while (const std::size_t n = Read(buffer, sizeof buffer)) {
    if (bytes.size() + n > limit) TooLarge(limitText);
    bytes.append(buffer, n);
  }
}

void InputFile::TooLarge(const std::string& limitText) const {
  Failure("cannot read " + name_ + ": larger than " + limitText);
}

void StringSink::Write(const void* data, std::size_t n) {
  if (at_ + n > bytes.size()) bytes.resize(at_ + n);
  std::memcpy(bytes.data() + at_, data, n);
  at_ += n;
}

bool StringSink::Seek(std::uint64_t offset) {
  if (offset > bytes.size()) bytes.resize(static_cast<std::size_t>(offset));
  at_ = static_cast<std::size_t>(offset);
  return true;
}

FileSource::FileSource(const std::string& path)
    : ByteSource(path == "-" ? std::string("standard input") : path), file_(path) {}

const std::string& FileSource::Head(std::size_t n) {
  if (head_.size() < n && fileAt_ == head_.size()) {
    const std::size_t had = head_.size();
    head_.resize(n);
    head_.resize(had + file_.Read(head_.data() + had, n - had));
    fileAt_ = head_.size();
  }
  return head_;
}

std::size_t FileSource::Read(void* out, std::size_t n) {
  std::size_t got = 0;
  if (at_ < head_.size()) {
    got = std::min<std::size_t>(n, head_.size() - at_);
    std::memcpy(out, head_.data() + at_, got);
    at_ += got;
  }
  if (got < n) {
    if (fileAt_ != at_) {
      if (!file_.size() || std::fseek(file_.stream(), static_cast<long>(at_), SEEK_SET) != 0)
        Failure("cannot read " + name() + ": " + std::strerror(errno ? errno : ESPIPE));
      fileAt_ = at_;
    }
    const std::size_t more = file_.Read(static_cast<char*>(out) + got, n - got);
    at_ += more;
    fileAt_ += more;
    got += more;
  }
  return got;
}

bool FileSource::Seek(std::uint64_t offset) {
  if (!file_.size()) return offset == at_;
  at_ = offset;
  return true;
}

PagedName SplitPage(const std::string& given,
                    const std::function<bool(const std::string&)>& exists) {
  if (given.size() < 4 || given.back() != ']' || exists(given)) return {given, std::nullopt};
  const std::size_t open = given.rfind('[');
  if (open == std::string::npos || open == 0 || open + 2 == given.size())
    return {given, std::nullopt};
  std::int64_t page = 0;
  for (std::size_t i = open + 1; i + 1 < given.size(); ++i) {
    if (given[i] < '0' || given[i] > '9') return {given, std::nullopt};
    page = page * 10 + (given[i] - '0');
    if (page > INT32_MAX) return {given, std::nullopt};
  }
  std::string file = given.substr(0, open);
  if (file != "-" && !exists(file)) return {given, std::nullopt};
  return {std::move(file), static_cast<std::int32_t>(page)};
}

std::string ReadFileBytes(const std::string& path, std::size_t headSize,
                          const std::function<void(const std::string&)>& head) {
  InputFile in(path);
  std::string bytes;
  if (head) {
    bytes.resize(headSize);
    bytes.resize(in.Read(bytes.data(), headSize));
    head(bytes);
  }
  in.ReadRest(bytes, kMaxFileBytes, "1 GiB");
  return bytes;
}

void ReadFileInto(const std::string& path, std::uint64_t limit, const std::string& limitText,
                  const std::function<std::uint8_t*(std::size_t)>& storage) {
  InputFile in(path);
  if (const std::optional<std::uint64_t>& size = in.size()) {
    if (*size > limit) in.TooLarge(limitText);
    const auto n = static_cast<std::size_t>(*size);
    std::uint8_t* out = storage(n);
    if (in.Read(out, n) != n) Failure("cannot read " + in.name() + ": it shrank while being read");
    return;
  }
  std::string bytes;
  in.ReadRest(bytes, limit, limitText);
  std::uint8_t* out = storage(bytes.size());
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
}

namespace {

// The temporary files being written, where a signal handler can find them:
// fixed storage, and a slot counts only once its name is complete.
constexpr int kLiveSlots = 16;
constexpr std::size_t kLiveNameBytes = 4096;
char g_liveNames[kLiveSlots][kLiveNameBytes];
volatile std::sig_atomic_t g_liveUsed[kLiveSlots];

// Removes the temporary files, then dies of the signal as it would have.
extern "C" void RemoveLiveTemporaries(int sig) {
  for (int i = 0; i < kLiveSlots; ++i)
    if (g_liveUsed[i]) unlink(g_liveNames[i]);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Once; a signal that the process was started ignoring stays ignored.
void InstallCleanupHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  platform::InstallSignalCleanup(RemoveLiveTemporaries);
}

int AddLive(const std::string& temp, const std::string& path) {
  InstallCleanupHandlers();
  if (temp.size() >= kLiveNameBytes) Failure("cannot write " + path + ": the name is too long");
  for (int i = 0; i < kLiveSlots; ++i) {
    if (g_liveUsed[i]) continue;
    std::memcpy(g_liveNames[i], temp.c_str(), temp.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_liveUsed[i] = 1;
    return i;
  }
  Failure("cannot write " + path + ": too many files at once");
}

void DropLive(int slot) {
  if (slot >= 0) g_liveUsed[slot] = 0;
}

}  // namespace

OutputFiles::~OutputFiles() {
  for (const Staged& s : staged_) {
    std::remove(s.temp.c_str());
    DropLive(s.slot);
  }
}

namespace {

// The file that writing to `path` changes: a symbolic link is followed to
// its target (which need not exist yet), so that the link stays a link.
fs::path ThroughLinks(const std::string& path) {
  fs::path p(path);
  for (int hops = 0;; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return p;
    if (hops == 40) Failure("cannot write " + path + ": " + std::strerror(ELOOP));
    const fs::path to = fs::read_symlink(p, ec);
    if (ec) Failure("cannot write " + path + ": " + ec.message());
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
}

// Where process `pid` stages its files for `target` (already through its
// links): ".NAME.xkvpic-PID-" beside it, then a serial number.
std::string StagingPrefix(const fs::path& target, long pid) {
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  return (folder / ("." + target.filename().string() + ".xkvpic-" + std::to_string(pid) + "-"))
      .string();
}

[[noreturn]] void StandardOutputFailed() {
  const int err = errno;
  Failure(std::string("cannot write to standard output") +
          (err ? std::string(": ") + std::strerror(err) : ""));
}

}  // namespace

void OutputFiles::Add(const std::string& path, std::string bytes) {
  if (path == "-") {
    stdout_ = std::move(bytes);
    return;
  }
  Add(path, [&bytes](ByteSink& sink) { sink.Write(bytes.data(), bytes.size()); });
}

namespace {

// The temporary file, which remembers its first failure.
class FileSink : public ByteSink {
 public:
  FileSink(std::FILE* f, const std::string& path) : f_(f), path_(path) {}
  void Write(const void* data, std::size_t n) override {
    if (n == 0) return;
    if (std::fwrite(data, 1, n, f_) != n) Fail();
    at_ += n;
    end_ = std::max(end_, at_);
  }
  bool Seek(std::uint64_t offset) override {
    if (std::fseek(f_, static_cast<long>(offset), SEEK_SET) != 0) Fail();
    at_ = offset;
    return true;
  }
  std::uint64_t Tell() const override { return at_; }
  std::uint64_t End() const override { return end_; }
  [[noreturn]] void Fail() {
    const int err = errno ? errno : EIO;
    Failure("cannot write " + path_ + ": " + std::strerror(err));
  }

 private:
  std::FILE* f_;
  const std::string& path_;
  std::uint64_t at_ = 0, end_ = 0;
};

}  // namespace

void OutputFiles::Add(const std::string& path, const std::function<void(ByteSink&)>& write) {
  if (path == "-") {
    StringSink sink;
    write(sink);
    stdout_ = std::move(sink.bytes);
    return;
  }
  static unsigned serial = 0;
  const fs::path target = ThroughLinks(path);
  const std::string stem = StagingPrefix(target, getpid()) + std::to_string(serial++);
  // Known to the handlers before the file exists, and to the destructor
  // from then on, so that nothing half-written stays behind.
  staged_.push_back(Staged{path, target.string(), stem + ".tmp", stem + ".old"});
  Staged& s = staged_.back();
  s.slot = AddLive(s.temp, path);
  std::FILE* f = std::fopen(s.temp.c_str(), "wb");
  if (!f) Failure("cannot write " + path + ": " + std::strerror(errno));
  // The first failure is the one reported; the file is closed either way.
  int err = 0;
  auto check = [&err](bool ok) {
    if (!ok && !err) err = errno ? errno : EIO;
  };
  // A file replaced keeps its permissions.
  check(platform::KeepPermissions(s.target.c_str(), fileno(f)) == 0);
  if (!err) {
    FileSink sink(f, path);
    try {
      write(sink);
    } catch (...) {
      std::fclose(f);
      throw;
    }
  }
  check(std::fflush(f) == 0);
  // On the disk before any rename, so that a crash cannot leave an output
  // renamed into place without its content.
  check(platform::SyncFile(fileno(f)) == 0);
  check(std::fclose(f) == 0);
  if (err) Failure("cannot write " + path + ": " + std::strerror(err));
}

void OutputFiles::Commit() {
  if (stdout_) {
    errno = 0;
    if (std::fwrite(stdout_->data(), 1, stdout_->size(), stdout) != stdout_->size() ||
        std::fflush(stdout) != 0)
      StandardOutputFailed();
    stdout_.reset();
  }
  // Each file that is replaced is kept under a second name (a hard link)
  // until every rename has succeeded: when one fails, those before it are
  // put back. Where no link can be made, that file cannot be put back.
  // The cleanup signals wait while files are renamed into place, so that a
  // signal finds the outputs all old or all new.
  platform::CleanupSignalsHeld held;
  for (Staged& s : staged_) {
    if (platform::HardLink(s.target.c_str(), s.backup.c_str()) == 0)
      s.before = Staged::Before::Linked;
    else
      s.before = errno == ENOENT ? Staged::Before::None : Staged::Before::Unkept;
  }
  for (std::size_t i = 0; i < staged_.size(); ++i) {
    const Staged& s = staged_[i];
    if (platform::ReplaceByRename(s.temp.c_str(), s.target.c_str()) == 0) continue;
    const int err = errno;
    for (std::size_t j = 0; j < staged_.size(); ++j) {
      const Staged& t = staged_[j];
      if (t.before == Staged::Before::Linked) {
        if (j >= i || platform::ReplaceByRename(t.backup.c_str(), t.target.c_str()) != 0)
          unlink(t.backup.c_str());
      } else if (t.before == Staged::Before::None && j < i) {
        unlink(t.target.c_str());
      }
    }
    Failure("cannot write " + s.path + ": " + std::strerror(err));
  }
  for (const Staged& s : staged_) {
    if (s.before == Staged::Before::Linked) unlink(s.backup.c_str());
    DropLive(s.slot);
  }
  staged_.clear();
}

void FlushStandardOutput() {
  // A stream already failed keeps errno from its failing write.
  if (std::cout.good()) {
    errno = 0;
    std::cout.flush();
  }
  if (!std::cout) StandardOutputFailed();
}

void WriteFileAtomically(const std::string& path, const std::string& bytes) {
  OutputFiles files;
  files.Add(path, bytes);
  files.Commit();
}

void RemoveStaged(const std::string& path, long pid) {
  std::string prefix;
  try {
    prefix = StagingPrefix(ThroughLinks(path), pid);
  } catch (const CliError&) {
    return;  // a link loop: nothing was staged for it
  }
  const fs::path folder = fs::path(prefix).parent_path();
  const std::string stem = fs::path(prefix).filename().string();
  std::error_code ec;
  for (fs::directory_iterator at(folder, ec), end; !ec && at != end; at.increment(ec)) {
    const std::string name = at->path().filename().string();
    if (name.size() < stem.size() + 5 || name.compare(0, stem.size(), stem) != 0) continue;
    const std::string serial = name.substr(stem.size(), name.size() - stem.size() - 4);
    const std::string suffix = name.substr(name.size() - 4);
    if ((suffix == ".tmp" || suffix == ".old") && !serial.empty() &&
        serial.find_first_not_of("0123456789") == std::string::npos)
      fs::remove(at->path(), ec);
  }
}

}  // namespace xkvcli
