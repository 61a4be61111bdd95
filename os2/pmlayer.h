/*
** The window system's own face, beside the platform API of pmwin.h and
** pmgpi.h: its settings, the display back end it talks to, and what tests
** read back (a window's canvas, the pointer).  Application modules do not
** include this; the layer, the display back ends and tests do.
**
** Settings, read on first use:
**   OS2_SCREEN   screen size in pixels, "1024x768" (the default)
**   OS2_DISPLAY  which display back end (display/display.h)
**
** The dialog font: every window draws with one font, 6 pixels average
** character width, 12 pixels high (10 above the base line, 2 below), x-height
** 7.  Dialog units follow the platform's rule from it: an x unit is a
** quarter of the average character width (1.5 pixels), a y unit an eighth
** of the character height (1.5 pixels); conversions truncate.
*/
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os2/display.h"
#include "os2/pmgpi.h"
#include "os2/pmwin.h"

namespace os2 {

// ---- The dialog font and dialog units -------------------------------------

inline constexpr LONG kFontAveCharWidth = 6;
inline constexpr LONG kFontHeight = 12;
inline constexpr LONG kFontAscender = 10;
inline constexpr LONG kFontDescender = 2;
inline constexpr LONG kFontXHeight = 7;
inline constexpr LONG kFontMaxCharInc = 8;

inline constexpr LONG DialogUnitsToPixelsX(LONG du) { return du * kFontAveCharWidth / 4; }
inline constexpr LONG DialogUnitsToPixelsY(LONG du) { return du * kFontHeight / 8; }

// ---- Canvases ---------------------------------------------------------------

struct TextRun {
  POINTL start;  // where the text begins, on the base line
  LONG color;
  std::string text;
};

// A window's drawing surface: one colour index per pixel, (0, 0) the lower
// left corner, and the text drawn on it as runs.  A filled box wipes every
// run it touches (a run spans its characters in the dialog font, from the
// descender to the ascender), as painting over text does.
class Canvas {
 public:
  static constexpr LONG kBlank = CLR_BACKGROUND;

  LONG Width() const { return cx_; }
  LONG Height() const { return cy_; }
  // Colour index at a pixel; empty outside the canvas.
  std::optional<LONG> At(LONG x, LONG y) const;
  const std::vector<TextRun>& Texts() const { return texts_; }
  // Pixels of that colour in row y.
  LONG CountInRow(LONG y, LONG color) const;

  // Keeps what lies inside the new size, blank elsewhere.
  void Resize(LONG cx, LONG cy);
  // Fills the box between two corners, both included, clipped to the canvas.
  void FillBox(POINTL a, POINTL b, LONG color);
  // Draws the outline of that box only.
  void FrameBox(POINTL a, POINTL b, LONG color);
  void DrawText(POINTL start, LONG color, std::string text);

 private:
  void Set(LONG x, LONG y, LONG color);
  LONG cx_ = 0, cy_ = 0;
  std::vector<LONG> pixels_;  // row by row from the bottom
  std::vector<TextRun> texts_;
};

// The canvas of a window; an empty one for a handle that is not a window.
const Canvas& CanvasOf(HWND hwnd);

// ---- Display back end -------------------------------------------------------

// Makes the window system talk to this back end; nullptr goes back to the
// one the settings name (chosen again on next use).
void SetDisplay(std::shared_ptr<Display> display);
Display& CurrentDisplay();

// ---- Screen and pointer -----------------------------------------------------

// Overrides OS2_SCREEN; 0 x 0 goes back to the setting.
void SetScreenSize(LONG cx, LONG cy);

// The pointer as the person would see it.
HPOINTER CurrentPointer();
bool PointerVisible();

}  // namespace os2
