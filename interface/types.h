// Types shared by every part of the plugin.
#pragma once
#include <cstdint>

namespace xkv {

// One word of a registration record or host object: 32 bits on the Windows
// build, pointer-sized on the 64-bit native build, so it can hold an address.
using Word = std::uintptr_t;

// Opaque host references; nil is 0.
using ObjectRef = Word;
using PictureRef = ObjectRef;
using StringRef = ObjectRef;
using MemoryBlockRef = ObjectRef;
using GraphicsRef = ObjectRef;

// A host colour 0x00RRGGBB; the top byte is ignored wherever a colour is split.
using Color = std::uint32_t;

// Booleans cross the boundary as 32-bit values whose low byte is 0 or 1.
using RBBoolean = std::int32_t;
inline bool IsTrue(RBBoolean b) { return (b & 0xFF) != 0; }

// A byref parameter that only carries a result out: it arrives as the address
// of the caller's variable, laid out as the variable itself, and names the
// value the method documents for failure. The registration guard stores that
// value before the call and again when the call throws, so every path that
// does not write a result leaves the failure value behind. The method never
// reads it.
template <class T, T Failure>
struct ByrefResult {
  T value;
};

struct ColorBytes {
  std::uint8_t blue, green, red;
};
inline ColorBytes SplitColor(Color c) {
  return {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8),
          static_cast<std::uint8_t>(c >> 16)};
}

}  // namespace xkv

// Every registered function is a plain C function with the default (cdecl)
// calling convention.
#define XKV_REGISTERED extern "C"
// The REALbasic declaration of a registered function, written beside the
// function; the catalogue's record builders find it by the function's name.
#define XKV_DECLARATION(fn, text) inline constexpr char fn##Declaration[] = text
