// The substitute REALbasic host: loads the plugin through its one export,
// provides every host service it resolves by name, keeps books of every
// object, reference and lock, and calls registered methods generically.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/declaration.h"
#include "platform/dib_format.h"

namespace xkvhost {

using Word = std::uintptr_t;
using Ref = std::uintptr_t;  // a host reference as the plugin sees it; nil is 0

// How a picture answers a request for its kind-7 description.
enum class PictureForm {
  DIB,            // a top-down DIB section: locks as kind 7
  Undescribable,  // REALLockPictureDescription answers false
  OtherKind,      // described, but not as kind 7
};

// One argument or result of a generic call.
struct Value {
  ParamType type = ParamType::None;
  std::int32_t i = 0;  // integer, boolean (0/1), color
  double d = 0;
  Ref ref = 0;  // picture, string, memoryblock, object

  static Value Int(std::int32_t v) { return {ParamType::Integer, v, 0, 0}; }
  static Value Dbl(double v) { return {ParamType::Double, 0, v, 0}; }
  static Value Bool(bool v) { return {ParamType::Boolean, v ? 1 : 0, 0, 0}; }
  static Value Col(std::uint32_t v) {
    return {ParamType::Color, static_cast<std::int32_t>(v), 0, 0};
  }
  static Value Object(Ref r, ParamType t = ParamType::Picture) { return {t, 0, 0, r}; }
  static Value Nil(ParamType t = ParamType::Picture) { return {t, 0, 0, 0}; }
};

struct CallResult {
  Value value;
  bool raised = false;  // a host exception reached the caller
  std::string exceptionClass;
  std::string exceptionMessage;
  bool found = true;  // false: no such registered method
};

// A host service call as the recorder saw it.
struct ServiceCall {
  std::string service;
  std::vector<std::uint64_t> args;  // integer-like arguments, in order
  std::string text;                 // string arguments, joined with '|'
};

struct Books {
  std::size_t liveObjects = 0;
  std::size_t descriptionLocks = 0;
  std::size_t pendingExceptions = 0;
  std::size_t nativeGdiObjects = 0;    // beyond those at start (native build)
  std::size_t nativeGlobalBlocks = 0;  // beyond those at start (native build)
  std::size_t quickTimeObjects = 0;    // picture handles and graphics worlds beyond those at start
  std::vector<std::string> errors;     // misuse seen by the host (bad references, ...)
  bool Balanced() const {
    return liveObjects == 0 && descriptionLocks == 0 && pendingExceptions == 0 &&
           nativeGdiObjects == 0 && nativeGlobalBlocks == 0 && quickTimeObjects == 0 &&
           errors.empty();
  }
  std::string Report() const;
};

// What REALPluginMain registered, in registration order.
enum class EntryKind { Class, Property, ClassMethod, GraphicsMethod, PictureMethod, Global };

struct PluginClass;

struct CatalogueEntry {
  EntryKind kind;
  std::string className;      // Class, Property, ClassMethod
  Declaration decl;           // for a property: name and result type
  std::string typeText = {};  // a property's type, spelt as registered
  void* function = nullptr;
  void* setter = nullptr;
  // Properties.
  bool standardGetter = false, standardSetter = false;
  Word parameter = 0;
  PluginClass* cls = nullptr;
  std::string Line() const;  // as `xkvpic list` prints it
};

struct PluginClass {
  std::string name;
  Word* record = nullptr;  // the plugin's class record (the host writes word 5)
  Word dataSize = 0;
  Word dataOffset = 0;
  void* constructor = nullptr;
  void* destructor = nullptr;
};

struct HostOptions {
  std::string pluginPath;                     // default: the plugin beside the running program
  bool freshPluginCopy = false;               // load a private copy: no service cached yet
  Word instanceDataOffset = 16;               // where instance records start inside instances
  std::uint32_t newPictureFill = 0x00FFFFFF;  // content of pictures made by newPicture
  // newPicture answers a picture this many pixels wider and taller than asked,
  // as a host may; a plugin must use the size the bitmap reports.
  std::int32_t newPictureGrowth = 0;
  std::uint64_t maxPictureBytes = std::uint64_t{1} << 31;
  // New pictures of this many bytes or more are filled past the caches: more
  // than a last-level cache holds, whose lines would be pushed out unread
  // before the picture's pixels are written (and each first read from memory).
  std::uint64_t streamingFillBytes = std::uint64_t{32} << 20;
  bool callMain = true;  // call REALPluginMain on construction
};

class Host;

// An owned host reference, released when it goes.
class Obj {
 public:
  Obj() = default;
  Obj(Host* host, Ref ref) : host_(host), ref_(ref) {}
  Obj(Obj&& o) noexcept : host_(o.host_), ref_(o.ref_) { o.ref_ = 0; }
  Obj& operator=(Obj&& o) noexcept;
  Obj(const Obj&) = delete;
  Obj& operator=(const Obj&) = delete;
  ~Obj() { reset(); }
  Ref get() const { return ref_; }
  Ref release() {
    Ref r = ref_;
    ref_ = 0;
    return r;
  }
  void reset();
  explicit operator bool() const { return ref_ != 0; }

 private:
  Host* host_ = nullptr;
  Ref ref_ = 0;
};

struct PictureInfo {
  std::int32_t width = 0, height = 0, depth = 0, rowBytes = 0;
  PictureForm form = PictureForm::DIB;
};

class Host {
 public:
  explicit Host(HostOptions options = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The resolver handed to REALPluginMain (answers for the host that exists;
  // there is one at a time).
  static void* (*Resolver())(const char*);

  // Start-up (host.cpp) and the catalogue (registration.cpp).
  void CallPluginMain();
  const std::vector<CatalogueEntry>& Catalogue() const;
  const CatalogueEntry* Find(EntryKind kind, const std::string& declaration,
                             const std::string& className = {}) const;
  // Overloads of a method by name (case-insensitive) in registration order.
  std::vector<const CatalogueEntry*> FindByName(const std::string& name) const;
  PluginClass* Class(const std::string& name);
  int pluginVersion() const;
  std::size_t enterMoviesCalls() const;

  // Generic calls (call.cpp): self is the picture, graphics or instance for methods.
  CallResult Call(const CatalogueEntry& entry, Ref self, std::vector<Value>& args);
  CallResult Call(const CatalogueEntry& entry, Ref self, std::vector<Value>&& args) {
    return Call(entry, self, args);
  }
  // A Picture method, global, graphics method or class method by declaration.
  CallResult CallPicture(const std::string& decl, Ref picture, std::vector<Value> args = {});
  CallResult CallGlobal(const std::string& decl, std::vector<Value> args = {});
  CallResult CallMethod(const std::string& cls, const std::string& decl, Ref instance,
                        std::vector<Value> args = {});
  CallResult CallSetter(const CatalogueEntry& entry, Ref self, std::vector<Value> args, Value v);
  // A picture result, owned.
  Obj PictureResult(const CallResult& r) { return Obj(this, r.value.ref); }

  // Class instances (objects.cpp) and their properties (call.cpp).
  Obj NewInstance(const std::string& className);
  Value GetProperty(Ref instance, const std::string& name);  // object results are owned
  bool SetProperty(Ref instance, const std::string& name, Value v);

  // Objects (objects.cpp).
  Obj NewPicture(std::int32_t width, std::int32_t height, std::int32_t depth = 32,
                 PictureForm form = PictureForm::DIB);
  Obj MakePicture(std::int32_t width, std::int32_t height, std::int32_t depth,
                  const std::function<std::uint32_t(int x, int y)>& pixel,
                  PictureForm form = PictureForm::DIB);
  // A picture of the image's pixels; empty when the host cannot make it.
  // 32-bit keeps each pixel's top byte only when the image has alpha, 24-bit
  // stores blue, green, red, 8-bit stores the low (blue) byte as the index.
  Obj NewPicture(const xkv::dib::Image& image, std::int32_t depth = 32);
  // The picture's pixels: 32-bit words as stored (with alpha), 24-bit as
  // 0x00RRGGBB, 8-bit through the grey palette (index v is v * 0x010101).
  xkv::dib::Image ReadImage(Ref picture) const;
  PictureInfo Info(Ref picture) const;
  // 32-bit: 0xAARRGGBB from bytes B, G, R, 4th; 24-bit: 0x00RRGGBB; 8-bit: the index.
  std::uint32_t Pixel(Ref picture, int x, int y) const;
  void SetPixel(Ref picture, int x, int y, std::uint32_t value);
  std::uint8_t* Bits(Ref picture) const;
  void SetMask(Ref picture, Ref mask);  // the host keeps its own reference; 0 removes it
  Ref Mask(Ref picture) const;
  Obj NewGraphics(Ref picture);
  Obj NewString(const std::string& bytes, std::uint32_t encoding = 0xFFFF);
  std::string StringBytes(Ref string) const;
  std::uint32_t StringEncoding(Ref string) const;
  Obj NewMemoryBlock(std::int32_t size);
  std::vector<std::uint8_t>* BlockBytes(Ref block) const;
  void SetBlockSizeKnown(Ref block, bool known);  // false: "Size" cannot be read
  void Unlock(Ref object);
  int RefCount(Ref object) const;  // -1 for no such object
  void DrawPicture(Ref graphics, Ref source, int x, int y, int dw, int dh, int sx, int sy, int sw,
                   int sh);

  // Control (control.cpp).
  void Withhold(const std::string& service, bool withheld = true);
  void FailCall(const std::string& service, int nth);  // the nth call from now fails
  // Every call from the nth from now on fails; 0 stops failing.
  void FailCallsFrom(const std::string& service, int nth);
  void Record(bool on);
  const std::vector<ServiceCall>& Calls() const;
  std::vector<std::string> CallNames() const;
  void ClearCalls();
  const std::vector<std::string>& Lookups() const;
  void ClearLookups();
  void SetNewPictureFill(std::uint32_t fill);
  void SetNewPictureGrowth(std::int32_t pixels);

  // Books (books.cpp).
  Books GetBooks() const;

  struct Impl;  // the host's state, shared by its sources (host_impl.h)

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace xkvhost
