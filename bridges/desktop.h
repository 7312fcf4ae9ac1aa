#pragma once
#include "interface/types.h"

// PaintDesktopXKV: paints the Windows desktop into what the graphics object
// draws on.
XKV_DECLARATION(PaintDesktopXKV, "PaintDesktopXKV");
XKV_REGISTERED void PaintDesktopXKV(xkv::GraphicsRef graphics);
