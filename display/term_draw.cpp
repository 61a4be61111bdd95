/*
** The terminal display's drawing (terminal.h).  The picture is composed in
** a grid of cells from the window system's views and canvases and written
** as the difference from what the terminal shows; a painted gauge
** recomposes only its own cells.  The keys are in term_input.cpp.
*/
#include "display/terminal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "os2/pmgpi.h"
#include "os2/pmwin.h"

namespace display {
namespace {

using term::Cell;
using term::Color;
using term::Rendition;
using term::Style;

constexpr LONG kCellWidth = os2::kFontAveCharWidth;  // pixels
constexpr LONG kCellHeight = os2::kFontHeight;
// Synchronized output (DEC private mode 2026) around each picture.
constexpr std::string_view kBeginUpdate = "\x1b[?2026h";
constexpr std::string_view kEndUpdate = "\x1b[?2026l";

LONG FloorDiv(LONG a, LONG b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

bool EnvSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

bool Utf8Locale() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    std::string v(value);
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return v.find("utf-8") != std::string::npos || v.find("utf8") != std::string::npos;
  }
  return false;
}

// The styles of the parts of a dialog.
Style Body() { return {Color::Black, Color::Gray}; }
Style TitleBar() {
  Style s{Color::White, Color::Blue};
  s.bold = true;
  return s;
}

Color FromCanvas(LONG clr) {
  switch (clr) {
    case CLR_BLUE: return Color::Blue;
    case CLR_WHITE: return Color::White;
    case CLR_BLACK:
    case CLR_NEUTRAL: return Color::Black;
    case CLR_RED: return Color::Red;
    case CLR_PINK: return Color::Magenta;
    case CLR_GREEN: return Color::Green;
    case CLR_CYAN: return Color::Cyan;
    case CLR_YELLOW: return Color::Yellow;
    case CLR_DARKGRAY: return Color::DarkGray;
    default: return Color::Gray;  // pale grey and the blank canvas: the dialog's own colour
  }
}

// Without colour a painted pixel shows as a character: dark as '#', light as '.'.
const char* GlyphOfPixel(LONG clr) {
  switch (clr) {
    case CLR_WHITE:
    case CLR_PALEGRAY:
    case CLR_YELLOW: return ".";
    case os2::Canvas::kBlank: return " ";
    default: return "#";
  }
}

// A label without its tildes, and where its mnemonic stands (npos: none).
std::string Label(const std::string& text, std::size_t& mnemonic) {
  std::string label;
  mnemonic = std::string::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '~' && i + 1 < text.size()) {
      if (mnemonic == std::string::npos) mnemonic = label.size();
      continue;
    }
    label += text[i];
  }
  return label;
}

struct BoxButton {
  ULONG mbid;
  const char* label;
};
constexpr BoxButton kBoxButtons[] = {{MBID_OK, "~OK"},       {MBID_CANCEL, "~Cancel"}, {MBID_ABORT, "~Abort"},
                                     {MBID_RETRY, "~Retry"}, {MBID_IGNORE, "~Ignore"}, {MBID_YES, "~Yes"},
                                     {MBID_NO, "~No"},       {MBID_ENTER, "~Enter"}};

struct IconMark {
  const char* mark;
  Color color;
};
IconMark BoxIcon(ULONG style) {
  switch (style & 0x00F0u) {
    case MB_ICONHAND: return {"(x)", Color::Red};
    case MB_ICONEXCLAMATION: return {"(!)", Color::Magenta};
    case MB_ICONASTERISK: return {"(i)", Color::Blue};
    case MB_ICONQUESTION: return {"(?)", Color::Blue};
    default: return {"", Color::Default};
  }
}

int Width(std::string_view text) { return int(term::Characters(text).size()); }

}  // namespace

const char* Terminal::BoxLabel(ULONG mbid) {
  for (const auto& b : kBoxButtons)
    if (b.mbid == mbid) return b.label;
  return "?";
}

TerminalLook TerminalLook::FromEnvironment() {
  TerminalLook look;
  const char* termName = std::getenv("TERM");
  const std::string name = termName ? termName : "";
  if (name.empty() || name == "dumb")
    look.rendition = Rendition::Plain;
  else if (EnvSet("NO_COLOR"))
    look.rendition = Rendition::Mono;
  look.lineDrawing = look.rendition != Rendition::Plain && Utf8Locale();
  return look;
}

Terminal::Terminal(std::unique_ptr<term::Io> io, TerminalLook look)
    : io_(std::move(io)), look_(look), screen_(look.rendition) {
  Resize();
}

std::shared_ptr<Terminal> Terminal::Open(int in, int out, std::string& why) {
  auto session = term::Session::Open(in, out, why);
  if (!session) return nullptr;
  return std::make_shared<Terminal>(std::move(session), TerminalLook::FromEnvironment());
}

Terminal::~Terminal() = default;  // the session puts the terminal back

// ---- Geometry -----------------------------------------------------------------

LONG Terminal::ScreenLeft() const { return FloorDiv(screenPx_.x - cols_ * kCellWidth, 2); }

LONG Terminal::ScreenTop() const { return screenPx_.y - FloorDiv(screenPx_.y - rows_ * kCellHeight, 2); }

// An edge goes to the nearest cell boundary.
int Terminal::Col(LONG px) const { return int(FloorDiv(px - ScreenLeft() + kCellWidth / 2, kCellWidth)); }

int Terminal::Row(LONG pyTop) const { return int(FloorDiv(ScreenTop() - pyTop + kCellHeight / 2, kCellHeight)); }

Terminal::Place Terminal::PlaceOf(const os2::DialogView& dialog, LONG x, LONG y, LONG cx, LONG cy) const {
  const LONG left = dialog.x + x, bottom = dialog.y + y;
  Place p;
  p.c0 = Col(left);
  p.c1 = std::max(Col(left + cx), p.c0 + 1);
  p.r0 = Row(bottom + cy);
  p.r1 = std::max(Row(bottom), p.r0 + 1);
  return p;
}

void Terminal::Resize() {
  io_->Size(cols_, rows_);
  cols_ = std::max(cols_, 1);
  rows_ = std::max(rows_, 1);
}

// ---- Drawing ------------------------------------------------------------------

void Terminal::Redraw(bool clear) {
  if (ended_) return;
  std::string out;
  if (clear || frame_.Cols() != cols_ || frame_.Rows() != rows_) {
    out += "\x1b[0m\x1b[2J";
    screen_.Cleared(cols_, rows_);
  }
  frame_ = term::Grid(cols_, rows_);
  dialog_.reset();
  cursor_.reset();
  lastPainted_.valid = false;
  if (desktop_) {
    screenPx_ = desktop_->ScreenSize();
    if (const HWND active = desktop_->ActiveDialog()) dialog_ = desktop_->View(active);
  }
  // What does not fit whole is not shown cut: a notice stands in its place
  // until the terminal is large enough.
  int needCols = 0, needRows = 0;
  if (dialog_ && dialog_->visible) NeededForDialog(*dialog_, needCols, needRows);
  if (box_) {
    const BoxShape shape = ShapeOfBox();
    needCols = std::max(needCols, shape.width);
    needRows = std::max(needRows, shape.height);
  }
  tooSmall_ = cols_ < needCols || rows_ < needRows;
  if (tooSmall_) {
    ComposeNotice(needCols, needRows);
  } else {
    if (dialog_ && dialog_->visible) ComposeDialog(*dialog_);
    if (box_) ComposeBox();
  }
  screen_.Update(frame_, out);
  Flush(out);
}

bool Terminal::DialogFits(const os2::DialogView& dialog, int cols, int rows) const {
  // The places of the dialog's edges for a terminal of that size; its
  // border lies one cell outside them.
  const LONG left = FloorDiv(screenPx_.x - cols * kCellWidth, 2);
  const LONG top = screenPx_.y - FloorDiv(screenPx_.y - rows * kCellHeight, 2);
  const int c0 = int(FloorDiv(dialog.x - left + kCellWidth / 2, kCellWidth));
  const int c1 = std::max(int(FloorDiv(dialog.x + dialog.cx - left + kCellWidth / 2, kCellWidth)), c0 + 1);
  const int r0 = int(FloorDiv(top - (dialog.y + dialog.cy) + kCellHeight / 2, kCellHeight));
  const int r1 = std::max(int(FloorDiv(top - dialog.y + kCellHeight / 2, kCellHeight)), r0 + 1);
  return c0 >= 1 && c1 <= cols - 1 && r0 >= 1 && r1 <= rows - 1;
}

// The smallest terminal that shows the whole dialog and its border.  The
// dialog lies where it lies on the screen, so the size is found by trying
// (columns and rows do not depend on each other); a dialog that no size
// shows whole (one off the screen) asks for nothing and is drawn cut.
void Terminal::NeededForDialog(const os2::DialogView& dialog, int& cols, int& rows) const {
  constexpr int kLimit = 1000;
  cols = rows = 0;
  for (int n = 3; n <= kLimit && !cols; ++n)
    if (DialogFits(dialog, n, std::max(rows_, kLimit))) cols = n;
  for (int n = 3; n <= kLimit && !rows; ++n)
    if (DialogFits(dialog, std::max(cols_, kLimit), n)) rows = n;
  if (!cols || !rows) cols = rows = 0;
}

void Terminal::ComposeNotice(int needCols, int needRows) {
  // A phrase to a line where it fits, so that a size stays on one line.
  const std::string phrases[] = {
      "This terminal is " + std::to_string(cols_) + " x " + std::to_string(rows_) + ";",
      "the installer needs " + std::to_string(needCols) + " x " + std::to_string(needRows) + ".",
      "Enlarge it to go on."};
  std::vector<std::string> lines;
  for (const auto& phrase : phrases)
    for (auto& line : os2::WrapText(phrase, std::size_t(std::max(cols_ - 2, 8)), true)) lines.push_back(line);
  const int top = std::max((rows_ - int(lines.size())) / 2, 0);
  Style s{Color::Default, Color::Default};
  s.bold = look_.rendition != Rendition::Plain;
  for (std::size_t i = 0; i < lines.size(); ++i)
    frame_.Put(std::max((cols_ - Width(lines[i])) / 2, 0), top + int(i), lines[i], s, cols_);
}

void Terminal::Flush(std::string& out) {
  // The cursor shows in the focused entry field, and nowhere else.
  std::optional<std::pair<int, int>> want = box_ ? std::nullopt : cursor_;
  if (want && !frame_.Inside(want->first, want->second)) want.reset();
  if (want) {
    out += "\x1b[" + std::to_string(want->second + 1) + ";" + std::to_string(want->first + 1) + "H";
    if (!cursorShown_) out += "\x1b[?25h";
  } else if (cursorShown_) {
    out += "\x1b[?25l";
  }
  cursorShown_ = want.has_value();
  Send(out);
}

void Terminal::Send(std::string_view out) {
  if (out.empty() || ended_) return;
  // One picture, one synchronized update: a terminal that knows the mode
  // shows a new page at once instead of row by row; others ignore it.
  if (look_.rendition == Rendition::Plain) return io_->Write(out);
  std::string framed;
  framed.reserve(out.size() + 16);
  framed.append(kBeginUpdate).append(out).append(kEndUpdate);
  io_->Write(framed);
}

void Terminal::ComposeDialog(const os2::DialogView& dialog) {
  const Place at = PlaceOf(dialog, 0, 0, dialog.cx, dialog.cy);
  dialogPlace_ = at;
  cursor_.reset();
  const Style body = Body();
  frame_.Fill(at.c0 - 1, at.r0 - 1, at.c1 - at.c0 + 2, at.r1 - at.r0 + 2, body);
  DrawBorder(at.c0, at.r0, at.c1, at.r1);

  std::vector<const os2::ItemView*> items;
  for (const auto& item : dialog.items)
    if (item.visible && !item.covered) items.push_back(&item);
  std::stable_sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->stack < b->stack; });
  for (const auto* item : items) DrawItem(dialog, *item);

  // The title bar is the frame's top row, over whatever lies there.
  if (dialog.titleBar) DrawBar(at.c0, at.c1, at.r0, dialog.title);
}

void Terminal::DrawBorder(int c0, int r0, int c1, int r1) {
  const Style body = Body();
  const char* h = look_.lineDrawing ? "\u2500" : "-";
  const char* v = look_.lineDrawing ? "\u2502" : "|";
  frame_.Fill(c0, r0 - 1, c1 - c0, 1, body, h);
  frame_.Fill(c0, r1, c1 - c0, 1, body, h);
  frame_.Fill(c0 - 1, r0, 1, r1 - r0, body, v);
  frame_.Fill(c1, r0, 1, r1 - r0, body, v);
  frame_.Fill(c0 - 1, r0 - 1, 1, 1, body, look_.lineDrawing ? "\u250c" : "+");
  frame_.Fill(c1, r0 - 1, 1, 1, body, look_.lineDrawing ? "\u2510" : "+");
  frame_.Fill(c0 - 1, r1, 1, 1, body, look_.lineDrawing ? "\u2514" : "+");
  frame_.Fill(c1, r1, 1, 1, body, look_.lineDrawing ? "\u2518" : "+");
}

void Terminal::DrawBar(int c0, int c1, int row, const std::string& title) {
  const Style bar = look_.rendition == Rendition::Color ? TitleBar() : Style{Color::Default, Color::Default, true,
                                                                             false,          false,          true};
  frame_.Fill(c0, row, c1 - c0, 1, bar, look_.rendition == Rendition::Plain ? "=" : " ");
  const std::string padded = " " + title + " ";
  frame_.Put(c0 + std::max((c1 - c0 - Width(padded)) / 2, 0), row, padded, bar, c1);
}

void Terminal::DrawItem(const os2::DialogView& dialog, const os2::ItemView& item) {
  const Place at = PlaceOf(dialog, item.x, item.y, item.cx, item.cy);
  switch (item.kind) {
    case os2::ItemKind::Button: DrawButton(item, at, dialog.y + item.y + item.cy / 2); break;
    case os2::ItemKind::Entry: DrawEntry(item, at); break;
    case os2::ItemKind::Icon: {
      Style mark = Body();
      mark.fg = Color::Blue;
      mark.bold = true;
      const int width = at.c1 - at.c0;
      frame_.Put(at.c0 + std::max((width - 3) / 2, 0), at.r0, "<#>", mark, at.c1);
      break;
    }
    case os2::ItemKind::Frame: break;
    case os2::ItemKind::Text:
    case os2::ItemKind::Other:
      DrawCanvas(dialog, item.hwnd, desktop_ ? desktop_->CanvasOf(item.hwnd) : nullptr, item.kind, item.x, item.y, at,
                 false);
      break;
  }
}

// The canvas shows at the sampled pixels and in its text what it showed
// when the samples were taken.  Called on every position command of a
// gauge: it only looks.
bool Terminal::Unchanged(const Sampled& memo, const os2::Canvas& canvas) {
  // Whole pixel rows compare faster than the scattered samples would.
  const std::size_t width = std::size_t(memo.cx);
  for (std::size_t i = 0; i < memo.rows.size(); ++i)
    if (std::memcmp(canvas.Row(memo.rows[i]), memo.pixels.data() + i * width, width * sizeof(os2::Canvas::Pixel)) != 0)
      return false;
  const auto& runs = canvas.Texts();
  if (runs.size() != memo.runs.size()) return false;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const os2::TextRun &a = runs[i], &b = memo.runs[i];
    if (a.start.x != b.start.x || a.start.y != b.start.y || a.color != b.color || a.text != b.text) return false;
  }
  return true;
}

// A static text or a private window, as its canvas holds it: pixels
// sampled at each cell's middle (private windows only; a static's
// background is the dialog's), then the text runs.  A gauge comes here on
// every position command, and mostly nothing it shows has changed: what
// was sampled last time is kept, and when the samples and the text runs
// are the same (and `skipUnchanged` asks for it) nothing is made at all.  Otherwise
// the cells are made in a scratch area and copied into the picture where
// they differ.  True when any cell changed.
bool Terminal::DrawCanvas(const os2::DialogView& dialog, HWND window, const os2::Canvas* canvas, os2::ItemKind kind,
                          LONG x, LONG y, const Place& at, bool skipUnchanged) {
  const LONG left = dialog.x + x, bottom = dialog.y + y;
  const int c0 = std::max(at.c0, 0), c1 = std::min(at.c1, cols_);
  const int r0 = std::max(at.r0, 0), r1 = std::min(at.r1, rows_);
  if (c0 >= c1 || r0 >= r1) return false;
  const int width = c1 - c0;
  const bool painted = canvas && kind == os2::ItemKind::Other && canvas->Width() > 0 && canvas->Height() > 0;

  // Where to sample, worked out once for a window's place and size; the
  // window painted last is at hand without a look-up.
  if (window != lastSampledWindow_ || !lastSampled_) {
    lastSampled_ = &sampled_[window];
    lastSampledWindow_ = window;
  }
  Sampled& memo = *lastSampled_;
  const bool samePlace = memo.c0 == c0 && memo.c1 == c1 && memo.r0 == r0 && memo.r1 == r1 && memo.left == left &&
                         memo.bottom == bottom && memo.termCols == cols_ && memo.termRows == rows_ &&
                         memo.screen.x == screenPx_.x && memo.screen.y == screenPx_.y && canvas &&
                         memo.cx == canvas->Width() && memo.cy == canvas->Height();
  if (!samePlace) {
    memo = Sampled{};
    memo.c0 = c0, memo.c1 = c1, memo.r0 = r0, memo.r1 = r1, memo.left = left, memo.bottom = bottom;
    memo.termCols = cols_, memo.termRows = rows_, memo.screen = screenPx_;
    memo.cx = canvas ? canvas->Width() : 0;
    memo.cy = canvas ? canvas->Height() : 0;
    if (painted) {
      const LONG screenLeft = ScreenLeft(), screenTop = ScreenTop();
      for (int r = r0; r < r1; ++r)
        memo.rows.push_back(std::clamp<LONG>(screenTop - r * kCellHeight - kCellHeight / 2 - bottom, 0, memo.cy - 1));
      for (int c = c0; c < c1; ++c)
        memo.cols.push_back(std::clamp<LONG>(screenLeft + c * kCellWidth + kCellWidth / 2 - left, 0, memo.cx - 1));
      memo.pixels.assign(memo.rows.size() * std::size_t(memo.cx), 0);
    }
  }
  const bool same = samePlace && memo.valid && Unchanged(memo, *canvas);
  if (!same) {
    for (std::size_t i = 0; painted && i < memo.rows.size(); ++i)
      std::memcpy(memo.pixels.data() + i * std::size_t(memo.cx), canvas->Row(memo.rows[i]),
                  std::size_t(memo.cx) * sizeof(os2::Canvas::Pixel));
    memo.runs = canvas ? canvas->Texts() : std::vector<os2::TextRun>{};
  }
  memo.valid = true;
  if (same && skipUnchanged) return false;
  const std::vector<os2::TextRun>& runs = memo.runs;

  scratch_.assign(std::size_t(width) * std::size_t(r1 - r0), Cell{});
  auto cell = [&](int c, int r) -> Cell& {
    return scratch_[std::size_t(r - r0) * std::size_t(width) + std::size_t(c - c0)];
  };
  const bool colour = look_.rendition == Rendition::Color;
  if (!painted) {
    for (auto& c : scratch_) c.style = Body();
  } else {
    for (int r = r0; r < r1; ++r)
      for (int c = c0; c < c1; ++c) {
        const LONG clr =
            memo.pixels[std::size_t(r - r0) * std::size_t(memo.cx) + std::size_t(memo.cols[std::size_t(c - c0)])];
        Cell& made = cell(c, r);
        if (colour)
          made.style = Style{Color::Black, FromCanvas(clr)};
        else
          made.glyph[0] = GlyphOfPixel(clr)[0];
      }
  }
  // A text cell of a run; the cell lies at (col, row), which Place covers.
  auto put = [](Cell& made, const std::string& ch, const os2::TextRun& run) {
    std::memcpy(made.glyph, ch.data(), ch.size());
    made.length = uint8_t(ch.size());
    made.style.fg = FromCanvas(run.color);
    if (run.color == CLR_DARKGRAY) made.style.dim = true;
  };
  // Lines below the item's last row: a window whose height is not a whole
  // number of cells shows a last line that is mostly inside it on the
  // platform, so it goes on the row beneath, not over the line before it.
  std::vector<const os2::TextRun*> below;
  for (const auto& run : runs) {
    int row = Row(bottom + run.start.y + os2::kFontAscender);
    if (row >= at.r1) {
      if (run.start.y + (os2::kFontAscender - os2::kFontDescender) / 2 >= 0) below.push_back(&run);
      continue;
    }
    row = std::max(row, at.r0);
    if (row < r0 || row >= r1) continue;
    int col = Col(left + run.start.x);
    for (const std::string& ch : term::Characters(run.text)) {
      if (col >= c0 && col < c1) put(cell(col, row), ch, run);
      ++col;
    }
  }
  bool changed = false;
  for (int r = r0; r < r1; ++r)
    for (int c = c0; c < c1; ++c) {
      Cell& have = frame_.At(c, r);
      const Cell& made = cell(c, r);
      if (have == made) continue;
      have = made;
      changed = true;
    }
  for (const os2::TextRun* run : below) {
    const int row = Row(bottom + run->start.y + os2::kFontAscender);
    if (row < 0 || row >= rows_ || row >= dialogPlace_.r1) continue;
    int col = Col(left + run->start.x);
    for (const std::string& ch : term::Characters(run->text)) {
      if (col >= c0 && col < c1) {
        Cell made = frame_.At(col, row);
        made.style = Body();
        put(made, ch, *run);
        Cell& have = frame_.At(col, row);
        changed |= !(have == made);
        have = made;
      }
      ++col;
    }
  }
  return changed;
}

void Terminal::DrawButton(const os2::ItemView& item, const Place& at, LONG centreY) {
  std::size_t mnemonic;
  const std::string label = Label(item.text, mnemonic);
  // Under a message box the box has the keyboard: the dialog shows no focus.
  const bool focused = item.focused && item.enabled && !box_;
  const std::string open = !item.enabled ? "( " : focused ? "[>" : "[ ";
  const std::string close = !item.enabled ? " )" : focused ? "<]" : " ]";
  const int width = at.c1 - at.c0;
  const int textWidth = Width(label) + 4;
  const int col = at.c0 + std::max((width - textWidth) / 2, 0);
  const int row = std::clamp(int(FloorDiv(ScreenTop() - centreY, kCellHeight)), at.r0, at.r1 - 1);
  Style s = Body();
  if (!item.enabled) {
    s.fg = Color::DarkGray;
    s.dim = true;
  }
  if (focused) s.reverse = true;
  int c = frame_.Put(col, row, open, s, at.c1);
  const auto chars = term::Characters(label);
  for (std::size_t i = 0; i < chars.size(); ++i) {
    Style letter = s;
    letter.underline = i == mnemonic && item.enabled;
    c = frame_.Put(c, row, chars[i], letter, at.c1);
  }
  frame_.Put(c, row, close, s, at.c1);
}

Terminal::Edit& Terminal::EditOf(const os2::ItemView& entry) {
  Edit& edit = edits_[entry.hwnd];
  if (edit.known != entry.text || (edit.chars.empty() && !entry.text.empty())) {
    edit.known = entry.text;
    edit.chars = term::Characters(entry.text);
    edit.cursor = edit.chars.size();
  }
  edit.cursor = std::min(edit.cursor, edit.chars.size());
  return edit;
}

void Terminal::DrawEntry(const os2::ItemView& item, const Place& at) {
  Edit& edit = EditOf(item);
  const int width = at.c1 - at.c0;
  // Keep the cursor inside the field, scrolling sideways.
  if (edit.cursor < edit.scroll) edit.scroll = edit.cursor;
  if (edit.cursor >= edit.scroll + std::size_t(width)) edit.scroll = edit.cursor - std::size_t(width) + 1;
  if (edit.scroll > edit.chars.size()) edit.scroll = edit.chars.size();
  Style s{Color::Black, Color::White};
  if (look_.rendition == Rendition::Mono) s.underline = true;
  if (!item.enabled) s.fg = Color::DarkGray;
  frame_.Fill(at.c0, at.r0, width, 1, s, look_.rendition == Rendition::Plain ? "_" : " ");
  for (int i = 0; i < width && edit.scroll + std::size_t(i) < edit.chars.size(); ++i)
    frame_.Put(at.c0 + i, at.r0, edit.chars[edit.scroll + std::size_t(i)], s);
  if (item.focused && Usable(item)) cursor_ = std::make_pair(at.c0 + int(edit.cursor - edit.scroll), at.r0);
}

Terminal::BoxShape Terminal::ShapeOfBox() const {
  BoxShape shape;
  const os2::MessageBoxView& view = box_->view;
  const IconMark icon = BoxIcon(view.style);
  shape.iconWidth = *icon.mark ? 4 : 0;
  const int textLimit = std::max(std::min(56, cols_ - 8 - shape.iconWidth), 10);
  shape.lines = os2::WrapText(view.text, std::size_t(textLimit), true);
  int textWidth = 0;
  for (const auto& line : shape.lines) textWidth = std::max(textWidth, Width(line));
  for (ULONG b : box_->buttons) {
    std::size_t m;
    shape.labels.push_back(Label(BoxLabel(b), m));
    shape.buttonsWidth += Width(shape.labels.back()) + 4 + (shape.labels.size() > 1 ? 2 : 0);
  }
  shape.inner = std::max({shape.iconWidth + textWidth, shape.buttonsWidth, Width(view.caption) + 2});
  shape.width = shape.inner + 4;
  shape.height = int(shape.lines.size()) + 6;
  return shape;
}

void Terminal::ComposeBox() {
  const os2::MessageBoxView& view = box_->view;
  const IconMark icon = BoxIcon(view.style);
  const BoxShape shape = ShapeOfBox();
  const int iconWidth = shape.iconWidth, inner = shape.inner, buttonsWidth = shape.buttonsWidth;
  const int width = shape.width, height = shape.height;
  const auto& lines = shape.lines;
  const auto& labels = shape.labels;
  const int c0 = (cols_ - width) / 2, r0 = (rows_ - height) / 2;
  const Style body = Body();
  frame_.Fill(c0, r0, width, height, body);
  DrawBorder(c0 + 1, r0 + 1, c0 + width - 1, r0 + height - 1);
  DrawBar(c0 + 1, c0 + width - 1, r0 + 1, view.caption);

  if (*icon.mark) {
    Style mark = body;
    mark.fg = icon.color;
    mark.bold = true;
    frame_.Put(c0 + 2, r0 + 3, icon.mark, mark);
  }
  for (std::size_t i = 0; i < lines.size(); ++i)
    frame_.Put(c0 + 2 + iconWidth, r0 + 3 + int(i), lines[i], body, c0 + width - 2);

  int col = c0 + 2 + (inner - buttonsWidth) / 2;
  const int row = r0 + height - 2;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) col += 2;
    Style s = body;
    const bool focused = i == box_->focus;
    s.reverse = focused;
    col = frame_.Put(col, row, focused ? "[>" : "[ ", s);
    const auto chars = term::Characters(labels[i]);
    for (std::size_t k = 0; k < chars.size(); ++k) {
      Style letter = s;
      letter.underline = k == 0;
      col = frame_.Put(col, row, chars[k], letter);
    }
    col = frame_.Put(col, row, focused ? "<]" : " ]", s);
  }
}

// ---- What the window system reports --------------------------------------------

void Terminal::DialogStarted(const os2::DialogView&) { Redraw(); }
void Terminal::PageChanged(const os2::DialogView&) { Redraw(); }

void Terminal::DialogEnded(const os2::DialogView& dialog, ULONG) {
  for (const auto& item : dialog.items) {
    edits_.erase(item.hwnd);
    sampled_.erase(item.hwnd);
  }
  lastSampled_ = nullptr;
  Redraw();
}

void Terminal::MessageBoxEnded(const os2::MessageBoxView&, ULONG) {
  box_.reset();
  Redraw();
}

// Only the painted window's cells are recomposed and written: the page
// around it stays as it was last drawn, as it does on the screen while the
// program reads no messages.
void Terminal::WindowPainted(const os2::PaintedWindow& painted, os2::Desktop& desktop) {
  desktop_ = &desktop;
  if (ended_) return;
  if (io_->TakeRedraw()) {
    Resize();
    Redraw(true);
    return;
  }
  if (!dialog_ || painted.dialog != dialog_->hwnd || box_ || tooSmall_) return;
  // The window painted last (the gauge, painting over and over) is known:
  // when it shows at its cells what it showed before, there is nothing to do.
  Painted& last = lastPainted_;
  if (last.valid && last.window == painted.window && last.x == painted.x && last.y == painted.y &&
      last.cx == painted.cx && last.cy == painted.cy && painted.canvas && lastSampled_ &&
      lastSampledWindow_ == painted.window && lastSampled_->valid && lastSampled_->cx == painted.canvas->Width() &&
      lastSampled_->cy == painted.canvas->Height() && Unchanged(*lastSampled_, *painted.canvas))
    return;
  if (!last.valid || last.window != painted.window || last.x != painted.x || last.y != painted.y ||
      last.cx != painted.cx || last.cy != painted.cy) {
    // Only shown windows paint: one that the page drawn does not show
    // means the page has changed while the program did not read its queue
    // (identification shows its page and gauge that way).  The page is
    // drawn anew as the window tree has it now.
    const auto item = std::find_if(dialog_->items.begin(), dialog_->items.end(),
                                   [&](const os2::ItemView& i) { return i.hwnd == painted.window; });
    if (item == dialog_->items.end() || !item->visible) {
      Redraw();
      return;
    }
    last = Painted{true, painted.window, painted.x, painted.y, painted.cx, painted.cy, item->kind, {}};
    last.at = PlaceOf(*dialog_, painted.x, painted.y, painted.cx, painted.cy);
  }
  if (last.kind != os2::ItemKind::Other && last.kind != os2::ItemKind::Text) return;
  const Place at = last.at;
  if (!DrawCanvas(*dialog_, painted.window, painted.canvas, last.kind, painted.x, painted.y, at, true)) return;
  std::string out;
  screen_.Update(frame_, out, at.c0, at.r0, at.c1 - at.c0, at.r1 - at.r0);
  if (out.empty()) return;
  if (cursorShown_ && cursor_)
    out += "\x1b[" + std::to_string(cursor_->second + 1) + ";" + std::to_string(cursor_->first + 1) + "H";
  Send(out);
}

void Terminal::Farewell(std::string_view line) {
  if (ended_) return;
  ended_ = true;
  io_->End(line);
}

}  // namespace display
