#include "cli/commands/serve.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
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
#include "cli/commands/chart.h"
#include "cli/commands/serve_http.h"
#include "cli/commands/serve_page.h"
#include "cli/platform/cli_error.h"
#include "cli/platform/socket.h"
#include "cli/session/caption.h"
#include "cli/session/histogram.h"
#include "cli/session/method_notes.h"
#include "cli/session/resolve.h"
#include "cli/session/session.h"
#include "cli/session/step.h"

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
constexpr std::size_t kMaxRunBody = 1u << 20;  // a run request's JSON
constexpr std::size_t kMaxSmallBody = 4096;    // the body of a request for a new page
constexpr int kMaxJsonDepth = 8;               // a run request nests 3 deep
constexpr std::size_t kMaxDroppedIds = 256;    // pages remembered as dropped, to say so
// The shell that the shown command is written for, and what starts the
// browser for --open.
#if defined(_WIN32)
constexpr const char* kShell = "cmd";
constexpr const char* kBrowserStarter = "the shell's ShellExecute";
#else
constexpr const char* kShell = "sh";
constexpr const char* kBrowserStarter = "xdg-open";
#endif

// A failure that the page shows, with the HTTP status it comes with.
struct RequestError : std::runtime_error {
  RequestError(int s, const std::string& m, bool d = false)
      : std::runtime_error(m), status(s), dropped(d) {}
  int status;
  bool dropped;  // the page's pictures were dropped for memory
};

// The plugin's one thread: the host is made there, and every piece of work
// that touches it (or the pages' state) runs there, one after another.
// Previews (and the quick reads of stored results and files) go before the
// other work waiting, and run between the steps of a full render; a full
// render waiting for a page is dropped when a newer one for the same page
// comes.
class PluginThread {
 public:
  using Job = std::function<void(Host&)>;
  enum class Kind { Other, Preview, Full };
  explicit PluginThread(const std::function<std::unique_ptr<Host>()>& load) {
    std::promise<void> ready;
    std::future<void> started = ready.get_future();
    thread_ = std::thread([this, &load, &ready] {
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
  ~PluginThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  // Runs the job on the plugin's thread and waits for it; its exception
  // comes back here. `page` names the page of a full render.
  void Run(const Job& job, Kind kind = Kind::Other, const std::string& page = "") {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = jobs_.begin(); kind == Kind::Full && it != jobs_.end();) {
        if (it->kind == Kind::Full && it->page == page) {
          it->done->set_exception(std::make_exception_ptr(RequestError(
              409, "a newer picture of this page was asked for: this one was not made")));
          it = jobs_.erase(it);
        } else {
          ++it;
        }
      }
      (kind == Kind::Preview ? previews_ : jobs_).push_back(Entry{job, &done, kind, page});
    }
    wake_.notify_one();
    finished.get();
  }
  // Whether a preview or a full render of `page` waits: a full render of
  // the page under way is then of no use any more.
  bool Superseded(const std::string& page) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& e : previews_)
      if (e.page == page) return true;  // a preview run, not a read of a result
    for (const Entry& e : jobs_)
      if (e.kind == Kind::Full && e.page == page) return true;
    return false;
  }
  // On the plugin's thread, in a long piece of work: runs the previews
  // waiting, so that they do not wait for all of it.
  void RunPreviews(Host& host) {
    for (;;) {
      Entry e;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (previews_.empty()) return;
        e = std::move(previews_.front());
        previews_.pop_front();
      }
      Do(e, host);
    }
  }

 private:
  struct Entry {
    Job job;
    std::promise<void>* done = nullptr;
    Kind kind = Kind::Other;
    std::string page;
  };
  static void Do(Entry& e, Host& host) {
    try {
      e.job(host);
      e.done->set_value();
    } catch (...) {
      e.done->set_exception(std::current_exception());
    }
  }
  void Loop(Host& host) {
    for (;;) {
      Entry e;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty() || !previews_.empty(); });
        std::deque<Entry>& from = previews_.empty() ? jobs_ : previews_;
        if (from.empty()) return;
        e = std::move(from.front());
        from.pop_front();
      }
      Do(e, host);
    }
  }
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Entry> jobs_, previews_;
  bool stopping_ = false;
};

struct StoredFile {
  std::string bytes;
  std::optional<Image> image;  // a picture's pixels, as `xkvpic run` reads them
  std::uint64_t added = 0;
  // The picture's depth and its colour profile as `xkvpic run` reads the
  // input: a full render starts from the pixels above with them instead of
  // decoding the bytes again.
  int depth = 0;
  std::string icc;
};

struct Page {
  std::map<std::string, StoredFile> files;
  std::map<std::string, std::string> previews;  // "NAME@WxH": the scaled picture as BMP
  std::deque<std::string> previewOrder;
  std::map<std::uint64_t, std::pair<std::string, bool>> results;  // serial: bytes, is PNG
  std::uint64_t used = 0;
  int busy = 0;  // full renders under way, which the page must outlive
};

// Everything the pages hold; touched on the plugin's thread only.
struct State {
  std::map<std::string, Page> pages;
  std::uint64_t clock = 0;
  std::uint64_t maxPixels = 0;
  std::uint64_t memory = kDefaultServeMemory;  // for all pages' files, previews and results
  std::deque<std::string> dropped;             // pages dropped for memory, the newest last
  std::string catalogue;                       // the catalogue's JSON, made once
  std::string chartPng;
};

std::uint64_t SizeOf(const StoredFile& f) {
  return f.bytes.size() + f.icc.size() +
         (f.image ? f.image->pixels.size() * sizeof(std::uint32_t) : 0);
}

std::uint64_t SizeOf(const Page& p) {
  std::uint64_t n = 0;
  for (const auto& [name, f] : p.files) n += SizeOf(f);
  for (const auto& [key, bytes] : p.previews) n += bytes.size();
  for (const auto& [serial, kept] : p.results) n += kept.first.size();
  return n;
}

std::uint64_t InUse(const State& state) {
  std::uint64_t n = 0;
  for (const auto& [id, p] : state.pages) n += SizeOf(p);
  return n;
}

void DropPage(State& state, std::map<std::string, Page>::iterator page) {
  state.dropped.push_back(page->first);
  if (state.dropped.size() > kMaxDroppedIds) state.dropped.pop_front();
  state.pages.erase(page);
}

// Makes room for `needed` more bytes under the memory budget: the least
// recently used other pages go first, then the previews and results of the
// page `keep` itself. A picture that does not fit even so is refused.
void MakeRoom(State& state, const std::string& keep, std::uint64_t needed) {
  std::uint64_t used = InUse(state);
  while (used + needed > state.memory) {
    auto oldest = state.pages.end();
    for (auto it = state.pages.begin(); it != state.pages.end(); ++it)
      if (it->first != keep && !it->second.busy &&
          (oldest == state.pages.end() || it->second.used < oldest->second.used))
        oldest = it;
    if (oldest == state.pages.end()) break;
    used -= SizeOf(oldest->second);
    DropPage(state, oldest);
  }
  const auto mine = state.pages.find(keep);
  if (used + needed > state.memory && mine != state.pages.end()) {
    Page& p = mine->second;
    used -= SizeOf(p);
    p.previews.clear(), p.previewOrder.clear();
    if (!p.busy) p.results.clear();
    used += SizeOf(p);
  }
  if (used + needed > state.memory)
    throw RequestError(507, "this picture needs more memory than the server may use (" +
                                std::to_string(state.memory >> 20) +
                                " MB, xkvpic serve --memory MB): close other pages or take a "
                                "smaller picture");
}

// A file name as a step can name it: letters, digits, '.', '_' and '-', starting with a
// letter and with an extension, so that it reads back as a path and not as a number or a
// keyword.
std::string SafeName(const std::string& given) {
  std::string base = given.substr(given.find_last_of("/\\") + 1);
  std::string name;
  for (char c : base) {
    if (name.size() >= 80) break;
    name +=
        std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' ? c : '_';
  }
  while (!name.empty() && (name[0] == '.' || name[0] == '-')) name.erase(0, 1);
  if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0]))) name = "f-" + name;
  if (name.find('.') == std::string::npos || name.back() == '.') name += ".bin";
  return name;
}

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
    xkvhost::Obj instance = host.NewInstance(e.className);
    for (const CatalogueEntry& m : host.Catalogue()) {
      if (m.cls != e.cls) continue;
      if (m.kind == EntryKind::ClassMethod && m.decl.name == "Table" && m.setter) table = true;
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
// methods, the method of graphics, then each class; `shell` is the one
// that the commands are written for ("sh" or "cmd").
std::string CatalogueJson(Host& host, const std::string& pluginLabel, const char* shell) {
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
              {"shell", shell},
              {"chart", {{"name", kChartName}, {"width", kChartWidth}, {"height", kChartHeight}}},
              {"maxUploadBytes", kMaxUploadBytes},
              {"groups", groups}}
      .dump();
}

Page& FindPage(State& state, const std::string& id) {
  const auto it = state.pages.find(id);
  if (it == state.pages.end() &&
      std::find(state.dropped.begin(), state.dropped.end(), id) != state.dropped.end())
    throw RequestError(410,
                       "this page's pictures were dropped to free memory for other pages: "
                       "reload the page",
                       true);
  if (it == state.pages.end())
    throw RequestError(404,
                       "this page's session has ended (the server was restarted or the page "
                       "was closed long ago): reload the page");
  it->second.used = ++state.clock;
  return it->second;
}

// The picture of a stored file as `xkvpic run` reads its input, or none for
// a file that is no picture; a damaged picture or one of too many pixels
// fails.
bool DecodeStored(Host& host, std::uint64_t maxPixels, const std::string& name,
                  const std::string& bytes, StoredFile& into) {
  if (!SniffFormat(bytes)) return false;
  SessionOptions so;
  so.maxPixels = maxPixels;
  so.readFile = [&](const std::string&) { return bytes; };
  Session s(host, so);
  xkvhost::Obj picture = s.LoadInput(name);
  into.image = s.ImageOf(picture.get());
  into.depth = host.Info(picture.get()).depth;
  into.icc = s.InputMeta().icc;
  return true;
}

bool NamedAsPicture(const std::string& name) {
  static const char* const kinds[] = {".png", ".jpg", ".jpeg", ".bmp", ".ppic",
                                      ".gif", ".tif", ".tiff", ".webp"};
  std::string lower = name;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (const char* k : kinds)
    if (lower.size() > std::strlen(k) &&
        lower.compare(lower.size() - std::strlen(k), std::string::npos, k) == 0)
      return true;
  return false;
}

// The chart is stored whatever --max-pixels says; a step that reads it
// then fails as `xkvpic run` would. A file that is no picture is kept as
// data (a table, a .cube), unless its name or `asPicture` says it is meant
// as one.
std::string StoreFile(Host& host, State& state, const std::string& id, Page& page,
                      const std::string& given, std::string bytes, json& answer,
                      bool trusted = false, bool asPicture = false) {
  const std::string name = SafeName(given);
  StoredFile stored;
  try {
    DecodeStored(host, trusted ? kDefaultMaxPixels : state.maxPixels, name, bytes, stored);
  } catch (const CliError& e) {
    throw RequestError(422, e.what());
  }
  if (!stored.image && (asPicture || NamedAsPicture(name)))
    throw RequestError(422, Excerpt(given) +
                                " is not a picture: its bytes are none of PNG, JPEG, BMP, GIF, "
                                "TIFF, WebP or .ppic");
  if (page.files.size() >= kMaxFilesPerPage && !page.files.count(name)) {
    auto oldest = page.files.end();
    for (auto it = page.files.begin(); it != page.files.end(); ++it)
      if (it->first != kChartName &&
          (oldest == page.files.end() || it->second.added < oldest->second.added))
        oldest = it;
    if (oldest != page.files.end()) page.files.erase(oldest);
  }
  for (auto it = page.previews.begin(); it != page.previews.end();)
    it = it->first.rfind(name + "@", 0) == 0 ? page.previews.erase(it) : std::next(it);
  page.previewOrder.erase(
      std::remove_if(page.previewOrder.begin(), page.previewOrder.end(),
                     [&](const std::string& k) { return !page.previews.count(k); }),
      page.previewOrder.end());
  if (const auto old = page.files.find(name); old != page.files.end()) page.files.erase(old);
  stored.bytes = std::move(bytes);
  stored.added = ++state.clock;
  MakeRoom(state, id, SizeOf(stored));
  answer = {{"name", name},
            {"bytes", stored.bytes.size()},
            {"picture", stored.image.has_value()},
            {"kind", stored.image ? "picture" : "data"}};
  if (stored.image) answer["width"] = stored.image->width, answer["height"] = stored.image->height;
  page.files[name] = std::move(stored);
  return name;
}

std::string NewPage(Host& host, State& state) {
  while (state.pages.size() >= kMaxPages) {
    auto oldest = state.pages.begin();
    for (auto it = state.pages.begin(); it != state.pages.end(); ++it)
      if (it->second.used < oldest->second.used) oldest = it;
    if (oldest->second.busy) break;
    DropPage(state, oldest);
  }
  std::string id = NewPageId();
  while (state.pages.count(id)) id = NewPageId();
  Page& page = state.pages[id];
  page.used = ++state.clock;
  json ignored;
  try {
    StoreFile(host, state, id, page, kChartName, state.chartPng, ignored, true);
  } catch (...) {
    state.pages.erase(id);
    throw;
  }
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
  bool alpha = false;         // write the picture's fourth bytes as alpha (--alpha)
};

// Whether the JSON text nests arrays and objects deeper than `limit`, found
// without parsing it.
bool NestsDeeper(const std::string& text, int limit) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Parsed on the request's own thread, before the plugin's thread sees it.
RunRequest ParseRunRequest(const std::string& body) {
  RunRequest r;
  if (body.size() > kMaxRunBody)
    throw RequestError(413, "malformed request: a run request is at most " +
                                std::to_string(kMaxRunBody >> 10) + " KB");
  if (NestsDeeper(body, kMaxJsonDepth))
    throw RequestError(400, "malformed request: the JSON nests deeper than a run request does");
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
  if (j.contains("alpha")) {
    if (!j["alpha"].is_boolean())
      throw RequestError(400, "malformed request: \"alpha\" is true or false");
    r.alpha = j["alpha"].get<bool>();
  }
  if (j.contains("preview") && !j["preview"].is_null()) {
    const json& p = j["preview"];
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

// The size that FitWithin gives, without scaling the picture to learn it.
std::pair<int, int> FittedSize(int width, int height, int maxW, int maxH) {
  if (width <= maxW && height <= maxH) return {width, height};
  const double scale = std::max(double(width) / maxW, double(height) / maxH);
  return {std::clamp(int(std::lround(width / scale)), 1, maxW),
          std::clamp(int(std::lround(height / scale)), 1, maxH)};
}

std::string Bmp(const Image& image) {
  const bool alpha = std::any_of(image.pixels.begin(), image.pixels.end(),
                                 [](std::uint32_t px) { return (px >> 24) != 0; });
  return EncodeBmp(image, alpha);
}

// A full render's last picture, to be written as PNG away from the plugin's
// thread (no plugin is needed for it), which is then free for previews.
struct PendingPng {
  Image image;
  PictureMeta meta;
  bool alpha = false;
  bool pending = false;
};

// Keeps a result's bytes for the page and gives the answer its address.
json StoreResult(State& state, Page& page, const std::string& id, bool preview, std::string bytes,
                 json answer) {
  const std::uint64_t serial = ++state.clock;
  MakeRoom(state, id, bytes.size());
  // The oldest result of the same kind goes: previews do not push out the full picture.
  std::size_t same = 0;
  for (const auto& [n, kept] : page.results) same += kept.second == !preview;
  for (auto it = page.results.begin(); same >= kMaxResults && it != page.results.end();)
    if (it->second.second == !preview)
      it = page.results.erase(it), --same;
    else
      ++it;
  page.results[serial] = {std::move(bytes), !preview};
  answer["result"] =
      "/api/pages/" + id + "/results/" + std::to_string(serial) + (preview ? ".bmp" : ".png");
  return answer;
}

// The word as the shell of this system reads it back: POSIX quoting, or on
// Windows the double quotes of cmd.exe, with the program's own rules for a
// quote inside (\" and doubled backslashes before it) and a caret before
// what cmd.exe would take as its own where such a quote leaves its quotes.
std::string CommandWord(const std::string& w, bool alwaysQuote = false) {
#if defined(_WIN32)
  bool plain = !w.empty();
  for (char c : w)
    plain = plain && (std::isalnum(static_cast<unsigned char>(c)) ||
                      std::string_view("._-/+,:=").find(c) != std::string_view::npos);
  if (plain && !alwaysQuote) return w;
  std::string argument = "\"";
  std::size_t backslashes = 0;
  for (char c : w) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    argument.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    argument += c;
  }
  argument.append(2 * backslashes, '\\');
  argument += '"';
  std::string out;
  bool quoted = false;
  for (char c : argument) {
    if (c == '"') quoted = !quoted;
    if (!quoted && std::string_view("&|<>^()%!").find(c) != std::string_view::npos) out += '^';
    out += c;
  }
  return out;
#else
  return ShellWord(w, alwaysQuote);
#endif
}

// A chain made ready to run: its steps against the catalogue, the
// REALbasic code of each and the command that reproduces it.
struct Chain {
  std::vector<PreparedStep> prepared;
  std::vector<std::string> code;
  std::string command;
};

Chain PrepareChain(const Host& host, const RunRequest& r) {
  Chain c;
  CodeNames names;
  names.input = r.input;  // the fragment starts by loading the page's picture
  c.command = "xkvpic run " + CommandWord(r.input);
  try {
    const std::vector<Step> steps = ParseSteps(r.steps, 1);
    for (const Step& s : steps) {
      c.prepared.push_back(PrepareStep(host.Catalogue(), s));
      c.code.push_back(RealbasicCode(c.prepared.back(), names));
    }
  } catch (const CliError& e) {
    throw RequestError(422, e.what());
  }
  for (const std::string& s : r.steps) c.command += " " + CommandWord(s, true);
  c.command += r.alpha ? " -o result.png --alpha" : " -o result.png --no-alpha";
  return c;
}

// What a run made, for its answer.
struct Render {
  json lines = json::array();
  std::vector<Histogram> histograms;
  std::set<std::string> used;  // the page's files that the steps read
  std::string bytes;           // the result's file
  Image result;                // its pixels, where they were read
  bool fourthBytes = false;
};

// The page's files as the steps read them; in a preview scaled by sx, sy
// (the input's own size to the box), each size kept among the page's
// previews.
std::function<std::string(const std::string&)> PageFiles(State& state, Page& page,
                                                         const std::string& id, const RunRequest& r,
                                                         const Image& original, double sx,
                                                         double sy, std::set<std::string>& used) {
  const bool scaled = sx != 1 || sy != 1;
  return [&state, &page, &id, &r, &original, sx, sy, scaled,
          &used](const std::string& name) -> std::string {
    const auto it = page.files.find(name);
    if (it == page.files.end())
      Failure("no file named " + Excerpt(name) +
              " on this page: add it with the page's file buttons (the server reads no files)");
    used.insert(name);
    const StoredFile& f = it->second;
    if (!scaled || !f.image) return f.bytes;
    // A picture of the input's size fits the box as the input does, so that
    // pictures of one size stay of one size.
    const bool sameSize = f.image->width == original.width && f.image->height == original.height;
    const int w = sameSize ? r.width : std::max(1, int(std::lround(f.image->width * sx)));
    const int h = sameSize ? r.height : std::max(1, int(std::lround(f.image->height * sy)));
    const std::string key = name + "@" + std::to_string(w) + "x" + std::to_string(h);
    auto cached = page.previews.find(key);
    if (cached == page.previews.end()) {
      if (page.previewOrder.size() >= kMaxPreviews) {
        page.previews.erase(page.previewOrder.front());
        page.previewOrder.pop_front();
      }
      std::string scaledBytes = Bmp(FitWithin(*f.image, w, h));
      MakeRoom(state, id, scaledBytes.size());
      cached = page.previews.emplace(key, std::move(scaledBytes)).first;
      page.previewOrder.push_back(key);
    }
    return cached->second;
  };
}

// Runs the chain in the session, from the pixels read at upload when
// `decoded`, else from the input's file.
void RunChain(Host& host, Session& session, const Chain& chain, const RunRequest& r,
              const StoredFile& input, bool decoded, const std::function<void()>& betweenSteps,
              Render& out) {
  const auto done = [&](const PreparedStep& p, const StepResult& res) {
    if (!res.line.empty()) out.lines.push_back({{"step", p.index}, {"line", res.line}});
    if (FillsHistograms(p)) out.histograms = ReadHistograms(host, p, res);
    if (betweenSteps) betweenSteps();
  };
  if (decoded) {
    out.used.insert(r.input);
    session.SetCurrent(session.PictureFromImage(*input.image, 32));
    if (betweenSteps) betweenSteps();
    for (const PreparedStep& p : chain.prepared) done(p, session.Execute(p));
  } else {
    session.RunSteps(r.input, "", chain.prepared, done);
  }
}

// The last picture as the answer carries it: a preview as BMP; a full
// render as the command shown (`-o result.png --alpha` or `--no-alpha`)
// writes it, left to `later` where it may be.
void WriteResult(Host& host, Session& session, const RunRequest& r, bool decoded,
                 const std::string& icc, PendingPng* later, Render& out) {
  out.fourthBytes = !FourthBytesAllZero(host, session.Current());
  if (r.preview) {
    out.result = session.ImageOf(session.Current());
    out.bytes = Bmp(out.result);
  } else if (decoded) {
    // The input's profile (made RGB), no EXIF.
    out.result = session.ImageOf(session.Current());
    PictureMeta input;
    input.icc = icc;
    PictureMeta meta = OutputMeta(input, Format::Png);
    if (later) {
      later->meta = std::move(meta);
      later->alpha = r.alpha;
    } else {
      out.bytes = Encode(Format::Png, out.result, r.alpha, meta);
    }
  } else {
    OutputChoice choice;
    choice.alpha = r.alpha ? AlphaOut::Picture : AlphaOut::None;
    StringSink sink;
    session.Write(sink, session.Current(), Format::Png, choice);
    out.bytes = std::move(sink.bytes);
    const xkvhost::PictureInfo info = host.Info(session.Current());
    out.result.width = info.width, out.result.height = info.height;
  }
}

// Runs the steps on the page's picture exactly as `xkvpic run INPUT STEP...
// -o result.png --no-alpha` does, reading the files that they name from the page; a
// preview runs them on the pictures scaled to fit the box instead. With
// `later`, a full render may leave its PNG to the caller: the answer then
// has no result yet and `later->pending` is set.
json RunSteps(Host& host, State& state, Page& page, const std::string& id, const RunRequest& r,
              const std::function<void()>& betweenSteps = nullptr, PendingPng* later = nullptr) {
  const auto began = std::chrono::steady_clock::now();
  Chain chain = PrepareChain(host, r);
  const auto input = page.files.find(r.input);
  if (input == page.files.end() || !input->second.image)
    throw RequestError(422, "the input " + Excerpt(r.input) + " is not a picture of this page");
  const Image& original = *input->second.image;
  double sx = 1, sy = 1;
  if (r.preview && (original.width > r.width || original.height > r.height)) {
    const auto [w, h] = FittedSize(original.width, original.height, r.width, r.height);
    sx = double(w) / original.width;
    sy = double(h) / original.height;
    for (PreparedStep& p : chain.prepared) ScaleArguments(p, sx, sy);
  }
  Render out;
  SessionOptions so;
  so.maxPixels = state.maxPixels;
  so.readFile = PageFiles(state, page, id, r, original, sx, sy, out.used);
  Session session(host, so);
  // A full render starts from the pixels read when the file was added, as
  // reading it again would give them: the plugin's thread is then not held
  // by decoding a large picture while previews wait.
  const bool decoded =
      !r.preview && input->second.depth == 32 &&
      std::uint64_t(original.width) * std::uint64_t(original.height) <= state.maxPixels;
  const std::string icc = input->second.icc;  // the page's files may change between the steps
  try {
    RunChain(host, session, chain, r, input->second, decoded, betweenSteps, out);
    WriteResult(host, session, r, decoded, icc, later, out);
  } catch (const CliError& e) {
    throw RequestError(422, e.what());
  }
  std::string realbasic;
  for (std::size_t i = 0; i < chain.code.size(); ++i) realbasic += (i ? "\n" : "") + chain.code[i];
  json answer = {{"preview", r.preview},
                 {"alpha", out.fourthBytes},
                 {"width", out.result.width},
                 {"height", out.result.height},
                 {"lines", out.lines},
                 {"code", realbasic},
                 {"command", chain.command},
                 {"files", json(std::vector<std::string>(out.used.begin(), out.used.end()))},
                 {"milliseconds", std::chrono::duration<double, std::milli>(
                                      std::chrono::steady_clock::now() - began)
                                      .count()}};
  answer["histogram"] = out.histograms.empty()
                            ? json(nullptr)
                            : json(HistogramSvg(out.histograms, HistogramScale::Log));
  if (later && decoded) {
    later->image = std::move(out.result);
    later->pending = true;
    return answer;
  }
  return StoreResult(state, page, id, r.preview, std::move(out.bytes), std::move(answer));
}

void SendJson(http::Response& res, const json& j, int status = 200) {
  res.status = status;
  res.SetHeader("Cache-Control", "no-store");
  // Text from requests is valid UTF-8 (the JSON parser checks it), but a
  // message must never fail to be sent.
  res.SetContent(j.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void SendError(http::Response& res, int status, const std::string& message, bool dropped = false) {
  json j = {{"error", message}};
  if (dropped) j["dropped"] = true;
  SendJson(res, j, status);
}

// 128 random bits in hex: the token that the page sends with every request
// that changes something, which another site cannot read.
std::string NewToken() {
  unsigned char bits[16];
  if (!platform::RandomBytes(bits, sizeof bits))
    Failure("cannot make the page's token: no random bytes");
  std::string hex;
  char two[3];
  for (unsigned char b : bits) std::snprintf(two, sizeof two, "%02x", b), hex += two;
  return hex;
}

// The page with the token in its <meta name="xkvpic-token"> (added to the
// head if the page has none).
std::string PageWithToken(std::string html, const std::string& token) {
  const std::string empty = R"(<meta name="xkvpic-token" content="">)";
  const std::string filled = R"(<meta name="xkvpic-token" content=")" + token + R"(">)";
  if (const auto at = html.find(empty); at != std::string::npos)
    html.replace(at, empty.size(), filled);
  else if (const auto head = html.find("</head>"); head != std::string::npos)
    html.insert(head, filled + "\n");
  return html;
}

bool EndsWith(const std::string& text, const char* tail) {
  const std::size_t n = std::strlen(tail);
  return text.size() > n && text.compare(text.size() - n, n, tail) == 0;
}

// Whether the path has the pattern's segments: "#" takes a page's id (16
// hexadecimal digits), "*" any segment; the segments taken go to `matches`
// after the whole path.
bool MatchPath(const std::string& path, std::string_view pattern,
               std::vector<std::string>& matches) {
  matches = {path};
  std::size_t at = 0;
  while (!pattern.empty()) {
    if (at >= path.size() || path[at] != '/' || pattern[0] != '/') return false;
    pattern.remove_prefix(1), ++at;
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string segment = path.substr(at, end - at);
    const std::string_view want = pattern.substr(0, pattern.find('/'));
    pattern.remove_prefix(want.size());
    at = end;
    if (want == "#") {
      if (segment.size() != 16 ||
          segment.find_first_not_of("0123456789abcdef") != std::string::npos)
        return false;
      matches.push_back(segment);
    } else if (want == "*") {
      if (segment.empty()) return false;
      matches.push_back(segment);
    } else if (segment != want) {
      return false;
    }
  }
  return at == path.size();
}

// The playground's server: the pages' state and the plugin's thread, the
// checks that each request passes, and a handler for each route.
class Playground {
 public:
  Playground(const ServeOptions& options, const std::function<std::unique_ptr<Host>()>& loadHost)
      : plugin_(loadHost),
        token_(NewToken()),
        index_(PageWithToken(std::string(kServeIndexHtml), token_)) {
    state_.maxPixels = options.maxPixels;
    state_.memory = options.memory;
    state_.chartPng = EncodePng(TestChart(), true);
    plugin_.Run(
        [&](Host& host) { state_.catalogue = CatalogueJson(host, options.pluginLabel, kShell); });
  }

  // Only this machine's own names for the server: a page elsewhere that
  // renames itself to 127.0.0.1 (DNS rebinding) is refused.
  void ServeOn(int port) {
    port_ = port;
    hosts_ = {"127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port)};
  }

  bool CheckHead(const http::Request& req, http::Response& res, std::size_t& maxBody) const;
  void Route(http::Request& req, http::Response& res);

 private:
  using Kind = PluginThread::Kind;
  void Work(http::Response& res, const std::function<void(Host&)>& work, Kind kind = Kind::Other,
            const std::string& pageId = "");
  static bool Wants(const http::Request& req, http::Response& res, const char* type);
  void GetIndex(http::Request&, http::Response& res);
  void GetStyle(http::Request&, http::Response& res);
  void GetScript(http::Request&, http::Response& res);
  void GetCatalogue(http::Request&, http::Response& res);
  void PostPage(http::Request&, http::Response& res);
  void PostFile(http::Request& req, http::Response& res);
  void GetFile(http::Request& req, http::Response& res);
  void PostRun(http::Request& req, http::Response& res);
  json FullRender(Host& host, const std::string& id, const RunRequest& run, PendingPng& later);
  void StoreLaterPng(http::Response& res, const std::string& id, PendingPng& later, json answer);
  void GetResult(http::Request& req, http::Response& res);

  struct RouteEntry {
    const char* method;
    const char* pattern;
    void (Playground::*handler)(http::Request&, http::Response&);
  };
  static const RouteEntry kRoutes[];

  State state_;
  PluginThread plugin_;
  const std::string token_, index_;
  int port_ = 0;
  std::set<std::string> hosts_;
};

const Playground::RouteEntry Playground::kRoutes[] = {
    {"GET", "/", &Playground::GetIndex},
    {"GET", "/style.css", &Playground::GetStyle},
    {"GET", "/app.js", &Playground::GetScript},
    {"GET", "/api/catalogue", &Playground::GetCatalogue},
    {"POST", "/api/pages", &Playground::PostPage},
    {"POST", "/api/pages/#/files", &Playground::PostFile},
    {"GET", "/api/pages/#/files/*", &Playground::GetFile},
    {"POST", "/api/pages/#/run", &Playground::PostRun},
    {"GET", "/api/pages/#/results/*", &Playground::GetResult},
};

// A request that changes something comes from the page itself: with the
// page's token, a type that a form of another site cannot send, and the
// server's own origin when the browser names one. Its body is refused
// before it is read when it is larger than the request takes.
bool Playground::CheckHead(const http::Request& req, http::Response& res,
                           std::size_t& maxBody) const {
  if (!hosts_.count(req.Header("Host"))) {
    SendError(res, 403,
              "this server answers requests for 127.0.0.1:" + std::to_string(port_) + " only");
    return true;
  }
  maxBody = kMaxSmallBody;
  if (req.method == "GET" || req.method == "HEAD") return false;
  const std::string origin = req.Header("Origin"), type = req.Header("Content-Type");
  const std::string given = req.Header("X-Xkvpic-Token");
  unsigned differ = given.size() != token_.size();
  for (std::size_t i = 0; i < given.size() && i < token_.size(); ++i)
    differ |= given[i] ^ token_[i];
  std::string refused;
  if (differ)
    refused =
        "the request lacks this server's token: it comes from another site, or the "
        "page is older than the server (reload it)";
  else if (!origin.empty() &&
           !hosts_.count(origin.rfind("http://", 0) == 0 ? origin.substr(7) : ""))
    refused = "requests from another site (" + Excerpt(origin) + ") are refused";
  else if (type.rfind("application/json", 0) != 0 && type.rfind("multipart/form-data", 0) != 0 &&
           type.rfind("application/octet-stream", 0) != 0)
    refused = "the request's body must be JSON, multipart or application/octet-stream";
  if (!refused.empty()) {
    SendError(res, 403, refused);
    return true;
  }
  const bool upload = EndsWith(req.path, "/files");
  maxBody = upload ? kMaxUploadBytes : EndsWith(req.path, "/run") ? kMaxRunBody : kMaxSmallBody;
  const std::string length = req.Header("Content-Length");
  std::uint64_t n = 0;
  if (length.empty() ||
      (std::from_chars(length.data(), length.data() + length.size(), n).ec == std::errc() &&
       n <= maxBody))
    return false;
  res.close = true;
  SendError(res, 413,
            upload ? "the upload is larger than 50 MB, the most that the playground takes"
                   : "malformed request: the body is larger than this request takes (at most " +
                         std::to_string(maxBody) + " bytes)");
  return true;
}

void Playground::Route(http::Request& req, http::Response& res) {
  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  for (const RouteEntry& r : kRoutes)
    if (method == r.method && MatchPath(req.path, r.pattern, req.matches))
      return (this->*r.handler)(req, res);
  SendError(res, 404, "no such page or request");
}

// Every handler does its work on the plugin's thread; a failure there
// comes back as an error for the page.
void Playground::Work(http::Response& res, const std::function<void(Host&)>& work, Kind kind,
                      const std::string& pageId) {
  try {
    plugin_.Run(work, kind, pageId);
  } catch (const RequestError& e) {
    SendError(res, e.status, e.what(), e.dropped);
  } catch (const CliError& e) {
    SendError(res, 422, e.what());
  } catch (const std::bad_alloc&) {
    SendError(res, 500, "out of memory");
  } catch (const std::exception& e) {
    SendError(res, 500, e.what());
  }
}

// Only the types that a cross-site form cannot send without asking first.
bool Playground::Wants(const http::Request& req, http::Response& res, const char* type) {
  if (req.Header("Content-Type").rfind(type, 0) == 0) return true;
  SendError(res, 415, std::string("malformed request: the body must be sent as ") + type);
  return false;
}

void Playground::GetIndex(http::Request&, http::Response& res) {
  res.SetContent(index_, "text/html; charset=utf-8");
}

void Playground::GetStyle(http::Request&, http::Response& res) {
  res.SetContent(std::string(kServeStyleCss), "text/css; charset=utf-8");
}

void Playground::GetScript(http::Request&, http::Response& res) {
  res.SetContent(std::string(kServeAppJs), "text/javascript; charset=utf-8");
}

void Playground::GetCatalogue(http::Request&, http::Response& res) {
  res.SetContent(state_.catalogue, "application/json");
}

void Playground::PostPage(http::Request&, http::Response& res) {
  Work(res, [&](Host& host) {
    SendJson(res, json{{"page", NewPage(host, state_)}, {"input", kChartName}}, 201);
  });
}

// The file's bytes as they are, or as the one file of a form.
void Playground::PostFile(http::Request& req, http::Response& res) {
  const bool form = req.Header("Content-Type").rfind("multipart/form-data", 0) == 0;
  if (!form && !Wants(req, res, "application/octet-stream")) return;
  std::string content;
  std::size_t parts = 0;
  if (form && !http::OnePartOfForm(req, content, parts))
    return SendError(res, 400, "malformed request: the form must hold one file");
  if (!req.HasParam("name"))
    return SendError(res, 400, "malformed request: the file needs a name (?name=)");
  if (!form) content = std::move(req.body);
  Work(res, [&](Host& host) {
    const std::string& id = req.matches[1];
    Page& p = FindPage(state_, id);
    json answer;
    StoreFile(host, state_, id, p, req.Param("name"), std::move(content), answer, false,
              req.Param("as") == "picture");
    SendJson(res, answer, 201);
  });
}

void Playground::GetFile(http::Request& req, http::Response& res) {
  Work(
      res,
      [&](Host&) {
        Page& p = FindPage(state_, req.matches[1]);
        const auto it = p.files.find(req.matches[2]);
        if (it == p.files.end())
          throw RequestError(404, "no file named " + Excerpt(req.matches[2]) + " on this page");
        res.SetHeader("Content-Disposition", "attachment; filename=\"" + it->first + "\"");
        res.SetContent(it->second.bytes, "application/octet-stream");
      },
      Kind::Preview);
}

void Playground::PostRun(http::Request& req, http::Response& res) {
  if (!Wants(req, res, "application/json")) return;
  RunRequest run;
  try {
    run = ParseRunRequest(req.body);
  } catch (const RequestError& e) {
    return SendError(res, e.status, e.what());
  }
  const std::string id = req.matches[1];
  if (run.preview) {
    Work(
        res,
        [&](Host& host) { SendJson(res, RunSteps(host, state_, FindPage(state_, id), id, run)); },
        Kind::Preview, id);
    return;
  }
  PendingPng later;
  json answer;
  Work(
      res,
      [&](Host& host) {
        answer = FullRender(host, id, run, later);
        if (!later.pending) SendJson(res, answer);
      },
      Kind::Full, id);
  if (later.pending) StoreLaterPng(res, id, later, std::move(answer));
}

// The page outlives its full render. Between its steps, the render stops
// when the page has asked for a newer picture, and other pages' previews
// are made.
json Playground::FullRender(Host& host, const std::string& id, const RunRequest& run,
                            PendingPng& later) {
  Page& p = FindPage(state_, id);
  ++p.busy;
  try {
    json answer = RunSteps(
        host, state_, p, id, run,
        [&] {
          if (plugin_.Superseded(id))
            throw RequestError(409,
                               "a newer picture of this page was asked for: this one "
                               "was not finished");
          plugin_.RunPreviews(host);
        },
        &later);
    --p.busy;
    return answer;
  } catch (...) {
    --p.busy;
    throw;
  }
}

// The PNG is written here, while the plugin's thread makes previews; the
// page keeps it if it is still there.
void Playground::StoreLaterPng(http::Response& res, const std::string& id, PendingPng& later,
                               json answer) {
  const auto began = std::chrono::steady_clock::now();
  std::string png;
  try {
    png = Encode(Format::Png, later.image, later.alpha, later.meta);
  } catch (const CliError& e) {
    return SendError(res, 422, e.what());
  } catch (const std::bad_alloc&) {
    return SendError(res, 500, "out of memory");
  } catch (const std::exception& e) {
    return SendError(res, 500, e.what());
  }
  later.image = Image();
  answer["milliseconds"] =
      answer["milliseconds"].get<double>() +
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  Work(
      res,
      [&](Host&) {
        Page& p = FindPage(state_, id);
        SendJson(res, StoreResult(state_, p, id, false, std::move(png), std::move(answer)));
      },
      Kind::Preview);
}

// A result by its serial number and kind: "/api/pages/ID/results/N.png" (or .bmp).
void Playground::GetResult(http::Request& req, http::Response& res) {
  const std::string& file = req.matches[2];
  const std::size_t dot = file.find('.');
  const std::string number = file.substr(0, dot),
                    kind = dot == std::string::npos ? "" : file.substr(dot + 1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos ||
      (kind != "png" && kind != "bmp"))
    return SendError(res, 404, "no such page or request");
  Work(
      res,
      [&](Host&) {
        Page& p = FindPage(state_, req.matches[1]);
        std::uint64_t serial = 0;
        const bool read =
            std::from_chars(number.data(), number.data() + number.size(), serial).ec == std::errc();
        const auto it = read ? p.results.find(serial) : p.results.end();
        if (it == p.results.end() || it->second.second != (kind == "png"))
          throw RequestError(404, "that result is gone: the page has made newer ones");
        if (req.HasParam("download"))
          res.SetHeader("Content-Disposition", "attachment; filename=\"result.png\"");
        res.SetHeader("Cache-Control", "no-store");
        res.SetContent(it->second.first, it->second.second ? "image/png" : "image/bmp");
      },
      Kind::Preview);
}

// The port asked for or one of the next 99 that is free; with 0, any.
int ListenOnLoopback(platform::Listener& listener, int first) {
  if (first == 0) return listener.Listen(0) ? listener.Port() : 0;
  for (int p = first; p < first + 100 && p <= 65535; ++p)
    if (listener.Listen(p)) return p;
  return 0;
}

}  // namespace

int RunServe(const ServeOptions& options,
             const std::function<std::unique_ptr<xkvhost::Host>()>& loadHost) {
  // Before any thread starts: every thread leaves the stop signals to it.
  platform::StopSignals stop;
  std::string why;
  if (!platform::StartSockets(why)) Failure(why);
  Playground playground(options, loadHost);
  platform::Listener listener;
  const int port = ListenOnLoopback(listener, options.port);
  if (port <= 0)
    Failure("no free port on 127.0.0.1 from " + std::to_string(options.port) + " to " +
            std::to_string(options.port + 99));
  playground.ServeOn(port);
  http::Server server(
      http::Limits(),
      [&](const http::Request& req, http::Response& res, std::size_t& maxBody) {
        return playground.CheckHead(req, res, maxBody);
      },
      [&](http::Request& req, http::Response& res) { playground.Route(req, res); },
      [](http::Response& res, int status, const std::string& message) {
        SendError(res, status, message);
      },
      // No other site may show the page in a frame (and trick clicks on it).
      {{"Content-Security-Policy", "frame-ancestors 'none'"}, {"X-Frame-Options", "DENY"}});
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::cout << "xkvpic serve: " << url << " (Ctrl-C stops it)" << std::endl;
  if (options.open && !platform::OpenInBrowser(url))
    std::cerr << "xkvpic serve: cannot start a browser (" << kBrowserStarter << "): open " << url
              << " yourself" << std::endl;
  server.Serve(listener, [&] { return stop.Wait(0); });
  std::cout << "xkvpic serve: stopped" << std::endl;
  return 0;
}

}  // namespace xkvcli
