// Everything the plugin registers, in registration order. Adding a method is
// one line in the list it belongs to; each list ends with XKV_END. The two
// classes keep their records beside their code, in filters/.
#include "bridges/binary_string.h"
#include "bridges/desktop.h"
#include "bridges/device_bitmap.h"
#include "bridges/quicktime.h"
#include "filters/lut3d.h"
#include "filters/sepia.h"
#include "interface/registration.h"
#include "operations/channels.h"
#include "operations/colors.h"
#include "operations/counting.h"
#include "operations/inversion.h"
#include "operations/masks.h"
#include "operations/saturation.h"
#include "operations/scroll.h"
#include "operations/tone.h"

namespace xkv {
namespace {

// An all-zero record that closes a method list. It takes up an array element, so the counts below
// have to leave it out.
#define XKV_END \
  { 0, 0, 0, 0 }
// How many methods a list holds without its closing record: kGraphicsMethods has two elements, one
// method and the end mark, so this gives 1. It needs the array itself; once the list is reached
// through a pointer its length is lost.
#define XKV_LISTED(a) (XKV_COUNT(a) - 1)

// ---------------------------------------------------------------- globals
MethodRecord kGlobalMethods[] = {
    XKV_METHOD(BuildPictureWithPicHandleDataXKV),
    XKV_METHOD(BuildPictureWithGWorldHandleXKV),
    XKV_METHOD(BinaryStringtoPictureXKV),
    XKV_METHOD(PicturetoBinaryStringXKV),
    XKV_METHOD(CombinePicturesXKV),
    XKV_METHOD(MergePictureXKV),
    XKV_METHOD(TintPictureXKV),
    XKV_END,
};

// ---------------------------------------------------------------- Picture
MethodRecord kPictureMethods[] = {
    XKV_METHOD(ScrollVerticalXKV),
    XKV_METHOD(ScrollHorizontalXKV),
    XKV_METHOD(ScrollXKV),
    XKV_METHOD(HasMaskXKV),
    XKV_METHOD(ChangeBrightnessAbsoluteRGBXKV),
    XKV_METHOD(ChangeBrightnessLinearRGBXKV),
    XKV_METHOD(ChangeBrightnessAbsoluteXKV),
    XKV_METHOD(ChangeBrightnessLinearXKV),
    XKV_METHOD(ChangeCustomXKV),
    XKV_METHOD(ChangeContrastXKV),
    XKV_METHOD(ChangeContrastRGBXKV),
    XKV_METHOD(MakeHBITMAPXKV),
    XKV_METHOD(InvertRectXKV),
    XKV_METHOD(InvertXKV),
    XKV_ASSIGNABLE(EmbeddedMaskXKV, SetEmbeddedMaskXKV),
    XKV_METHOD(PicHandleXKV),
    XKV_METHOD(PicHandleDataXKV),
    XKV_METHOD(CountColorXKV),
    XKV_METHOD(CountColorsXKV),
    XKV_METHOD(TransformColorsXKV),
    XKV_METHOD(ReplaceColorXKV),
    XKV_METHOD(ExtractColorXKV),
    XKV_METHOD(ChangeSaturationXKV),
    XKV_METHOD(ReplaceRedChannelXKV),
    XKV_METHOD(ReplaceGreenChannelXKV),
    XKV_METHOD(ReplaceBlueChannelXKV),
    XKV_END,
};

// ---------------------------------------------------------------- graphics
MethodRecord kGraphicsMethods[] = {
    XKV_METHOD(PaintDesktopXKV),
    XKV_END,
};

// Adds kGraphicsMethods to the host's graphics class; REALPluginMain registers it after the
// plugin's own classes and before the Picture extension.
ClassRecord kGraphicsExtension =
    XKV_EXTENSION_RECORD("graphics", kGraphicsMethods, XKV_LISTED(kGraphicsMethods));

ClassRecord kPictureExtension =
    XKV_EXTENSION_RECORD("Picture", kPictureMethods, XKV_LISTED(kPictureMethods));

// What REALPluginMain walks. The 2 is written by hand and is its loop bound over the class
// records, so it must change together with the braces before it. Those hold addresses alone, so it
// does not matter whether the records in filters/ are initialised before this one.
const Catalogue kCatalogue = {
    {&sepiaClassRecord, &lut3dClassRecord},
    2,
    &kGraphicsExtension,
    &kPictureExtension,
    kGlobalMethods,
    XKV_LISTED(kGlobalMethods),
};

}  // namespace

// The one way to the tables from outside, as they sit in an unnamed namespace. They have static
// storage, so the reference and the pointers in it stay valid while the library is loaded.
const Catalogue& PluginCatalogue() { return kCatalogue; }

}  // namespace xkv
