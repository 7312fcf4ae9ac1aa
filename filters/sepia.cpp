// PictureSepiaXKV: the class record, the weight accessors and Run.
#include "filters/sepia.h"

#include <cstdint>
#include <cstdlib>

#include "filters/filter_record.h"
#include "pixels/frame.h"
#include "pixels/sepia_rows.h"

using namespace xkv;

namespace {

SepiaData& Data(ObjectRef instance) {
  return *InstanceRecord<SepiaData>(sepiaClassRecord, instance);
}

// A weight in units of 1/1024, truncated toward zero. A product beyond the
// 32-bit range saturates to its end, and a weight that is not a number is 0.
std::int32_t IntegerWeight(double weight) {
  const double v = weight * 1024.0;
  if (v != v) return 0;
  if (v >= 2147483648.0) return INT32_MAX;
  if (v <= -2147483649.0) return INT32_MIN;
  return static_cast<std::int32_t>(v);
}

// Beyond this, an offset gives the same bytes as the limit itself: the grey
// level of a 32-bit sum lies within +-2^21.
constexpr std::int32_t kOffsetLimit = std::int32_t{1} << 23;

std::int32_t LimitOffset(std::int32_t v) {
  return v > kOffsetLimit ? kOffsetLimit : v < -kOffsetLimit ? -kOffsetLimit : v;
}

}  // namespace

void SepiaConstructor(ObjectRef instance) {
  SepiaData& d = Data(instance);
  d.redWeight = 0.299;
  d.greenWeight = 0.587;
  d.blueWeight = 0.114;
}

void SepiaDestructor(ObjectRef instance) { ReleaseFilterPictures(Data(instance)); }

double SepiaGetFactorRed(ObjectRef instance, Word) { return Data(instance).redWeight; }
void SepiaSetFactorRed(ObjectRef instance, Word, double v) { Data(instance).redWeight = v; }
double SepiaGetFactorBlue(ObjectRef instance, Word) { return Data(instance).greenWeight; }
void SepiaSetFactorBlue(ObjectRef instance, Word, double v) { Data(instance).greenWeight = v; }
double SepiaGetFactorGreen(ObjectRef instance, Word) { return Data(instance).blueWeight; }
void SepiaSetFactorGreen(ObjectRef instance, Word, double v) { Data(instance).blueWeight = v; }

RBBoolean SepiaRun(ObjectRef instance) {
  SepiaData& d = Data(instance);
  // A failing Run leaves the previous result in place.
  if (!d.SourcePicture) return 0;
  FrameScope frame;
  if (!frame.Open({d.SourcePicture})) return 0;
  const Region region = FilterRegion(d, frame.Width(), frame.Height());
  const std::int32_t wR = IntegerWeight(d.redWeight), wG = IntegerWeight(d.greenWeight),
                     wB = IntegerWeight(d.blueWeight);
  // The sum of a pixel stays within 255 * (|wR| + |wG| + |wB|). When that fits
  // 32 bits the row runs on 32-bit integers; otherwise on 64-bit ones, where
  // every sum is exact.
  const std::int64_t bound = 255 * (std::llabs(wR) + std::llabs(wG) + std::llabs(wB));
  if (bound <= INT32_MAX) {
    const SepiaSettings<std::int32_t> k{
        wR, wG, wB, LimitOffset(d.SepiaRed), LimitOffset(d.SepiaGreen), LimitOffset(d.SepiaBlue)};
    // Weights that fit 16 bits take a vector kernel.
    const SepiaRowKernel row = SepiaFitsSse2(k) ? SepiaRow() : SepiaRowScalar<std::int32_t>;
    frame.ForEachRow(region, [&](std::uint8_t* dst, std::uint8_t* const* src, std::int32_t count) {
      row(k, dst, src[0], count);
    });
  } else {
    const SepiaSettings<std::int64_t> k{wR, wG, wB, d.SepiaRed, d.SepiaGreen, d.SepiaBlue};
    frame.ForEachRow(region, [&](std::uint8_t* dst, std::uint8_t* const* src, std::int32_t count) {
      SepiaRowScalar(k, dst, src[0], count);
    });
  }
  // The new picture replaces the old only now that it is complete.
  const PictureRef made = frame.Finish();
  ReleasePictureField(d.DestinationPicture);
  d.DestinationPicture = made;
  return 1;
}

namespace xkv {
namespace {

PropertyRecord kSepiaProperties[] = {
    XKV_FILTER_PROPERTIES(SepiaData),
    XKV_STANDARD_PROPERTY("SepiaRed", "Integer", SepiaData, SepiaRed),
    XKV_STANDARD_PROPERTY("SepiaGreen", "Integer", SepiaData, SepiaGreen),
    XKV_STANDARD_PROPERTY("SepiaBlue", "Integer", SepiaData, SepiaBlue),
    XKV_OWN_PROPERTY("FactorRed", "Double", SepiaGetFactorRed, SepiaSetFactorRed),
    XKV_OWN_PROPERTY("FactorBlue", "Double", SepiaGetFactorBlue, SepiaSetFactorBlue),
    XKV_OWN_PROPERTY("FactorGreen", "Double", SepiaGetFactorGreen, SepiaSetFactorGreen),
};

MethodRecord kSepiaMethods[] = {
    XKV_METHOD(SepiaDestructor),
    XKV_METHOD(SepiaRun),
};

}  // namespace

ClassRecord sepiaClassRecord = XKV_CLASS_RECORD("PictureSepiaXKV", SepiaData, SepiaConstructor,
                                                SepiaDestructor, kSepiaProperties, kSepiaMethods);

}  // namespace xkv
