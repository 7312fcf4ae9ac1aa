// Driving the two filter classes through the host's catalogue.
#pragma once
#include <cstdint>
#include <string>

#include "testsupport/host_fixture.h"

namespace xkvtest {

constexpr const char* kLut3D = "PictureLut3DXKV";
constexpr const char* kSepia = "PictureSepiaXKV";
// TableEntry looks the entry up by this exact text, and both reads and assignments of the table go
// through the entry it finds.
constexpr const char* kTableDecl =
    "Table(r as integer, g as integer, b as integer, x as integer) as double";

// Tests derive from this to make an instance, set its properties, run it and read the destination.
// The helpers check with EXPECT, so a failed step is reported and the test carries on. The objects
// they return must be released before HostTest::TearDown, which checks that the books balance.
class FilterTest : public HostTest {
 protected:
  Obj New(const std::string& cls) {
    Obj o = H().NewInstance(cls);
    EXPECT_TRUE(o) << cls;
    return o;
  }
  void SetInt(const Obj& inst, const char* name, std::int32_t v) {
    EXPECT_TRUE(H().SetProperty(inst.get(), name, Value::Int(v))) << name;
  }
  void SetDouble(const Obj& inst, const char* name, double v) {
    EXPECT_TRUE(H().SetProperty(inst.get(), name, Value::Dbl(v))) << name;
  }
  // Unlike the setters, this checks nothing: a wrong name is not reported here.
  double GetDouble(const Obj& inst, const char* name) {
    return H().GetProperty(inst.get(), name).d;
  }
  void SetSource(const Obj& inst, Ref picture) {
    EXPECT_TRUE(H().SetProperty(inst.get(), "SourcePicture", Value::Object(picture)));
  }
  // An owned reference to what the property holds (nil when it holds none).
  Obj PictureProperty(const Obj& inst, const char* name) {
    return Obj(&H(), H().GetProperty(inst.get(), name).ref);
  }
  Obj Destination(const Obj& inst) { return PictureProperty(inst, "DestinationPicture"); }
  // A missing entry fails the test by itself, so false from a found entry means that the method
  // returned false.
  bool Run(const std::string& cls, const Obj& inst) {
    CallResult r = H().CallMethod(cls, "Run as boolean", inst.get());
    EXPECT_TRUE(r.found);
    return r.value.i != 0;
  }
  // Sets the source, runs (expecting success) and returns the destination.
  Obj RunOn(const std::string& cls, const Obj& inst, const Obj& source) {
    SetSource(inst, source.get());
    // A false result is recorded but does not stop here; the caller still gets whatever
    // DestinationPicture then holds.
    EXPECT_TRUE(Run(cls, inst));
    return Destination(inst);
  }
  void Close(const std::string& cls, const Obj& inst) {
    EXPECT_TRUE(H().CallMethod(cls, "Close", inst.get()).found);
  }

  // Table(r, g, b, x) and its assignment.
  const CatalogueEntry& TableEntry() {
    const CatalogueEntry* e = H().Find(EntryKind::ClassMethod, kTableDecl, kLut3D);
    EXPECT_NE(e, nullptr);
    // SetTable and FillUsedNodes assign through this setter.
    EXPECT_NE(e->setter, nullptr);
    return *e;
  }
  double Table(const Obj& lut, std::int32_t r, std::int32_t g, std::int32_t b, std::int32_t x) {
    return H()
        .Call(TableEntry(), lut.get(), {Value::Int(r), Value::Int(g), Value::Int(b), Value::Int(x)})
        .value.d;
  }
  void SetTable(const Obj& lut, std::int32_t r, std::int32_t g, std::int32_t b, std::int32_t x,
                double v) {
    H().CallSetter(TableEntry(), lut.get(),
                   {Value::Int(r), Value::Int(g), Value::Int(b), Value::Int(x)}, Value::Dbl(v));
  }
  // Every entry that Run can use (indices 0 to 15) set to f(r, g, b, x).
  template <class F>
  void FillUsedNodes(const Obj& lut, F f) {
    // Looked up once, ahead of the 16 * 16 * 16 * 3 = 12288 setter calls below.
    const CatalogueEntry& e = TableEntry();
    for (int r = 0; r < 16; ++r)
      for (int g = 0; g < 16; ++g)
        for (int b = 0; b < 16; ++b)
          for (int x = 0; x < 3; ++x)
            H().CallSetter(e, lut.get(),
                           {Value::Int(r), Value::Int(g), Value::Int(b), Value::Int(x)},
                           Value::Dbl(f(r, g, b, x)));
  }

  // 0x00RRGGBB from channel values.
  static std::uint32_t Rgb3(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    // Channels are not masked, so each must be at most 255: Rgb3(0x12, 0x34, 0x56) is 0x123456,
    // but a green of 256 would carry into red and give 0x010000.
    return r << 16 | g << 8 | b;
  }
};

}  // namespace xkvtest
