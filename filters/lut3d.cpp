// PictureLut3DXKV: the class record, the Table accessors and Run.
#include "filters/lut3d.h"

#include "filters/filter_record.h"
#include "pixels/frame.h"
#include "pixels/lut3d_rows.h"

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
  const Lut3DTables& t = Lut3DInterpolation();
  const Lut3DRowKernel row = Lut3DRow();
  const double* table = d.table;
  // The nodes laid out for the block kernels, made afresh for a Run whose
  // rows are long enough for a block. One copy serves every instance: the
  // host calls Run on its one thread, and nothing in Run calls back into the
  // program.
  static Lut3DNodes nodes;
  const Region region = FilterRegion(d, frame.Width(), frame.Height());
  if (region.x1 - region.x0 >= kLutBlock) FillLut3DNodes(table, nodes);
  frame.ForEachRow(region, [&](std::uint8_t* dst, std::uint8_t* const* src, std::int32_t count) {
    row(t, table, nodes, dst, src[0], count);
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
