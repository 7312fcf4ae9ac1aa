/*
 * Forwards calls to the host through addresses looked up by name, and builds string, exception,
 * reference and memory block helpers on top of them. SetHostResolver has to run first: until then
 * lookups fail and callers get the fallback. Each service has its own entry, filled by the first
 * successful lookup and used from then on, so the helpers must treat a zero result as an ordinary
 * outcome.
 */
#include "interface/host_services.h"

#include <cstring>

namespace xkv {
namespace {

HostResolver g_resolver = nullptr;

// Looks the service up on first use; a nil answer is asked again next time.
bool Resolve(HostEntry& entry) {
  // An address once found is kept, so setting another resolver later does not change it.
  if (!entry.address && g_resolver) entry.address = g_resolver(entry.name);
  return entry.address != nullptr;
}

// Calls the cached address with the arguments unchanged.
template <class R, class... A>
R CallService(HostEntry& entry, R fallback, A... args) {
  if (!Resolve(entry)) return fallback;
  // The function type is built from R and the deduced argument types, so the parameter types in a
  // service's line must match the host's signature exactly; the cast hides a mismatch from the
  // compiler.
  return reinterpret_cast<R (*)(A...)>(entry.address)(args...);
}

template <class... A>
void CallVoidService(HostEntry& entry, A... args) {
  if (!Resolve(entry)) return;
  reinterpret_cast<void (*)(A...)>(entry.address)(args...);
}

// Stands outside its wrapper because TakeReference must see whether the service was found, which
// the fallback 0 would not tell.
HostEntry g_lockObject{"REALLockObject", nullptr};

}  // namespace

void SetHostResolver(HostResolver resolver) { g_resolver = resolver; }

// One line per service: its entry, its signature and its fallback.
#define XKV_SERVICE(R, NAME, FALLBACK, PARAMS, ARGS) \
  R host::NAME PARAMS {                              \
    static HostEntry entry{#NAME, nullptr};          \
    return CallService<R> ARGS;                      \
  }
#define XKV_VOID_SERVICE(NAME, PARAMS, ARGS) \
  void host::NAME PARAMS {                   \
    static HostEntry entry{#NAME, nullptr};  \
    CallVoidService ARGS;                    \
  }

// The function's name doubles as the lookup string, so renaming one changes which service is asked
// for. Where there is a result, the item after entry is what the caller gets while the service is
// not found.
XKV_SERVICE(std::int32_t, PluginRegisterClass, 0, (void* r), (entry, 0, r))
XKV_SERVICE(std::int32_t, PluginRegisterClassExtension, 0, (void* r), (entry, 0, r))
XKV_SERVICE(std::int32_t, PluginRegisterMethod, 0, (void* r), (entry, 0, r))
XKV_SERVICE(std::int32_t, REALenterMovies, 0, (), (entry, 0))
XKV_SERVICE(ObjectRef, PluginNewInstance, 0, (const char* c), (entry, ObjectRef{0}, c))
XKV_SERVICE(std::int32_t, RuntimeRaiseException, 0, (ObjectRef e), (entry, 0, e))
XKV_SERVICE(RBBoolean, REALSetPropValueString, 0, (ObjectRef o, const char* p, StringRef s),
            (entry, RBBoolean{0}, o, p, s))
XKV_SERVICE(RBBoolean, REALGetPropValueInt, 0, (ObjectRef o, const char* p, std::int32_t* v),
            (entry, RBBoolean{0}, o, p, v))
XKV_SERVICE(StringRef, REALBuildString, 0, (const void* b, std::int32_t n),
            (entry, StringRef{0}, b, n))
XKV_VOID_SERVICE(REALSetStringEncoding, (StringRef s, std::uint32_t e), (entry, s, e))
XKV_VOID_SERVICE(REALUnlockString, (StringRef s), (entry, s))
std::int32_t host::REALLockObject(ObjectRef o) {
  return CallService<std::int32_t>(g_lockObject, 0, o);
}
XKV_SERVICE(std::int32_t, REALUnlockObject, 0, (ObjectRef o), (entry, 0, o))
XKV_SERVICE(PictureRef, newPicture, 0, (std::int32_t w, std::int32_t h, std::int32_t d),
            (entry, PictureRef{0}, w, h, d))
XKV_SERVICE(RBBoolean, REALLockPictureDescription, 0,
            (PictureRef p, PictureDescription* d, std::int32_t k), (entry, RBBoolean{0}, p, d, k))
XKV_VOID_SERVICE(lockPictureDescription, (PictureRef p, PictureDescription* d), (entry, p, d))
XKV_VOID_SERVICE(unlockPictureDescription, (PictureRef p), (entry, p))
XKV_SERVICE(GraphicsRef, pluginPictureGraphicsGetter, 0, (PictureRef p), (entry, GraphicsRef{0}, p))
XKV_SERVICE(void*, REALLoadObjectMethod, nullptr, (ObjectRef o, const char* d),
            (entry, static_cast<void*>(nullptr), o, d))
XKV_SERVICE(PictureRef, REALGetPictureMask, 0, (PictureRef p, RBBoolean f),
            (entry, PictureRef{0}, p, f))
XKV_SERVICE(void*, REALGraphicsDC, nullptr, (GraphicsRef g),
            (entry, static_cast<void*>(nullptr), g))
XKV_SERVICE(PictureRef, REALBuildPictureFromGWorld, 0, (Word g, RBBoolean b),
            (entry, PictureRef{0}, g, b))
XKV_SERVICE(PictureRef, REALBuildPictureFromDIB, 0, (void* d, RBBoolean b),
            (entry, PictureRef{0}, d, b))
XKV_SERVICE(MemoryBlockRef, newMemoryBlock, 0, (std::int32_t n), (entry, MemoryBlockRef{0}, n))
XKV_SERVICE(void*, memoryBlockGetPtr, nullptr, (MemoryBlockRef b),
            (entry, static_cast<void*>(nullptr), b))

#undef XKV_SERVICE
#undef XKV_VOID_SERVICE

bool TakeReference(ObjectRef object) {
  if (!Resolve(g_lockObject)) return false;
  host::REALLockObject(object);
  return true;
}

StringRef BuildHostString(const void* bytes, std::size_t length, std::uint32_t encoding) {
  // The length is passed on as a signed 32-bit number, and 0x7FFFFFFF is the largest that the cast
  // keeps. Empty input gives nil just as a failure does.
  if (!bytes || length == 0 || length > 0x7FFFFFFF) return 0;
  StringRef s = host::REALBuildString(bytes, static_cast<std::int32_t>(length));
  if (!s) return 0;
  host::REALSetStringEncoding(s, encoding);
  return s;
}

StringBytes StringContents(StringRef string) {
  // Static, so the pointer given for an empty string is not null and outlives the call.
  static const std::uint8_t kEmpty[8] = {};
  if (!string) return {kEmpty, 0};
  const Word* words = reinterpret_cast<const Word*>(string);
  const std::uint8_t* beforeFirst = reinterpret_cast<const std::uint8_t*>(words[1]);
  std::size_t length = static_cast<std::size_t>(words[3]);
  if (!beforeFirst || length == 0) return {kEmpty, 0};
  // The stored address lies one byte before the text: 0x1000 means the first byte is at 0x1001.
  // Nothing is copied, so the result is usable only while the string lives.
  return {beforeFirst + 1, length};
}

void RaiseNilObjectException(const char* message) {
  ObjectRef exception = host::PluginNewInstance("NilObjectException");
  StringRef text = message ? BuildHostString(message, std::strlen(message), kEncodingASCII) : 0;
  host::RuntimeRaiseException(exception);
  host::REALSetPropValueString(exception, "Message", text);
  if (text) host::REALUnlockString(text);
}

std::int64_t MemoryBlockSize(MemoryBlockRef block) {
  if (!block) return -1;
  std::int32_t size = 0;
  if (!IsTrue(host::REALGetPropValueInt(block, "Size", &size))) return -1;
  // Negative answers become -1, the one value that means unknown.
  return size < 0 ? -1 : size;
}

bool BlockMayHold(MemoryBlockRef block, std::int64_t bytes) {
  const std::int64_t size = MemoryBlockSize(block);
  // An unknown size passes whatever is asked; a known size of 16 fails a request for 20.
  return size < 0 || size >= bytes;
}

}  // namespace xkv
