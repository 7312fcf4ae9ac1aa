// QuickTime picture import: QuickTime picture data in a string and QuickTime
// graphics worlds become host pictures; the two picture-handle methods of the
// Picture class answer nil.
#pragma once
#include "interface/types.h"
#include "platform/quicktime/quicktime.h"

XKV_DECLARATION(BuildPictureWithPicHandleDataXKV,
                "BuildPictureWithPicHandleDataXKV(data as string) as picture");
XKV_REGISTERED xkv::PictureRef BuildPictureWithPicHandleDataXKV(xkv::StringRef data);
XKV_DECLARATION(
    BuildPictureWithGWorldHandleXKV,
    "BuildPictureWithGWorldHandleXKV(handle as integer, ByPassOwernerShip as boolean) as picture");
XKV_REGISTERED xkv::PictureRef BuildPictureWithGWorldHandleXKV(std::int32_t handle,
                                                               xkv::RBBoolean bypassOwnership);
XKV_DECLARATION(PicHandleXKV, "PicHandleXKV as picture");
XKV_REGISTERED xkv::PictureRef PicHandleXKV(xkv::PictureRef picture);
XKV_DECLARATION(PicHandleDataXKV, "PicHandleDataXKV as string");
XKV_REGISTERED xkv::StringRef PicHandleDataXKV(xkv::PictureRef picture);

namespace xkv {

// The picture that QuickTime draws from a picture handle, through the host's
// REALBuildPictureFromDIB; nil when there is no handle, no bitmap or no
// picture. QuickTime's drawing state is saved before and restored after; the
// handle is disposed of when dispose is true, bitmap or not. Both hold when
// an exception passes through, which also gives back the host's picture.
PictureRef PictureFromPicHandle(qt::Handle handle, bool dispose);

}  // namespace xkv
