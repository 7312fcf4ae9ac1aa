// REALPluginMain: call order, the records it registers, and the guard that
// every registered function is entered through.
#include <map>
#include <new>

#include "interface/registration.h"

#include "testsupport/host_fixture.h"

namespace xkvtest {
namespace {

class StartupTest : public FreshHostTest {
 protected:
  HostOptions Options() override {
    HostOptions o = FreshHostTest::Options();
    o.callMain = false;
    return o;
  }
};

TEST_F(StartupTest, RegistersInTheFixedOrder) {
  H().Record(true);
  H().CallPluginMain();
  std::vector<std::string> names = H().CallNames();
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names[0], "RegisterPluginVersion");
  EXPECT_EQ(H().Calls()[0].args[0], 9u);
  EXPECT_EQ(names[1], "REALenterMovies");
  // Classes, then graphics, then Picture, then the globals, nothing else.
  std::vector<std::string> rest;
  for (std::size_t i = 2; i < names.size(); ++i)
    rest.push_back(names[i] + ":" + H().Calls()[i].text);
  std::size_t i = 0;
  std::vector<std::string> classes;
  while (i < rest.size() && rest[i].rfind("PluginRegisterClass:", 0) == 0)
    classes.push_back(rest[i++]);
  ASSERT_LT(i + 1, rest.size());
  EXPECT_EQ(rest[i++], "PluginRegisterClassExtension:graphics");
  EXPECT_EQ(rest[i++], "PluginRegisterClassExtension:Picture");
  for (; i < rest.size(); ++i) EXPECT_EQ(rest[i].rfind("PluginRegisterMethod:", 0), 0u) << rest[i];
  const std::vector<std::string> classOrder = {"PluginRegisterClass:PictureSepiaXKV",
                                               "PluginRegisterClass:PictureLut3DXKV"};
  EXPECT_EQ(classes, classOrder);
  EXPECT_EQ(H().pluginVersion(), 9);
  EXPECT_EQ(H().enterMoviesCalls(), 1u);
}

TEST_F(StartupTest, MissingRegistrationServicesAreSkipped) {
  H().Withhold("RegisterPluginVersion");
  H().Withhold("PluginRegisterClassExtension");
  H().Record(true);
  H().CallPluginMain();
  EXPECT_EQ(H().pluginVersion(), 0);
  for (const std::string& n : H().CallNames()) EXPECT_NE(n, "PluginRegisterClassExtension");
  for (const CatalogueEntry& e : H().Catalogue()) EXPECT_NE(e.kind, EntryKind::PictureMethod);
}

// The whole catalogue, in registration order.
const std::vector<std::string> kCatalogue = {
    "class PictureSepiaXKV",
    "property PictureSepiaXKV.SourcePicture as Picture",
    "property PictureSepiaXKV.DestinationPicture as Picture",
    "property PictureSepiaXKV.MaxX as Integer",
    "property PictureSepiaXKV.MinX as Integer",
    "property PictureSepiaXKV.MaxY as Integer",
    "property PictureSepiaXKV.MinY as Integer",
    "property PictureSepiaXKV.SepiaRed as Integer",
    "property PictureSepiaXKV.SepiaGreen as Integer",
    "property PictureSepiaXKV.SepiaBlue as Integer",
    "property PictureSepiaXKV.FactorRed as Double",
    "property PictureSepiaXKV.FactorBlue as Double",
    "property PictureSepiaXKV.FactorGreen as Double",
    "method PictureSepiaXKV.Close",
    "method PictureSepiaXKV.Run as boolean",
    "class PictureLut3DXKV",
    "property PictureLut3DXKV.SourcePicture as Picture",
    "property PictureLut3DXKV.DestinationPicture as Picture",
    "property PictureLut3DXKV.MaxX as Integer",
    "property PictureLut3DXKV.MinX as Integer",
    "property PictureLut3DXKV.MaxY as Integer",
    "property PictureLut3DXKV.MinY as Integer",
    "method PictureLut3DXKV.Close",
    "method PictureLut3DXKV.Run as boolean",
    "method PictureLut3DXKV.Table(r as integer, g as integer, b as integer, x as integer) as "
    "double",
    "graphics PaintDesktopXKV",
    "Picture ScrollVerticalXKV(delta as integer, wrap as boolean, scrollmask as boolean) as "
    "boolean",
    "Picture ScrollHorizontalXKV(delta as integer, wrap as boolean, scrollmask as boolean) as "
    "boolean",
    "Picture ScrollXKV(deltaX as integer, deltaY as integer, wrap as boolean, scrollmask as "
    "boolean) as boolean",
    "Picture HasMaskXKV as boolean",
    "Picture ChangeBrightnessAbsoluteXKV(r as double, g as double, b as double) as picture",
    "Picture ChangeBrightnessLinearXKV(r as double, g as double, b as double) as picture",
    "Picture ChangeBrightnessAbsoluteXKV(x as double) as picture",
    "Picture ChangeBrightnessLinearXKV(x as double) as picture",
    "Picture ChangeCustomXKV(a as double, b as double) as picture",
    "Picture ChangeContrastXKV(x as double) as picture",
    "Picture ChangeContrastXKV(xr as double, xg as double, xb as double) as picture",
    "Picture MakeHBITMAPXKV as integer",
    "Picture InvertXKV(left as integer,top as integer,width as integer,height as integer) as "
    "picture",
    "Picture InvertXKV as picture",
    "Picture EmbeddedMaskXKV(swap as boolean) as picture",
    "Picture PicHandleXKV as picture",
    "Picture PicHandleDataXKV as string",
    "Picture CountColorXKV(col as color) as integer",
    "Picture CountColorsXKV(byref red as memoryblock, byref blue as memoryblock, byref green as "
    "memoryblock, byref count as integer)",
    "Picture TransformColorsXKV(red as memoryblock, blue as memoryblock, green as memoryblock) as "
    "picture",
    "Picture ReplaceColorXKV(SearchColor as color, ReplaceWithColor as color) as picture",
    "Picture ExtractColorXKV(SearchColor as color, ReplaceWithColor as color, BackGroundColor as "
    "color) as picture",
    "Picture ChangeSaturationXKV(Amount as integer) as picture",
    "Picture ReplaceRedChannelXKV(RedChannel as picture) as picture",
    "Picture ReplaceGreenChannelXKV(GreenChannel as picture) as picture",
    "Picture ReplaceBlueChannelXKV(BlueChannel as picture) as picture",
    "global BuildPictureWithPicHandleDataXKV(data as string) as picture",
    "global BuildPictureWithGWorldHandleXKV(handle as integer, ByPassOwernerShip as boolean) as "
    "picture",
    "global BinaryStringtoPictureXKV(data as String) as Picture",
    "global PicturetoBinaryStringXKV(p as picture) as string",
    "global CombinePicturesXKV(red as picture, blue as picture, green as picture) as picture",
    "global MergePictureXKV(source1 as picture, source2 as picture) as picture",
    "global TintPictureXKV(source as picture, GreyBase as color, SepiaBase as color) as picture",
};

TEST_F(StartupTest, RegistersTheWholeCatalogueInOrder) {
  H().CallPluginMain();
  std::vector<std::string> lines;
  for (const CatalogueEntry& e : H().Catalogue()) lines.push_back(e.Line());
  EXPECT_EQ(lines, kCatalogue);
  EXPECT_TRUE(H().GetBooks().errors.empty()) << H().GetBooks().Report();
}

TEST_F(StartupTest, RecordCountsAndSetters) {
  H().CallPluginMain();
  std::map<std::string, int> count;
  std::vector<std::string> assignable;
  for (const CatalogueEntry& e : H().Catalogue()) {
    switch (e.kind) {
      case EntryKind::PictureMethod:
        ++count["Picture"];
        break;
      case EntryKind::GraphicsMethod:
        ++count["graphics"];
        break;
      case EntryKind::Global:
        ++count["global"];
        break;
      case EntryKind::Property:
        ++count[e.className + " properties"];
        break;
      case EntryKind::ClassMethod:
        ++count[e.className + " methods"];
        break;
      case EntryKind::Class:
        break;
    }
    if (e.kind != EntryKind::Property && e.setter) assignable.push_back(e.decl.text);
  }
  EXPECT_EQ(count["Picture"], 26);
  EXPECT_EQ(count["graphics"], 1);
  EXPECT_EQ(count["global"], 7);
  EXPECT_EQ(count["PictureSepiaXKV properties"], 12);
  EXPECT_EQ(count["PictureSepiaXKV methods"], 2);
  EXPECT_EQ(count["PictureLut3DXKV properties"], 6);
  EXPECT_EQ(count["PictureLut3DXKV methods"], 3);
  EXPECT_EQ(assignable,
            (std::vector<std::string>{
                "Table(r as integer, g as integer, b as integer, x as integer) as double",
                "EmbeddedMaskXKV(swap as boolean) as picture"}));
  // The classes' records were written with the host's instance-data offset.
  for (const char* cls : {"PictureSepiaXKV", "PictureLut3DXKV"}) {
    PluginClass* c = H().Class(cls);
    ASSERT_NE(c, nullptr) << cls;
    EXPECT_EQ(c->record[4], Word{16}) << cls;
  }
  EXPECT_EQ(H().Class("PictureSepiaXKV")->dataSize, sizeof(Word) == 4 ? 64u : 72u);
  EXPECT_EQ(H().Class("PictureLut3DXKV")->dataSize, sizeof(Word) == 4 ? 139992u : 140000u);
}

TEST_F(StartupTest, InversionIsRegisteredWithoutSetters) {
  H().CallPluginMain();
  int inverts = 0;
  for (const CatalogueEntry& e : H().Catalogue()) {
    if (e.decl.name == "InvertXKV") {
      ++inverts;
      EXPECT_EQ(e.kind, EntryKind::PictureMethod);
      EXPECT_EQ(e.setter, nullptr);
    }
  }
  EXPECT_EQ(inverts, 2);
}

// ---------------------------------------------------------------- the guard

using Result = xkv::ByrefResult<std::int32_t, -1>;
enum class Path { Writes, ReturnsEarly, ThrowsAfterWriting };

// A registered function's shape: a plain byref input and a byref result.
std::int32_t Guardee(Path path, std::int32_t* input, Result* result) {
  switch (path) {
    case Path::Writes:
      result->value = *input;
      return 1;
    case Path::ReturnsEarly:
      return 0;
    case Path::ThrowsAfterWriting:
      result->value = 0;
      throw std::bad_alloc();
  }
  return 0;
}

TEST(Guard, ByrefResultsHoldTheirFailureValueUnlessWritten) {
  struct Case {
    Path path;
    std::int32_t returned, result;
  };
  for (Case c : {Case{Path::Writes, 1, 5}, Case{Path::ReturnsEarly, 0, -1},
                 Case{Path::ThrowsAfterWriting, 0, -1}}) {
    std::int32_t input = 5;
    Result r{42};
    EXPECT_EQ(xkv::Guarded<&Guardee>::Call(c.path, &input, &r), c.returned) << int(c.path);
    EXPECT_EQ(r.value, c.result) << int(c.path);
    EXPECT_EQ(input, 5) << "a plain byref argument is not a result";
  }
  std::int32_t input = 5;
  EXPECT_EQ(xkv::Guarded<&Guardee>::Call(Path::ReturnsEarly, &input, nullptr), 0);
}

}  // namespace
}  // namespace xkvtest
