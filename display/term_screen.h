/*
** A terminal's screen as cells, and the output that brings the terminal
** from what it shows to a new picture: only the cells that differ are
** written, with ANSI cursor moves and SGR attributes, so that a small
** change (a gauge moving) costs a few bytes and a picture that changed
** nowhere costs none.
*/
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace display::term {

enum class Color : uint8_t { Default, Black, Red, Green, Yellow, Blue, Magenta, Cyan, Gray, DarkGray, White };

// How much the terminal is asked to show: colours and attributes, only
// attributes (NO_COLOR), or neither (TERM=dumb).
enum class Rendition { Color, Mono, Plain };

struct Style {
  Color fg = Color::Default, bg = Color::Default;
  bool bold = false, dim = false, underline = false, reverse = false;
  bool operator==(const Style&) const = default;
};

struct Cell {
  char glyph[4] = {' ', 0, 0, 0};  // one character, UTF-8
  uint8_t length = 1;
  Style style;
  // Inline: a gauge's repaint compares its cells on every position command.
  bool operator==(const Cell& o) const {
    if (length != o.length || !(style == o.style)) return false;
    for (uint8_t i = 0; i < length; ++i)
      if (glyph[i] != o.glyph[i]) return false;
    return true;
  }
  std::string_view Glyph() const { return {glyph, length}; }
};

class Grid {
 public:
  Grid() = default;
  Grid(int cols, int rows) : cols_(cols), rows_(rows), cells_(std::size_t(cols) * std::size_t(rows)) {}
  int Cols() const { return cols_; }
  int Rows() const { return rows_; }
  bool Inside(int col, int row) const { return col >= 0 && row >= 0 && col < cols_ && row < rows_; }
  const Cell& At(int col, int row) const { return cells_[std::size_t(row) * std::size_t(cols_) + std::size_t(col)]; }
  Cell& At(int col, int row) { return cells_[std::size_t(row) * std::size_t(cols_) + std::size_t(col)]; }
  // Writes the text from (col, row) rightwards, one character a cell, up
  // to column `limit` (exclusive; the grid's edge when negative); cells
  // outside the grid are skipped.  Returns the column after the text.
  int Put(int col, int row, std::string_view text, Style style, int limit = -1);
  void Fill(int col, int row, int cols, int rows, Style style, std::string_view glyph = " ");
  // The row's characters, without attributes (tests, the plain pictures).
  std::string RowText(int row) const;

 private:
  int cols_ = 0, rows_ = 0;
  std::vector<Cell> cells_;
};

// The characters of a UTF-8 text, one string each; a byte that starts no
// valid character stands as '?'.
std::vector<std::string> Characters(std::string_view text);

class Screen {
 public:
  explicit Screen(Rendition rendition) : rendition_(rendition) {}
  Rendition GetRendition() const { return rendition_; }
  // The terminal was cleared to blanks of the default style at this size.
  void Cleared(int cols, int rows);
  // Output for the cells of `next` that differ from what is shown, within
  // the box given (the whole grid when cols or rows is negative); what is
  // shown is updated.  The grid must have the cleared size.
  void Update(const Grid& next, std::string& out, int col = 0, int row = 0, int cols = -1, int rows = -1);
  // SGR for a style, as this rendition shows it (nothing when plain).
  std::string Sgr(const Style& style) const;

 private:
  Rendition rendition_;
  Grid shown_;
  std::optional<std::string> pen_;  // the SGR the terminal draws with now
};

}  // namespace display::term
