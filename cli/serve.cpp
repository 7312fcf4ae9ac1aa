#include "cli/serve.h"

#include <httplib.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "base/text.h"
#include "cli/caption.h"
#include "cli/chart.h"
#include "cli/cli_error.h"
#include "cli/histogram.h"
#include "cli/method_notes.h"
#include "cli/resolve.h"
#include "cli/serve_page.h"
#include "cli/session.h"
#include "cli/step.h"

extern char** environ;

namespace xkvcli {
namespace {

using nlohmann::json;
using xkvhost::CatalogueEntry;
using xkvhost::EntryKind;
using xkvhost::Host;
using xkvhost::ParamType;

constexpr std::size_t kMaxPages = 8;          // open pages kept; the least recently used goes
constexpr std::size_t kMaxFilesPerPage = 16;  // the oldest upload goes (never the chart)
constexpr std::size_t kMaxPreviews = 12;      // scaled pictures kept per page
constexpr std::size_t kMaxResults = 4;        // result pictures of each kind kept per page
constexpr std::size_t kMaxSteps = 64, kMaxStepText = 4096;
constexpr const char* kChartName = "chart.png";

// The plugin's one thread: the host is made there, and every piece of work
// that touches it (or the pages' state) runs there, one after another.
class PluginThread {
 public:
  using Job = std::function<void(Host&)>;
  // The new thread uses load and ready by reference, so the constructor must not return before the
  // host is loaded or has failed. On failure the thread ends by itself, and the constructor joins
  // it before rethrowing, because destroying a joinable std::thread ends the program.
  explicit PluginThread(const std::function<std::unique_ptr<Host>()>& load) {
    std::promise<void> ready;
    std::future<void> started = ready.get_future();
    thread_ = std::thread([this, &load, &ready] {
      // A local of this thread, so the host is also destroyed here, once Loop has returned.
      std::unique_ptr<Host> host;
      try {
        host = load();
        ready.set_value();
      } catch (...) {
        ready.set_exception(std::current_exception());
        return;
      }
      Loop(*host);
    });
    try {
      started.get();
    } catch (...) {
      thread_.join();
      throw;
    }
  }
  // Jobs already queued still run: Loop returns only when the queue is empty, and an empty queue
  // ends its wait only once stopping_ is set.
  ~PluginThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  // Runs the job on the plugin's thread and waits for it; its exception
  // comes back here.
  void Run(const Job& job) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The queued lambda refers to job and done on the caller's stack, which works because Run
      // does not return until the job has finished. A job must not call Run itself: the one thread
      // would wait for its own next job forever.
      jobs_.push_back([&](Host& host) {
        try {
          job(host);
          done.set_value();
        } catch (...) {
          done.set_exception(std::current_exception());
        }
      });
    }
    wake_.notify_one();
    finished.get();
  }

 private:
  void Loop(Host& host) {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs without the mutex, so that other threads can queue work meanwhile. The wrapper made
      // in Run catches what the job throws; an exception leaving this thread would end the
      // program.
      job(host);
    }
  }
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
};

// A failure that the page shows, with the HTTP status it comes with.
struct RequestError : std::runtime_error {
  RequestError(int s, const std::string& m) : std::runtime_error(m), status(s) {}
  int status;
};

// image is empty for a file that is no picture; a step can still read its bytes, but it cannot be
// the input of a run. added is a tick of State::clock that finds the oldest upload.
struct StoredFile {
  std::string bytes;
  std::optional<Image> image;  // a picture's pixels, as `xkvpic run` reads them
  std::uint64_t added = 0;
};

// results is ordered by serial, and serials only grow, so walking it from the start meets the
// oldest result first. used is the tick of the page's last request, by which NewPage picks the
// page to drop.
struct Page {
  std::map<std::string, StoredFile> files;
  std::map<std::string, std::string> previews;  // "NAME@WxH": the scaled picture as BMP
  std::deque<std::string> previewOrder;
  std::map<std::uint64_t, std::pair<std::string, bool>> results;  // serial: bytes, is PNG
  std::uint64_t used = 0;
};

// Everything the pages hold; touched on the plugin's thread only.
struct State {
  std::map<std::string, Page> pages;
  // A counter, not a time. It is raised for each page use, stored file and result, so no two of
  // these share a number and comparing them gives their order.
  std::uint64_t clock = 0;
  std::uint64_t maxPixels = 0;
  std::string catalogue;  // the catalogue's JSON, made once
  std::string chartPng;
};

// A file name as a step can name it: letters, digits, '.', '_' and '-', starting with a
// letter and with an extension, so that it reads back as a path and not as a number or a
// keyword.
std::string SafeName(const std::string& given) {
  // Keeps what follows the last slash or backslash; without one, find_last_of gives npos, and
  // adding 1 wraps to 0, the whole name. "C:\pics\my photo.png" becomes "my_photo.png". Different
  // names can end up equal, and the later upload then replaces the earlier.
  std::string base = given.substr(given.find_last_of("/\\") + 1);
  std::string name;
  for (char c : base) {
    // The cap applies to the cleaned characters, before a prefix or extension is added, so the
    // final name can be a little longer than 80.
    if (name.size() >= 80) break;
    name +=
        std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' ? c : '_';
  }
  while (!name.empty() && (name[0] == '.' || name[0] == '-')) name.erase(0, 1);
  // "2.png" becomes "f-2.png", and an empty name becomes "f-" and then "f-.bin". ".png" loses its
  // dot above and ends as "png.bin".
  if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0]))) name = "f-" + name;
  if (name.find('.') == std::string::npos || name.back() == '.') name += ".bin";
  return name;
}

// Gives 16 lowercase hex digits with leading zeros, the form that the route patterns in RunServe
// match; the buffer has one more place for the terminator. The generator is static and has no
// lock, which suits its use on the plugin's thread.
std::string NewPageId() {
  static std::random_device device;
  static std::mt19937_64 random(device());
  char id[17];
  std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(random()));
  return id;
}

const char* GroupTitle(EntryKind k) {
  switch (k) {
    case EntryKind::PictureMethod:
      return "Methods of Picture";
    case EntryKind::Global:
      return "Global methods";
    case EntryKind::GraphicsMethod:
      return "Method of graphics";
    default:
      return "";
  }
}

// Gives JSON null when no range is known. "of" tells the page whether the numbers are plain values
// or relate to a picture's width or height.
json RangeJson(const std::string& name, const std::string& param) {
  const ParamRange* r = RangeOf(name, param);
  if (!r) return nullptr;
  const char* of = r->of == ParamRange::Of::Width    ? "width"
                   : r->of == ParamRange::Of::Height ? "height"
                                                     : "value";
  return {{"min", r->min}, {"max", r->max}, {"step", r->step}, {"of", of}};
}

// The note's first example for the entry, else arguments by type.
std::string ExampleStep(const Host& host, const CatalogueEntry& e) {
  const MethodNote* note = NoteForLine(e.Line());
  // Takes the last step of the first tile, and only if it resolves to this very entry: the example
  // in a note may belong to another overload. The comparison is by address, so e must be an
  // element of the host's catalogue, not a copy.
  if (note && !note->tiles.empty() && !note->tiles[0].empty()) {
    const std::string& step = note->tiles[0].back();
    try {
      const PreparedStep p = PrepareStep(host.Catalogue(), ParseStep(step, 1));
      if (p.entry == &e) return step;
    } catch (const CliError&) {
    }
  }
  return DefaultStep(host, e);
}

// Describes one catalogue entry for the page. A class lists its properties and whether it has an
// assignable Table; a method lists its declaration and its parameters with a default for each.
json EntryJson(Host& host, const CatalogueEntry& e) {
  const MethodNote* note = NoteForLine(e.Line());
  json j = {{"line", e.Line()},
            {"description", note ? note->description : std::string()},
            {"usage", note ? note->usage : std::string()}};
  const std::string example = ExampleStep(host, e);
  j["example"] = example;
  if (e.kind == EntryKind::Class) {
    j["name"] = e.className;
    j["kind"] = "class";
    json properties = json::array();
    bool table = false;
    // A fresh instance is made just to read the default values of its properties; if none could be
    // made, the defaults stay empty strings.
    xkvhost::Obj instance = host.NewInstance(e.className);
    for (const CatalogueEntry& m : host.Catalogue()) {
      if (m.cls != e.cls) continue;
      if (m.kind == EntryKind::ClassMethod && m.decl.name == "Table" && m.setter) table = true;
      // Picture properties are left out, so they do not appear among the settings that the page is
      // told of.
      if (m.kind != EntryKind::Property || m.decl.result == ParamType::Picture) continue;
      std::string value;
      if (instance) value = FormatValue(host, host.GetProperty(instance.get(), m.decl.name));
      const MethodNote* pn = NoteForLine(m.Line());
      properties.push_back({{"name", m.decl.name},
                            {"type", xkvhost::TypeName(m.decl.result)},
                            {"default", value},
                            {"description", pn ? pn->description : std::string()},
                            {"misnamed", MisnamedProperty(e.className, m.decl.name)},
                            {"range", RangeJson(e.className, m.decl.name)}});
    }
    j["properties"] = properties;
    j["table"] = table;
    return j;
  }
  j["name"] = e.decl.name;
  j["kind"] = e.kind == EntryKind::PictureMethod ? "picture"
              : e.kind == EntryKind::Global      ? "global"
                                                 : "graphics";
  j["declaration"] = e.decl.text;
  j["result"] = xkvhost::TypeName(e.decl.result);
  j["assignable"] = e.setter != nullptr;
  std::vector<std::string> defaults;
  // The parameters' defaults are the example's own arguments, as written. If it does not resolve,
  // or has fewer arguments than this entry, the remaining defaults are empty strings.
  try {
    const PreparedStep p = PrepareStep(host.Catalogue(), ParseStep(example, 1));
    for (const PreparedArg& a : p.args) defaults.push_back(a.literal.source);
  } catch (const CliError&) {
  }
  json params = json::array();
  for (std::size_t i = 0; i < e.decl.params.size(); ++i) {
    const xkvhost::Param& p = e.decl.params[i];
    params.push_back({{"name", p.name},
                      {"type", xkvhost::TypeName(p.type)},
                      {"byref", p.byref},
                      {"default", i < defaults.size() ? defaults[i] : std::string()},
                      {"range", RangeJson(e.decl.name, p.name)}});
  }
  j["params"] = params;
  return j;
}

// The catalogue grouped as the README groups it: methods of Picture, global
// methods, the method of graphics, then each class.
std::string CatalogueJson(Host& host, const std::string& pluginLabel) {
  json groups = json::array();
  for (EntryKind kind : {EntryKind::PictureMethod, EntryKind::Global, EntryKind::GraphicsMethod}) {
    json entries = json::array();
    for (const CatalogueEntry* e : StepEntries(host))
      if (e->kind == kind) entries.push_back(EntryJson(host, *e));
    if (!entries.empty()) groups.push_back({{"title", GroupTitle(kind)}, {"entries", entries}});
  }
  for (const CatalogueEntry* e : StepEntries(host))
    if (e->kind == EntryKind::Class)
      groups.push_back(
          {{"title", "Class " + e->className}, {"entries", json::array({EntryJson(host, *e)})}});
  return json{{"plugin", pluginLabel},
              {"chart", {{"name", kChartName}, {"width", kChartWidth}, {"height", kChartHeight}}},
              {"maxUploadBytes", kMaxUploadBytes},
              {"groups", groups}}
      .dump();
}

// Looks the page up and marks it as just used, which keeps it from being the next one that NewPage
// drops. The reference is good for the current job; a later job may erase the page.
Page& FindPage(State& state, const std::string& id) {
  const auto it = state.pages.find(id);
  if (it == state.pages.end())
    throw RequestError(404,
                       "this page's session has ended (the server was restarted or the page "
                       "was closed long ago): reload the page");
  it->second.used = ++state.clock;
  return it->second;
}

// The picture of a stored file as `xkvpic run` reads it, or none for a file
// that is no picture; a damaged picture or one of too many pixels fails.
std::optional<Image> DecodeStored(Host& host, std::uint64_t maxPixels, const std::string& name,
                                  const std::string& bytes) {
  if (!SniffFormat(bytes)) return std::nullopt;
  SessionOptions so;
  so.maxPixels = maxPixels;
  // Answers any name with the bytes at hand, so the session decodes the upload by its usual path
  // without touching a disk.
  so.readFile = [&](const std::string&) { return bytes; };
  Session s(host, so);
  xkvhost::Obj picture = s.LoadPicture(name);
  return s.ImageOf(picture.get());
}

// The chart is stored whatever --max-pixels says; a step that reads it
// then fails as `xkvpic run` would.
std::string StoreFile(Host& host, State& state, Page& page, const std::string& given,
                      std::string bytes, json& answer, bool trusted = false) {
  const std::string name = SafeName(given);
  std::optional<Image> image;
  // Decoding comes before any change to the page, so an upload that fails leaves its files and
  // previews as they were.
  try {
    image = DecodeStored(host, trusted ? kDefaultMaxPixels : state.maxPixels, name, bytes);
  } catch (const CliError& e) {
    throw RequestError(422, e.what());
  }
  // Replacing a file of the same name needs no room, so nothing is dropped for it. Otherwise the
  // file with the lowest added tick goes, passing over the chart: with 16 files stored, a new name
  // pushes out the oldest of the other 15.
  if (page.files.size() >= kMaxFilesPerPage && !page.files.count(name)) {
    auto oldest = page.files.end();
    for (auto it = page.files.begin(); it != page.files.end(); ++it)
      if (it->first != kChartName &&
          (oldest == page.files.end() || it->second.added < oldest->second.added))
        oldest = it;
    if (oldest != page.files.end()) page.files.erase(oldest);
  }
  // Scaled copies of the replaced file would show the old picture. SafeName lets no '@' through,
  // so the prefix "a.png@" matches previews of a.png alone.
  for (auto it = page.previews.begin(); it != page.previews.end();)
    it = it->first.rfind(name + "@", 0) == 0 ? page.previews.erase(it) : std::next(it);
  // The answer is filled in before the next statements move bytes and image into the page.
  answer = {{"name", name}, {"bytes", bytes.size()}, {"picture", image.has_value()}};
  if (image) answer["width"] = image->width, answer["height"] = image->height;
  page.files[name] = StoredFile{std::move(bytes), std::move(image), ++state.clock};
  return name;
}

std::string NewPage(Host& host, State& state) {
  // Makes room first, dropping the least recently used page until fewer than kMaxPages remain, so
  // the new page cannot be the one that goes.
  while (state.pages.size() >= kMaxPages) {
    auto oldest = state.pages.begin();
    for (auto it = state.pages.begin(); it != state.pages.end(); ++it)
      if (it->second.used < oldest->second.used) oldest = it;
    state.pages.erase(oldest);
  }
  std::string id = NewPageId();
  while (state.pages.count(id)) id = NewPageId();
  Page& page = state.pages[id];
  page.used = ++state.clock;
  json ignored;
  StoreFile(host, state, page, kChartName, state.chartPng, ignored, true);
  return id;
}

// Region and distance arguments follow a picture scaled for the preview.
void ScaleArguments(PreparedStep& p, double sx, double sy) {
  auto scale = [&](const std::string& owner, const std::string& param, Literal& l) {
    const ParamRange* r = RangeOf(owner, param);
    if (!r || r->of == ParamRange::Of::Value || l.kind != Literal::Kind::Integer) return;
    l.integer = std::llround(double(l.integer) * (r->of == ParamRange::Of::Width ? sx : sy));
  };
  if (p.kind == PreparedStep::Kind::Class) {
    for (PreparedStep::Setting& s : p.settings)
      if (s.kind == PreparedStep::Setting::Kind::Property)
        scale(p.entry->className, s.entry->decl.name, s.value.literal);
    return;
  }
  for (PreparedArg& a : p.args) scale(p.entry->decl.name, a.param.name, a.literal);
}

struct RunRequest {
  std::string input;
  std::vector<std::string> steps;
  bool preview = false;
  int width = 0, height = 0;  // the preview's box
};

// Checks the shape of the request and its limits, and reports a violation as status 400. Whether
// the steps make sense is left to RunSteps, which answers 422.
RunRequest ParseRunRequest(const std::string& body) {
  RunRequest r;
  json j;
  try {
    j = json::parse(body);
  } catch (const json::exception&) {
    throw RequestError(400, "malformed request: not JSON");
  }
  if (!j.is_object() || !j.contains("input") || !j["input"].is_string() || !j.contains("steps") ||
      !j["steps"].is_array())
    throw RequestError(400,
                       "malformed request: it needs \"input\" (a file name) and \"steps\" (a "
                       "list of steps)");
  r.input = j["input"].get<std::string>();
  if (j["steps"].size() > kMaxSteps)
    throw RequestError(400, "malformed request: more than " + std::to_string(kMaxSteps) + " steps");
  for (const json& s : j["steps"]) {
    if (!s.is_string() || s.get<std::string>().size() > kMaxStepText)
      throw RequestError(400, "malformed request: every step is a string of at most " +
                                  std::to_string(kMaxStepText) + " characters");
    r.steps.push_back(s.get<std::string>());
  }
  // A missing or null "preview" means a full-size run.
  if (j.contains("preview") && !j["preview"].is_null()) {
    const json& p = j["preview"];
    // The range is tested on 64-bit values before the conversion to int below; read as an int
    // first, 4294967396 would typically wrap to 100 and pass.
    if (!p.is_object() || !p.contains("width") || !p.contains("height") ||
        !p["width"].is_number_integer() || !p["height"].is_number_integer() ||
        p["width"].get<std::int64_t>() < 16 || p["width"].get<std::int64_t>() > 8192 ||
        p["height"].get<std::int64_t>() < 16 || p["height"].get<std::int64_t>() > 8192)
      throw RequestError(400,
                         "malformed request: \"preview\" needs a width and height from 16 "
                         "to 8192");
    r.preview = true;
    r.width = p["width"].get<int>();
    r.height = p["height"].get<int>();
  }
  return r;
}

std::string Bmp(const Image& image) {
  // The alpha channel is written only if some pixel has a nonzero top byte.
  const bool alpha = std::any_of(image.pixels.begin(), image.pixels.end(),
                                 [](std::uint32_t px) { return (px >> 24) != 0; });
  return EncodeBmp(image, alpha);
}

// Runs the steps on the page's picture exactly as `xkvpic run INPUT STEP...
// -o result.png --no-alpha` does, reading the files that they name from the page; a
// preview runs them on the pictures scaled to fit the box instead.
json RunSteps(Host& host, State& state, Page& page, const std::string& id, const RunRequest& r) {
  const auto began = std::chrono::steady_clock::now();
  std::vector<PreparedStep> prepared;
  std::vector<std::string> code;
  // Shared by all steps of the run, so that the code generated for one step can take account of
  // the names used by those before it.
  CodeNames names;
  std::string command = "xkvpic run " + ShellWord(r.input);
  try {
    const std::vector<Step> steps = ParseSteps(r.steps, 1);
    for (const Step& s : steps) {
      prepared.push_back(PrepareStep(host.Catalogue(), s));
      // The code is made before ScaleArguments changes the literals below, so even a preview shows
      // the values as the user wrote them.
      code.push_back(RealbasicCode(prepared.back(), names));
    }
  } catch (const CliError& e) {
    throw RequestError(422, e.what());
  }
  for (const std::string& s : r.steps) command += " " + ShellWord(s, true);
  command += " -o result.png --no-alpha";

  const auto input = page.files.find(r.input);
  if (input == page.files.end() || !input->second.image)
    throw RequestError(422, "the input " + Excerpt(r.input) + " is not a picture of this page");
  const Image& original = *input->second.image;
  double sx = 1, sy = 1;
  // A picture that already fits the box is not enlarged: sx and sy stay 1 and the preview runs at
  // full size. The factors come from the fitted picture's real size, so its rounding is included:
  // 1000 pixels fitted to 333 give sx = 0.333.
  if (r.preview && (original.width > r.width || original.height > r.height)) {
    const Image fitted = FitWithin(original, r.width, r.height);
    sx = double(fitted.width) / original.width;
    sy = double(fitted.height) / original.height;
    for (PreparedStep& p : prepared) ScaleArguments(p, sx, sy);
  }
  const bool scaled = sx != 1 || sy != 1;

  std::set<std::string> used;
  SessionOptions so;
  so.maxPixels = state.maxPixels;
  // Stands in for the disk: a name is looked up among the page's files exactly as given, and an
  // unknown one fails the run. Names that were found are gathered in used and reported to the
  // page.
  so.readFile = [&](const std::string& name) -> std::string {
    const auto it = page.files.find(name);
    if (it == page.files.end())
      Failure("no file named " + Excerpt(name) +
              " on this page: add it with the page's file buttons (the server reads no files)");
    used.insert(name);
    const StoredFile& f = it->second;
    // Bytes go out unchanged when nothing is scaled or when the file is no picture.
    if (!scaled || !f.image) return f.bytes;
    // A picture of the input's size fits the box as the input does, so that
    // pictures of one size stay of one size.
    const bool sameSize = f.image->width == original.width && f.image->height == original.height;
    // Pictures of another size shrink by the input's factors and keep at least one pixel each way:
    // 50 by 3 at a factor of 0.1 asks for 5 by 1.
    const int w = sameSize ? r.width : std::max(1, int(std::lround(f.image->width * sx)));
    const int h = sameSize ? r.height : std::max(1, int(std::lround(f.image->height * sy)));
    // The size is part of the key because another box or another input can ask for the same file
    // at a different scale.
    const std::string key = name + "@" + std::to_string(w) + "x" + std::to_string(h);
    auto cached = page.previews.find(key);
    if (cached == page.previews.end()) {
      if (page.previewOrder.size() >= kMaxPreviews) {
        page.previews.erase(page.previewOrder.front());
        page.previewOrder.pop_front();
      }
      cached = page.previews.emplace(key, Bmp(FitWithin(*f.image, w, h))).first;
      page.previewOrder.push_back(key);
    }
    return cached->second;
  };

  Session session(host, so);
  json lines = json::array();
  std::vector<Histogram> histograms;
  std::string bytes;
  Image result;
  try {
    session.RunSteps(r.input, "", prepared, [&](const PreparedStep& p, const StepResult& res) {
      // Called with the result of a step. Text lines pile up under the step's index, while
      // histograms are replaced, so the answer shows those of the last step that filled any.
      if (!res.line.empty()) lines.push_back({{"step", p.index}, {"line", res.line}});
      if (FillsHistograms(p)) histograms = ReadHistograms(host, p, res);
    });
    // A preview is sent as BMP made from the pixels, which also give its size. The full run goes
    // through the session's own PNG writer, so here the size has to come from the host.
    if (r.preview) {
      result = session.ImageOf(session.Current());
      bytes = Bmp(result);
    } else {
      // As `xkvpic run ... -o result.png --no-alpha` writes it.
      OutputChoice choice;
      choice.alpha = AlphaOut::None;
      StringSink sink;
      session.Write(sink, session.Current(), Format::Png, choice);
      bytes = std::move(sink.bytes);
      const xkvhost::PictureInfo info = host.Info(session.Current());
      result.width = info.width, result.height = info.height;
    }
  } catch (const CliError& e) {
    throw RequestError(422, e.what());
  }
  // Taken only after the run has succeeded, so a failed run uses up no serial and drops no earlier
  // result.
  const std::uint64_t serial = ++state.clock;
  // The oldest result of the same kind goes: previews do not push out the full picture.
  std::size_t same = 0;
  // Counts and removes only results of the kind being stored. With four previews and one PNG kept,
  // a new preview drops the oldest preview and leaves the PNG alone.
  for (const auto& [n, kept] : page.results) same += kept.second == !r.preview;
  for (auto it = page.results.begin(); same >= kMaxResults && it != page.results.end();)
    if (it->second.second == !r.preview)
      it = page.results.erase(it), --same;
    else
      ++it;
  page.results[serial] = {std::move(bytes), !r.preview};
  // The extension repeats the kind stored with the result; the results route compares the two and
  // answers 404 when they differ.
  const std::string url =
      "/api/pages/" + id + "/results/" + std::to_string(serial) + (r.preview ? ".bmp" : ".png");
  std::string realbasic;
  for (std::size_t i = 0; i < code.size(); ++i) realbasic += (i ? "\n" : "") + code[i];
  json answer = {{"result", url},
                 {"preview", r.preview},
                 {"width", result.width},
                 {"height", result.height},
                 {"lines", lines},
                 {"code", realbasic},
                 {"command", command},
                 {"files", json(std::vector<std::string>(used.begin(), used.end()))},
                 {"milliseconds", std::chrono::duration<double, std::milli>(
                                      std::chrono::steady_clock::now() - began)
                                      .count()}};
  answer["histogram"] =
      histograms.empty() ? json(nullptr) : json(HistogramSvg(histograms, HistogramScale::Log));
  return answer;
}

void SendJson(httplib::Response& res, const json& j, int status = 200) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  // Text from requests is valid UTF-8 (the JSON parser checks it), but a
  // message must never fail to be sent.
  res.set_content(j.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void SendError(httplib::Response& res, int status, const std::string& message) {
  SendJson(res, json{{"error", message}}, status);
}

// Starts the user's browser on the page, without waiting for it.
void OpenBrowser(const std::string& url) {
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  // Not with the signals that this program blocks (its own way of waiting for them).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int failed =
      posix_spawnp(&pid, "xdg-open", nullptr, &attributes, const_cast<char* const*>(argv), environ);
  posix_spawnattr_destroy(&attributes);
  if (failed) {
    std::cerr << "xkvpic serve: cannot start a browser (xdg-open): open " << url << " yourself"
              << std::endl;
    return;
  }
  // The child has to be waited for or it would stay a zombie; a detached thread does that without
  // holding up the server.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

}  // namespace

int RunServe(const ServeOptions& options,
             const std::function<std::unique_ptr<xkvhost::Host>()>& loadHost) {
  // The signals that stop the server are taken by one thread that waits for
  // them, so every other thread (the plugin's too) is left alone.
  sigset_t stopping;
  sigemptyset(&stopping);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopping, s);
  // Must come before the first thread is started, because new threads inherit the mask. A thread
  // started earlier could still receive the signal and end the process by its default action.
  pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
  // Writing to a connection that the browser has closed then fails with an error instead of
  // killing the process.
  std::signal(SIGPIPE, SIG_IGN);

  // Declared before plugin and so destroyed after it, when the plugin's thread, which works on
  // this state, has been joined.
  State state;
  state.maxPixels = options.maxPixels;
  state.chartPng = EncodePng(TestChart(), true);
  PluginThread plugin(loadHost);
  // Waits for the job, so the catalogue is complete before the server listens. Nothing writes it
  // afterwards, which lets its route read it without going through the plugin's thread.
  plugin.Run([&](Host& host) { state.catalogue = CatalogueJson(host, options.pluginLabel); });

  httplib::Server server;
  server.set_payload_max_length(kMaxUploadBytes);
  int port = 0;
  if (options.port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else {
    // Tries up to 100 ports in a row and stops at the first that binds: 8080 goes up to 8179,
    // while 65500 stops at 65535. Port 0 leaves the choice to the system.
    for (int p = options.port; p < options.port + 100 && p <= 65535 && port <= 0; ++p)
      if (server.bind_to_port("127.0.0.1", p)) port = p;
  }
  if (port <= 0)
    Failure("no free port on 127.0.0.1 from " + std::to_string(options.port) + " to " +
            std::to_string(options.port + 99));

  // Only this machine's own names for the server: a page elsewhere that
  // renames itself to 127.0.0.1 (DNS rebinding) is refused.
  const std::set<std::string> hosts = {"127.0.0.1:" + std::to_string(port),
                                       "localhost:" + std::to_string(port)};
  // Runs before any route is matched. A request without a Host header gives an empty string, which
  // is not in the set, and is refused as well. Returning Handled keeps the request from reaching a
  // route.
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (hosts.count(req.get_header_value("Host")))
      return httplib::Server::HandlerResponse::Unhandled;
    SendError(res, 403,
              "this server answers requests for 127.0.0.1:" + std::to_string(port) + " only");
    return httplib::Server::HandlerResponse::Handled;
  });
  // A response that already has a body carries the message of the handler that set it, so it is
  // kept. The texts here serve failures raised by the library itself, such as an unmatched route
  // or an upload over the limit.
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    if (res.status == 413)
      SendError(res, 413, "the upload is larger than 50 MB, the most that the playground takes");
    else if (res.status == 404)
      SendError(res, 404, "no such page or request");
    else
      SendError(res, res.status, "the request failed (HTTP " + std::to_string(res.status) + ")");
  });
  // Reached by exceptions that handle does not turn into an answer: those thrown outside it, and
  // those that match none of its catch clauses.
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
        try {
          std::rethrow_exception(error);
        } catch (const std::bad_alloc&) {
          SendError(res, 500, "out of memory");
        } catch (const std::exception& e) {
          SendError(res, 500, e.what());
        } catch (...) {
          SendError(res, 500, "the request failed");
        }
      });

  // Every handler does its work on the plugin's thread; a failure there
  // comes back as an error for the page.
  auto handle = [&](httplib::Response& res, const std::function<void(Host&)>& work) {
    try {
      plugin.Run(work);
    } catch (const RequestError& e) {
      SendError(res, e.status, e.what());
    } catch (const CliError& e) {
      SendError(res, 422, e.what());
    } catch (const std::bad_alloc&) {
      SendError(res, 500, "out of memory");
    } catch (const std::exception& e) {
      SendError(res, 500, e.what());
    }
  };
  // Compares only the start of the header, so "application/json; charset=utf-8" is accepted for
  // "application/json". When it returns false the answer is already written, and the caller just
  // returns.
  auto wants = [](const httplib::Request& req, httplib::Response& res, const char* type) {
    // Only the types that a cross-site form cannot send without asking first.
    if (req.get_header_value("Content-Type").rfind(type, 0) == 0) return true;
    SendError(res, 415, std::string("malformed request: the body must be sent as ") + type);
    return false;
  };

  // The returned handler keeps a view, not a copy, so the text must live as long as the server.
  auto page = [](const std::string_view& text, const char* type) {
    return [text, type](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(text), type);
    };
  };
  server.Get("/", page(kServeIndexHtml, "text/html; charset=utf-8"));
  server.Get("/style.css", page(kServeStyleCss, "text/css; charset=utf-8"));
  server.Get("/app.js", page(kServeAppJs, "text/javascript; charset=utf-8"));
  server.Get("/api/catalogue", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(state.catalogue, "application/json");
  });
  // Answers with the new page's id and the name of the chart, which NewPage has already stored, so
  // the page can run steps before anything is uploaded.
  server.Post("/api/pages", [&](const httplib::Request&, httplib::Response& res) {
    handle(res, [&](Host& host) {
      SendJson(res, json{{"page", NewPage(host, state)}, {"input", kChartName}}, 201);
    });
  });
  server.Post(R"(/api/pages/([0-9a-f]{16})/files)",
              [&](const httplib::Request& req, httplib::Response& res) {
                if (!wants(req, res, "application/octet-stream")) return;
                if (!req.has_param("name"))
                  return SendError(res, 400, "malformed request: the file needs a name (?name=)");
                // The page is looked up inside the job, not before it, because another job could
                // drop it in between. The answer gives the name as SafeName made it, which is the
                // one that steps must use.
                handle(res, [&](Host& host) {
                  Page& p = FindPage(state, req.matches[1]);
                  json answer;
                  StoreFile(host, state, p, req.get_param_value("name"), req.body, answer);
                  SendJson(res, answer, 201);
                });
              });
  server.Get(R"(/api/pages/([0-9a-f]{16})/files/([^/]+))", [&](const httplib::Request& req,
                                                               httplib::Response& res) {
    handle(res, [&](Host&) {
      Page& p = FindPage(state, req.matches[1]);
      const auto it = p.files.find(req.matches[2]);
      if (it == p.files.end())
        throw RequestError(404, "no file named " + Excerpt(req.matches[2].str()) + " on this page");
      // The name goes into the header unescaped: the keys of files come from SafeName, which
      // leaves no quotes or line breaks in them.
      res.set_header("Content-Disposition", "attachment; filename=\"" + it->first + "\"");
      res.set_content(it->second.bytes, "application/octet-stream");
    });
  });
  server.Post(R"(/api/pages/([0-9a-f]{16})/run)",
              [&](const httplib::Request& req, httplib::Response& res) {
                if (!wants(req, res, "application/json")) return;
                handle(res, [&](Host& host) {
                  const std::string id = req.matches[1];
                  Page& p = FindPage(state, id);
                  // The body is parsed after FindPage, so an unknown page gives 404 even when the
                  // request is malformed as well.
                  SendJson(res, RunSteps(host, state, p, id, ParseRunRequest(req.body)));
                });
              });
  server.Get(R"(/api/pages/([0-9a-f]{16})/results/([0-9]+)\.(png|bmp))",
             [&](const httplib::Request& req, httplib::Response& res) {
               handle(res, [&](Host&) {
                 Page& p = FindPage(state, req.matches[1]);
                 // Serials are shared by PNG and BMP results, so the stored kind has to match the
                 // extension asked for. A serial that has been dropped gets the same 404.
                 const auto it = p.results.find(std::stoull(req.matches[2]));
                 if (it == p.results.end() || it->second.second != (req.matches[3] == "png"))
                   throw RequestError(404, "that result is gone: the page has made newer ones");
                 if (req.has_param("download"))
                   res.set_header("Content-Disposition", "attachment; filename=\"result.png\"");
                 res.set_header("Cache-Control", "no-store");
                 res.set_content(it->second.first, it->second.second ? "image/png" : "image/bmp");
               });
             });

  // Lets the watcher end when listening stops for another reason than a signal; without it the
  // join below could wait forever.
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    const timespec wait{0, 200'000'000};
    while (!done) {
      // Takes a pending signal from the blocked set, or gives up after 200 ms so that the loop can
      // look at done again. A signal makes server.stop() end the listening call below.
      if (sigtimedwait(&stopping, nullptr, &wait) > 0) {
        server.stop();
        return;
      }
    }
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  // The port is already bound at this point, so the printed address is the real one even when the
  // first choice was taken.
  std::cout << "xkvpic serve: " << url << " (Ctrl-C stops it)" << std::endl;
  if (options.open) OpenBrowser(url);
  // Blocks until the server is stopped. The watcher must be joined before the function returns, as
  // it uses server, stopping and done by reference.
  server.listen_after_bind();
  done = true;
  watcher.join();
  std::cout << "xkvpic serve: stopped" << std::endl;
  return 0;
}

}  // namespace xkvcli
