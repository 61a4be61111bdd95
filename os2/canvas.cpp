/*
** Canvases and word wrapping (canvas.h).  Part of the display interface's
** library, so that back ends read canvases without linking the window
** system.
*/
#include "os2/canvas.h"

#include <algorithm>
#include <cstring>

namespace os2 {
namespace {

// Cuts one paragraph greedily into lines. Width must be at least 1, which WrapText ensures: with 0
// a long word would never move pos forward.
void WrapParagraph(std::string_view p, std::size_t width, std::vector<std::string>& lines) {
  if (p.empty()) {
    lines.emplace_back();
    return;
  }
  std::size_t pos = 0;
  while (pos < p.size()) {
    if (p.size() - pos <= width) {
      lines.emplace_back(p.substr(pos));
      return;
    }
    // The last blank that still lets the line fit; one right after the
    // line's end lets the whole width stand.
    std::size_t cut = std::string_view::npos;
    // The remainder is longer than width here, so p[pos + width] exists. With "ab cd" and width 2
    // the scan hits the blank at index 2 at once and "ab" stands whole. Stopping above pos keeps
    // next beyond pos, so each round makes progress.
    for (std::size_t i = pos + width; i > pos; --i)
      if (p[i] == ' ') {
        cut = i;
        break;
      }
    std::size_t next;
    if (cut == std::string_view::npos) {
      cut = pos + width;  // one long word: cut it
      next = cut;
    } else {
      // next stays at the blank while cut backs over the blanks before it, so the line loses its
      // tail and the skip below still passes the whole gap.
      next = cut;
      while (cut > pos && p[cut - 1] == ' ') --cut;
    }
    lines.emplace_back(p.substr(pos, cut - pos));
    while (next < p.size() && p[next] == ' ') ++next;
    pos = next;
  }
}

}  // namespace

std::vector<std::string> WrapText(std::string_view text, std::size_t width, bool breaks) {
  width = std::max<std::size_t>(width, 1);
  std::vector<std::string> lines;
  if (!breaks) {
    WrapParagraph(text, width, lines);
    return lines;
  }
  std::size_t start = 0;
  // Runs one step past the last character so that the end of the text closes the last paragraph;
  // "a\n" therefore gives "a" and an empty line.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\n' && text[i] != '\t') continue;
    std::size_t end = i;
    if (end > start && i < text.size() && text[i] == '\n' && text[end - 1] == '\r') --end;
    WrapParagraph(text.substr(start, end - start), width, lines);
    start = i + 1;
  }
  return lines;
}

std::optional<LONG> Canvas::At(LONG x, LONG y) const {
  if (x < 0 || y < 0 || x >= cx_ || y >= cy_) return std::nullopt;
  return pixels_[std::size_t(y) * std::size_t(cx_) + std::size_t(x)];
}

LONG Canvas::CountInRow(LONG y, LONG color) const {
  // A colour that does not fit a Pixel can't be stored, and narrowing it would count another one:
  // 257 would become 1.
  if (y < 0 || y >= cy_ || Pixel(color) != color) return 0;
  const auto row = pixels_.begin() + std::ptrdiff_t(y) * cx_;
  return LONG(std::count(row, row + cx_, Pixel(color)));
}

// Copies into a new buffer because a changed width moves where each row starts. cx_ and cy_ keep
// the old size until the copy is done, and row 0 stays the bottom row.
void Canvas::Resize(LONG cx, LONG cy) {
  cx = std::max<LONG>(cx, 0);
  cy = std::max<LONG>(cy, 0);
  std::vector<Pixel> pixels(std::size_t(cx) * std::size_t(cy), Pixel(kBlank));
  for (LONG y = 0; y < std::min(cy, cy_); ++y)
    for (LONG x = 0; x < std::min(cx, cx_); ++x)
      pixels[std::size_t(y) * std::size_t(cx) + std::size_t(x)] =
          pixels_[std::size_t(y) * std::size_t(cx_) + std::size_t(x)];
  pixels_ = std::move(pixels);
  cx_ = cx;
  cy_ = cy;
}

void Canvas::Set(LONG x, LONG y, LONG color) {
  if (x >= 0 && y >= 0 && x < cx_ && y < cy_)
    pixels_[std::size_t(y) * std::size_t(cx_) + std::size_t(x)] = Pixel(color);
}

void Canvas::FillBox(POINTL a, POINTL b, LONG color) {
  const LONG x0 = std::max<LONG>(std::min(a.x, b.x), 0), x1 = std::min<LONG>(std::max(a.x, b.x), cx_ - 1);
  const LONG y0 = std::max<LONG>(std::min(a.y, b.y), 0), y1 = std::min<LONG>(std::max(a.y, b.y), cy_ - 1);
  // Row by row, or at once where the box spans whole rows (a gauge at 0 or
  // 100 %): a gauge fills two boxes on every position command.
  if (x0 <= x1 && y0 <= y1) {
    const std::size_t width = std::size_t(x1 - x0 + 1);
    Pixel* first = pixels_.data() + std::size_t(y0) * std::size_t(cx_) + std::size_t(x0);
    if (width == std::size_t(cx_))
      std::memset(first, Pixel(color), width * std::size_t(y1 - y0 + 1));
    else
      for (LONG y = y0; y <= y1; ++y) std::memset(first + std::size_t(y - y0) * std::size_t(cx_), Pixel(color), width);
  }
  // A run the box touches is painted over, also where the box is clipped.
  const LONG left = std::min(a.x, b.x), right = std::max(a.x, b.x);
  const LONG bottom = std::min(a.y, b.y), top = std::max(a.y, b.y);
  std::erase_if(texts_, [&](const TextRun& run) {
    const LONG x0 = run.start.x, x1 = x0 + std::max<LONG>(LONG(run.text.size()) * kFontAveCharWidth - 1, 0);
    const LONG y0 = run.start.y - kFontDescender, y1 = run.start.y + kFontAscender - 1;
    return x0 <= right && x1 >= left && y0 <= top && y1 >= bottom;
  });
}

// Clipping is left to Set, pixel by pixel; text runs stay.
void Canvas::FrameBox(POINTL a, POINTL b, LONG color) {
  const LONG left = std::min(a.x, b.x), right = std::max(a.x, b.x);
  const LONG bottom = std::min(a.y, b.y), top = std::max(a.y, b.y);
  for (LONG x = left; x <= right; ++x) Set(x, bottom, color), Set(x, top, color);
  for (LONG y = bottom; y <= top; ++y) Set(left, y, color), Set(right, y, color);
}

void Canvas::DrawText(POINTL start, LONG color, std::string text) { texts_.push_back({start, color, std::move(text)}); }

}  // namespace os2
