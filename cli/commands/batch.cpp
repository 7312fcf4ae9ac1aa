#include "cli/commands/batch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <thread>

#include "cli/formats/files.h"
#include "cli/formats/image.h"
#include "cli/platform/cli_error.h"
#include "cli/platform/platform.h"
#include "cli/platform/progress.h"
#include "cli/platform/workers.h"
#include "cli/session/resolve.h"
#include "cli/session/session.h"
#include "cli/session/step.h"

namespace xkvcli {
namespace {

namespace fs = std::filesystem;

// What the parent decided for one input before any worker starts.
struct Planned {
  std::string input, output;  // output: empty when the input has none
  Format format = Format::Png;
  std::string refused;   // why the file is not even tried ("" to try it)
  bool skipped = false;  // its output is newer than it (--skip-existing)
};

// One input's place in the memory that the workers share with the parent.
struct Slot {
  enum : int { Pending, Taken, Done, Failed, Skipped };
  std::atomic<int> state{Pending};
  std::atomic<platform::WorkerId> worker{0};
  // Written before the state that follows them: when the file was taken (on
  // the steady clock, which every process shares), and how long it took.
  std::int64_t started = 0;
  double seconds = 0;
  char text[1024];  // Failed: the reason; Done: the steps' result lines
};
static_assert(std::atomic<int>::is_always_lock_free &&
                  std::atomic<platform::WorkerId>::is_always_lock_free,
              "slots are shared between processes");

// The shared memory: the index of the next input to take, then a slot for each.
struct Shared {
  std::atomic<std::size_t> next{0};
  Slot* slots = nullptr;
};
static_assert(sizeof(Shared) % alignof(Slot) == 0);

void Store(Slot& slot, const std::string& text) {
  std::size_t n = std::min(text.size(), sizeof slot.text - 1);
  if (n < text.size()) {
    n = sizeof slot.text - 4;
    std::memcpy(slot.text + n, "...", 4);
  } else {
    slot.text[n] = '\0';
  }
  std::memcpy(slot.text, text.data(), n);
}

// The file name extension of a format: the usual one, else the first of
// the format table's.
std::string Extension(Format f) {
  for (const char* name : {"png", "jpg", "bmp", "ppic", "tiff", "webp"})
    if (FormatOfName(name) == f) return std::string(".") + name;
  const FormatInfo* info = Find(f);
  return info && !info->extensions.empty() ? "." + info->extensions[0] : ".png";
}

// Why an input that is there but neither a regular file nor a folder is refused.
std::string NotRegular(const struct stat& st) {
  const char* kind = "something else";
  if (S_ISFIFO(st.st_mode)) kind = "a pipe";
  if (S_ISCHR(st.st_mode)) kind = "a device";
#if defined(S_ISBLK)
  if (S_ISBLK(st.st_mode)) kind = "a device";
#endif
#if defined(S_ISSOCK)
  if (S_ISSOCK(st.st_mode)) kind = "a socket";
#endif
  return std::string("not a regular file (") + kind + ")";
}

// One input of the whole list, once folders stand for their pictures.
struct Entry {
  std::string name;     // as given, or a folder's name joined with a file's
  fs::path anchor;      // where the common root is looked for: its folder, or the folder given
  std::string refused;  // a folder that gave no pictures: why
};

// Absolute and lexically normal, without a trailing separator.
fs::path Absolute(const std::string& name) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(name), ec);
  if (ec) p = fs::path(name);
  p = p.lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// The names of a --files-from list: lines (a CR before the LF goes too), or
// NUL-ended names; empty ones are left out.
std::vector<std::string> ListedNames(const std::string& bytes, bool nul) {
  std::vector<std::string> names;
  const char end = nul ? '\0' : '\n';
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t stop = bytes.find(end, at);
    if (stop == std::string::npos) stop = bytes.size();
    std::string name = bytes.substr(at, stop - at);
    if (!nul && !name.empty() && name.back() == '\r') name.pop_back();
    if (!name.empty()) names.push_back(std::move(name));
    at = stop + 1;
  }
  return names;
}

// A file that a folder stands for: one named like a picture of a format the
// tool knows (by extension: the files named on the command line are known
// by their content), not hidden (such as the staged outputs of a batch).
bool PictureName(const std::string& filename) {
  if (filename.empty() || filename[0] == '.') return false;
  return FormatOfPath(filename) || !LeftOutFormatOfPath(filename).empty();
}

// The pictures in a folder (with `recursive`, in its subfolders too, each
// real folder once, so that linked folders make no loop), and a refused
// entry for each folder that could not be read, all sorted by name. The
// output folder (`skip`, canonical) is not looked into.
void Walk(const std::string& folder, bool recursive, const fs::path& skip,
          std::vector<Entry>& entries) {
  const fs::path anchor = Absolute(folder);
  std::vector<Entry> found;
  std::set<fs::path> seen;
  bool subfolders = false;
  std::vector<fs::path> pending = {fs::path(folder)};
  while (!pending.empty()) {
    const fs::path at = pending.back();
    pending.pop_back();
    std::error_code ec;
    const fs::path real = fs::canonical(at, ec);
    if (!ec && (!seen.insert(real).second || (real == skip && at != fs::path(folder)))) continue;
    fs::directory_iterator it(at, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path child = it->path();
      const std::string filename = child.filename().string();
      if (filename.empty() || filename[0] == '.') continue;
      std::error_code sec;
      if (fs::is_directory(fs::status(child, sec))) {
        subfolders = true;
        if (recursive) pending.push_back(child);
      } else if (PictureName(filename)) {
        found.push_back({child.string(), anchor, ""});
      }
    }
    if (ec) found.push_back({at.string(), anchor, "cannot read the folder: " + ec.message()});
  }
  if (found.empty())
    found.push_back({folder, anchor,
                     std::string("no pictures in the folder") +
                         (subfolders && !recursive ? " (--recursive takes its subfolders)" : "")});
  std::sort(found.begin(), found.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  entries.insert(entries.end(), found.begin(), found.end());
}

// Every input, in the order given; a folder stands for its pictures.
std::vector<Entry> Expand(const BatchOptions& o, const std::vector<std::string>& names) {
  std::error_code ec;
  const fs::path out = fs::canonical(o.folder, ec);
  std::vector<Entry> entries;
  for (const std::string& name : names) {
    struct stat st;
    if (stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      Walk(name, o.recursive, out, entries);
    else
      entries.push_back({name, Absolute(name).parent_path(), ""});
  }
  return entries;
}

// The deepest folder that holds every anchor.
fs::path CommonRoot(const std::vector<Entry>& entries) {
  if (entries.empty()) return {};
  std::vector<fs::path> root(entries[0].anchor.begin(), entries[0].anchor.end());
  for (const Entry& e : entries) {
    std::size_t n = 0;
    for (auto it = e.anchor.begin(); it != e.anchor.end() && n < root.size() && *it == root[n];
         ++it)
      ++n;
    root.resize(n);
  }
  fs::path p;
  for (const fs::path& part : root) p /= part;
  return p;
}

// An input's {dir}: its folder below the common root ("." for the root).
std::string FolderBelow(const std::string& name, const fs::path& root) {
  const fs::path folder = Absolute(name).parent_path();
  fs::path rel = root.empty() ? folder.relative_path() : folder.lexically_relative(root);
  if (rel.empty()) rel = ".";
  return rel.string();
}

// The index range [first, last) of share K of N over `count` sorted inputs:
// contiguous, the sizes differing by one at most.
std::pair<std::uint64_t, std::uint64_t> Share(const Shard& s, std::uint64_t count) {
  return {s.index * count / s.count, (s.index + 1) * count / s.count};
}

std::string Template(const BatchOptions& o) {
  const std::string name = o.nameTemplate.empty() ? "{stem}.{ext}" : o.nameTemplate;
  return o.keepFolders ? "{dir}/" + name : name;
}

// The extensions (without the dot) that an input's output may take.
std::vector<std::string> PossibleExtensions(const std::string& input,
                                            const std::optional<Format>& named) {
  if (named) return {Extension(*named).substr(1)};
  std::vector<std::string> exts = {"png"};
  for (const FormatInfo& f : Formats())
    if (Writes(f.format)) exts.push_back(Extension(f.format).substr(1));
  const std::optional<Format> own = FormatOfPath(input);
  if (own && Writes(*own)) exts.push_back(fs::path(input).extension().string().substr(1));
  return exts;
}

class Planner {
 public:
  Planner(const BatchOptions& o, const std::optional<Format>& named, std::vector<Entry> entries)
      : o_(o), named_(named), entries_(std::move(entries)), template_(Template(o)) {
    std::vector<std::size_t> order(entries_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return entries_[a].name < entries_[b].name;
    });
    rank_.resize(order.size());
    for (std::size_t r = 0; r < order.size(); ++r) rank_[order[r]] = r;
    const fs::path root = CommonRoot(entries_);
    for (const Entry& e : entries_) {
      dirs_.push_back(FolderBelow(e.name, root));
      files_.push_back(SplitPage(e.name, [](const std::string& f) {
        std::error_code ec;
        return fs::exists(f, ec);
      }));
    }
  }

  std::size_t Total() const { return entries_.size(); }

  // The inputs of this run's share, in the order given.
  std::vector<Planned> Plan() {
    const std::size_t count = entries_.size();
    std::vector<bool> member(count, true), probed(count, true);
    if (o_.shard) {
      const auto [first, last] = Share(*o_.shard, count);
      for (std::size_t i = 0; i < count; ++i) member[i] = rank_[i] >= first && rank_[i] < last;
      probed = Contested(member);
    }
    // Each output goes to the first input (of all, in the order given) that
    // names it; only the inputs that may share an output with another are
    // looked at outside this share.
    std::vector<std::optional<Planned>> plans(count);
    std::map<std::string, std::string> outputs;  // output path, the input it is for
    for (std::size_t i = 0; i < count; ++i) {
      if (!probed[i]) continue;
      Planned p = Probe(i);
      if (p.refused.empty()) {
        const auto [at, fresh] = outputs.emplace(p.output, p.input);
        if (!fresh) p.refused = p.output + " is also the output of " + at->second;
      }
      if (member[i]) plans[i] = std::move(p);
    }
    std::vector<Planned> plan;
    for (std::size_t i = 0; i < count; ++i) {
      if (!member[i]) continue;
      Planned& p = *plans[i];
      if (p.refused.empty() && IsAnInput(p.output))
        p.refused = p.output + " is one of the inputs: not overwritten";
      if (p.refused.empty() && o_.skipExisting) p.skipped = Newer(p.output, files_[i].file);
      plan.push_back(std::move(p));
    }
    return plan;
  }

  // Whether `path` is there and is one of the inputs (through links).
  bool IsAnInput(const std::string& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return false;
    if (!inputs_) {
      inputs_.emplace();
      for (const PagedName& f : files_) inputs_->Add(f.file);
    }
    return inputs_->Contains(path);
  }

 private:
  // A page of a file is named as ImageMagick numbers them: a.gif[2] is a-2.
  std::string Name(std::size_t i, const std::string& ext) const {
    const PagedName& f = files_[i];
    std::string stem = fs::path(f.file).stem().string();
    if (f.page) stem += "-" + std::to_string(*f.page);
    return OutputName(template_, stem, ext, rank_[i] + 1, dirs_[i]);
  }

  // The members and the inputs that may name an output as one of them may:
  // any two whose names, over the extensions each may take, meet (by a
  // hash: a false match only costs a look at a file).
  std::vector<bool> Contested(const std::vector<bool>& member) const {
    std::vector<std::pair<std::size_t, std::size_t>> names;  // hash, input
    const std::hash<std::string> hash;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (!entries_[i].refused.empty()) continue;
      for (const std::string& ext : PossibleExtensions(files_[i].file, named_))
        names.emplace_back(hash(Name(i, ext)), i);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::vector<bool> probed = member;
    for (std::size_t a = 0, b; a < names.size(); a = b) {
      for (b = a + 1; b < names.size() && names[b].first == names[a].first;) ++b;
      if (b - a > 1)
        for (std::size_t k = a; k < b; ++k) probed[names[k].second] = true;
    }
    return probed;
  }

  // An input's format and output: it is opened, when it is a regular file,
  // to learn its format from its first bytes.
  Planned Probe(std::size_t i) const {
    const Entry& e = entries_[i];
    Planned p;
    p.input = e.name;
    if (!e.refused.empty()) {
      p.refused = e.refused;
      return p;
    }
    // The file itself, for a page of it (FILE[N]).
    const std::string& file = files_[i].file;
    struct stat st;
    const bool found = stat(file.c_str(), &st) == 0;
    std::optional<Format> own;
    // Only regular files are opened (a folder fails as it is opened): a
    // FIFO would wait for a writer, and a pipe's first bytes, read here,
    // would be gone for the worker.
    if (found && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) p.refused = NotRegular(st);
    if (p.refused.empty()) {
      try {
        InputFile in(file);
        std::string head(64, '\0');
        head.resize(in.Read(head.data(), head.size()));
        // A format that is only read is written as PNG.
        const std::optional<Format> sniffed = SniffFormat(head);
        if (sniffed && Writes(*sniffed)) own = sniffed;
      } catch (const CliError& error) {
        p.refused = error.what();
      }
    }
    // The input's own format, else PNG; the input's extension when it names that format.
    p.format = named_ ? *named_ : own.value_or(Format::Png);
    const std::string ext = !named_ && own && FormatOfPath(file) == own
                                ? fs::path(file).extension().string()
                                : Extension(p.format);
    const std::string name = Name(i, ext.substr(1));
    if (name.empty()) {
      if (p.refused.empty()) p.refused = "--name gives it a name outside " + o_.folder;
    } else {
      p.output = (fs::path(o_.folder) / name).string();
    }
    return p;
  }

  // Whether the output is there and newer than the input.
  static bool Newer(const std::string& output, const std::string& input) {
    std::error_code a, b;
    const fs::file_time_type out = fs::last_write_time(output, a);
    const fs::file_time_type in = fs::last_write_time(input, b);
    return !a && !b && out > in;
  }

  const BatchOptions& o_;
  const std::optional<Format>& named_;
  std::vector<Entry> entries_;
  std::string template_;
  std::vector<std::size_t> rank_;  // each input's place in the sorted list
  std::vector<std::string> dirs_;  // each input's {dir}
  std::vector<PagedName> files_;   // each input's file, and its page when it names one
  std::optional<platform::FileSet> inputs_;
};

// A JSON string: UTF-8 as it is, control characters as \u escapes, and each
// byte that is not part of a UTF-8 character as U+FFFD.
std::string Json(const std::string& s) {
  std::string out = "\"";
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto follows = [&](std::size_t i, unsigned lo, unsigned hi) {
    return i < s.size() && byte(i) >= lo && byte(i) <= hi;
  };
  for (std::size_t i = 0; i < s.size();) {
    const unsigned c = byte(i);
    std::size_t n = 0;  // the bytes of a well-formed character from i
    if (c < 0x80) {
      n = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = follows(i + 1, 0x80, 0xBF) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      n = follows(i + 1, lo, hi) && follows(i + 2, 0x80, 0xBF) ? 3 : 0;
    } else if (c >= 0xF0 && c <= 0xF4) {
      const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      n = follows(i + 1, lo, hi) && follows(i + 2, 0x80, 0xBF) && follows(i + 3, 0x80, 0xBF) ? 4
                                                                                             : 0;
    }
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(s, i, n);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
    i += n;
  }
  return out + "\"";
}

// The --report file: a JSON line for each input as it is finished, written
// out at once.
class Report {
 public:
  explicit Report(const std::string& path) : path_(path) {
    if (path.empty()) return;
    f_ = std::fopen(path.c_str(), "wb");
    if (!f_) Failure("cannot write " + path + ": " + std::strerror(errno));
  }
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;
  ~Report() {
    if (f_) std::fclose(f_);
  }
  bool wanted() const { return f_ != nullptr; }

  void Add(const Planned& p, const char* status, const std::string& error, double seconds,
           const std::string& results) {
    if (!f_) return;
    char time[32];
    std::snprintf(time, sizeof time, "%.3f", seconds);
    std::string line = "{\"input\":" + Json(p.input) +
                       ",\"output\":" + (p.output.empty() ? "null" : Json(p.output)) +
                       ",\"status\":\"" + status +
                       "\",\"error\":" + (error.empty() ? "null" : Json(error)) +
                       ",\"time\":" + time + ",\"results\":[";
    bool first = true;
    for (std::size_t at = 0, nl; at < results.size(); at = nl + 1) {
      nl = std::min(results.find('\n', at), results.size());
      line += (first ? "" : ",") + Json(results.substr(at, nl - at));
      first = false;
    }
    line += "]}\n";
    errno = 0;
    if ((std::fwrite(line.data(), 1, line.size(), f_) != line.size() || std::fflush(f_) != 0) &&
        !err_)
      err_ = errno ? errno : EIO;
  }

  // The line that says why the report is incomplete; empty when it is not.
  std::string Close() {
    if (!f_) return "";
    errno = 0;
    if (std::fclose(f_) != 0 && !err_) err_ = errno ? errno : EIO;
    f_ = nullptr;
    return err_ ? "cannot write " + path_ + ": " + std::strerror(err_) : "";
  }

 private:
  std::string path_;
  std::FILE* f_ = nullptr;
  int err_ = 0;
};

void ProcessFile(xkvhost::Host& host, const std::vector<PreparedStep>& steps, const BatchOptions& o,
                 const Planned& p, std::string& lines) {
  // An alpha option that some outputs' formats take goes to those (the
  // others have no alpha to write): the batch as a whole was checked.
  SessionOptions so;
  so.maxPixels = o.maxPixels, so.depth = o.depth, so.raw = o.raw, so.autorotate = o.autorotate;
  so.colourToSrgb = o.colourToSrgb;
  Session session(host, so);
  const auto done = [&](const PreparedStep&, const StepResult& r) {
    if (!r.line.empty()) lines += r.line + "\n";
  };
  // A name with folders (--keep-folders, --name) gets them before the output.
  const auto makeFolder = [&] {
    const fs::path folder = fs::path(p.output).parent_path();
    std::error_code ec;
    if (!folder.empty() && !fs::create_directories(folder, ec) && !fs::is_directory(folder))
      Failure("cannot make the folder " + folder.string() +
              (ec ? ": " + ec.message() : ": not a folder"));
  };
  OutputFiles files;
  session.RunToFile(p.input, o.mask, steps, files, p.output, p.format, o.output, done, {},
                    makeFolder);
  files.Commit();
}

std::int64_t Now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

double SecondsSince(std::int64_t started) {
  return std::chrono::duration<double>(std::chrono::steady_clock::duration(Now() - started))
      .count();
}

// A worker's loop: takes the next pending input until none is left.
// Returns its exit status.
int WorkLoop(Shared& shared, std::size_t count, const BatchOptions& o,
             const std::vector<Planned>& plan, const std::vector<Step>& parsed,
             const std::function<std::unique_ptr<xkvhost::Host>()>& loadHost,
             platform::WorkerId self) {
  int status = 0;
  try {
    std::unique_ptr<xkvhost::Host> host = loadHost();
    std::vector<PreparedStep> steps;
    for (const Step& s : parsed) steps.push_back(PrepareStep(host->Catalogue(), s));
    for (;;) {
      const std::size_t i = shared.next.fetch_add(1);
      if (i >= count) break;
      Slot& slot = shared.slots[i];
      slot.worker = self;  // before it is taken, so that the parent knows whose it is
      slot.started = Now();
      int pending = Slot::Pending;
      if (!slot.state.compare_exchange_strong(pending, Slot::Taken)) continue;
      std::string lines;
      int state = Slot::Failed;
      try {
        ProcessFile(*host, steps, o, plan[i], lines);
        Store(slot, lines);
        state = Slot::Done;
      } catch (const std::bad_alloc&) {
        Store(slot, "out of memory");
      } catch (const std::exception& e) {
        Store(slot, e.what());
      }
      slot.seconds = SecondsSince(slot.started);
      slot.state = state;
    }
  } catch (const std::exception& e) {
    std::cerr << "xkvpic: " << e.what() << std::endl;
    status = kExitFailure;
  }
  std::cerr.flush();
  return status;
}

std::string Reason(const Planned& p, const std::string& text) {
  // Most messages about a file start with its name, which the summary shows already.
  if (text.rfind(p.input + ": ", 0) == 0) return text.substr(p.input.size() + 2);
  return text;
}

using LoadHost = std::function<std::unique_ptr<xkvhost::Host>()>;

// The command line's checks, then the steps against the catalogue, before
// any worker starts; the workers then load hosts of their own.
std::vector<Step> CheckedSteps(const BatchOptions& o, const LoadHost& loadHost) {
  // A setting or alpha option that the outputs' format does not take.
  if (o.format) CheckOutputChoice(o.output, {*o.format});
  for (const std::string& input : o.inputs)
    if (input == "-") UsageError("batch reads files, not standard input (-)");
  if (OutputName(Template(o), "name", "png", 1, ".").empty())
    UsageError("--name " + o.nameTemplate + ": the outputs must stay in the folder of -o (no " +
               "absolute name, no ..)");
  const std::vector<Step> parsed = ParseSteps(o.steps, 1);
  std::unique_ptr<xkvhost::Host> host = loadHost();
  for (const Step& s : parsed) PrepareStep(host->Catalogue(), s);
  return parsed;
}

// The inputs named on the command line and in --files-from, once the
// output folder is there.
std::vector<std::string> InputNames(const BatchOptions& o) {
  std::vector<std::string> names = o.inputs;
  if (!o.filesFrom.empty()) {
    for (std::string& name : ListedNames(ReadFileBytes(o.filesFrom), o.nul)) {
      if (name == "-")
        Failure(o.filesFrom + " names - : batch reads files, not standard input (-)");
      names.push_back(std::move(name));
    }
  }
  std::error_code ec;
  fs::create_directories(o.folder, ec);
  if (!fs::is_directory(o.folder))
    Failure("cannot make the folder " + o.folder + (ec ? ": " + ec.message() : ": not a folder"));
  return names;
}

// The batch as the parent watches it: the slots in the shared memory, the
// report and the progress line.
class Tracker {
 public:
  Tracker(const std::vector<Planned>& plan, Report& report, bool progress)
      : plan_(plan),
        count_(plan.size()),
        memory_(sizeof(Shared) + sizeof(Slot) * count_),
        shared_(*new (memory_.get()) Shared),
        reported_(count_, false),
        progress_(progress) {
    shared_.slots = reinterpret_cast<Slot*>(static_cast<char*>(memory_.get()) + sizeof(Shared));
    for (std::size_t i = 0; i < count_; ++i) new (&shared_.slots[i]) Slot;
    for (std::size_t i = 0; i < count_; ++i) {
      if (plan[i].skipped) {
        shared_.slots[i].state = Slot::Skipped;
      } else if (plan[i].refused.empty()) {
        ++pending_;
      } else {
        Store(shared_.slots[i], plan[i].refused);
        shared_.slots[i].state = Slot::Failed;
      }
    }
    report_ = &report;
    AddToReport();
  }

  Shared& shared() { return shared_; }
  std::size_t pending() const { return pending_; }

  // The report's line of each input that is finished, once.
  void AddToReport() {
    if (!report_->wanted()) return;
    for (std::size_t i = 0; i < count_; ++i) {
      if (reported_[i]) continue;
      const Slot& slot = shared_.slots[i];
      const int state = slot.state;
      if (state == Slot::Done)
        report_->Add(plan_[i], "done", "", slot.seconds, slot.text);
      else if (state == Slot::Failed)
        report_->Add(plan_[i], "failed", Reason(plan_[i], slot.text), slot.seconds, "");
      else if (state == Slot::Skipped)
        report_->Add(plan_[i], "skipped", "", 0, "");
      reported_[i] = state == Slot::Done || state == Slot::Failed || state == Slot::Skipped;
    }
  }

  // The files taken by a worker that died fail with it, and what it had
  // written of their outputs goes too. Returns whether it held one.
  bool FailTaken(platform::WorkerId worker, const std::string& how) {
    bool heldOne = false;
    for (std::size_t i = 0; i < count_; ++i) {
      Slot& slot = shared_.slots[i];
      if (slot.state == Slot::Taken && slot.worker == worker) {
        RemoveStaged(plan_[i].output, worker);
        Store(slot, "the worker process stopped with " + how);
        slot.seconds = SecondsSince(slot.started);
        slot.state = Slot::Failed;
        heldOne = true;
      }
    }
    return heldOne;
  }

  // The workers have started: the rate is counted from now.
  void Begin() {
    began_ = std::chrono::steady_clock::now();
    Show(true);
  }

  // The progress line, at once or when it was last shown over 200 ms ago.
  void Show(bool now) {
    if (!now && std::chrono::steady_clock::now() - lastShown_ <= std::chrono::milliseconds(200))
      return;
    std::size_t n = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      const int state = shared_.slots[i].state;
      n += state == Slot::Done || state == Slot::Failed || state == Slot::Skipped;
    }
    const std::size_t before = count_ - pending_;  // refused or skipped at once, not worked on
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
    std::string line =
        "xkvpic batch: " + std::to_string(n) + " of " + std::to_string(count_) + " files";
    if (n > before && seconds > 0) {
      const double rate = (n - before) / seconds;
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.1f", rate);
      line += std::string(", ") + buf + " files/s, " + Duration((count_ - n) / rate) + " left";
    }
    progress_.Show(line);
    lastShown_ = std::chrono::steady_clock::now();
  }

  void ClearProgress() { progress_.Clear(); }

 private:
  const std::vector<Planned>& plan_;
  const std::size_t count_;
  platform::SharedMemory memory_;
  Shared& shared_;
  std::size_t pending_ = 0;
  Report* report_ = nullptr;
  std::vector<bool> reported_;
  Progress progress_;
  std::chrono::steady_clock::time_point began_, lastShown_;
};

// Starts the workers and waits for them, keeping the report and the
// progress line up to date; a worker that dies is replaced while inputs
// are left.
void RunWorkers(Tracker& tracker, const BatchOptions& o, const std::vector<Planned>& plan,
                const std::vector<Step>& parsed, const LoadHost& loadHost) {
  Shared& shared = tracker.shared();
  const std::size_t count = plan.size();
  const unsigned jobs = platform::WorkerCount(o.jobs, tracker.pending());
  std::cout.flush();
  std::cerr.flush();
  platform::Workers workers([&](platform::WorkerId self) {
    return WorkLoop(shared, count, o, plan, parsed, loadHost, self);
  });
  for (unsigned j = 0; j < jobs; ++j)
    if (!workers.Start() && !workers.Running())
      Failure(std::string("cannot start a worker: ") + std::strerror(errno));
  tracker.Begin();
  while (workers.Running()) {
    workers.Collect([&](platform::WorkerId worker, const std::string& how) {
      if (tracker.FailTaken(worker, how) && shared.next.load() < count) workers.Start();
    });
    tracker.AddToReport();
    tracker.Show(false);
    if (workers.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  tracker.ClearProgress();
}

// The steps' result lines of each input done, on standard output; the
// summary and why each input failed, on standard error. Returns the exit
// status.
int Summarise(Tracker& tracker, const BatchOptions& o, const std::vector<Planned>& plan,
              const Planner& planner, Report& report) {
  std::size_t done = 0, skipped = 0;
  std::vector<std::string> failures;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    Slot& slot = tracker.shared().slots[i];
    if (slot.state == Slot::Done) {
      ++done;
      const std::string text = slot.text;
      for (std::size_t at = 0, nl; at < text.size(); at = nl + 1) {
        nl = std::min(text.find('\n', at), text.size());
        std::cout << plan[i].input << ": " << text.substr(at, nl - at) << "\n";
      }
    } else if (slot.state == Slot::Skipped) {
      ++skipped;
    } else {
      if (slot.state != Slot::Failed) {
        Store(slot, "no worker process was left to take it");
        slot.state = Slot::Failed;
      }
      failures.push_back("  " + plan[i].input + ": " + Reason(plan[i], slot.text));
    }
  }
  tracker.AddToReport();
  const std::string reportFailed = report.Close();
  FlushStandardOutput();
  const std::size_t count = plan.size();
  std::cerr << "xkvpic batch: " << count << (count == 1 ? " file" : " files");
  if (o.shard)
    std::cerr << " (shard " << o.shard->index << "/" << o.shard->count << " of " << planner.Total()
              << ")";
  std::cerr << ", " << done << " done, ";
  if (o.skipExisting) std::cerr << skipped << " skipped, ";
  std::cerr << failures.size() << " failed\n";
  for (const std::string& f : failures) std::cerr << f << "\n";
  if (!reportFailed.empty()) std::cerr << "xkvpic: " << reportFailed << "\n";
  std::cerr.flush();
  return failures.empty() && reportFailed.empty() ? 0 : kExitFailure;
}

}  // namespace

std::string OutputName(const std::string& nameTemplate, const std::string& stem,
                       const std::string& ext, std::size_t n, const std::string& dir) {
  std::string name;
  for (std::size_t i = 0; i < nameTemplate.size(); ++i) {
    const char c = nameTemplate[i];
    if ((c == '{' || c == '}') && i + 1 < nameTemplate.size() && nameTemplate[i + 1] == c) {
      name += c;
      ++i;
      continue;
    }
    if (c == '}') UsageError("--name " + nameTemplate + ": a } without its { (write }} for one)");
    if (c != '{') {
      name += c;
      continue;
    }
    const std::size_t close = nameTemplate.find('}', i);
    const std::string field =
        close == std::string::npos ? "" : nameTemplate.substr(i + 1, close - i - 1);
    if (field == "stem")
      name += stem;
    else if (field == "ext")
      name += ext;
    else if (field == "n")
      name += std::to_string(n);
    else if (field == "dir")
      name += dir;
    else
      UsageError("--name " + nameTemplate + ": " +
                 (close == std::string::npos
                      ? "a { without its } (write {{ for one)"
                      : "{" + field + "} is none of {stem}, {ext}, {n} and {dir}"));
    i = close;
  }
  const fs::path path = fs::path(name).lexically_normal();
  if (path.empty() || path.has_root_name() || path.has_root_directory() || !path.has_filename() ||
      path.filename() == "." || path.filename() == ".." || *path.begin() == "..")
    return "";
  return path.string();
}

int RunBatch(const BatchOptions& o, const LoadHost& loadHost) {
  const std::vector<Step> parsed = CheckedSteps(o, loadHost);
  Planner planner(o, o.format, Expand(o, InputNames(o)));
  const std::vector<Planned> plan = planner.Plan();
  // The outputs' formats follow the inputs: an option that none of them
  // takes is refused, one that some take goes to those.
  std::vector<Format> formats;
  for (const Planned& p : plan)
    if (p.refused.empty()) formats.push_back(p.format);
  CheckOutputChoice(o.output, formats);
  if (!o.report.empty() && planner.IsAnInput(o.report))
    Failure("--report " + o.report + " is one of the inputs: not overwritten");
  Report report(o.report);
  Tracker tracker(plan, report, o.progress);
  RunWorkers(tracker, o, plan, parsed, loadHost);
  return Summarise(tracker, o, plan, planner, report);
}

}  // namespace xkvcli
