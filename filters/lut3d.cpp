// PictureLut3DXKV: the class record, the Table accessors and Run.
#include "filters/lut3d.h"

#include "filters/filter_record.h"
#include "operations/frame.h"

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
constexpr std::uint32_t kStride[3] = {kLutPositions * kLutPositions * kLutComponents,
                                      kLutPositions* kLutComponents, kLutComponents};

// Axes in the order of their fractions, largest first.
struct AxisOrder {
  std::uint8_t first, second, third;
};

// Everything about a pixel that depends on one channel value alone, computed
// once: for channel value c, the lower node c div 17 as a table position, the
// step to the upper node (none at 255, where the upper index is cut to 15),
// the fraction (c mod 17) / 17.0, and c mod 17 scaled into the order key.
struct InterpolationTables {
  std::uint32_t base[3][256];
  std::uint32_t step[3][256];
  std::uint16_t key[3][256];
  double fraction[256];
  // By key (c mod 17 of red, green, blue as r * 289 + g * 17 + b): the first
  // of the six orders whose comparisons hold, in the documented order.
  AxisOrder order[17 * 17 * 17];
};

InterpolationTables BuildTables() {
  InterpolationTables t{};
  constexpr std::uint16_t keyScale[3] = {17 * 17, 17, 1};
  for (int c = 0; c < 256; ++c) {
    const int i0 = c / 17;
    const int i1 = i0 + 1 > 15 ? 15 : i0 + 1;
    for (int axis = 0; axis < 3; ++axis) {
      t.base[axis][c] = static_cast<std::uint32_t>(i0) * kStride[axis];
      t.step[axis][c] = static_cast<std::uint32_t>(i1 - i0) * kStride[axis];
      t.key[axis][c] = static_cast<std::uint16_t>((c % 17) * keyScale[axis]);
    }
    t.fraction[c] = static_cast<double>(c % 17) / 17.0;
  }
  // The fraction grows with c mod 17, so the order of the fractions is the
  // order of those remainders.
  for (int r = 0; r < 17; ++r)
    for (int g = 0; g < 17; ++g)
      for (int b = 0; b < 17; ++b) {
        AxisOrder o;
        if (r >= g && g >= b)
          o = {0, 1, 2};
        else if (r >= b && b >= g)
          o = {0, 2, 1};
        else if (b >= r && r >= g)
          o = {2, 0, 1};
        else if (g >= r && r >= b)
          o = {1, 0, 2};
        else if (g >= b && b >= r)
          o = {1, 2, 0};
        else
          o = {2, 1, 0};  // b >= g >= r
        t.order[r * 289 + g * 17 + b] = o;
      }
  return t;
}

const InterpolationTables& Tables() {
  static const InterpolationTables tables = BuildTables();
  return tables;
}

// Below 0 (and not a number) gives 0, above 255 gives 255, anything else its
// integer part.
inline std::uint32_t ChannelByte(double v) {
  v = v > 0.0 ? v : 0.0;
  v = v < 255.0 ? v : 255.0;
  return static_cast<std::uint32_t>(v);
}

// One row: tetrahedral interpolation of every pixel of [x0, x1).
void InterpolateRow(const InterpolationTables& t, const double* table, std::uint8_t* dst,
                    const std::uint8_t* src, std::int32_t x0, std::int32_t x1) {
  for (std::int32_t x = x0; x < x1; ++x) {
    const std::uint32_t p = LoadPixel(src + 4 * x);
    const std::uint32_t b = p & 0xFF, g = (p >> 8) & 0xFF, r = (p >> 16) & 0xFF;
    const double f[3] = {t.fraction[r], t.fraction[g], t.fraction[b]};
    const std::uint32_t step[3] = {t.step[0][r], t.step[1][g], t.step[2][b]};
    const AxisOrder o = t.order[t.key[0][r] + t.key[1][g] + t.key[2][b]];
    const double f1 = f[o.first], f2 = f[o.second], f3 = f[o.third];
    const double* v0 = table + (t.base[0][r] + t.base[1][g] + t.base[2][b]);
    const double* v1 = v0 + step[o.first];
    const double* v2 = v1 + step[o.second];
    const double* v3 = v0 + (step[0] + step[1] + step[2]);
    const double w0 = 1.0 - f1, w1 = f1 - f2, w2 = f2 - f3, w3 = f3;
    std::uint32_t out[3];
    for (int c = 0; c < 3; ++c)
      out[c] = ChannelByte(w0 * v0[c] + w1 * v1[c] + w2 * v2[c] + w3 * v3[c]);
    StorePixel(dst + 4 * x, PackPixel(out[2], out[1], out[0]));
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
                   [&](std::uint8_t* dst, std::uint8_t* const* src, std::int32_t x0,
                       std::int32_t x1) { InterpolateRow(t, table, dst, src[0], x0, x1); });
  d.DestinationPicture = frame.Finish();
  frame.ReleaseSources();
  return 1;
}

namespace xkv {
namespace {

PropertyRecord kLut3DProperties[] = {
    XKV_STANDARD_PROPERTY("SourcePicture", "Picture", Lut3DData, SourcePicture),
    XKV_STANDARD_PROPERTY("DestinationPicture", "Picture", Lut3DData, DestinationPicture),
    XKV_STANDARD_PROPERTY("MaxX", "Integer", Lut3DData, MaxX),
    XKV_STANDARD_PROPERTY("MinX", "Integer", Lut3DData, MinX),
    XKV_STANDARD_PROPERTY("MaxY", "Integer", Lut3DData, MaxY),
    XKV_STANDARD_PROPERTY("MinY", "Integer", Lut3DData, MinY),
};

MethodRecord kLut3DMethods[] = {
    XKV_METHOD(Lut3DDestructor, "Close"),
    XKV_METHOD(Lut3DRun, "Run as boolean"),
    XKV_ASSIGNABLE(Lut3DTable, Lut3DSetTable,
                   "Table(r as integer, g as integer, b as integer, x as integer) as double"),
};

}  // namespace

ClassRecord lut3dClassRecord = {kPluginInterfaceVersion,
                                XKV_WORD("PictureLut3DXKV"),
                                0,
                                sizeof(Lut3DData),
                                0,
                                XKV_WORD(&Lut3DConstructor),
                                XKV_WORD(&Lut3DDestructor),
                                XKV_WORD(kLut3DProperties),
                                XKV_COUNT(kLut3DProperties),
                                XKV_WORD(kLut3DMethods),
                                XKV_COUNT(kLut3DMethods),
                                {}};

}  // namespace xkv
