// The host's state and its objects, shared by the host's sources.
#pragma once
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/failure_plan.h"
#include "host/host.h"
#include "platform/host_loader.h"
#include "platform/win32/win32.h"

namespace xkvhost {

using RBool = std::int32_t;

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
  // One byte before the string's bytes, then the bytes; not zero-filled,
  // since every byte after the first is written when the string is made.
  std::unique_ptr<std::uint8_t[]> storage;
  std::size_t length = 0;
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

// Pixel x of a picture row as Host::Pixel answers it: 32-bit words as stored
// (bytes B, G, R, 4th), 24-bit as 0x00RRGGBB, 8-bit the palette index.
inline std::uint32_t ReadPixel(const std::uint8_t* row, std::int32_t depth, std::int32_t x) {
  if (depth == 32) {
    std::uint32_t v;
    std::memcpy(&v, row + 4 * x, 4);
    return v;
  }
  if (depth == 24)
    return row[3 * x] | (row[3 * x + 1] << 8) | (std::uint32_t{row[3 * x + 2]} << 16);
  return row[x];
}

// The inverse: 24-bit keeps the low three bytes, 8-bit the low byte.
inline void WritePixel(std::uint8_t* row, std::int32_t depth, std::int32_t x, std::uint32_t v) {
  if (depth == 32) {
    std::memcpy(row + 4 * x, &v, 4);
  } else if (depth == 24) {
    row[3 * x] = v & 0xFF;
    row[3 * x + 1] = (v >> 8) & 0xFF;
    row[3 * x + 2] = (v >> 16) & 0xFF;
  } else {
    row[x] = static_cast<std::uint8_t>(v);
  }
}

// The picture's pixels as Host::ReadImage gives them (objects.cpp).
xkv::dib::Image ReadImage(const PictureObject& picture);

struct Host::Impl {
  explicit Impl(HostOptions o) : options(std::move(o)) {}

  HostOptions options;

  // Start-up (host.cpp).
  xkv::platform::LoadedLibrary library;
  bool sharedLibrary = false;
  int pluginVersion = 0;
  std::size_t enterMovies = 0;

  // Services (services.cpp): the host they answer for, and the resolver's
  // answer for a service name.
  static Impl* serving;
  void* Resolve(const char* name);

  // Registration (registration.cpp): what REALPluginMain registered.
  std::vector<CatalogueEntry> catalogue;
  std::vector<std::unique_ptr<PluginClass>> classes;
  void RegisterClass(Word* record, bool extension);
  void RegisterGlobal(const Word* record);
  void AddMethodEntries(const Word* methods, Word count, EntryKind kind, PluginClass* cls,
                        const std::string& className);
  PluginClass* Class(const std::string& name) const;
  const CatalogueEntry* FindProperty(const PluginClass* cls, const std::string& name) const;

  // Objects (objects.cpp), each under the reference the plugin sees.
  std::unordered_map<Ref, std::unique_ptr<HostObject>> objects;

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

  // New objects, each with one reference for the caller; 0 when none can be made.
  // A picture's pixels start as fill; without one the caller writes every pixel.
  Ref MakePicture(std::int32_t w, std::int32_t h, std::int32_t depth, PictureForm form,
                  std::optional<std::uint32_t> fill);
  Ref PictureFromImage(const xkv::dib::Image& image, std::int32_t depth);
  Ref NewGraphics(Ref picture);
  Ref NewString(const void* bytes, std::size_t length, std::uint32_t encoding);
  Ref NewMemoryBlock(std::int32_t size);
  Ref NewInstance(const std::string& className);
  std::string StringBytes(Ref string) const;
  void DrawPicture(Ref graphics, Ref source, int x, int y, int dw, int dh, int sx, int sy, int sw,
                   int sh);
  void CopyRows(PictureObject& dst, const PictureObject& src, int x, int y, int w, int h, int sx,
                int sy);

  // Calls (call.cpp): the exception raised during the current plugin call.
  Ref pendingException = 0;
  void DeliverException(CallResult& result);

  // Control (control.cpp).
  std::vector<ServiceCall> calls;
  std::vector<std::string> lookups;
  bool recording = false;
  std::set<std::string> withheld;
  std::map<std::string, xkv::base::FailurePlan> failures;  // by service
  // Records the call; true when the call is to fail by request.
  bool Begin(const char* service, std::initializer_list<std::uint64_t> args,
             std::string_view text = {});

  // Books (books.cpp): misuse seen, and the platform's counts at start.
  std::vector<std::string> errors;
  std::size_t baseGdi = 0, baseGlobal = 0;
  void Error(const std::string& what) { errors.push_back(what); }

  // Windows forms of pictures and graphics objects (windows_pictures.cpp).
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
