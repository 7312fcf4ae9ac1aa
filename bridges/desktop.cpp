// PaintDesktopXKV: the graphics object's device context, from the host,
// handed straight to PaintDesktop.
#include "bridges/desktop.h"

#include "interface/host_services.h"
#include "platform/win32/win32.h"

void PaintDesktopXKV(xkv::GraphicsRef graphics) {
  // No check between the calls: without a device context PaintDesktop gets 0
  // and fails harmlessly. Its result is not reported.
  PaintDesktop(static_cast<HDC>(xkv::host::REALGraphicsDC(graphics)));
}
