// The host's objects and books, shared by the host's sources.
#pragma once
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/host.h"
#include "platform/host_loader.h"
#include "platform/win32/win32.h"

namespace xkvhost {

using RBool = std::int32_t;
extern const char* const kDrawPictureDeclaration;

enum class Kind { Picture, Graphics, String, MemoryBlock, Exception, Instance };

struct HostObject {
  explicit HostObject(Kind k) : kind(k) {}
  virtual ~HostObject() = default;
  Kind kind;
  int refs = 1;
  Ref ref = 0;
};

struct PictureObject : HostObject {
  PictureObject() : HostObject(Kind::Picture) {}
  std::int32_t width = 0, height = 0, depth = 32, rowBytes = 0;
  PictureForm form = PictureForm::DIB;
  HBITMAP bitmap = nullptr;
  std::uint8_t* bits = nullptr;
  int descriptionLocks = 0;
  Ref mask = 0;  // the host's own reference
  // Packed DIBs handed out by lockPictureDescription, innermost last. Both
  // description locks share unlockPictureDescription, so each entry keeps the
  // lock depth that it was taken at: an unlock that drops below it is its own.
  struct PackedLock {
    int depth;
    HGLOBAL block;
  };
  std::vector<PackedLock> packedLocks;
};

struct GraphicsObject : HostObject {
  GraphicsObject() : HostObject(Kind::Graphics) {}
  Ref picture = 0;  // held
  // REALGraphicsDC: a memory DC with the picture's bitmap selected, made on
  // first request and deleted (selection undone first) when the graphics goes.
  HDC dc = nullptr;
  HGDIOBJ previousBitmap = nullptr;
};

struct StringObject : HostObject {
  StringObject() : HostObject(Kind::String) {}
  // As the plugin reads it: word 2 is the address of the byte before the
  // first, word 4 the length.
  Word words[4] = {};
  std::vector<std::uint8_t> storage;  // one byte before the string's bytes
  std::uint32_t encoding = 0;
};

struct MemoryBlockObject : HostObject {
  MemoryBlockObject() : HostObject(Kind::MemoryBlock) {}
  std::vector<std::uint8_t> bytes;
  bool sizeKnown = true;
};

struct ExceptionObject : HostObject {
  ExceptionObject() : HostObject(Kind::Exception) {}
  std::string className;
  Ref message = 0;  // held string
};

constexpr std::uint8_t kCanary = 0xCD;

struct InstanceObject : HostObject {
  InstanceObject() : HostObject(Kind::Instance) {}
  PluginClass* cls = nullptr;
  std::unique_ptr<std::uint8_t[]> memory;
  std::size_t size = 0;
};

struct Host::Impl {
  Host& host;
  xkv::platform::LoadedLibrary library;
  bool sharedLibrary = false;
  std::unordered_map<Ref, std::unique_ptr<HostObject>> objects;
  Ref pendingException = 0;
  std::vector<std::string> errors;
  int pluginVersion = 0;
  std::size_t enterMovies = 0;
  std::uint32_t NewPictureFill() const;
  std::int32_t NewPictureGrowth() const;

  explicit Impl(Host& h) : host(h) {}

  HostObject* Get(Ref r) const {
    auto it = objects.find(r);
    return it == objects.end() ? nullptr : it->second.get();
  }
  template <class T>
  T* As(Ref r, Kind k) const {
    HostObject* o = Get(r);
    return o && o->kind == k ? static_cast<T*>(o) : nullptr;
  }
  PictureObject* Pic(Ref r) const { return As<PictureObject>(r, Kind::Picture); }

  Ref Add(std::unique_ptr<HostObject> o, Ref ref = 0) {
    o->ref = ref ? ref : reinterpret_cast<Ref>(o.get());
    Ref r = o->ref;
    objects.emplace(r, std::move(o));
    return r;
  }

  void Error(const std::string& what) { errors.push_back(what); }

  void AddRef(Ref r, const char* who) {
    if (HostObject* o = Get(r))
      ++o->refs;
    else if (r)
      Error(std::string(who) + " on an unknown object");
  }

  void Release(Ref r, const char* who) {
    HostObject* o = Get(r);
    if (!o) {
      if (r) Error(std::string(who) + " on an unknown object");
      return;
    }
    if (--o->refs > 0) return;
    Destroy(r);
  }

  void Destroy(Ref r);

  // Records the call; true when the call is to fail by request.
  bool Begin(const char* service, std::initializer_list<std::uint64_t> args,
             const std::string& text = {}) {
    if (host.recording_) host.calls_.push_back({service, std::vector<std::uint64_t>(args), text});
    auto it = host.failAt_.find(service);
    if (it != host.failAt_.end() && it->second > 0 && --it->second == 0) {
      host.failAt_.erase(it);
      return true;
    }
    auto from = host.failFrom_.find(service);
    if (from == host.failFrom_.end()) return false;
    if (from->second > 1) {
      --from->second;
      return false;
    }
    return true;
  }

  Ref MakePicture(std::int32_t w, std::int32_t h, std::int32_t depth, PictureForm form,
                  std::uint32_t fill);

  // Start-up and registration (host.cpp).
  void* Resolve(const char* name);
  void RegisterClass(Word* record, bool extension);
  void RegisterGlobal(const Word* record);

  // Platform bridges (bridges.cpp).
  void DescribeAsPackedDIB(PictureObject& picture, Word* description);
  void ReleasePackedDIB(PictureObject& picture);
  void FreePackedDIBs(PictureObject& picture);  // when the picture goes
  void* GraphicsDC(Ref graphics);
  void ReleaseGraphicsDC(GraphicsObject& graphics);  // when the graphics goes
  Ref PictureFromPackedDIB(void* dib, bool takeOwnership);

  // QuickTime (quicktime_pictures.cpp): pictures from graphics worlds, and
  // the layer's books counted from the host's construction on.
  Ref PictureFromGWorld(Word gworld, bool bypassOwnership);
  std::size_t quickTimeBase = 0, quickTimeErrorBase = 0;
  void NoteQuickTimeBooks();
  void AddQuickTimeBooks(Books& books) const;
};

}  // namespace xkvhost
