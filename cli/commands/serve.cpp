#include "cli/commands/serve.h"

#include <httplib.h>
#include <netinet/in.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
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
#include "cli/commands/serve_page.h"
#include "cli/platform/cli_error.h"
#include "cli/session/caption.h"
#include "cli/session/histogram.h"
#include "cli/session/method_notes.h"
#include "cli/session/resolve.h"
#include "cli/session/session.h"
#include "cli/session/step.h"

extern char** environ;

// httplib::Server's own serving of a connection, which the library keeps
// private: called by its symbol so that GuardedServer can wrap it.
extern "C++" bool XkvServeConnection(httplib::Server* server, socket_t sock) __asm__(
    "_ZN7httplib6Server24process_and_close_socketEi");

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
constexpr auto kRequestDeadline = std::chrono::seconds(10);  // to read a request's head and body

// A failure that the page shows, with the HTTP status it comes with.
struct RequestError : std::runtime_error {
  RequestError(int s, const std::string& m, bool d = false)
      : std::runtime_error(m), status(s), dropped(d) {}
  int status;
  bool dropped;  // the page's pictures were dropped for memory
};

// The server's connections, each on a thread of its own: one address may
// hold only so many, and each must have sent a request's head and body
// within the deadline, or it is cut. Handlers mark the time they run (the
// request has been read then) with Handling.
class GuardedServer : public httplib::Server {
 public:
  GuardedServer() {
    new_task_queue = [this] { return new Threads(*this); };
    watchdog_ = std::thread([this] { Watch(); });
  }
  ~GuardedServer() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
    watchdog_.join();
  }

  // While a handler runs, its connection is not waiting for a request.
  class Handling {
   public:
    explicit Handling(GuardedServer& s) : server_(s) { server_.SetReading(false); }
    ~Handling() { server_.SetReading(true); }

   private:
    GuardedServer& server_;
  };

 protected:
  bool process_and_close_socket(socket_t sock) override {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    std::string address = "?";
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
        peer.ss_family == AF_INET)
      address = std::to_string(reinterpret_cast<sockaddr_in&>(peer).sin_addr.s_addr);
    Connection c;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (perAddress_[address] >= kMaxConnectionsPerAddress) {
        Refuse(sock);
        return false;
      }
      ++perAddress_[address];
      // The watchdog cuts the connection through a descriptor of its own,
      // which cannot be reused for another socket while it is listed.
      c.cut = dup(sock);
      c.since = std::chrono::steady_clock::now();
      connections_.insert(&c);
    }
    current_ = &c;
    const bool kept = XkvServeConnection(this, sock);
    current_ = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.erase(&c);
    if (--perAddress_[address] == 0) perAddress_.erase(address);
    if (c.cut >= 0) close(c.cut);
    return kept;
  }

 private:
  struct Connection {
    int cut = -1;
    bool reading = true;
    std::chrono::steady_clock::time_point since;
  };

  // One thread for each connection: a connection that waits holds its own
  // thread only.
  class Threads : public httplib::TaskQueue {
   public:
    explicit Threads(GuardedServer& s) : server_(s) {}
    void enqueue(std::function<void()> fn) override {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++running_;
      }
      std::thread([this, fn = std::move(fn)] {
        fn();
        std::lock_guard<std::mutex> lock(mutex_);
        if (--running_ == 0) idle_.notify_all();
      }).detach();
    }
    void shutdown() override {
      server_.CutAll();
      std::unique_lock<std::mutex> lock(mutex_);
      idle_.wait(lock, [this] { return running_ == 0; });
    }

   private:
    GuardedServer& server_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t running_ = 0;
  };

  static void Refuse(socket_t sock) {
    static const std::string body =
        "{\"error\": \"too many connections from this address: close some and retry\"}";
    const std::string answer =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)!send(sock, answer.data(), answer.size(), MSG_NOSIGNAL);
    shutdown(sock, SHUT_RDWR);
    close(sock);
  }

  void SetReading(bool reading) {
    if (!current_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    current_->reading = reading;
    current_->since = std::chrono::steady_clock::now();
  }

  void CutAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Connection* c : connections_) shutdown(c->cut, SHUT_RDWR);
  }

  void Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!ending_) {
      changed_.wait_for(lock, std::chrono::milliseconds(100));
      const auto now = std::chrono::steady_clock::now();
      for (Connection* c : connections_)
        if (c->reading && now - c->since > kRequestDeadline) shutdown(c->cut, SHUT_RDWR);
    }
  }

  static thread_local Connection* current_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<Connection*> connections_;
  std::map<std::string, std::size_t> perAddress_;
  bool ending_ = false;
  std::thread watchdog_;
};
thread_local GuardedServer::Connection* GuardedServer::current_ = nullptr;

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

// Runs the steps on the page's picture exactly as `xkvpic run INPUT STEP...
// -o result.png --no-alpha` does, reading the files that they name from the page; a
// preview runs them on the pictures scaled to fit the box instead. With
// `later`, a full render may leave its PNG to the caller: the answer then
// has no result yet and `later->pending` is set.
json RunSteps(Host& host, State& state, Page& page, const std::string& id, const RunRequest& r,
              const std::function<void()>& betweenSteps = nullptr, PendingPng* later = nullptr) {
  const auto began = std::chrono::steady_clock::now();
  std::vector<PreparedStep> prepared;
  std::vector<std::string> code;
  CodeNames names;
  names.input = r.input;  // the fragment starts by loading the page's picture
  std::string command = "xkvpic run " + ShellWord(r.input);
  try {
    const std::vector<Step> steps = ParseSteps(r.steps, 1);
    for (const Step& s : steps) {
      prepared.push_back(PrepareStep(host.Catalogue(), s));
      code.push_back(RealbasicCode(prepared.back(), names));
    }
  } catch (const CliError& e) {
    throw RequestError(422, e.what());
  }
  for (const std::string& s : r.steps) command += " " + ShellWord(s, true);
  command += r.alpha ? " -o result.png --alpha" : " -o result.png --no-alpha";

  const auto input = page.files.find(r.input);
  if (input == page.files.end() || !input->second.image)
    throw RequestError(422, "the input " + Excerpt(r.input) + " is not a picture of this page");
  const Image& original = *input->second.image;
  double sx = 1, sy = 1;
  if (r.preview && (original.width > r.width || original.height > r.height)) {
    const auto [w, h] = FittedSize(original.width, original.height, r.width, r.height);
    sx = double(w) / original.width;
    sy = double(h) / original.height;
    for (PreparedStep& p : prepared) ScaleArguments(p, sx, sy);
  }
  const bool scaled = sx != 1 || sy != 1;

  std::set<std::string> used;
  SessionOptions so;
  so.maxPixels = state.maxPixels;
  so.readFile = [&](const std::string& name) -> std::string {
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

  Session session(host, so);
  json lines = json::array();
  std::vector<Histogram> histograms;
  std::string bytes;
  Image result;
  bool fourthBytes = false;
  // A full render starts from the pixels read when the file was added, as
  // reading it again would give them: the plugin's thread is then not held
  // by decoding a large picture while previews wait.
  const bool decoded =
      !r.preview && input->second.depth == 32 &&
      std::uint64_t(original.width) * std::uint64_t(original.height) <= state.maxPixels;
  const std::string icc = input->second.icc;  // the page's files may change between the steps
  try {
    const auto done = [&](const PreparedStep& p, const StepResult& res) {
      if (!res.line.empty()) lines.push_back({{"step", p.index}, {"line", res.line}});
      if (FillsHistograms(p)) histograms = ReadHistograms(host, p, res);
      if (betweenSteps) betweenSteps();
    };
    if (decoded) {
      used.insert(r.input);
      session.SetCurrent(session.PictureFromImage(original, 32));
      if (betweenSteps) betweenSteps();
      for (const PreparedStep& p : prepared) done(p, session.Execute(p));
    } else {
      session.RunSteps(r.input, "", prepared, done);
    }
    fourthBytes = !FourthBytesAllZero(host, session.Current());
    if (r.preview) {
      result = session.ImageOf(session.Current());
      bytes = Bmp(result);
    } else if (decoded) {
      // As the command shown (`-o result.png --alpha` or `--no-alpha`) writes
      // it: the input's profile (made RGB), no EXIF.
      result = session.ImageOf(session.Current());
      PictureMeta input;
      input.icc = icc;
      PictureMeta meta = OutputMeta(input, Format::Png);
      if (later) {
        later->meta = std::move(meta);
        later->alpha = r.alpha;
      } else {
        bytes = Encode(Format::Png, result, r.alpha, meta);
      }
    } else {
      // As the command shown (`-o result.png --alpha` or `--no-alpha`) writes it.
      OutputChoice choice;
      choice.alpha = r.alpha ? AlphaOut::Picture : AlphaOut::None;
      StringSink sink;
      session.Write(sink, session.Current(), Format::Png, choice);
      bytes = std::move(sink.bytes);
      const xkvhost::PictureInfo info = host.Info(session.Current());
      result.width = info.width, result.height = info.height;
    }
  } catch (const CliError& e) {
    throw RequestError(422, e.what());
  }
  std::string realbasic;
  for (std::size_t i = 0; i < code.size(); ++i) realbasic += (i ? "\n" : "") + code[i];
  json answer = {{"preview", r.preview},
                 {"alpha", fourthBytes},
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
  if (later && decoded) {
    later->image = std::move(result);
    later->pending = true;
    return answer;
  }
  return StoreResult(state, page, id, r.preview, std::move(bytes), std::move(answer));
}

void SendJson(httplib::Response& res, const json& j, int status = 200) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  // Text from requests is valid UTF-8 (the JSON parser checks it), but a
  // message must never fail to be sent.
  res.set_content(j.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void SendError(httplib::Response& res, int status, const std::string& message,
               bool dropped = false) {
  json j = {{"error", message}};
  if (dropped) j["dropped"] = true;
  SendJson(res, j, status);
}

// 128 random bits in hex: the token that the page sends with every request
// that changes something, which another site cannot read.
std::string NewToken() {
  unsigned char bits[16];
  std::size_t got = 0;
  while (got < sizeof bits) {
    const ssize_t n = getrandom(bits + got, sizeof bits - got, 0);
    if (n < 0 && errno != EINTR) Failure("cannot make the page's token: no random bytes");
    if (n > 0) got += std::size_t(n);
  }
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
  pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  State state;
  state.maxPixels = options.maxPixels;
  state.memory = options.memory;
  state.chartPng = EncodePng(TestChart(), true);
  PluginThread plugin(loadHost);
  plugin.Run([&](Host& host) { state.catalogue = CatalogueJson(host, options.pluginLabel); });

  GuardedServer server;
  server.set_payload_max_length(kMaxUploadBytes);
  // A preview's answer and its picture go out at once, not after the
  // client's delayed acknowledgement of the previous segment.
  server.set_tcp_nodelay(true);
  const std::string token = NewToken();
  const std::string indexHtml = PageWithToken(std::string(kServeIndexHtml), token);
  // No other site may show the page in a frame (and trick clicks on it).
  server.set_default_headers(
      {{"Content-Security-Policy", "frame-ancestors 'none'"}, {"X-Frame-Options", "DENY"}});
  int port = 0;
  if (options.port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else {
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
  // A request that changes something comes from the page itself: with the
  // page's token, a type that a form of another site cannot send, and the
  // server's own origin when the browser names one. Its body is refused
  // before it is read when it is larger than the request takes.
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    if (!hosts.count(req.get_header_value("Host"))) {
      SendError(res, 403,
                "this server answers requests for 127.0.0.1:" + std::to_string(port) + " only");
      return R::Handled;
    }
    if (req.method == "GET" || req.method == "HEAD") return R::Unhandled;
    const std::string origin = req.get_header_value("Origin");
    const std::string type = req.get_header_value("Content-Type");
    const std::string given = req.get_header_value("X-Xkvpic-Token");
    unsigned differ = given.size() != token.size();
    for (std::size_t i = 0; i < given.size() && i < token.size(); ++i)
      differ |= given[i] ^ token[i];
    std::string refused;
    if (differ)
      refused =
          "the request lacks this server's token: it comes from another site, or the "
          "page is older than the server (reload it)";
    else if (!origin.empty() &&
             !hosts.count(origin.rfind("http://", 0) == 0 ? origin.substr(7) : ""))
      refused = "requests from another site (" + Excerpt(origin) + ") are refused";
    else if (type.rfind("application/json", 0) != 0 && type.rfind("multipart/form-data", 0) != 0 &&
             type.rfind("application/octet-stream", 0) != 0)
      refused = "the request's body must be JSON, multipart or application/octet-stream";
    if (!refused.empty()) {
      SendError(res, 403, refused);
      return R::Handled;
    }
    // (Uploads are held to the library's limit, kMaxUploadBytes.)
    auto endsWith = [&](const char* tail) {
      const std::size_t n = std::strlen(tail);
      return req.path.size() > n && req.path.compare(req.path.size() - n, n, tail) == 0;
    };
    if (endsWith("/files")) return R::Unhandled;
    const std::size_t most = endsWith("/run") ? kMaxRunBody : kMaxSmallBody;
    const std::string length = req.get_header_value("Content-Length");
    std::uint64_t n = 0;
    if (!length.empty() &&
        (std::from_chars(length.data(), length.data() + length.size(), n).ec != std::errc() ||
         n > most)) {
      res.set_header("Connection", "close");
      SendError(res, 413,
                "malformed request: the body is larger than this request takes (at most " +
                    std::to_string(most) + " bytes)");
      return R::Handled;
    }
    return R::Unhandled;
  });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    if (res.status == 413)
      SendError(res, 413, "the upload is larger than 50 MB, the most that the playground takes");
    else if (res.status == 404)
      SendError(res, 404, "no such page or request");
    else
      SendError(res, res.status, "the request failed (HTTP " + std::to_string(res.status) + ")");
  });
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
  auto handle = [&](httplib::Response& res, const std::function<void(Host&)>& work,
                    PluginThread::Kind kind = PluginThread::Kind::Other,
                    const std::string& pageId = "") {
    try {
      plugin.Run(work, kind, pageId);
    } catch (const RequestError& e) {
      SendError(res, e.status, e.what(), e.dropped);
    } catch (const CliError& e) {
      SendError(res, 422, e.what());
    } catch (const std::bad_alloc&) {
      SendError(res, 500, "out of memory");
    } catch (const std::exception& e) {
      SendError(res, 500, e.what());
    }
  };
  auto wants = [](const httplib::Request& req, httplib::Response& res, const char* type) {
    // Only the types that a cross-site form cannot send without asking first.
    if (req.get_header_value("Content-Type").rfind(type, 0) == 0) return true;
    SendError(res, 415, std::string("malformed request: the body must be sent as ") + type);
    return false;
  };

  auto page = [&server](const std::string_view& text, const char* type) {
    return [&server, text, type](const httplib::Request&, httplib::Response& res) {
      GuardedServer::Handling handling(server);
      res.set_content(std::string(text), type);
    };
  };
  server.Get("/", page(indexHtml, "text/html; charset=utf-8"));
  server.Get("/style.css", page(kServeStyleCss, "text/css; charset=utf-8"));
  server.Get("/app.js", page(kServeAppJs, "text/javascript; charset=utf-8"));
  server.Get("/api/catalogue", [&](const httplib::Request&, httplib::Response& res) {
    GuardedServer::Handling handling(server);
    res.set_content(state.catalogue, "application/json");
  });
  server.Post("/api/pages", [&](const httplib::Request&, httplib::Response& res) {
    GuardedServer::Handling handling(server);
    handle(res, [&](Host& host) {
      SendJson(res, json{{"page", NewPage(host, state)}, {"input", kChartName}}, 201);
    });
  });
  server.Post(R"(/api/pages/([0-9a-f]{16})/files)",
              [&](const httplib::Request& req, httplib::Response& res) {
                GuardedServer::Handling handling(server);
                // The file's bytes as they are, or as the one file of a form.
                const bool form = req.is_multipart_form_data();
                if (!form && !wants(req, res, "application/octet-stream")) return;
                if (form && req.files.size() != 1)
                  return SendError(res, 400, "malformed request: the form must hold one file");
                if (!req.has_param("name"))
                  return SendError(res, 400, "malformed request: the file needs a name (?name=)");
                handle(res, [&](Host& host) {
                  const std::string id = req.matches[1];
                  Page& p = FindPage(state, id);
                  json answer;
                  StoreFile(host, state, id, p, req.get_param_value("name"),
                            form ? req.files.begin()->second.content : req.body, answer, false,
                            req.get_param_value("as") == "picture");
                  SendJson(res, answer, 201);
                });
              });
  server.Get(R"(/api/pages/([0-9a-f]{16})/files/([^/]+))", [&](const httplib::Request& req,
                                                               httplib::Response& res) {
    GuardedServer::Handling handling(server);
    handle(
        res,
        [&](Host&) {
          Page& p = FindPage(state, req.matches[1]);
          const auto it = p.files.find(req.matches[2]);
          if (it == p.files.end())
            throw RequestError(404,
                               "no file named " + Excerpt(req.matches[2].str()) + " on this page");
          res.set_header("Content-Disposition", "attachment; filename=\"" + it->first + "\"");
          res.set_content(it->second.bytes, "application/octet-stream");
        },
        PluginThread::Kind::Preview);
  });
  server.Post(R"(/api/pages/([0-9a-f]{16})/run)", [&](const httplib::Request& req,
                                                      httplib::Response& res) {
    GuardedServer::Handling handling(server);
    if (!wants(req, res, "application/json")) return;
    RunRequest run;
    try {
      run = ParseRunRequest(req.body);
    } catch (const RequestError& e) {
      return SendError(res, e.status, e.what());
    }
    const std::string id = req.matches[1];
    PendingPng later;
    json answer;
    handle(
        res,
        [&](Host& host) {
          Page& p = FindPage(state, id);
          if (run.preview) {
            SendJson(res, RunSteps(host, state, p, id, run));
            return;
          }
          // The page outlives its full render. Between its steps, the render
          // stops when the page has asked for a newer picture, and other
          // pages' previews are made.
          ++p.busy;
          try {
            answer = RunSteps(
                host, state, p, id, run,
                [&] {
                  if (plugin.Superseded(id))
                    throw RequestError(409,
                                       "a newer picture of this page was asked for: this one "
                                       "was not finished");
                  plugin.RunPreviews(host);
                },
                &later);
            if (!later.pending) SendJson(res, answer);
          } catch (...) {
            --p.busy;
            throw;
          }
          --p.busy;
        },
        run.preview ? PluginThread::Kind::Preview : PluginThread::Kind::Full, id);
    if (!later.pending) return;
    // The PNG is written here, while the plugin's thread makes previews; the
    // page keeps it if it is still there.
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
    handle(
        res,
        [&](Host&) {
          Page& p = FindPage(state, id);
          SendJson(res, StoreResult(state, p, id, false, std::move(png), std::move(answer)));
        },
        PluginThread::Kind::Preview);
  });
  server.Get(R"(/api/pages/([0-9a-f]{16})/results/([0-9]+)\.(png|bmp))",
             [&](const httplib::Request& req, httplib::Response& res) {
               GuardedServer::Handling handling(server);
               handle(
                   res,
                   [&](Host&) {
                     Page& p = FindPage(state, req.matches[1]);
                     const std::string number = req.matches[2];
                     std::uint64_t serial = 0;
                     const bool read =
                         std::from_chars(number.data(), number.data() + number.size(), serial).ec ==
                         std::errc();
                     const auto it = read ? p.results.find(serial) : p.results.end();
                     if (it == p.results.end() || it->second.second != (req.matches[3] == "png"))
                       throw RequestError(404, "that result is gone: the page has made newer ones");
                     if (req.has_param("download"))
                       res.set_header("Content-Disposition", "attachment; filename=\"result.png\"");
                     res.set_header("Cache-Control", "no-store");
                     res.set_content(it->second.first,
                                     it->second.second ? "image/png" : "image/bmp");
                   },
                   PluginThread::Kind::Preview);
             });

  std::atomic<bool> done{false};
  std::thread watcher([&] {
    const timespec wait{0, 200'000'000};
    while (!done) {
      if (sigtimedwait(&stopping, nullptr, &wait) > 0) {
        server.stop();
        return;
      }
    }
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::cout << "xkvpic serve: " << url << " (Ctrl-C stops it)" << std::endl;
  if (options.open) OpenBrowser(url);
  server.listen_after_bind();
  done = true;
  watcher.join();
  std::cout << "xkvpic serve: stopped" << std::endl;
  return 0;
}

}  // namespace xkvcli
