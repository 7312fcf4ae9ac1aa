// What the tool tells of MakeHBITMAPXKV.
#include "bridges/device_bitmap.h"
#include "interface/method_notes.h"

// Gives the tool one entry for MakeHBITMAPXKV, with handleResult marking that the integer returned
// is a handle rather than a plain number.
XKV_NOTES(bridges_device_bitmap) {
  return {
      {.line = xkv::PictureLine(MakeHBITMAPXKVDeclaration),
       .usage = "h = p.MakeHBITMAPXKV",
       .description =
           "A Windows device-dependent bitmap made from the picture, as a handle that the "
           "program must delete; 0 on failure.",
       .tiles = {{"MakeHBITMAPXKV"}},
       .handleResult = true},
  };
}
