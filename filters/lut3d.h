// PictureLut3DXKV: a three-dimensional colour look-up table applied to a
// source picture by tetrahedral interpolation between its nodes.
#pragma once
#include <cstddef>
#include <cstdint>

#include "interface/registration.h"
#include "pixels/lut3d_table.h"

namespace xkv {

// The instance record. The host fills it with zeros and reads the six
// properties itself at their offsets.
struct Lut3DData {
  PictureRef SourcePicture;
  PictureRef DestinationPicture;
  std::int32_t MinX;
  std::int32_t MinY;
  std::int32_t MaxX;
  std::int32_t MaxY;
  // Entry (r, g, b, x) is table[((r * 18 + g) * 18 + b) * 3 + x].
  double table[kLutEntries];
};

// With 32-bit words the record is the host's 139,992-byte layout.
static_assert(sizeof(Word) != 4 ||
              (sizeof(Lut3DData) == 139992 && offsetof(Lut3DData, DestinationPicture) == 4 &&
               offsetof(Lut3DData, MinX) == 8 && offsetof(Lut3DData, MinY) == 12 &&
               offsetof(Lut3DData, MaxX) == 16 && offsetof(Lut3DData, MaxY) == 20 &&
               offsetof(Lut3DData, table) == 24));

extern ClassRecord lut3dClassRecord;

}  // namespace xkv

XKV_REGISTERED void Lut3DConstructor(xkv::ObjectRef instance);
XKV_DECLARATION(Lut3DDestructor, "Close");
XKV_REGISTERED void Lut3DDestructor(xkv::ObjectRef instance);
XKV_DECLARATION(Lut3DRun, "Run as boolean");
XKV_REGISTERED xkv::RBBoolean Lut3DRun(xkv::ObjectRef instance);
XKV_DECLARATION(Lut3DTable,
                "Table(r as integer, g as integer, b as integer, x as integer) as double");
XKV_REGISTERED double Lut3DTable(xkv::ObjectRef instance, std::int32_t r, std::int32_t g,
                                 std::int32_t b, std::int32_t x);
XKV_REGISTERED void Lut3DSetTable(xkv::ObjectRef instance, std::int32_t r, std::int32_t g,
                                  std::int32_t b, std::int32_t x, double value);
