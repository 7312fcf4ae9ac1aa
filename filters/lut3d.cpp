// PictureLut3DXKV: the class record, the Table accessors and Run.
#include "filters/lut3d.h"

#include "filters/filter_record.h"
#include "operations/frame.h"
#include "pixels/pixel_word.h"

// Both builds have SSE2 (the Windows one is compiled for it).
#include <emmintrin.h>

using namespace xkv;

namespace {

Lut3DData& Data(ObjectRef instance) {
  return *InstanceRecord<Lut3DData>(lut3dClassRecord, instance);
}

// The position of entry (r, g, b, x), or -1 when an index is out of range;
// each index is compared as unsigned, so every negative one is out of range.
std::int32_t EntryIndex(std::int32_t r, std::int32_t g, std::int32_t b, std::int32_t x) {
  const auto u = [](std::int32_t v) { return static_cast<std::uint32_t>(v); };
  constexpr std::uint32_t last = kLutPositions - 1;
  if (u(r) > last || u(g) > last || u(b) > last || u(x) > kLutComponents - 1) return -1;
  return ((r * kLutPositions + g) * kLutPositions + b) * kLutComponents + x;
}

// Distances in the table, in doubles, between neighbouring nodes on each axis.
constexpr std::uint32_t kStrideBlue = kLutComponents;
constexpr std::uint32_t kStrideGreen = kLutPositions * kStrideBlue;
constexpr std::uint32_t kStrideRed = kLutPositions * kStrideGreen;
constexpr std::uint32_t kStride[3] = {kStrideRed, kStrideGreen, kStrideBlue};

// For one key (c mod 17 of red, green and blue): the axes of the largest and
// second largest fraction, and the three remainders sorted, largest first.
struct AxisOrder {
  std::uint8_t first, second;
  std::uint8_t m1, m2, m3;
};

// Everything about a pixel that depends on one channel value c alone,
// computed once: the lower node c div 17 as a table position, the step to the
// upper node (none at 255, where the upper index is cut to 15), and c mod 17
// scaled into the order key.
struct AxisEntry {
  std::uint16_t base;
  std::uint16_t step;
  std::uint16_t key;
};

struct InterpolationTables {
  AxisEntry axis[3][256];  // red, green, blue
  double fraction[17];     // m / 17.0
  // By key r * 289 + g * 17 + b: the first of the six orders whose
  // comparisons hold, in the documented order.
  AxisOrder order[17 * 17 * 17];
};

InterpolationTables BuildTables() {
  InterpolationTables t{};
  constexpr int keyScale[3] = {17 * 17, 17, 1};
  for (int c = 0; c < 256; ++c) {
    const int i0 = c / 17;
    const int i1 = i0 + 1 > 15 ? 15 : i0 + 1;
    for (int a = 0; a < 3; ++a) {
      AxisEntry& e = t.axis[a][c];
      e.base = static_cast<std::uint16_t>(i0 * kStride[a]);
      e.step = static_cast<std::uint16_t>((i1 - i0) * kStride[a]);
      e.key = static_cast<std::uint16_t>(c % 17 * keyScale[a]);
    }
  }
  for (int m = 0; m < 17; ++m) t.fraction[m] = static_cast<double>(m) / 17.0;
  // The fraction grows with c mod 17, so the order of the fractions is the
  // order of those remainders.
  for (int r = 0; r < 17; ++r)
    for (int g = 0; g < 17; ++g)
      for (int b = 0; b < 17; ++b) {
        int o[3];
        auto set = [&](int p, int q, int s) { o[0] = p, o[1] = q, o[2] = s; };
        if (r >= g && g >= b)
          set(0, 1, 2);
        else if (r >= b && b >= g)
          set(0, 2, 1);
        else if (b >= r && r >= g)
          set(2, 0, 1);
        else if (g >= r && r >= b)
          set(1, 0, 2);
        else if (g >= b && b >= r)
          set(1, 2, 0);
        else
          set(2, 1, 0);  // b >= g >= r
        const int m[3] = {r, g, b};
        AxisOrder& e = t.order[r * 289 + g * 17 + b];
        e.first = static_cast<std::uint8_t>(o[0]);
        e.second = static_cast<std::uint8_t>(o[1]);
        e.m1 = static_cast<std::uint8_t>(m[o[0]]);
        e.m2 = static_cast<std::uint8_t>(m[o[1]]);
        e.m3 = static_cast<std::uint8_t>(m[o[2]]);
      }
  return t;
}

const InterpolationTables& Tables() {
  static const InterpolationTables tables = BuildTables();
  return tables;
}

// Components 0 and 1 in one register, component 2 in the low half of
// another: the same multiplications and additions in the same order, two at a
// time. Clamping by max(v, 0) then min(v, 255) gives 0 for a value that is
// not a number, and truncation is the conversion's own.
inline std::uint32_t InterpolatePixel(const double* v0, const double* v1, const double* v2,
                                      const double* v3, double w0, double w1, double w2,
                                      double w3) {
  const __m128d a = _mm_set1_pd(w0), b = _mm_set1_pd(w1), c = _mm_set1_pd(w2), d = _mm_set1_pd(w3);
  __m128d rg = _mm_mul_pd(a, _mm_loadu_pd(v0));
  rg = _mm_add_pd(rg, _mm_mul_pd(b, _mm_loadu_pd(v1)));
  rg = _mm_add_pd(rg, _mm_mul_pd(c, _mm_loadu_pd(v2)));
  rg = _mm_add_pd(rg, _mm_mul_pd(d, _mm_loadu_pd(v3)));
  __m128d bl = _mm_mul_sd(a, _mm_load_sd(v0 + 2));
  bl = _mm_add_sd(bl, _mm_mul_sd(b, _mm_load_sd(v1 + 2)));
  bl = _mm_add_sd(bl, _mm_mul_sd(c, _mm_load_sd(v2 + 2)));
  bl = _mm_add_sd(bl, _mm_mul_sd(d, _mm_load_sd(v3 + 2)));
  const __m128d zero = _mm_setzero_pd(), top = _mm_set1_pd(255.0);
  rg = _mm_min_pd(_mm_max_pd(rg, zero), top);
  bl = _mm_min_sd(_mm_max_sd(bl, zero), top);
  const __m128i red_green = _mm_cvttpd_epi32(rg);  // red in lane 0, green in lane 1
  const std::uint32_t red = static_cast<std::uint32_t>(_mm_cvtsi128_si32(red_green));
  const std::uint32_t green =
      static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(red_green, 4)));
  const std::uint32_t blue = static_cast<std::uint32_t>(_mm_cvttsd_si32(bl));
  return PackPixel(blue, green, red);
}

// One row: tetrahedral interpolation of each of its count pixels. For each
// component x: (1 - f1) T[V0][x] + (f1 - f2) T[V1][x] + (f2 - f3) T[V2][x]
// + f3 T[V3][x], summed from the left.
void InterpolateRow(const InterpolationTables& t, const double* table, std::uint8_t* dst,
                    const std::uint8_t* src, std::int32_t count) {
  for (std::int32_t x = 0; x < count; ++x) {
    const std::uint32_t p = LoadPixel(src + 4 * x);
    const AxisEntry& R = t.axis[0][(p >> 16) & 0xFF];
    const AxisEntry& G = t.axis[1][(p >> 8) & 0xFF];
    const AxisEntry& B = t.axis[2][p & 0xFF];
    const std::uint32_t step[3] = {R.step, G.step, B.step};
    const AxisOrder o = t.order[R.key + G.key + B.key];
    const double f1 = t.fraction[o.m1], f2 = t.fraction[o.m2], f3 = t.fraction[o.m3];
    const double* v0 = table + (R.base + G.base + B.base);
    const double* v1 = v0 + step[o.first];
    const double* v2 = v1 + step[o.second];
    const double* v3 = v0 + (step[0] + step[1] + step[2]);
    StorePixel(dst + 4 * x, InterpolatePixel(v0, v1, v2, v3, 1.0 - f1, f1 - f2, f2 - f3, f3));
  }
}

}  // namespace

void Lut3DConstructor(ObjectRef) {}  // the host's zero fill is the initial state

void Lut3DDestructor(ObjectRef instance) { ReleaseFilterPictures(Data(instance)); }

double Lut3DTable(ObjectRef instance, std::int32_t r, std::int32_t g, std::int32_t b,
                  std::int32_t x) {
  const std::int32_t i = EntryIndex(r, g, b, x);
  return i < 0 ? 0.0 : Data(instance).table[i];
}

void Lut3DSetTable(ObjectRef instance, std::int32_t r, std::int32_t g, std::int32_t b,
                   std::int32_t x, double value) {
  const std::int32_t i = EntryIndex(r, g, b, x);
  if (i >= 0) Data(instance).table[i] = value;
}

RBBoolean Lut3DRun(ObjectRef instance) {
  Lut3DData& d = Data(instance);
  // The previous result goes first, so a failing Run leaves no picture.
  ReleasePictureField(d.DestinationPicture);
  if (!d.SourcePicture) return 0;
  FrameScope frame;
  if (!frame.Open({d.SourcePicture})) return 0;
  const InterpolationTables& t = Tables();
  const double* table = d.table;
  frame.ForEachRow(FilterRegion(d, frame.Width(), frame.Height()),
                   [&](std::uint8_t* dst, std::uint8_t* const* src, std::int32_t count) {
                     InterpolateRow(t, table, dst, src[0], count);
                   });
  d.DestinationPicture = frame.Finish();
  return 1;
}

namespace xkv {
namespace {

PropertyRecord kLut3DProperties[] = {
    XKV_FILTER_PROPERTIES(Lut3DData),
};

MethodRecord kLut3DMethods[] = {
    XKV_METHOD(Lut3DDestructor),
    XKV_METHOD(Lut3DRun),
    XKV_ASSIGNABLE(Lut3DTable, Lut3DSetTable),
};

}  // namespace

ClassRecord lut3dClassRecord = XKV_CLASS_RECORD("PictureLut3DXKV", Lut3DData, Lut3DConstructor,
                                                Lut3DDestructor, kLut3DProperties, kLut3DMethods);

}  // namespace xkv
