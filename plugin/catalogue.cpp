// Everything the plugin registers, in registration order. Adding a method is
// one line in the list it belongs to; each list ends with XKV_END.
#include "bridges/quicktime.h"
#include "operations/inversion.h"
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
    XKV_END,
};

// ---------------------------------------------------------------- Picture
MethodRecord kPictureMethods[] = {
    XKV_METHOD(InvertRectXKV,
               "InvertXKV(left as integer,top as integer,width as integer,height as integer) as "
               "picture"),
    XKV_METHOD(InvertXKV, "InvertXKV as picture"),
    XKV_METHOD(PicHandleXKV, "PicHandleXKV as picture"),
    XKV_METHOD(PicHandleDataXKV, "PicHandleDataXKV as string"),
    XKV_END,
};

// ---------------------------------------------------------------- graphics
MethodRecord kGraphicsMethods[] = {
    XKV_END,
};

ClassRecord kGraphicsExtension = {
    kPluginInterfaceVersion,    XKV_WORD("graphics"),         0, 0, 0, 0, 0, 0, 0,
    XKV_WORD(kGraphicsMethods), XKV_LISTED(kGraphicsMethods), {}};

ClassRecord kPictureExtension = {
    kPluginInterfaceVersion,   XKV_WORD("Picture"),         0, 0, 0, 0, 0, 0, 0,
    XKV_WORD(kPictureMethods), XKV_LISTED(kPictureMethods), {}};

const Catalogue kCatalogue = {
    {}, 0, &kGraphicsExtension, &kPictureExtension, kGlobalMethods, XKV_LISTED(kGlobalMethods),
};

}  // namespace

const Catalogue& PluginCatalogue() { return kCatalogue; }

}  // namespace xkv
