/*
** What a window shows: the one dialog font, dialog units, and the canvas a
** window paints on.  The window system draws on canvases; display back ends
** and tests read them.  Word wrapping lives here too, so that every reader
** of a wrapped text sees the same lines.
**
** The dialog font: every window draws with one font, 6 pixels average
** character width, 12 pixels high (10 above the base line, 2 below), x-height
** 7.  Dialog units follow the platform's rule from it: an x unit is a
** quarter of the average character width (1.5 pixels), a y unit an eighth
** of the character height (1.5 pixels); conversions truncate.
*/
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os2/os2def.h"
#include "os2/pmgpi.h"

namespace os2 {

inline constexpr LONG kFontAveCharWidth = 6;
inline constexpr LONG kFontHeight = 12;
inline constexpr LONG kFontAscender = 10;
inline constexpr LONG kFontDescender = 2;
inline constexpr LONG kFontXHeight = 7;
inline constexpr LONG kFontMaxCharInc = 8;

inline constexpr LONG DialogUnitsToPixelsX(LONG du) { return du * kFontAveCharWidth / 4; }
inline constexpr LONG DialogUnitsToPixelsY(LONG du) { return du * kFontHeight / 8; }

// Breaks a text into lines of at most `width` characters at blanks; a word
// longer than a line is cut.  The blanks at a break are dropped, blanks
// inside a line are kept.  With `breaks`, a line feed (or CR LF) and a tab
// also end a line, as message boxes show them.  An empty text is one
// empty line.
std::vector<std::string> WrapText(std::string_view text, std::size_t width, bool breaks = false);

struct TextRun {
  POINTL start;  // where the text begins, on the base line
  LONG color;
  std::string text;
};

// A window's drawing surface: one colour index per pixel, (0, 0) the lower
// left corner, and the text drawn on it as runs.  A pixel is one byte:
// the window system draws with the indexes CLR_DEFAULT to CLR_PALEGRAY,
// and a gauge repaints a few thousand pixels on every position command.  A filled box wipes every
// run it touches (a run spans its characters in the dialog font, from the
// descender to the ascender), as painting over text does.
class Canvas {
 public:
  using Pixel = int8_t;
  static constexpr LONG kBlank = CLR_BACKGROUND;

  LONG Width() const { return cx_; }
  LONG Height() const { return cy_; }
  // Colour index at a pixel; empty outside the canvas.
  std::optional<LONG> At(LONG x, LONG y) const;
  // Row y's pixels from the left, for readers that sample many; y must lie
  // inside the canvas.
  const Pixel* Row(LONG y) const { return pixels_.data() + std::size_t(y) * std::size_t(cx_); }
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
  std::vector<Pixel> pixels_;  // row by row from the bottom
  std::vector<TextRun> texts_;
};

}  // namespace os2
