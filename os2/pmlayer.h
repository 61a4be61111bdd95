/*
** The window system's own face, beside the platform API of pmwin.h and
** pmgpi.h: its settings, the display back end it talks to, and what tests
** read back (a window's canvas, the pointer).  Application modules do not
** include this; the layer, the display back ends and tests do.
**
** Settings, read on first use:
**   OS2_SCREEN   screen size in pixels, "1024x768" (the default)
**
** The dialog font, dialog units and canvases are in canvas.h.
*/
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os2/canvas.h"
#include "os2/display.h"
#include "os2/pmgpi.h"
#include "os2/pmwin.h"

namespace os2 {

// ---- Canvases ---------------------------------------------------------------

// The canvas of a window; an empty one for a handle that is not a window.
const Canvas& CanvasOf(HWND hwnd);

// ---- Display back end -------------------------------------------------------

// The layer picks no back end: the program hands in the one it talks to,
// or how to pick one (display/choose.h), which is asked when a dialog or
// box first needs a back end, and again after SetDisplay(nullptr).  With
// neither, a null back end that says no display was chosen.
using DisplayChooser = std::shared_ptr<Display> (*)();
void SetDisplay(std::shared_ptr<Display> display);
void SetDisplayChooser(DisplayChooser choose);
Display& CurrentDisplay();

// ---- Screen and pointer -----------------------------------------------------

// Overrides OS2_SCREEN; 0 x 0 goes back to the setting.
void SetScreenSize(LONG cx, LONG cy);

// The pointer as the person would see it.
HPOINTER CurrentPointer();
bool PointerVisible();

}  // namespace os2
