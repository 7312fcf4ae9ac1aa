// The services the plugin resolves by name, and the table the resolver
// answers from. Each service records its call (and fails when told to)
// before it does anything else.
#include <cstring>
#include <stdexcept>

#include "host/host_impl.h"

namespace xkvhost {

// Answers a plugin's lookups by name and carries out the calls that follow. HostResolve passes a
// name to the current host's Resolve, which finds the address in kServices; the service then gets
// the host from Now, reports its name and arguments to Begin and hands the work to Host::Impl.
// When Begin returns true, a service with a result returns its failure value, 0 or null, without
// touching any object. The serving pointer is shared by all of this and must be set before a
// service is called.
Host::Impl* Host::Impl::serving = nullptr;

namespace {

// The DrawPicture method that the host hands out through REALLoadObjectMethod.
const char* const kDrawPictureDeclaration =
    "DrawPicture( p as Picture, x as Integer, y as Integer, dw as Integer, dh as Integer, sx as "
    "Integer, sy as Integer, sw as Integer, sh as Integer )";

// Services have no host parameter, so they find theirs here. Calling one while serving is null
// throws.
Host::Impl& Now() {
  if (!Host::Impl::serving) throw std::logic_error("host service called with no host");
  return *Host::Impl::serving;
}

// U widens addresses and Refs for the call record without a sign.
std::uint64_t U(std::uintptr_t v) { return static_cast<std::uint64_t>(v); }
std::uint64_t U(const void* p) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
}
// Goes through a signed 64-bit value, so -1 is recorded as all ones and not as 0x00000000FFFFFFFF.
std::uint64_t I(std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }

#define SVC extern "C"

SVC void Svc_RegisterPluginVersion(std::int32_t version) {
  Host::Impl& h = Now();
  h.Begin("RegisterPluginVersion", {I(version)});
  h.pluginVersion = version;
}

// Returns 1 even when RegisterClass reported errors in the record; only Begin makes it fail.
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
  // A method record keeps its declaration in word 2, whereas class records have their name in word
  // 1.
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
  // The one class name the host makes itself; other names must belong to a class the plugin has
  // registered, or NewInstance gives 0.
  if (std::string(className) == "NilObjectException") {
    auto e = std::make_unique<ExceptionObject>();
    e->className = className;
    return h.Add(std::move(e));
  }
  return h.NewInstance(className);
}

SVC std::int32_t Svc_RuntimeRaiseException(Ref exception) {
  Host::Impl& h = Now();
  if (h.Begin("RuntimeRaiseException", {U(exception)})) return 0;
  // A null exception fails quietly, while a live or unknown Ref of another kind is also reported.
  if (!h.As<ExceptionObject>(exception, Kind::Exception)) {
    if (exception) h.Error("RuntimeRaiseException on an object that is not an exception");
    return 0;
  }
  // The raise takes over the creation reference; the exception reaches the
  // caller once the plugin method has returned.
  if (h.pendingException) h.Release(h.pendingException, "replaced exception");
  // Stored without AddRef because the caller's reference passes to the host. An exception that was
  // still waiting has been released just above, so at most one is pending.
  h.pendingException = exception;
  return 1;
}

// Handles only the Message property of an exception. A null value is allowed and clears the
// message.
SVC RBool Svc_REALSetPropValueString(Ref object, const char* property, Ref value) {
  Host::Impl& h = Now();
  if (h.Begin("REALSetPropValueString", {U(object), U(value)}, property ? property : "")) return 0;
  auto* e = h.As<ExceptionObject>(object, Kind::Exception);
  if (!e || !property || std::string(property) != "Message") return 0;
  if (value && !h.As<StringObject>(value, Kind::String)) {
    h.Error("REALSetPropValueString with a value that is not a string");
    return 0;
  }
  // Taking the new reference before dropping the old keeps a string alive when it is set as the
  // message a second time.
  if (value) h.AddRef(value, "REALSetPropValueString");
  Ref old = e->message;
  e->message = value;
  if (old) h.Release(old, "REALSetPropValueString");
  return 1;
}

// Knows Width, Height and Depth of pictures and Size of memory blocks. Each match stores the value
// and returns 1 through the comma operator; on failure the caller's variable is left as it was.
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
    // A block whose size is marked unknown fails here like an unknown property.
    if (name == "Size" && b->sizeKnown)
      return *value = static_cast<std::int32_t>(b->bytes.size()), 1;
    return 0;
  }
  return 0;
}

SVC Ref Svc_REALBuildString(const void* bytes, std::int32_t length) {
  Host::Impl& h = Now();
  if (h.Begin("REALBuildString", {U(bytes), I(length)},
              bytes && length > 0 ? std::string_view(static_cast<const char*>(bytes), length)
                                  : std::string_view()))
    return 0;
  // A null address with length 0 is accepted and makes an empty string.
  if (length < 0 || (!bytes && length > 0)) return 0;
  return h.NewString(bytes, std::size_t(length), 0);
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
  // The kind is checked first, so that a picture or block passed by mistake is reported and keeps
  // its count.
  if (string && !h.As<StringObject>(string, Kind::String)) {
    h.Error("REALUnlockString on an object that is not a string");
    return;
  }
  h.Release(string, "REALUnlockString");
}

// The result says nothing about the object: it is 1 whatever the Ref, unless Begin makes the call
// fail.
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

// The picture may be larger than asked for: with newPictureGrowth 2, a request for 100 by 50 gives
// 102 by 52.
SVC Ref Svc_newPicture(std::int32_t w, std::int32_t hgt, std::int32_t depth) {
  Host::Impl& h = Now();
  if (h.Begin("newPicture", {I(w), I(hgt), I(depth)})) return 0;
  if (w <= 0 || hgt <= 0) return 0;
  const std::int64_t grow = h.options.newPictureGrowth;
  // The sums are checked in 64 bits so that the casts below cannot change their value.
  if (std::int64_t{w} + grow > INT32_MAX || std::int64_t{hgt} + grow > INT32_MAX) return 0;
  return h.MakePicture(static_cast<std::int32_t>(w + grow), static_cast<std::int32_t>(hgt + grow),
                       depth, PictureForm::DIB, h.options.newPictureFill);
}

// Fills six words and counts a lock, which unlockPictureDescription must take back before the
// picture is destroyed. The caller gets the bitmap handle only for a DIB picture asked for with
// kind 7; other combinations still succeed, with form 2 and the address of the pixels.
SVC RBool Svc_REALLockPictureDescription(Ref picture, Word* description, std::int32_t kind) {
  Host::Impl& h = Now();
  if (h.Begin("REALLockPictureDescription", {U(picture), U(description), I(kind)})) return 0;
  PictureObject* p = h.Pic(picture);
  if (!p || !description) return 0;
  if (p->form == PictureForm::Undescribable) return 0;
  // Cleared after the checks, so a failed call leaves the caller's words untouched.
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

// Has no result, so on failure the description simply keeps what it held before.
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
  // Without this test an extra unlock would take the count below 0 and hide a missing unlock
  // later.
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
  return h.NewGraphics(picture);
}

// Reached through the address that REALLoadObjectMethod returns and not by name, so it has no row
// in kServices.
SVC void Svc_DrawPicture(Ref g, Ref p, std::int32_t x, std::int32_t y, std::int32_t dw,
                         std::int32_t dh, std::int32_t sx, std::int32_t sy, std::int32_t sw,
                         std::int32_t sh) {
  Host::Impl& h = Now();
  if (h.Begin("DrawPicture", {U(g), U(p), I(x), I(y), I(dw), I(dh), I(sx), I(sy), I(sw), I(sh)}))
    return;
  h.DrawPicture(g, p, x, y, dw, dh, sx, sy, sw, sh);
}

SVC void* Svc_REALLoadObjectMethod(Ref object, const char* declaration) {
  Host::Impl& h = Now();
  if (h.Begin("REALLoadObjectMethod", {U(object)}, declaration ? declaration : "")) return nullptr;
  // The declaration must match character for character, spaces included, and the object must be a
  // graphics.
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
  // The caller receives a reference of its own and must release it.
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
  // Only the low byte of the flag counts: 0x100 is false and 0x101 is true.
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
  return h.NewMemoryBlock(size);
}

// The pointer is borrowed from the block's vector: it adds no reference and is good until the
// block is resized or destroyed. An empty block may give null.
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

// Builds the name and the address from one word, so the two cannot drift apart. A new service
// needs its Svc_ function and a row below, or Resolve does not find it.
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

// Returns null when no host is serving, where a service called directly would throw.
extern "C" void* HostResolve(const char* name) {
  if (!Host::Impl::serving || !name) return nullptr;
  return Host::Impl::serving->Resolve(name);
}

}  // namespace

void* Host::Impl::Resolve(const char* name) {
  // Recorded before the search, so withheld and unknown names show up in lookups as well.
  lookups.push_back(name);
  // A withheld name looks to the plugin just like a service that does not exist.
  if (withheld.count(name)) return nullptr;
  for (const ServiceAddress& s : kServices)
    if (std::strcmp(s.name, name) == 0) return s.address;
  return nullptr;
}

void* (*Host::Resolver())(const char*) { return &HostResolve; }

}  // namespace xkvhost
