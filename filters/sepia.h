// PictureSepiaXKV: a weighted grey level of every pixel plus a fixed offset
// per output channel.
#pragma once
#include <cstddef>
#include <cstdint>

#include "interface/registration.h"

namespace xkv {

// The instance record. The host fills it with zeros and reads the first nine
// properties itself at their offsets; the weights have accessors of their own.
struct SepiaData {
  PictureRef SourcePicture;
  PictureRef DestinationPicture;
  std::int32_t MinX;
  std::int32_t MinY;
  std::int32_t MaxX;
  std::int32_t MaxY;
  std::int32_t SepiaRed;
  std::int32_t SepiaGreen;
  std::int32_t SepiaBlue;
  double redWeight;
  double greenWeight;
  double blueWeight;
};

// With 32-bit words the record is the host's 64-byte layout.
static_assert(sizeof(Word) != 4 ||
              (sizeof(SepiaData) == 64 && offsetof(SepiaData, DestinationPicture) == 4 &&
               offsetof(SepiaData, MinX) == 8 && offsetof(SepiaData, MinY) == 12 &&
               offsetof(SepiaData, MaxX) == 16 && offsetof(SepiaData, MaxY) == 20 &&
               offsetof(SepiaData, SepiaRed) == 24 && offsetof(SepiaData, SepiaGreen) == 28 &&
               offsetof(SepiaData, SepiaBlue) == 32));

extern ClassRecord sepiaClassRecord;

}  // namespace xkv

XKV_REGISTERED void SepiaConstructor(xkv::ObjectRef instance);
XKV_DECLARATION(SepiaDestructor, "Close");
XKV_REGISTERED void SepiaDestructor(xkv::ObjectRef instance);
XKV_DECLARATION(SepiaRun, "Run as boolean");
XKV_REGISTERED xkv::RBBoolean SepiaRun(xkv::ObjectRef instance);
// "FactorRed" is the red weight; "FactorBlue" is the green weight and
// "FactorGreen" the blue weight, the names programs have always seen.
XKV_REGISTERED double SepiaGetFactorRed(xkv::ObjectRef instance, xkv::Word unused);
XKV_REGISTERED void SepiaSetFactorRed(xkv::ObjectRef instance, xkv::Word unused, double value);
XKV_REGISTERED double SepiaGetFactorBlue(xkv::ObjectRef instance, xkv::Word unused);
XKV_REGISTERED void SepiaSetFactorBlue(xkv::ObjectRef instance, xkv::Word unused, double value);
XKV_REGISTERED double SepiaGetFactorGreen(xkv::ObjectRef instance, xkv::Word unused);
XKV_REGISTERED void SepiaSetFactorGreen(xkv::ObjectRef instance, xkv::Word unused, double value);
