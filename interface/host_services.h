// The host services: every host service the plugin calls, resolved by
// name on first use and cached, with a fixed fallback while the host lacks it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "interface/types.h"

namespace xkv {

// The host's lookup function: a service name in, its address (or nil) out.
using HostResolver = void* (*)(const char* name);

// The host's description of a picture's platform form (six words).
struct PictureDescription {
  Word kind;    // 7: handle is a GDI bitmap of a DIB section
  Word handle;  // platform data
  Word reserved[4];
};
constexpr Word kDescriptionKindDIB = 7;

// One cached host service.
struct HostEntry {
  const char* name;
  void* address;
};

// Stored once by REALPluginMain.
void SetHostResolver(HostResolver resolver);

// The host's text-encoding codes used by the plugin.
constexpr std::uint32_t kEncodingASCII = 0x0600;
constexpr std::uint32_t kEncodingBinary = 0xFFFF;

namespace host {
// Registration.
std::int32_t PluginRegisterClass(void* classRecord);
std::int32_t PluginRegisterClassExtension(void* classRecord);
std::int32_t PluginRegisterMethod(void* methodRecord);
std::int32_t REALenterMovies();
// Objects, strings and exceptions.
ObjectRef PluginNewInstance(const char* className);
std::int32_t RuntimeRaiseException(ObjectRef exception);
RBBoolean REALSetPropValueString(ObjectRef object, const char* property, StringRef value);
RBBoolean REALGetPropValueInt(ObjectRef object, const char* property, std::int32_t* value);
StringRef REALBuildString(const void* bytes, std::int32_t length);
void REALSetStringEncoding(StringRef string, std::uint32_t encoding);
void REALUnlockString(StringRef string);
std::int32_t REALLockObject(ObjectRef object);
std::int32_t REALUnlockObject(ObjectRef object);
// Pictures and graphics.
PictureRef newPicture(std::int32_t width, std::int32_t height, std::int32_t depth);
RBBoolean REALLockPictureDescription(PictureRef picture, PictureDescription* description,
                                     std::int32_t kind);
void lockPictureDescription(PictureRef picture, PictureDescription* description);
void unlockPictureDescription(PictureRef picture);
GraphicsRef pluginPictureGraphicsGetter(PictureRef picture);
void* REALLoadObjectMethod(ObjectRef object, const char* declaration);
PictureRef REALGetPictureMask(PictureRef picture, RBBoolean flag);
void* REALGraphicsDC(GraphicsRef graphics);
PictureRef REALBuildPictureFromGWorld(Word gworld, RBBoolean bypassOwnership);
PictureRef REALBuildPictureFromDIB(void* dib, RBBoolean flag);
// Memory blocks.
MemoryBlockRef newMemoryBlock(std::int32_t size);
void* memoryBlockGetPtr(MemoryBlockRef block);
}  // namespace host

// Adds one reference to the object with REALLockObject. False when the host
// does not supply that service: then no reference was taken, and none may be
// given back for it.
bool TakeReference(ObjectRef object);

// A host string holding a copy of the bytes, tagged with an encoding; nil for
// no bytes or when the host cannot make it. The caller owns the result.
StringRef BuildHostString(const void* bytes, std::size_t length, std::uint32_t encoding);

struct StringBytes {
  const std::uint8_t* bytes;
  std::size_t length;
};
// The bytes of a host string, read from the string object itself; a nil
// string gives an empty byte string.
StringBytes StringContents(StringRef string);

// Raises the host's NilObjectException with the message (nil allowed).
void RaiseNilObjectException(const char* message);

// The size of a memory block from its "Size" property, or -1 when unknown.
std::int64_t MemoryBlockSize(MemoryBlockRef block);
// False when the host answers a size for the block below bytes; a block whose
// size the host cannot tell is taken as it is. The block must not be nil.
bool BlockMayHold(MemoryBlockRef block, std::int64_t bytes);

}  // namespace xkv
