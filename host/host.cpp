#include "host/host.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include "host/host_impl.h"
#include "host/invoke.h"

namespace xkvhost {

// The DrawPicture method that the host hands out through REALLoadObjectMethod.
const char* const kDrawPictureDeclaration =
    "DrawPicture( p as Picture, x as Integer, y as Integer, dw as Integer, dh as Integer, sx as "
    "Integer, sy as Integer, sw as Integer, sh as Integer )";

namespace {

Host* g_current = nullptr;
Host::Impl* g_impl = nullptr;

Host::Impl& Now() {
  if (!g_impl) throw std::logic_error("host service called with no host");
  return *g_impl;
}

std::uint64_t U(std::uintptr_t v) { return static_cast<std::uint64_t>(v); }
std::uint64_t U(const void* p) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
}
std::uint64_t I(std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }

}  // namespace

void Host::Impl::Destroy(Ref r) {
  auto it = objects.find(r);
  if (it == objects.end()) return;
  HostObject* o = it->second.get();
  switch (o->kind) {
    case Kind::Picture: {
      auto* p = static_cast<PictureObject*>(o);
      if (p->descriptionLocks) Error("picture destroyed while its description is locked");
      Ref mask = p->mask;
      p->mask = 0;
      FreePackedDIBs(*p);
      if (p->bitmap) DeleteObject(p->bitmap);
      objects.erase(it);
      if (mask) Release(mask, "mask release");
      return;
    }
    case Kind::Graphics: {
      ReleaseGraphicsDC(*static_cast<GraphicsObject*>(o));
      Ref pic = static_cast<GraphicsObject*>(o)->picture;
      objects.erase(it);
      if (pic) Release(pic, "graphics release");
      return;
    }
    case Kind::Exception: {
      Ref msg = static_cast<ExceptionObject*>(o)->message;
      objects.erase(it);
      if (msg) Release(msg, "exception release");
      return;
    }
    case Kind::Instance: {
      auto* inst = static_cast<InstanceObject*>(o);
      // The destructor runs while the instance still exists; it may call back.
      o->refs = 1;
      if (inst->cls && inst->cls->destructor) {
        Slot s{false, r, 0};
        InvokeSlots(inst->cls->destructor, ReturnKind::Void, &s, 1);
      }
      it = objects.find(r);
      inst = static_cast<InstanceObject*>(it->second.get());
      for (Word k = 0; inst->cls && k < inst->cls->dataOffset; ++k) {
        if (inst->memory[k] != kCanary) {
          Error("instance bytes before the instance record were written");
          break;
        }
      }
      objects.erase(it);
      return;
    }
    default:
      objects.erase(it);
      return;
  }
}

Ref Host::Impl::MakePicture(std::int32_t w, std::int32_t h, std::int32_t depth, PictureForm form,
                            std::uint32_t fill) {
  if (w <= 0 || h <= 0) return 0;
  if (depth != 32 && depth != 24 && depth != 8) return 0;
  const std::uint64_t rowBytes = ((std::uint64_t(w) * depth + 31) / 32) * 4;
  if (rowBytes * std::uint64_t(h) > host.options_.maxPictureBytes) return 0;
  struct {
    BITMAPINFOHEADER header;
    RGBQUAD colors[256];
  } info{};
  info.header.biSize = sizeof(BITMAPINFOHEADER);
  info.header.biWidth = w;
  info.header.biHeight = -h;  // top-down: row 0 is the top row
  info.header.biPlanes = 1;
  info.header.biBitCount = static_cast<WORD>(depth);
  info.header.biCompression = BI_RGB;
  if (depth == 8) {
    info.header.biClrUsed = 256;
    for (int i = 0; i < 256; ++i) {
      info.colors[i] = RGBQUAD{static_cast<BYTE>(i), static_cast<BYTE>(i), static_cast<BYTE>(i), 0};
    }
  }
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS,
                                 &bits, nullptr, 0);
  if (!bmp || !bits) return 0;
  auto p = std::make_unique<PictureObject>();
  p->width = w;
  p->height = h;
  p->depth = depth;
  p->rowBytes = static_cast<std::int32_t>(rowBytes);
  p->form = form;
  p->bitmap = bmp;
  p->bits = static_cast<std::uint8_t*>(bits);
  // Sections start zeroed, so a fill of 0 needs no pass.
  for (std::int32_t y = 0; fill != 0 && y < h; ++y) {
    std::uint8_t* row = p->bits + std::size_t(y) * rowBytes;
    for (std::int32_t x = 0; x < w; ++x) {
      if (depth == 32)
        std::memcpy(row + 4 * x, &fill, 4);
      else if (depth == 24)
        row[3 * x] = fill & 0xFF, row[3 * x + 1] = (fill >> 8) & 0xFF,
                row[3 * x + 2] = (fill >> 16) & 0xFF;
      else
        row[x] = static_cast<std::uint8_t>(fill);
    }
  }
  return Add(std::move(p));
}

// ------------------------------------------------------------- services
namespace {

#define SVC extern "C"

SVC void Svc_RegisterPluginVersion(std::int32_t version) {
  Host::Impl& h = Now();
  h.Begin("RegisterPluginVersion", {I(version)});
  h.pluginVersion = version;
}

SVC std::int32_t Svc_PluginRegisterClass(Word* record) {
  Host::Impl& h = Now();
  if (h.Begin("PluginRegisterClass", {U(record)},
              record ? reinterpret_cast<const char*>(record[1]) : ""))
    return 0;
  h.RegisterClass(record, false);
  return 1;
}

SVC std::int32_t Svc_PluginRegisterClassExtension(Word* record) {
  Host::Impl& h = Now();
  if (h.Begin("PluginRegisterClassExtension", {U(record)},
              record ? reinterpret_cast<const char*>(record[1]) : ""))
    return 0;
  h.RegisterClass(record, true);
  return 1;
}

SVC std::int32_t Svc_PluginRegisterMethod(const Word* record) {
  Host::Impl& h = Now();
  if (h.Begin("PluginRegisterMethod", {U(record)},
              record ? reinterpret_cast<const char*>(record[2]) : ""))
    return 0;
  h.RegisterGlobal(record);
  return 1;
}

SVC std::int32_t Svc_REALenterMovies() {
  Host::Impl& h = Now();
  if (h.Begin("REALenterMovies", {})) return 0;
  ++h.enterMovies;
  return 1;
}

SVC Ref Svc_PluginNewInstance(const char* className) {
  Host::Impl& h = Now();
  if (h.Begin("PluginNewInstance", {}, className ? className : "")) return 0;
  if (!className) return 0;
  if (std::string(className) == "NilObjectException") {
    auto e = std::make_unique<ExceptionObject>();
    e->className = className;
    return h.Add(std::move(e));
  }
  return h.host.NewInstance(className).release();
}

SVC std::int32_t Svc_RuntimeRaiseException(Ref exception) {
  Host::Impl& h = Now();
  if (h.Begin("RuntimeRaiseException", {U(exception)})) return 0;
  if (!h.As<ExceptionObject>(exception, Kind::Exception)) {
    if (exception) h.Error("RuntimeRaiseException on an object that is not an exception");
    return 0;
  }
  // The raise takes over the creation reference; the exception reaches the
  // caller once the plugin method has returned.
  if (h.pendingException) h.Release(h.pendingException, "replaced exception");
  h.pendingException = exception;
  return 1;
}

SVC RBool Svc_REALSetPropValueString(Ref object, const char* property, Ref value) {
  Host::Impl& h = Now();
  if (h.Begin("REALSetPropValueString", {U(object), U(value)}, property ? property : "")) return 0;
  auto* e = h.As<ExceptionObject>(object, Kind::Exception);
  if (!e || !property || std::string(property) != "Message") return 0;
  if (value && !h.As<StringObject>(value, Kind::String)) {
    h.Error("REALSetPropValueString with a value that is not a string");
    return 0;
  }
  if (value) h.AddRef(value, "REALSetPropValueString");
  Ref old = e->message;
  e->message = value;
  if (old) h.Release(old, "REALSetPropValueString");
  return 1;
}

SVC RBool Svc_REALGetPropValueInt(Ref object, const char* property, std::int32_t* value) {
  Host::Impl& h = Now();
  if (h.Begin("REALGetPropValueInt", {U(object)}, property ? property : "")) return 0;
  if (!property || !value) return 0;
  const std::string name = property;
  if (PictureObject* p = h.Pic(object)) {
    if (name == "Width") return *value = p->width, 1;
    if (name == "Height") return *value = p->height, 1;
    if (name == "Depth") return *value = p->depth, 1;
    return 0;
  }
  if (auto* b = h.As<MemoryBlockObject>(object, Kind::MemoryBlock)) {
    if (name == "Size" && b->sizeKnown)
      return *value = static_cast<std::int32_t>(b->bytes.size()), 1;
    return 0;
  }
  return 0;
}

SVC Ref Svc_REALBuildString(const void* bytes, std::int32_t length) {
  Host::Impl& h = Now();
  if (h.Begin("REALBuildString", {U(bytes), I(length)},
              bytes && length > 0 ? std::string(static_cast<const char*>(bytes), length) : ""))
    return 0;
  if (length < 0 || (!bytes && length > 0)) return 0;
  auto s = std::make_unique<StringObject>();
  s->storage.resize(std::size_t(length) + 1);
  if (length) std::memcpy(s->storage.data() + 1, bytes, std::size_t(length));
  s->words[1] = reinterpret_cast<Word>(s->storage.data());
  s->words[3] = static_cast<Word>(length);
  Ref r = reinterpret_cast<Ref>(s->words);
  return h.Add(std::move(s), r);
}

SVC void Svc_REALSetStringEncoding(Ref string, std::uint32_t encoding) {
  Host::Impl& h = Now();
  if (h.Begin("REALSetStringEncoding", {U(string), encoding})) return;
  if (auto* s = h.As<StringObject>(string, Kind::String))
    s->encoding = encoding;
  else if (string)
    h.Error("REALSetStringEncoding on an object that is not a string");
}

SVC void Svc_REALUnlockString(Ref string) {
  Host::Impl& h = Now();
  if (h.Begin("REALUnlockString", {U(string)})) return;
  if (string && !h.As<StringObject>(string, Kind::String)) {
    h.Error("REALUnlockString on an object that is not a string");
    return;
  }
  h.Release(string, "REALUnlockString");
}

SVC std::int32_t Svc_REALLockObject(Ref object) {
  Host::Impl& h = Now();
  if (h.Begin("REALLockObject", {U(object)})) return 0;
  h.AddRef(object, "REALLockObject");
  return 1;
}

SVC std::int32_t Svc_REALUnlockObject(Ref object) {
  Host::Impl& h = Now();
  if (h.Begin("REALUnlockObject", {U(object)})) return 0;
  h.Release(object, "REALUnlockObject");
  return 1;
}

SVC Ref Svc_newPicture(std::int32_t w, std::int32_t hgt, std::int32_t depth) {
  Host::Impl& h = Now();
  if (h.Begin("newPicture", {I(w), I(hgt), I(depth)})) return 0;
  if (w <= 0 || hgt <= 0) return 0;
  const std::int64_t grow = h.NewPictureGrowth();
  if (std::int64_t{w} + grow > INT32_MAX || std::int64_t{hgt} + grow > INT32_MAX) return 0;
  return h.MakePicture(static_cast<std::int32_t>(w + grow), static_cast<std::int32_t>(hgt + grow),
                       depth, PictureForm::DIB, h.NewPictureFill());
}

SVC RBool Svc_REALLockPictureDescription(Ref picture, Word* description, std::int32_t kind) {
  Host::Impl& h = Now();
  if (h.Begin("REALLockPictureDescription", {U(picture), U(description), I(kind)})) return 0;
  PictureObject* p = h.Pic(picture);
  if (!p || !description) return 0;
  if (p->form == PictureForm::Undescribable) return 0;
  std::memset(description, 0, 6 * sizeof(Word));
  if (p->form == PictureForm::DIB && kind == 7) {
    description[0] = 7;
    description[1] = reinterpret_cast<Word>(p->bitmap);
  } else {
    description[0] = 2;  // a form the plugin does not take
    description[1] = reinterpret_cast<Word>(p->bits);
  }
  ++p->descriptionLocks;
  return 1;
}

SVC void Svc_lockPictureDescription(Ref picture, Word* description) {
  Host::Impl& h = Now();
  if (h.Begin("lockPictureDescription", {U(picture), U(description)})) return;
  PictureObject* p = h.Pic(picture);
  if (!p || !description) return;
  h.DescribeAsPackedDIB(*p, description);
}

SVC void Svc_unlockPictureDescription(Ref picture) {
  Host::Impl& h = Now();
  if (h.Begin("unlockPictureDescription", {U(picture)})) return;
  PictureObject* p = h.Pic(picture);
  if (!p) {
    if (picture) h.Error("unlockPictureDescription on an unknown picture");
    return;
  }
  if (p->descriptionLocks == 0) {
    h.Error("unlockPictureDescription on a picture that is not locked");
    return;
  }
  --p->descriptionLocks;
  h.ReleasePackedDIB(*p);
}

SVC Ref Svc_pluginPictureGraphicsGetter(Ref picture) {
  Host::Impl& h = Now();
  if (h.Begin("pluginPictureGraphicsGetter", {U(picture)})) return 0;
  return h.host.NewGraphics(picture).release();
}

SVC void Svc_DrawPicture(Ref g, Ref p, std::int32_t x, std::int32_t y, std::int32_t dw,
                         std::int32_t dh, std::int32_t sx, std::int32_t sy, std::int32_t sw,
                         std::int32_t sh) {
  Host::Impl& h = Now();
  if (h.Begin("DrawPicture", {U(g), U(p), I(x), I(y), I(dw), I(dh), I(sx), I(sy), I(sw), I(sh)}))
    return;
  h.host.DrawPicture(g, p, x, y, dw, dh, sx, sy, sw, sh);
}

SVC void* Svc_REALLoadObjectMethod(Ref object, const char* declaration) {
  Host::Impl& h = Now();
  if (h.Begin("REALLoadObjectMethod", {U(object)}, declaration ? declaration : "")) return nullptr;
  if (h.As<GraphicsObject>(object, Kind::Graphics) && declaration &&
      std::string(declaration) == kDrawPictureDeclaration) {
    return reinterpret_cast<void*>(&Svc_DrawPicture);
  }
  return nullptr;
}

SVC Ref Svc_REALGetPictureMask(Ref picture, RBool flag) {
  Host::Impl& h = Now();
  if (h.Begin("REALGetPictureMask", {U(picture), I(flag)})) return 0;
  PictureObject* p = h.Pic(picture);
  if (!p || !p->mask) return 0;
  h.AddRef(p->mask, "REALGetPictureMask");
  return p->mask;
}

SVC void* Svc_REALGraphicsDC(Ref graphics) {
  Host::Impl& h = Now();
  if (h.Begin("REALGraphicsDC", {U(graphics)})) return nullptr;
  return h.GraphicsDC(graphics);
}

SVC Ref Svc_REALBuildPictureFromGWorld(Word gworld, RBool bypass) {
  Host::Impl& h = Now();
  if (h.Begin("REALBuildPictureFromGWorld", {U(gworld), I(bypass)})) return 0;
  return h.PictureFromGWorld(gworld, (bypass & 0xFF) != 0);
}

SVC Ref Svc_REALBuildPictureFromDIB(void* dib, RBool flag) {
  Host::Impl& h = Now();
  if (h.Begin("REALBuildPictureFromDIB", {U(dib), I(flag)})) return 0;
  return h.PictureFromPackedDIB(dib, (flag & 0xFF) != 0);
}

SVC Ref Svc_newMemoryBlock(std::int32_t size) {
  Host::Impl& h = Now();
  if (h.Begin("newMemoryBlock", {I(size)})) return 0;
  return h.host.NewMemoryBlock(size).release();
}

SVC void* Svc_memoryBlockGetPtr(Ref block) {
  Host::Impl& h = Now();
  if (h.Begin("memoryBlockGetPtr", {U(block)})) return nullptr;
  auto* b = h.As<MemoryBlockObject>(block, Kind::MemoryBlock);
  if (!b) return nullptr;
  return b->bytes.data();
}

#undef SVC

struct ServiceAddress {
  const char* name;
  void* address;
};

#define XKV_SVC(name) \
  { #name, reinterpret_cast < void*>(&Svc_##name) }
const ServiceAddress kServices[] = {
    XKV_SVC(RegisterPluginVersion),
    XKV_SVC(PluginRegisterClass),
    XKV_SVC(PluginRegisterClassExtension),
    XKV_SVC(PluginRegisterMethod),
    XKV_SVC(REALenterMovies),
    XKV_SVC(PluginNewInstance),
    XKV_SVC(RuntimeRaiseException),
    XKV_SVC(REALSetPropValueString),
    XKV_SVC(REALGetPropValueInt),
    XKV_SVC(REALBuildString),
    XKV_SVC(REALSetStringEncoding),
    XKV_SVC(REALUnlockString),
    XKV_SVC(REALLockObject),
    XKV_SVC(REALUnlockObject),
    XKV_SVC(newPicture),
    XKV_SVC(REALLockPictureDescription),
    XKV_SVC(lockPictureDescription),
    XKV_SVC(unlockPictureDescription),
    XKV_SVC(pluginPictureGraphicsGetter),
    XKV_SVC(REALLoadObjectMethod),
    XKV_SVC(REALGetPictureMask),
    XKV_SVC(REALGraphicsDC),
    XKV_SVC(REALBuildPictureFromGWorld),
    XKV_SVC(REALBuildPictureFromDIB),
    XKV_SVC(newMemoryBlock),
    XKV_SVC(memoryBlockGetPtr),
};
#undef XKV_SVC

extern "C" void* HostResolve(const char* name) {
  if (!g_impl || !name) return nullptr;
  return g_impl->Resolve(name);
}

}  // namespace

// ------------------------------------------------------------- start-up
std::uint32_t Host::Impl::NewPictureFill() const { return host.options_.newPictureFill; }
std::int32_t Host::Impl::NewPictureGrowth() const { return host.options_.newPictureGrowth; }

void* Host::Impl::Resolve(const char* name) {
  host.lookups_.push_back(name);
  if (host.withheld_.count(name)) return nullptr;
  for (const ServiceAddress& s : kServices)
    if (std::strcmp(s.name, name) == 0) return s.address;
  return nullptr;
}

namespace {
const char* Text(Word w) { return w ? reinterpret_cast<const char*>(w) : ""; }
}  // namespace

void Host::AddMethodEntries(const Word* methods, Word count, EntryKind kind, PluginClass* cls,
                            const std::string& className) {
  for (Word i = 0; methods && i < count; ++i) {
    const Word* m = methods + 4 * i;
    std::string error;
    auto decl = ParseDeclaration(Text(m[2]), &error);
    if (!decl) {
      impl_->Error("unreadable declaration \"" + std::string(Text(m[2])) + "\": " + error);
      continue;
    }
    CatalogueEntry e{kind, className, *decl};
    e.function = reinterpret_cast<void*>(m[0]);
    e.setter = reinterpret_cast<void*>(m[1]);
    e.cls = cls;
    if (m[3] != 0) impl_->Error("method record flags are not 0: " + decl->text);
    catalogue_.push_back(std::move(e));
  }
}

void Host::Impl::RegisterClass(Word* record, bool extension) {
  if (!record) return;
  if (record[0] != 9) Error("class record version is not 9");
  const std::string name = Text(record[1]);
  if (extension) {
    EntryKind kind = name == "Picture"    ? EntryKind::PictureMethod
                     : name == "graphics" ? EntryKind::GraphicsMethod
                                          : EntryKind::Global;
    if (kind == EntryKind::Global) {
      Error("extension of an unknown host class " + name);
      return;
    }
    host.AddMethodEntries(reinterpret_cast<const Word*>(record[9]), record[10], kind, nullptr,
                          name);
    return;
  }
  auto cls = std::make_unique<PluginClass>();
  cls->name = name;
  cls->record = record;
  cls->dataSize = record[3];
  cls->constructor = reinterpret_cast<void*>(record[5]);
  cls->destructor = reinterpret_cast<void*>(record[6]);
  cls->dataOffset = host.options_.instanceDataOffset;
  record[4] = cls->dataOffset;  // where every function of the class finds its record
  PluginClass* c = cls.get();
  host.classes_.push_back(std::move(cls));
  CatalogueEntry ce{EntryKind::Class, name, Declaration{name, name, {}, ParamType::None}};
  ce.cls = c;
  host.catalogue_.push_back(ce);
  const Word* props = reinterpret_cast<const Word*>(record[7]);
  for (Word i = 0; props && i < record[8]; ++i) {
    const Word* p = props + 10 * i;
    auto type = ParseType(Text(p[2]));
    if (!type) {
      Error("property " + std::string(Text(p[1])) + " has an unknown type");
      continue;
    }
    CatalogueEntry e{EntryKind::Property, name, Declaration{Text(p[1]), Text(p[1]), {}, *type}};
    e.typeText = Text(p[2]);
    constexpr Word kStandard = ~Word{0};
    e.standardGetter = p[4] == kStandard;
    e.standardSetter = p[5] == kStandard;
    e.function = e.standardGetter ? nullptr : reinterpret_cast<void*>(p[4]);
    e.setter = e.standardSetter ? nullptr : reinterpret_cast<void*>(p[5]);
    e.parameter = p[6];
    e.cls = c;
    if ((e.standardGetter || e.standardSetter) &&
        p[6] + (*type == ParamType::Double ? 8 : sizeof(Word)) > c->dataSize)
      Error("property " + e.decl.name + " lies outside the instance record");
    host.catalogue_.push_back(std::move(e));
  }
  host.AddMethodEntries(reinterpret_cast<const Word*>(record[9]), record[10],
                        EntryKind::ClassMethod, c, name);
}

void Host::Impl::RegisterGlobal(const Word* record) {
  if (!record) return;
  host.AddMethodEntries(record, 1, EntryKind::Global, nullptr, "");
}

// ------------------------------------------------------------- Host

Host::Host(HostOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>(*this)) {
  if (g_impl) throw std::logic_error("only one host at a time");
  g_current = this;
  g_impl = impl_.get();
  baseGdi_ = xkv::platform::NativeGdiObjects();
  baseGlobal_ = xkv::platform::NativeGlobalBlocks();
  impl_->NoteQuickTimeBooks();
  if (options_.callMain) CallPluginMain();
}

Host::~Host() {
  // Whatever is still alive goes now; the books were read before this.
  if (impl_->pendingException) impl_->Release(impl_->pendingException, "pending exception");
  impl_->pendingException = 0;
  // Graphics first: their device contexts hold their pictures' bitmaps.
  std::vector<Ref> graphics;
  for (auto& [ref, o] : impl_->objects)
    if (o->kind == Kind::Graphics) graphics.push_back(ref);
  for (Ref g : graphics) impl_->Destroy(g);
  while (!impl_->objects.empty()) impl_->Destroy(impl_->objects.begin()->first);
  impl_->objects.clear();
  if (!impl_->sharedLibrary) xkv::platform::UnloadLibraryFile(impl_->library);
  g_impl = nullptr;
  g_current = nullptr;
}

Host* Host::Current() { return g_current; }
void* (*Host::Resolver())(const char*) { return &HostResolve; }
int Host::pluginVersion() const { return impl_->pluginVersion; }
std::size_t Host::enterMoviesCalls() const { return impl_->enterMovies; }

namespace {
// The plugin as most hosts share it: loaded once for the process. Services are
// cached inside it, and stay valid because they route to the current host.
xkv::platform::LoadedLibrary g_sharedLibrary;
std::string g_sharedPath;
}  // namespace

void Host::CallPluginMain() {
  std::string path = options_.pluginPath;
  if (path.empty())
    path = xkv::platform::ProgramDirectory() + "/" + xkv::platform::PluginFileName();
  std::string error;
  if (options_.freshPluginCopy) {
    impl_->library = xkv::platform::LoadLibraryFile(path, true, &error);
    impl_->sharedLibrary = false;
  } else {
    if (!g_sharedLibrary.handle || g_sharedPath != path) {
      g_sharedLibrary = xkv::platform::LoadLibraryFile(path, false, &error);
      g_sharedPath = path;
    }
    impl_->library = g_sharedLibrary;
    impl_->sharedLibrary = true;
  }
  if (!impl_->library.handle) throw std::runtime_error("cannot load the plugin: " + error);
  void* main = xkv::platform::LibraryExport(impl_->library, "REALPluginMain");
  if (!main) throw std::runtime_error("the plugin has no REALPluginMain: " + path);
  catalogue_.clear();
  classes_.clear();
  reinterpret_cast<void (*)(void* (*)(const char*))>(main)(&HostResolve);
}

const CatalogueEntry* Host::Find(EntryKind kind, const std::string& declaration,
                                 const std::string& className) const {
  for (const CatalogueEntry& e : catalogue_)
    if (e.kind == kind && e.decl.text == declaration &&
        (className.empty() || e.className == className))
      return &e;
  return nullptr;
}

std::vector<const CatalogueEntry*> Host::FindByName(const std::string& name) const {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::vector<const CatalogueEntry*> out;
  for (const CatalogueEntry& e : catalogue_)
    if (e.kind != EntryKind::Property && lower(e.decl.name) == lower(name)) out.push_back(&e);
  return out;
}

PluginClass* Host::Class(const std::string& name) {
  for (auto& c : classes_)
    if (c->name == name) return c.get();
  return nullptr;
}

std::string CatalogueEntry::Line() const {
  switch (kind) {
    case EntryKind::Class:
      return "class " + className;
    case EntryKind::Property:
      return "property " + className + "." + decl.name + " as " + typeText;
    case EntryKind::ClassMethod:
      return "method " + className + "." + decl.text;
    case EntryKind::GraphicsMethod:
      return "graphics " + decl.text;
    case EntryKind::PictureMethod:
      return "Picture " + decl.text;
    case EntryKind::Global:
      return "global " + decl.text;
  }
  return {};
}

// ------------------------------------------------------------- calls
namespace {

Slot SlotOf(const Value& v, ParamType t) {
  Slot s;
  if (t == ParamType::Double) {
    s.isDouble = true;
    s.dbl = v.d;
  } else if (IsObjectType(t)) {
    s.word = v.ref;
  } else {
    s.word = static_cast<std::uintptr_t>(static_cast<std::intptr_t>(v.i));
  }
  return s;
}

ReturnKind ReturnOf(ParamType t) {
  if (t == ParamType::None) return ReturnKind::Void;
  if (t == ParamType::Double) return ReturnKind::Double;
  if (IsObjectType(t)) return ReturnKind::Word;
  return ReturnKind::Int32;
}

Value ValueOf(const Returned& r, ParamType t) {
  Value v;
  v.type = t;
  if (t == ParamType::Double)
    v.d = r.d;
  else if (IsObjectType(t))
    v.ref = r.w;
  else if (t == ParamType::Boolean)
    v.i = (r.i & 0xFF) != 0;
  else
    v.i = r.i;
  return v;
}

}  // namespace

CallResult Host::Call(const CatalogueEntry& e, Ref self, std::vector<Value>& args) {
  CallResult result;
  const bool hasSelf = e.kind != EntryKind::Global;
  if (args.size() != e.decl.params.size() || args.size() + hasSelf > kMaxCallSlots || !e.function) {
    result.found = false;
    return result;
  }
  Slot slots[kMaxCallSlots];
  std::size_t n = 0;
  if (hasSelf) slots[n++] = Slot{false, self, 0};
  // By-reference arguments: the address of the caller's variable.
  std::vector<Word> words(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Param& p = e.decl.params[i];
    if (p.byref) {
      if (IsObjectType(p.type)) words[i] = args[i].ref;
      Word address = reinterpret_cast<Word>(&args[i].i);
      if (IsObjectType(p.type)) address = reinterpret_cast<Word>(&words[i]);
      if (p.type == ParamType::Double) address = reinterpret_cast<Word>(&args[i].d);
      slots[n++] = Slot{false, address, 0};
    } else {
      slots[n++] = SlotOf(args[i], p.type);
    }
  }
  Returned r = InvokeSlots(e.function, ReturnOf(e.decl.result), slots, n);
  for (std::size_t i = 0; i < args.size(); ++i)
    if (e.decl.params[i].byref && IsObjectType(e.decl.params[i].type)) args[i].ref = words[i];
  result.value = ValueOf(r, e.decl.result);
  DeliverException(result);
  return result;
}

// A raised exception reaches the caller once the plugin function has returned.
void Host::DeliverException(CallResult& result) {
  if (!impl_->pendingException) return;
  Ref ex = impl_->pendingException;
  impl_->pendingException = 0;
  result.raised = true;
  if (auto* o = impl_->As<ExceptionObject>(ex, Kind::Exception)) {
    result.exceptionClass = o->className;
    result.exceptionMessage = o->message ? StringBytes(o->message) : std::string();
  }
  impl_->Release(ex, "delivered exception");
}

CallResult Host::CallSetter(const CatalogueEntry& e, Ref self, std::vector<Value> args, Value v) {
  CallResult result;
  const bool hasSelf = e.kind != EntryKind::Global;
  if (!e.setter || args.size() != e.decl.params.size() ||
      args.size() + hasSelf + 1 > kMaxCallSlots) {
    result.found = false;
    return result;
  }
  Slot slots[kMaxCallSlots];
  std::size_t n = 0;
  if (hasSelf) slots[n++] = Slot{false, self, 0};
  for (std::size_t i = 0; i < args.size(); ++i) slots[n++] = SlotOf(args[i], e.decl.params[i].type);
  slots[n++] = SlotOf(v, e.decl.result);
  InvokeSlots(e.setter, ReturnKind::Void, slots, n);
  DeliverException(result);
  return result;
}

CallResult Host::CallPicture(const std::string& decl, Ref picture, std::vector<Value> args) {
  const CatalogueEntry* e = Find(EntryKind::PictureMethod, decl);
  if (!e) return CallResult{{}, false, {}, {}, false};
  return Call(*e, picture, args);
}

CallResult Host::CallGlobal(const std::string& decl, std::vector<Value> args) {
  const CatalogueEntry* e = Find(EntryKind::Global, decl);
  if (!e) return CallResult{{}, false, {}, {}, false};
  return Call(*e, 0, args);
}

CallResult Host::CallMethod(const std::string& cls, const std::string& decl, Ref instance,
                            std::vector<Value> args) {
  const CatalogueEntry* e = Find(EntryKind::ClassMethod, decl, cls);
  if (!e) e = Find(EntryKind::GraphicsMethod, decl);
  if (!e) return CallResult{{}, false, {}, {}, false};
  return Call(*e, instance, args);
}

// ------------------------------------------------------------- instances
Obj Host::NewInstance(const std::string& className) {
  PluginClass* cls = Class(className);
  if (!cls) return Obj();
  auto inst = std::make_unique<InstanceObject>();
  inst->cls = cls;
  inst->size = cls->dataOffset + cls->dataSize;
  inst->memory.reset(new std::uint8_t[inst->size]());
  std::memset(inst->memory.get(), kCanary, cls->dataOffset);
  Ref r = reinterpret_cast<Ref>(inst->memory.get());
  impl_->Add(std::move(inst), r);
  if (cls->constructor) {
    Slot s{false, r, 0};
    InvokeSlots(cls->constructor, ReturnKind::Void, &s, 1);
  }
  return Obj(this, r);
}

namespace {
const CatalogueEntry* FindProperty(const std::vector<CatalogueEntry>& cat, const PluginClass* cls,
                                   const std::string& name) {
  for (const CatalogueEntry& e : cat)
    if (e.kind == EntryKind::Property && e.cls == cls && e.decl.name == name) return &e;
  return nullptr;
}
}  // namespace

Value Host::GetProperty(Ref instance, const std::string& name) {
  auto* inst = impl_->As<InstanceObject>(instance, Kind::Instance);
  if (!inst) return Value{};
  const CatalogueEntry* e = FindProperty(catalogue_, inst->cls, name);
  if (!e) return Value{};
  if (!e->standardGetter) {
    Slot s[2] = {{false, instance, 0}, {false, 0, 0}};
    return ValueOf(InvokeSlots(e->function, ReturnOf(e->decl.result), s, 2), e->decl.result);
  }
  std::uint8_t* field = inst->memory.get() + inst->cls->dataOffset + e->parameter;
  Value v;
  v.type = e->decl.result;
  if (e->decl.result == ParamType::Double)
    std::memcpy(&v.d, field, sizeof v.d);
  else if (IsObjectType(e->decl.result)) {
    std::memcpy(&v.ref, field, sizeof v.ref);
    if (v.ref) impl_->AddRef(v.ref, "property read");  // the reader owns what it gets
  } else
    std::memcpy(&v.i, field, sizeof v.i);
  return v;
}

bool Host::SetProperty(Ref instance, const std::string& name, Value v) {
  auto* inst = impl_->As<InstanceObject>(instance, Kind::Instance);
  if (!inst) return false;
  const CatalogueEntry* e = FindProperty(catalogue_, inst->cls, name);
  if (!e) return false;
  if (!e->standardSetter) {
    Slot s[3] = {{false, instance, 0}, {false, 0, 0}, SlotOf(v, e->decl.result)};
    InvokeSlots(e->setter, ReturnKind::Void, s, 3);
    return true;
  }
  std::uint8_t* field = inst->memory.get() + inst->cls->dataOffset + e->parameter;
  if (e->decl.result == ParamType::Double)
    std::memcpy(field, &v.d, sizeof v.d);
  else if (IsObjectType(e->decl.result)) {
    Ref old;
    std::memcpy(&old, field, sizeof old);
    if (v.ref) impl_->AddRef(v.ref, "property write");
    std::memcpy(field, &v.ref, sizeof v.ref);
    if (old) impl_->Release(old, "property write");
  } else
    std::memcpy(field, &v.i, sizeof v.i);
  return true;
}

// ------------------------------------------------------------- objects
Obj& Obj::operator=(Obj&& o) noexcept {
  if (this != &o) {
    reset();
    host_ = o.host_;
    ref_ = o.release();
  }
  return *this;
}

void Obj::reset() {
  if (ref_ && host_) host_->Unlock(ref_);
  ref_ = 0;
}

Obj Host::NewPicture(std::int32_t w, std::int32_t h, std::int32_t depth, PictureForm form) {
  return Obj(this, impl_->MakePicture(w, h, depth, form, options_.newPictureFill));
}

Obj Host::MakePicture(std::int32_t w, std::int32_t h, std::int32_t depth,
                      const std::function<std::uint32_t(int, int)>& pixel, PictureForm form) {
  Obj p = NewPicture(w, h, depth, form);
  if (p)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) SetPixel(p.get(), x, y, pixel(x, y));
  return p;
}

PictureInfo Host::Info(Ref picture) const {
  PictureObject* p = impl_->Pic(picture);
  if (!p) return {};
  return {p->width, p->height, p->depth, p->rowBytes, p->form};
}

std::uint32_t Host::Pixel(Ref picture, int x, int y) const {
  PictureObject* p = impl_->Pic(picture);
  if (!p || x < 0 || y < 0 || x >= p->width || y >= p->height)
    throw std::out_of_range("pixel outside the picture");
  const std::uint8_t* row = p->bits + std::size_t(y) * p->rowBytes;
  if (p->depth == 32) {
    std::uint32_t v;
    std::memcpy(&v, row + 4 * x, 4);
    return v;
  }
  if (p->depth == 24) return row[3 * x] | (row[3 * x + 1] << 8) | (row[3 * x + 2] << 16);
  return row[x];
}

void Host::SetPixel(Ref picture, int x, int y, std::uint32_t v) {
  PictureObject* p = impl_->Pic(picture);
  if (!p || x < 0 || y < 0 || x >= p->width || y >= p->height)
    throw std::out_of_range("pixel outside the picture");
  std::uint8_t* row = p->bits + std::size_t(y) * p->rowBytes;
  if (p->depth == 32)
    std::memcpy(row + 4 * x, &v, 4);
  else if (p->depth == 24)
    row[3 * x] = v & 0xFF, row[3 * x + 1] = (v >> 8) & 0xFF, row[3 * x + 2] = (v >> 16) & 0xFF;
  else
    row[x] = static_cast<std::uint8_t>(v);
}

std::uint8_t* Host::Bits(Ref picture) const {
  PictureObject* p = impl_->Pic(picture);
  return p ? p->bits : nullptr;
}

void Host::SetMask(Ref picture, Ref mask) {
  PictureObject* p = impl_->Pic(picture);
  if (!p) return;
  if (mask) impl_->AddRef(mask, "SetMask");
  Ref old = p->mask;
  p->mask = mask;
  if (old) impl_->Release(old, "SetMask");
}

Ref Host::Mask(Ref picture) const {
  PictureObject* p = impl_->Pic(picture);
  return p ? p->mask : 0;
}

Obj Host::NewGraphics(Ref picture) {
  if (!impl_->Pic(picture)) return Obj();
  auto g = std::make_unique<GraphicsObject>();
  g->picture = picture;
  impl_->AddRef(picture, "graphics");
  return Obj(this, impl_->Add(std::move(g)));
}

void Host::DrawPicture(Ref graphics, Ref source, int x, int y, int dw, int dh, int sx, int sy,
                       int sw, int sh) {
  auto* g = impl_->As<GraphicsObject>(graphics, Kind::Graphics);
  PictureObject* src = impl_->Pic(source);
  PictureObject* dst = g ? impl_->Pic(g->picture) : nullptr;
  if (!src || !dst || dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return;
  // Nearest-neighbour scaling of the source rectangle onto the target one.
  for (int ty = 0; ty < dh; ++ty) {
    const int py = y + ty;
    if (py < 0 || py >= dst->height) continue;
    const int qy = sy + int(std::int64_t(ty) * sh / dh);
    if (qy < 0 || qy >= src->height) continue;
    for (int tx = 0; tx < dw; ++tx) {
      const int px = x + tx;
      if (px < 0 || px >= dst->width) continue;
      const int qx = sx + int(std::int64_t(tx) * sw / dw);
      if (qx < 0 || qx >= src->width) continue;
      std::uint32_t v = Pixel(source, qx, qy);
      if (src->depth == 8) {
        std::uint32_t i = v & 0xFF;  // grey palette
        v = i | (i << 8) | (i << 16);
      }
      v &= 0x00FFFFFF;  // drawing carries colour, not the fourth byte
      if (dst->depth == 32) {
        std::uint8_t* d = dst->bits + std::size_t(py) * dst->rowBytes + 4 * px;
        std::memcpy(d, &v, 4);
      } else {
        SetPixel(g->picture, px, py, dst->depth == 8 ? (v & 0xFF) : v);
      }
    }
  }
}

Obj Host::NewString(const std::string& bytes, std::uint32_t encoding) {
  auto s = std::make_unique<StringObject>();
  s->storage.resize(bytes.size() + 1);
  std::memcpy(s->storage.data() + 1, bytes.data(), bytes.size());
  s->words[1] = reinterpret_cast<Word>(s->storage.data());
  s->words[3] = bytes.size();
  s->encoding = encoding;
  Ref r = reinterpret_cast<Ref>(s->words);
  return Obj(this, impl_->Add(std::move(s), r));
}

std::string Host::StringBytes(Ref string) const {
  auto* s = impl_->As<StringObject>(string, Kind::String);
  if (!s) return {};
  return std::string(reinterpret_cast<const char*>(s->storage.data() + 1), s->storage.size() - 1);
}

std::uint32_t Host::StringEncoding(Ref string) const {
  auto* s = impl_->As<StringObject>(string, Kind::String);
  return s ? s->encoding : 0;
}

Obj Host::NewMemoryBlock(std::int32_t size) {
  if (size < 0) return Obj();
  auto b = std::make_unique<MemoryBlockObject>();
  b->bytes.assign(std::size_t(size), 0);
  return Obj(this, impl_->Add(std::move(b)));
}

std::vector<std::uint8_t>* Host::BlockBytes(Ref block) const {
  auto* b = impl_->As<MemoryBlockObject>(block, Kind::MemoryBlock);
  return b ? &b->bytes : nullptr;
}

void Host::SetBlockSizeKnown(Ref block, bool known) {
  if (auto* b = impl_->As<MemoryBlockObject>(block, Kind::MemoryBlock)) b->sizeKnown = known;
}

void Host::Lock(Ref object) { impl_->AddRef(object, "Lock"); }
void Host::Unlock(Ref object) { impl_->Release(object, "Unlock"); }

int Host::RefCount(Ref object) const {
  HostObject* o = impl_->Get(object);
  return o ? o->refs : -1;
}

std::string Host::ExceptionMessage(Ref exception) const {
  auto* e = impl_->As<ExceptionObject>(exception, Kind::Exception);
  return e && e->message ? StringBytes(e->message) : std::string();
}

// ------------------------------------------------------------- control and books
void Host::Withhold(const std::string& service, bool withheld) {
  if (withheld)
    withheld_.insert(service);
  else
    withheld_.erase(service);
}

void Host::FailCall(const std::string& service, int nth) { failAt_[service] = nth; }
void Host::FailCallsFrom(const std::string& service, int nth) {
  if (nth > 0)
    failFrom_[service] = nth;
  else
    failFrom_.erase(service);
}

std::vector<std::string> Host::CallNames() const {
  std::vector<std::string> names;
  for (const ServiceCall& c : calls_) names.push_back(c.service);
  return names;
}

Books Host::GetBooks() const {
  Books b;
  b.liveObjects = impl_->objects.size();
  for (auto& [ref, o] : impl_->objects)
    if (o->kind == Kind::Picture)
      b.descriptionLocks += static_cast<PictureObject*>(o.get())->descriptionLocks;
  b.pendingExceptions = impl_->pendingException ? 1 : 0;
  std::size_t gdi = xkv::platform::NativeGdiObjects(), global = xkv::platform::NativeGlobalBlocks();
  // Pictures alive hold one bitmap each, graphics one device context once asked for it.
  std::size_t held = 0;
  for (auto& [ref, o] : impl_->objects) {
    held += o->kind == Kind::Picture;
    if (o->kind == Kind::Graphics) held += static_cast<GraphicsObject*>(o.get())->dc != nullptr;
  }
  b.nativeGdiObjects = gdi > baseGdi_ + held ? gdi - baseGdi_ - held : 0;
  b.nativeGlobalBlocks = global > baseGlobal_ ? global - baseGlobal_ : 0;
  b.errors = impl_->errors;
  impl_->AddQuickTimeBooks(b);
  return b;
}

std::string Books::Report() const {
  std::ostringstream o;
  o << "live objects " << liveObjects << ", description locks " << descriptionLocks
    << ", pending exceptions " << pendingExceptions << ", GDI objects " << nativeGdiObjects
    << ", global blocks " << nativeGlobalBlocks << ", QuickTime objects " << quickTimeObjects;
  for (const std::string& e : errors) o << "\n  error: " << e;
  return o.str();
}

}  // namespace xkvhost
