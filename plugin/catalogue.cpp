// Everything the plugin registers, in registration order. Adding a method is
// one line in the list it belongs to; each list ends with XKV_END. The two
// classes keep their records beside their code, in filters/.
#include "bridges/binary_string.h"
#include "bridges/desktop.h"
#include "bridges/device_bitmap.h"
#include "bridges/quicktime.h"
#include "filters/lut3d.h"
#include "filters/sepia.h"
#include "operations/channels.h"
#include "operations/colors.h"
#include "operations/counting.h"
#include "operations/inversion.h"
#include "operations/masks.h"
#include "operations/saturation.h"
#include "operations/scroll.h"
#include "operations/tone.h"
#include "plugin/registration.h"

namespace xkv {
namespace {

#define XKV_END \
  { 0, 0, 0, 0 }
#define XKV_LISTED(a) (XKV_COUNT(a) - 1)

// ---------------------------------------------------------------- globals
MethodRecord kGlobalMethods[] = {
    XKV_METHOD(BuildPictureWithPicHandleDataXKV,
               "BuildPictureWithPicHandleDataXKV(data as string) as picture"),
    XKV_METHOD(BuildPictureWithGWorldHandleXKV,
               "BuildPictureWithGWorldHandleXKV(handle as integer, ByPassOwernerShip as boolean) "
               "as picture"),
    XKV_METHOD(BinaryStringtoPictureXKV, "BinaryStringtoPictureXKV(data as String) as Picture"),
    XKV_METHOD(PicturetoBinaryStringXKV, "PicturetoBinaryStringXKV(p as picture) as string"),
    XKV_METHOD(CombinePicturesXKV,
               "CombinePicturesXKV(red as picture, blue as picture, green as picture) as picture"),
    XKV_METHOD(MergePictureXKV,
               "MergePictureXKV(source1 as picture, source2 as picture) as picture"),
    XKV_METHOD(
        TintPictureXKV,
        "TintPictureXKV(source as picture, GreyBase as color, SepiaBase as color) as picture"),
    XKV_END,
};

// ---------------------------------------------------------------- Picture
MethodRecord kPictureMethods[] = {
    XKV_METHOD(ScrollVerticalXKV,
               "ScrollVerticalXKV(delta as integer, wrap as boolean, scrollmask as boolean) as "
               "boolean"),
    XKV_METHOD(ScrollHorizontalXKV,
               "ScrollHorizontalXKV(delta as integer, wrap as boolean, scrollmask as boolean) as "
               "boolean"),
    XKV_METHOD(ScrollXKV,
               "ScrollXKV(deltaX as integer, deltaY as integer, wrap as boolean, scrollmask as "
               "boolean) as boolean"),
    XKV_METHOD(HasMaskXKV, "HasMaskXKV as boolean"),
    XKV_METHOD(ChangeBrightnessAbsoluteRGBXKV,
               "ChangeBrightnessAbsoluteXKV(r as double, g as double, b as double) as picture"),
    XKV_METHOD(ChangeBrightnessLinearRGBXKV,
               "ChangeBrightnessLinearXKV(r as double, g as double, b as double) as picture"),
    XKV_METHOD(ChangeBrightnessAbsoluteXKV, "ChangeBrightnessAbsoluteXKV(x as double) as picture"),
    XKV_METHOD(ChangeBrightnessLinearXKV, "ChangeBrightnessLinearXKV(x as double) as picture"),
    XKV_METHOD(ChangeCustomXKV, "ChangeCustomXKV(a as double, b as double) as picture"),
    XKV_METHOD(ChangeContrastXKV, "ChangeContrastXKV(x as double) as picture"),
    XKV_METHOD(ChangeContrastRGBXKV,
               "ChangeContrastXKV(xr as double, xg as double, xb as double) as picture"),
    XKV_METHOD(MakeHBITMAPXKV, "MakeHBITMAPXKV as integer"),
    XKV_METHOD(InvertRectXKV,
               "InvertXKV(left as integer,top as integer,width as integer,height as integer) as "
               "picture"),
    XKV_METHOD(InvertXKV, "InvertXKV as picture"),
    XKV_ASSIGNABLE(EmbeddedMaskXKV, SetEmbeddedMaskXKV,
                   "EmbeddedMaskXKV(swap as boolean) as picture"),
    XKV_METHOD(PicHandleXKV, "PicHandleXKV as picture"),
    XKV_METHOD(PicHandleDataXKV, "PicHandleDataXKV as string"),
    XKV_METHOD(CountColorXKV, "CountColorXKV(col as color) as integer"),
    XKV_METHOD(CountColorsXKV,
               "CountColorsXKV(byref red as memoryblock, byref blue as memoryblock, byref green as "
               "memoryblock, byref count as integer)"),
    XKV_METHOD(TransformColorsXKV,
               "TransformColorsXKV(red as memoryblock, blue as memoryblock, green as memoryblock) "
               "as picture"),
    XKV_METHOD(ReplaceColorXKV,
               "ReplaceColorXKV(SearchColor as color, ReplaceWithColor as color) as picture"),
    XKV_METHOD(ExtractColorXKV,
               "ExtractColorXKV(SearchColor as color, ReplaceWithColor as color, BackGroundColor "
               "as color) as picture"),
    XKV_METHOD(ChangeSaturationXKV, "ChangeSaturationXKV(Amount as integer) as picture"),
    XKV_METHOD(ReplaceRedChannelXKV, "ReplaceRedChannelXKV(RedChannel as picture) as picture"),
    XKV_METHOD(ReplaceGreenChannelXKV,
               "ReplaceGreenChannelXKV(GreenChannel as picture) as picture"),
    XKV_METHOD(ReplaceBlueChannelXKV, "ReplaceBlueChannelXKV(BlueChannel as picture) as picture"),
    XKV_END,
};

// ---------------------------------------------------------------- graphics
MethodRecord kGraphicsMethods[] = {
    XKV_METHOD(PaintDesktopXKV, "PaintDesktopXKV"),
    XKV_END,
};

ClassRecord kGraphicsExtension = {
    kPluginInterfaceVersion,    XKV_WORD("graphics"),         0, 0, 0, 0, 0, 0, 0,
    XKV_WORD(kGraphicsMethods), XKV_LISTED(kGraphicsMethods), {}};

ClassRecord kPictureExtension = {
    kPluginInterfaceVersion,   XKV_WORD("Picture"),         0, 0, 0, 0, 0, 0, 0,
    XKV_WORD(kPictureMethods), XKV_LISTED(kPictureMethods), {}};

const Catalogue kCatalogue = {
    {&sepiaClassRecord, &lut3dClassRecord},
    2,
    &kGraphicsExtension,
    &kPictureExtension,
    kGlobalMethods,
    XKV_LISTED(kGlobalMethods),
};

}  // namespace

const Catalogue& PluginCatalogue() { return kCatalogue; }

}  // namespace xkv
