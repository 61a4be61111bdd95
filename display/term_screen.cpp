/*
** Cells and the difference output (term_screen.h).  The terminal's own
** line wrap is off while the display runs, so the last column can be
** written without scrolling.
*/
#include "display/term_screen.h"

#include <algorithm>
#include <cstring>

namespace display::term {
namespace {

// Foreground codes run from 30 to 37, with the bright ones from 90. Default leaves the switch and
// gives 39, the terminal's own colour.
int ForeCode(Color c) {
  switch (c) {
    case Color::Black: return 30;
    case Color::Red: return 31;
    case Color::Green: return 32;
    case Color::Yellow: return 33;
    case Color::Blue: return 34;
    case Color::Magenta: return 35;
    case Color::Cyan: return 36;
    case Color::Gray: return 37;
    case Color::DarkGray: return 90;
    case Color::White: return 97;
    case Color::Default: break;
  }
  return 39;
}

// Background codes lie ten above the foreground ones: Red 31 gives 41, Default 39 gives 49, and
// the bright pair keeps the same step with 100 and 107.
int BackCode(Color c) {
  if (c == Color::DarkGray) return 100;
  if (c == Color::White) return 107;
  return ForeCode(c) + 10;
}

// The terminal counts from 1 and takes the row first, while cells count from 0: column 4 of row 0
// becomes ESC [1;5H.
void MoveTo(std::string& out, int col, int row) {
  out += "\x1b[";
  out += std::to_string(row + 1);
  out += ';';
  out += std::to_string(col + 1);
  out += 'H';
}

}  // namespace

std::vector<std::string> Characters(std::string_view text) {
  std::vector<std::string> chars;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t n = lead < 0x80             ? 1
                    : (lead & 0xE0) == 0xC0 ? 2
                    : (lead & 0xF0) == 0xE0 ? 3
                    : (lead & 0xF8) == 0xF0 ? 4
                                            : 0;
    // The length is tested before the loop, so text[i + k] stays inside the text. A three-byte
    // character cut after two bytes fails here and comes out as two '?'.
    bool valid = n != 0 && i + n <= text.size();
    for (std::size_t k = 1; valid && k < n; ++k) valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (!valid) {
      chars.emplace_back("?");
      // Skipping a single byte, not the length the lead promised, lets a good character right
      // behind the bad byte still be found.
      ++i;
      continue;
    }
    if (n == 1 && (lead < 0x20 || lead == 0x7F))
      chars.emplace_back(" ");  // control characters take a cell and show nothing
    else
      chars.emplace_back(text.substr(i, n));
    i += n;
  }
  return chars;
}

// The column advances for skipped cells too, so text starting left of the grid is clipped, not
// shifted: Put(-2, 0, "abc") writes just 'c' in column 0 and returns 1.
int Grid::Put(int col, int row, std::string_view text, Style style, int limit) {
  if (limit < 0 || limit > cols_) limit = cols_;
  for (const std::string& ch : Characters(text)) {
    if (col >= limit) break;
    if (Inside(col, row)) {
      Cell& cell = At(col, row);
      // Characters gives strings of one to four bytes, so the copy fits the glyph array.
      std::memcpy(cell.glyph, ch.data(), ch.size());
      cell.length = uint8_t(ch.size());
      cell.style = style;
    }
    ++col;
  }
  return col;
}

void Grid::Fill(int col, int row, int cols, int rows, Style style, std::string_view glyph) {
  for (int r = row; r < row + rows; ++r)
    for (int c = col; c < col + cols; ++c)
      if (Inside(c, r)) {
        Cell& cell = At(c, r);
        const std::size_t n = std::min<std::size_t>(glyph.size(), 4);
        std::memcpy(cell.glyph, glyph.data(), n);
        cell.length = uint8_t(n);
        cell.style = style;
      }
}

std::string Grid::RowText(int row) const {
  std::string text;
  for (int c = 0; c < cols_; ++c) text += At(c, row).Glyph();
  return text;
}

void Screen::Cleared(int cols, int rows) {
  // A new grid holds blank cells of the default style, which is what the cleared terminal shows.
  // Forgetting the pen makes the next written cell send its attributes again.
  shown_ = Grid(cols, rows);
  pen_.reset();
}

std::string Screen::Sgr(const Style& s) const {
  if (rendition_ == Rendition::Plain) return {};
  // The leading 0 resets what was set before, so the string describes the whole style and can be
  // compared with the pen: bold red gives ESC [0;1;31m.
  std::string sgr = "\x1b[0";
  if (s.bold) sgr += ";1";
  if (s.dim) sgr += ";2";
  if (s.underline) sgr += ";4";
  if (s.reverse) sgr += ";7";
  if (rendition_ == Rendition::Color) {
    if (s.fg != Color::Default) sgr += ";" + std::to_string(ForeCode(s.fg));
    if (s.bg != Color::Default) sgr += ";" + std::to_string(BackCode(s.bg));
  }
  return sgr + "m";
}

void Screen::Update(const Grid& next, std::string& out, int col, int row, int cols, int rows) {
  if (next.Cols() != shown_.Cols() || next.Rows() != shown_.Rows()) return;
  if (cols < 0 || rows < 0) col = 0, row = 0, cols = next.Cols(), rows = next.Rows();
  const int c0 = std::max(col, 0), c1 = std::min(col + cols, next.Cols());
  const int r0 = std::max(row, 0), r1 = std::min(row + rows, next.Rows());
  for (int r = r0; r < r1; ++r) {
    // No column equals -1, so the first changed cell of a row sends a move. Neighbours then follow
    // without one: changes in columns 3, 4 and 7 cost moves to 3 and 7.
    int cursor = -1;  // the column the terminal's cursor stands at in this row
    for (int c = c0; c < c1; ++c) {
      const Cell& want = next.At(c, r);
      Cell& have = shown_.At(c, r);
      if (want == have) continue;
      if (cursor != c) MoveTo(out, c, r);
      std::string sgr = Sgr(want.style);
      // The pen outlives the call, so a later update in the same style sends no attributes. In the
      // plain rendition the string is empty and adds nothing.
      if (!pen_ || *pen_ != sgr) {
        out += sgr;
        pen_ = std::move(sgr);
      }
      out += want.Glyph();
      have = want;
      cursor = c + 1;
    }
  }
}

}  // namespace display::term
