// Every registered entry, on sources of every depth with and without a host
// mask and with nil in each object position, run once to count the calls it
// makes, then again with each of those calls failing in turn: the k-th call
// once, every call from the k-th on, and each service withheld from a fresh
// plugin copy; natively also the platform's calls, the QuickTime layer's
// operations and C++ allocation. Every run must end with the entry's failure
// result (or, where a fault changes nothing, the result of the clean run),
// throw nothing and leave the books balanced, except where a named exception
// below says why the host's own rules unbalance them. With XKV_LEVEL set, the
// hosts load the test copy of the plugin whose kernels stop at that level (ctest
// runs the sweep so at every level the machine has).
#include <cstring>
#include <map>
#include <set>

#include "bridges/quicktime.h"
#include "interface/host_services.h"
#include "platform/quicktime/quicktime.h"
#include "platform/win32/win32.h"
#include "testsupport/alloc_hook.h"
#include "testsupport/catalogue_calls.h"
#include "testsupport/host_fixture.h"
#if !defined(_WIN32)
#include "platform/win32/native_books.h"
#endif

namespace xkvtest {
namespace {

namespace qt = xkv::qt;

constexpr int kW = 5, kH = 3;

// The services whose answers the plugin reads. REALLockObject's answer is
// not read, but a lock that fails while its release succeeds is swept too.
// The services without an answer (and REALUnlockObject, whose failure is a
// reference left with the host by definition) are left out.
const char* const kServices[] = {"PluginNewInstance",
                                 "RuntimeRaiseException",
                                 "REALSetPropValueString",
                                 "REALGetPropValueInt",
                                 "REALBuildString",
                                 "REALLockObject",
                                 "newPicture",
                                 "REALLockPictureDescription",
                                 "pluginPictureGraphicsGetter",
                                 "REALLoadObjectMethod",
                                 "REALGetPictureMask",
                                 "REALGraphicsDC",
                                 "REALBuildPictureFromGWorld",
                                 "REALBuildPictureFromDIB",
                                 "newMemoryBlock",
                                 "memoryBlockGetPtr"};

#if !defined(_WIN32)
const char* const kPlatformCalls[] = {"CreateDIBSection",   "CreateDIBitmap", "GetDC",
                                      "CreateCompatibleDC", "SelectObject",   "GlobalAlloc",
                                      "GlobalLock",         "GetObjectA"};
#endif

// One entry of the catalogue, found again in each new host.
struct EntryId {
  EntryKind kind;
  std::string className, decl;
  bool setter;  // the entry's setter (assignable method or own-accessor property)
};

void PrintTo(const EntryId& id, std::ostream* out) {
  *out << id.className << (id.className.empty() ? "" : ".") << id.decl
       << (id.setter ? " (setter)" : "");
}

std::string TestName(const EntryId& id, std::size_t index) {
  std::string n = id.className + (id.className.empty() ? "" : "_");
  for (char c : id.decl) {
    if (c == ' ' || c == '(') break;
    n += c;
  }
  if (id.setter) n += "_set";
  return n + "_" + std::to_string(index);
}

// Every method, global, graphics method, class method and setter.
std::vector<EntryId> SweptEntries() {
  Host h(TestHostOptions());
  std::vector<EntryId> out;
  for (const CatalogueEntry& e : h.Catalogue()) {
    switch (e.kind) {
      case EntryKind::Class:
        break;
      case EntryKind::Property:
        if (!e.standardSetter) out.push_back({e.kind, e.className, e.decl.name, true});
        break;
      default:
        out.push_back({e.kind, e.className, e.decl.text, false});
        if (e.setter) out.push_back({e.kind, e.className, e.decl.text, true});
    }
  }
  return out;
}

const CatalogueEntry* FindEntry(Host& h, const EntryId& id) {
  for (const CatalogueEntry& e : h.Catalogue())
    if (e.kind == id.kind && e.className == id.className &&
        (id.kind == EntryKind::Property ? e.decl.name : e.decl.text) == id.decl)
      return &e;
  return nullptr;
}

// A source picture's shape, and which object position is nil (-1 none,
// 0 the picture, graphics or instance the entry is called on, i + 1 the
// i-th argument).
struct Shape {
  int depth;
  bool mask;
  int nilAt;
  std::string Label() const {
    return std::to_string(depth) + (mask ? "-bit with mask" : "-bit") +
           (nilAt < 0 ? "" : ", nil at " + std::to_string(nilAt));
  }
};

// How one run is disturbed.
enum class Mode { None, Once, From, Withheld, Platform, PlatformFrom, Alloc, AllocFrom, QuickTime };

struct Fault {
  Mode mode = Mode::None;
  std::string what;  // the service, platform call or QuickTime selector
  int k = 0;
  std::string Label() const {
    static const char* const names[] = {"clean",    "once",          "from",
                                        "withheld", "platform once", "platform from",
                                        "alloc",    "alloc from",    "QuickTime"};
    return std::string(names[int(mode)]) + " " + what + " k=" + std::to_string(k);
  }
};

// What a run gave.
struct Outcome {
  std::string text;
  bool failure = false;  // the entry's failure result
  bool checked = true;   // false: the result is no verdict (byref values, setters)
  bool threw = false;
  Books books;
  std::map<std::string, int> calls;  // service calls in the armed window
  std::size_t allocations = 0;
  std::map<std::string, std::size_t> platform;
  std::map<std::uint32_t, int> quickTime;
};

bool IsObject(ParamType t) {
  return t == ParamType::Picture || t == ParamType::String || t == ParamType::MemoryBlock ||
         t == ParamType::Object;
}

// Arms the fault just before the entry runs and clears it just after.
class Window {
 public:
  Window(Host& h, const Fault& f) : h_(h), f_(f) {}
  void Arm() {
    h_.ClearCalls();
    h_.Record(true);
#if !defined(_WIN32)
    for (const char* c : kPlatformCalls) platformBase_[c] = XkvNativeCallCount(c);
    allocBase_ = ForeignAllocations();
#endif
    qt::SetObserver([this](const qt::Call& c) { ++quickTime_[c.selector]; });
    switch (f_.mode) {
      case Mode::Once:
        h_.FailCall(f_.what, f_.k);
        break;
      case Mode::From:
        h_.FailCallsFrom(f_.what, f_.k);
        break;
#if !defined(_WIN32)
      case Mode::Platform:
        XkvNativeFailCallAt(f_.what.c_str(), f_.k);
        break;
      case Mode::PlatformFrom:
        XkvNativeFailCallsFrom(f_.what.c_str(), f_.k);
        break;
      case Mode::Alloc:
        FailForeignAllocationAt(std::size_t(f_.k));
        break;
      case Mode::AllocFrom:
        FailForeignAllocationsFrom(std::size_t(f_.k));
        break;
#endif
      case Mode::QuickTime:
        qt::FailOperationsFrom(std::stoul(f_.what, nullptr, 16), f_.k);
        break;
      default:
        break;
    }
  }
  void Disarm(Outcome& o) {
#if !defined(_WIN32)
    FailForeignAllocationAt(0);
    FailForeignAllocationsFrom(0);
    o.allocations = ForeignAllocations() - allocBase_;
    for (const char* c : kPlatformCalls) {
      XkvNativeFailCallAt(c, 0);
      XkvNativeFailCallsFrom(c, 0);
      o.platform[c] = XkvNativeCallCount(c) - platformBase_[c];
    }
#endif
    qt::SetObserver({});
    qt::FailOperationsFrom(qt::kSelCopyBytesToHandle, 0);
    qt::FailOperationsFrom(qt::kSelPictureToDIB, 0);
    o.quickTime = quickTime_;
    for (const char* s : kServices) {
      h_.FailCall(s, 0);
      h_.FailCallsFrom(s, 0);
    }
    for (const ServiceCall& c : h_.Calls()) ++o.calls[c.service];
    h_.Record(false);
    h_.ClearCalls();
  }

 private:
  Host& h_;
  const Fault& f_;
#if !defined(_WIN32)
  std::map<std::string, std::size_t> platformBase_;
  std::size_t allocBase_ = 0;
#endif
  std::map<std::uint32_t, int> quickTime_;
};

// The failure verdict of a result of this type.
void Judge(Host& h, ParamType type, const Value& v, Outcome& o) {
  switch (type) {
    case ParamType::Picture: {
      Obj p(&h, v.ref);
      o.text = PictureText(h, p.get(), kW + 2, kH + 2);
      o.failure = !p;
      break;
    }
    case ParamType::String: {
      Obj s(&h, v.ref);
      o.text = s ? "string " + h.StringBytes(s.get()) : "nil";
      o.failure = !s;
      break;
    }
    case ParamType::Boolean:
      o.text = std::to_string(v.i);
      o.failure = v.i == 0;
      break;
    case ParamType::Integer:
    case ParamType::Color:
      o.text = std::to_string(v.i);
      o.failure = v.i == 0 || v.i == -1;
      break;
    case ParamType::Double:
      o.text = std::to_string(v.d);
      o.failure = v.d == 0;
      break;
    default:
      o.checked = false;
  }
}

// One run of the entry on a source of this shape, disturbed by the fault, in
// a host of its own (a fresh plugin copy when a service is withheld). The
// QuickTime mode calls the plugin's picture-data import in this program,
// where the layer's controls reach it.
Outcome RunCase(const EntryId& id, const Shape& shape, const Fault& fault) {
  HostOptions options = TestHostOptions();
  options.freshPluginCopy = fault.mode == Mode::Withheld;
  Host h(options);
  if (fault.mode == Mode::Withheld) h.Withhold(fault.what);
  Outcome o;
  {
    const CatalogueEntry* e = FindEntry(h, id);
    EXPECT_NE(e, nullptr) << id.decl;
    if (!e) return o;
    Obj source = h.MakePicture(kW, kH, shape.depth, PatternAt);
    Obj mask;
    if (shape.mask) {
      mask = h.MakePicture(kW, kH, 32, [](int x, int y) { return (x + y) % 2 ? 0xFFFFFFu : 0u; });
      h.SetMask(source.get(), mask.get());
    }
    const Ref pic = shape.nilAt == 0 ? 0 : source.get();
    std::vector<Obj> held;
    Window window(h, fault);

    // The arguments: representative values, the source for every picture.
    const std::vector<Param>& params = e->decl.params;
    std::vector<Value> args;
    qt::GWorld world = 0;
    for (std::size_t i = 0; i < params.size(); ++i) {
      const Param& p = params[i];
      const bool nil = shape.nilAt == int(i) + 1;
      if (id.decl.rfind("BuildPictureWithGWorldHandleXKV", 0) == 0 && i == 0) {
        if (!nil) world = qt::NewGWorld(kW, kH);
        args.push_back(Value::Int(static_cast<std::int32_t>(world)));
        continue;
      }
      if (id.decl.rfind("BuildPictureWithGWorldHandleXKV", 0) == 0 && i == 1) {
        args.push_back(Value::Bool(true));  // the world stays ours
        continue;
      }
      if (nil) {
        args.push_back(Value::Nil(p.type));
        continue;
      }
      switch (p.type) {
        case ParamType::Integer:  // a byref result that is never written stays 7
          args.push_back(Value::Int(p.byref ? 7 : 1));
          break;
        case ParamType::Double:
          args.push_back(Value::Dbl(0.75));
          break;
        case ParamType::Boolean:
          args.push_back(Value::Bool(true));
          break;
        case ParamType::Color:
          args.push_back(Value::Col(PatternAt(1, 1) & 0xFFFFFF));
          break;
        case ParamType::Picture:
          args.push_back(Value::Object(source.get()));
          break;
        case ParamType::MemoryBlock:
          if (p.byref) {
            args.push_back(Value::Nil(ParamType::MemoryBlock));
          } else {
            held.push_back(h.NewMemoryBlock(256));
            std::vector<std::uint8_t>& t = *h.BlockBytes(held.back().get());
            for (int j = 0; j < 256; ++j) t[j] = static_cast<std::uint8_t>(255 - j);
            args.push_back(Value::Object(held.back().get(), ParamType::MemoryBlock));
          }
          break;
        case ParamType::String: {
          std::string bytes = BinaryPicture(kW, kH);
          if (id.decl.rfind("BuildPictureWithPicHandleDataXKV", 0) == 0) {
            const std::vector<std::uint8_t> pict = ReadFixture("ppm8_13x7.pict");
            bytes.assign(pict.begin(), pict.end());
          }
          held.push_back(h.NewString(bytes));
          args.push_back(Value::Object(held.back().get(), ParamType::String));
          break;
        }
        default:
          args.push_back(Value::Nil(p.type));
      }
    }

    try {
      if (id.kind == EntryKind::Property || id.kind == EntryKind::ClassMethod) {
        // An instance whose source is set (inside the window: it may be the
        // plugin's own setter), then the member itself.
        Obj inst = h.NewInstance(id.className);
        window.Arm();
        if (shape.nilAt != 0 || id.decl != "SourcePicture")
          h.SetProperty(inst.get(), "SourcePicture", Value::Object(pic));
        CallResult r;
        if (id.kind == EntryKind::Property) {
          Value v = e->decl.result == ParamType::Picture  ? Value::Object(pic)
                    : e->decl.result == ParamType::Double ? Value::Dbl(0.5)
                                                          : Value::Int(2);
          h.SetProperty(inst.get(), id.decl, v);
        } else if (id.setter) {
          r = h.CallSetter(*e, inst.get(), args, Value::Dbl(128.0));
        } else {
          h.SetProperty(inst.get(), "MaxX", Value::Int(1 << 20));
          r = h.Call(*e, inst.get(), args);
        }
        window.Disarm(o);
        Judge(h, id.kind == EntryKind::ClassMethod && !id.setter ? e->decl.result : ParamType::None,
              r.value, o);
        Obj dest(&h, h.GetProperty(inst.get(), "DestinationPicture").ref);
        o.text += " " + PictureText(h, dest.get(), kW + 2, kH + 2);
      } else if (fault.mode == Mode::QuickTime) {
        xkv::SetHostResolver(Host::Resolver());
        window.Arm();
        const xkv::PictureRef r =
            BuildPictureWithPicHandleDataXKV(static_cast<xkv::StringRef>(args[0].ref));
        window.Disarm(o);
        Judge(h, ParamType::Picture, Value::Object(r), o);
      } else {
        Obj graphics;
        Ref self = 0;
        if (id.kind == EntryKind::PictureMethod) self = pic;
        if (id.kind == EntryKind::GraphicsMethod && shape.nilAt != 0) {
          graphics = h.NewGraphics(source.get());
          self = graphics.get();
        }
        window.Arm();
        CallResult r =
            id.setter ? h.CallSetter(*e, self, args, Value::Object(pic)) : h.Call(*e, self, args);
        window.Disarm(o);
        Judge(h, id.setter ? ParamType::None : e->decl.result, r.value, o);
        // A method without a result answers through its byref integers,
        // whose failure value is -1.
        if (!id.setter && e->decl.result == ParamType::None)
          for (std::size_t i = 0; i < params.size(); ++i)
            if (params[i].byref && params[i].type == ParamType::Integer) {
              o.text += params[i].name + "=" + std::to_string(args[i].i) + " ";
              o.failure = args[i].i == -1;
              o.checked = true;
            }
        if (id.decl.rfind("MakeHBITMAPXKV", 0) == 0 && r.value.i)
          DeleteObject(reinterpret_cast<HBITMAP>(std::uintptr_t(std::uint32_t(r.value.i))));
        for (const Value& a : args)  // blocks the entry made for byref variables
          if (a.type == ParamType::MemoryBlock && a.ref) {
            bool given = false;
            for (const Obj& b : held) given |= b.get() == a.ref;
            if (!given) held.emplace_back(&h, a.ref);
          }
      }
    } catch (...) {
      o.threw = true;
    }
    if (world) qt::DisposeGWorld(world);
  }
  o.books = h.GetBooks();
  return o;
}

// Faults whose model unbalances the books by the host's own rules.
struct Exception {
  const char* entry;    // the entry's name, as the start of its declaration
  Mode mode;            // Mode::None: any mode that fails the service
  const char* service;  // the service failed or withheld
  const char* why;
};
const Exception kExceptions[] = {
    // LockSourcePixels and the in-place methods take a reference of their own
    // on each caller's picture they lock and give it back when done. The
    // lock's answer is not read, so a lock the host refuses is released all
    // the same, one more release than the host granted (an unknown object, or
    // a picture freed early while another lock on it is still held). A host
    // without the service is never sent that release: withheld runs balance.
    {"*", Mode::Once, "REALLockObject",
     "a refused lock on a caller's picture is released all the same"},
    {"*", Mode::From, "REALLockObject",
     "a refused lock on a caller's picture is released all the same"},
#if !defined(_WIN32)  // the Windows build's books do not count global blocks
    // The converted bitmap is handed to the host with ownership: the host
    // frees it once a picture is made from it, so a refused or missing
    // conversion leaves the block with the host.
    {"BuildPictureWithPicHandleDataXKV", Mode::None, "REALBuildPictureFromDIB",
     "the host owns the converted block even when it makes no picture of it"},
#endif
    // Raising hands the new exception's creation reference to the host; the
    // plugin keeps none, so an exception the host does not raise stays
    // alive, with the message it holds.
    {"*", Mode::None, "RuntimeRaiseException",
     "an exception the host does not raise keeps its creation reference"},
};

const Exception* ExpectedException(const EntryId& id, const Fault& f) {
  if (f.mode != Mode::Once && f.mode != Mode::From && f.mode != Mode::Withheld) return nullptr;
  for (const Exception& x : kExceptions)
    if ((x.entry[0] == '*' || id.decl.rfind(std::string(x.entry) + "(", 0) == 0) &&
        f.what == x.service && (x.mode == Mode::None || x.mode == f.mode))
      return &x;
  return nullptr;
}

// Runs per mode, summed over every test of the sweep.
std::map<Mode, std::size_t>& RunsPerMode() {
  static std::map<Mode, std::size_t> runs;
  return runs;
}

class FaultSweep : public ::testing::TestWithParam<EntryId> {
 protected:
  void Check(const EntryId& id, const Shape& shape, const Fault& f, const Outcome& clean) {
    ++RunsPerMode()[f.mode];
    const Outcome o = RunCase(id, shape, f);
    const std::string where =
        id.decl + (id.setter ? " (setter)" : "") + ", " + shape.Label() + ", " + f.Label();
    EXPECT_FALSE(o.threw) << where;
    // A picture of another depth is read through a 32-bit copy drawn by the
    // host: without its graphics or drawing method the copy stays as the
    // host made it, and the operation works on that content.
    const bool undrawn = shape.depth != 32 && (f.what == "pluginPictureGraphicsGetter" ||
                                               f.what == "REALLoadObjectMethod");
    // A 32-bit picture whose bitmap cannot be described is read through such
    // a copy too: its colours are the picture's, its fourth bytes the copy's,
    // which is what EmbeddedMaskXKV reads.
    const bool copied = shape.depth == 32 && id.decl.rfind("EmbeddedMaskXKV(", 0) == 0 &&
                        !id.setter &&
                        (f.what == "REALLockPictureDescription" || f.what == "GetObjectA");
    if (o.checked && clean.checked && !undrawn && !copied) {
      EXPECT_TRUE(o.failure || o.text == clean.text)
          << where << ": neither the failure result nor the clean result\n  got  " << o.text
          << "\n  want " << clean.text;
    }
    const Exception* x = ExpectedException(id, f);
    if (x) {
      ++exceptions_;
      if (f.what == "REALLockObject") {
        for (const std::string& err : o.books.errors)
          EXPECT_TRUE(err.find("unknown") != std::string::npos ||
                      err.find("destroyed while") != std::string::npos)
              << where << ": " << err;
      } else {
        EXPECT_FALSE(o.books.Balanced()) << where << ": expected unbalanced (" << x->why
                                         << "), now balanced: drop the exception";
      }
    } else {
      EXPECT_TRUE(o.books.Balanced()) << where << ": " << o.books.Report();
    }
  }

  void Sweep(const Shape& shape) {
    const EntryId& id = GetParam();
    const Outcome clean = RunCase(id, shape, {});
    ++RunsPerMode()[Mode::None];
    ASSERT_FALSE(clean.threw);
    ASSERT_TRUE(clean.books.Balanced())
        << id.decl << ", " << shape.Label() << ": " << clean.books.Report();
    for (const char* s : kServices) {
      auto it = clean.calls.find(s);
      if (it == clean.calls.end()) continue;
      for (int k = 1; k <= it->second; ++k) {
        Check(id, shape, {Mode::Once, s, k}, clean);
        Check(id, shape, {Mode::From, s, k}, clean);
      }
      Check(id, shape, {Mode::Withheld, s, 0}, clean);
    }
#if !defined(_WIN32)
    for (const auto& [call, n] : clean.platform)
      for (int k = 1; k <= int(n); ++k) {
        Check(id, shape, {Mode::Platform, call, k}, clean);
        Check(id, shape, {Mode::PlatformFrom, call, k}, clean);
      }
    if (AllocationHookAvailable())
      for (int k = 1; k <= int(clean.allocations); ++k) {
        Check(id, shape, {Mode::Alloc, "", k}, clean);
        Check(id, shape, {Mode::AllocFrom, "", k}, clean);
      }
#endif
    if (id.decl.rfind("BuildPictureWithPicHandleDataXKV", 0) == 0 && shape.nilAt < 0) {
      Fault inProcess{Mode::QuickTime, "0", 0};
      const Outcome here = RunCase(id, shape, inProcess);
      ASSERT_FALSE(here.threw);
      ASSERT_FALSE(here.failure) << "the import in this program works";
      for (std::uint32_t sel : {qt::kSelCopyBytesToHandle, qt::kSelPictureToDIB}) {
        auto it = here.quickTime.find(sel);
        ASSERT_NE(it, here.quickTime.end());
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08X", sel);
        for (int k = 1; k <= it->second; ++k) {
          ++RunsPerMode()[Mode::QuickTime];
          const Outcome o = RunCase(id, shape, {Mode::QuickTime, hex, k});
          EXPECT_FALSE(o.threw);
          EXPECT_TRUE(o.failure) << "QuickTime " << hex << " k=" << k << ": " << o.text;
          EXPECT_TRUE(o.books.Balanced()) << "QuickTime " << hex << ": " << o.books.Report();
        }
      }
    }
  }
  int exceptions_ = 0;
};

// Every depth with and without a mask; then nil in each object position.
TEST_P(FaultSweep, EveryCallFailsInTurn) {
  const EntryId& id = GetParam();
  for (int depth : {32, 24, 8})
    for (bool mask : {false, true}) Sweep({depth, mask, -1});
  std::vector<int> nils;
  {
    Host h(TestHostOptions());
    const CatalogueEntry* e = FindEntry(h, id);
    ASSERT_NE(e, nullptr);
    if (e->kind != EntryKind::Global) nils.push_back(0);
    if (e->kind != EntryKind::Property)
      for (std::size_t i = 0; i < e->decl.params.size(); ++i)
        if (IsObject(e->decl.params[i].type) ||
            (id.decl.rfind("BuildPictureWithGWorldHandleXKV", 0) == 0 && i == 0))
          nils.push_back(int(i) + 1);
  }
  for (int at : nils) Sweep({32, false, at});
  std::printf("runs at %s:", xkv::LevelName(xkv::RunLevel()));
  for (const auto& [mode, n] : RunsPerMode())
    std::printf(" %s=%zu", Fault{mode, "", 0}.Label().c_str(), n);
  std::printf(" exceptions=%d\n", exceptions_);
}

INSTANTIATE_TEST_SUITE_P(Catalogue, FaultSweep, ::testing::ValuesIn(SweptEntries()),
                         [](const auto& test) { return TestName(test.param, test.index); });

}  // namespace
}  // namespace xkvtest
