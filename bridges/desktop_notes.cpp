// What the tool tells of PaintDesktopXKV.
#include "bridges/desktop.h"
#include "interface/method_notes.h"

// Gives the tool one entry for PaintDesktopXKV, its line built from the method's own declaration
// so the two agree.
XKV_NOTES(bridges_desktop) {
  return {
      {.line = xkv::GraphicsLine(PaintDesktopXKVDeclaration),
       .usage = "p.Graphics.PaintDesktopXKV",
       .description =
           "Paints the Windows desktop background into whatever the graphics object draws on.",
       .tiles = {{"PaintDesktopXKV"}}},
  };
}
