/*
** The terminal display: the person at a terminal sees the active dialog
** and its message boxes drawn in character cells, and works them with the
** keyboard.
**
** Drawing.  The dialog is drawn from the window system's own tree: every
** shown item at its place, in stacking order, static texts as the lines
** their canvas holds, windows of private classes (the gauge) from their
** canvas's pixels and text runs.  One cell is one character of the dialog
** font: 6 x 12 pixels, 4 x 8 dialog units.  The terminal looks at the
** middle of the layer's screen (OS2_SCREEN pixels), so a dialog centred
** there is centred in the terminal; every edge goes to the nearest cell
** boundary.  The frame's border lies around its cells, its title bar is its
** top row.  Buttons read "[ Back ]", "[>Back<]" with the focus and
** "( Back )" when disabled, the mnemonic underlined; entry fields show the
** cursor where the person types; icons are a small mark.  A message box
** sits in the middle with its caption, an icon mark, its text (tabs and
** line feeds start new lines) and its buttons.  Only cells that change are
** written, so a gauge that repaints on every position costs a few bytes
** when its cells change and nothing when they do not.  A window that
** paints while the page drawn does not show it (a gauge shown by work that
** reads no messages) has the page drawn anew from the window tree first.
** Under a message box the dialog shows no focus.  A terminal too small for
** the dialog or the box shows one notice in its middle, of the size needed
** and the size there is, takes no keys but Ctrl-C, and draws the page again
** once it is large enough.  Each picture goes out as one synchronized
** update.  At the program's end (Farewell) the terminal is given back and
** the line the program leaves is printed on the normal screen.
**
** Colour where the terminal has it; with NO_COLOR only attributes; with
** TERM=dumb neither (gauges then fill with '#' on '.').  Line-drawing
** characters with a UTF-8 locale, else ASCII.
**
** Keys.  Tab and Shift-Tab (and the cursor keys outside entry fields) move
** the focus between tab stops; Enter and Space press the focused button;
** Alt+letter, or the letter alone when no entry field has the focus,
** presses the button of that mnemonic; Escape gives the dialog the cancel
** command; in an entry field the cursor keys, Home, End, Backspace, Delete
** and Insert (insert or overwrite) edit.  Ctrl-C ends the session (the quit
** request).  Keys typed while the program works wait until it reads its
** queue.  A window size change redraws.
**
** The drawing is in term_draw.cpp, the keys in term_input.cpp.
*/
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "display/term_keys.h"
#include "display/term_screen.h"
#include "display/term_session.h"
#include "os2/display.h"

namespace display {

struct TerminalLook {
  term::Rendition rendition = term::Rendition::Color;
  bool lineDrawing = true;  // box-drawing characters, else + - |
  // From TERM, NO_COLOR and the locale settings.
  static TerminalLook FromEnvironment();
};

class Terminal final : public os2::Display {
 public:
  Terminal(std::unique_ptr<term::Io> io, TerminalLook look);
  // On the process's terminal; empty, with the reason, when `in` and
  // `out` are not both one.
  static std::shared_ptr<Terminal> Open(int in, int out, std::string& why);
  ~Terminal() override;

  // The picture the terminal shows now.
  const term::Grid& Picture() const { return frame_; }

  void DialogStarted(const os2::DialogView& dialog) override;
  void PageChanged(const os2::DialogView& dialog) override;
  void DialogEnded(const os2::DialogView& dialog, ULONG result) override;
  ULONG AnswerMessageBox(const os2::MessageBoxView& box, os2::Desktop& desktop) override;
  void MessageBoxEnded(const os2::MessageBoxView& box, ULONG result) override;
  os2::Turn Poll(os2::Waiting waiting, os2::Desktop& desktop) override;
  void WindowPainted(const os2::PaintedWindow& painted, os2::Desktop& desktop) override;
  void Farewell(std::string_view line) override;

  // Cells [c0, c1) x [r0, r1) on the terminal.
  struct Place {
    int c0 = 0, r0 = 0, c1 = 0, r1 = 0;
  };

 private:
  struct Box {
    os2::MessageBoxView view;
    std::vector<ULONG> buttons;
    std::size_t focus = 0;
  };
  // What a canvas showed when it was last drawn, and where it is sampled.
  struct Sampled {
    int c0 = 0, r0 = 0, c1 = 0, r1 = 0;
    LONG left = 0, bottom = 0, cx = -1, cy = -1;
    int termCols = 0, termRows = 0;  // the terminal's size and the screen's when they were worked out
    POINTL screen{0, 0};
    std::vector<LONG> rows, cols;            // the pixel row each cell row shows, the pixel column of each cell column
    std::vector<os2::Canvas::Pixel> pixels;  // those pixel rows as they were drawn
    std::vector<os2::TextRun> runs;
    bool valid = false;
  };
  struct Edit {
    std::string known;  // the field's text this edit started from
    std::vector<std::string> chars;
    std::size_t cursor = 0, scroll = 0;
  };

  // ---- Drawing (term_draw.cpp) ----
  // Geometry: the layer's screen pixels onto cells.
  // The screen pixel at the left edge of the first column and at the top
  // edge of the first row: the terminal shows the middle of the screen.
  LONG ScreenLeft() const;
  LONG ScreenTop() const;
  int Col(LONG px) const;
  int Row(LONG pyTop) const;
  Place PlaceOf(const os2::DialogView& dialog, LONG x, LONG y, LONG cx, LONG cy) const;

  void Resize();
  // Composes the whole picture anew and writes what differs; `clear`
  // clears the terminal first.
  void Redraw(bool clear = false);
  void ComposeDialog(const os2::DialogView& dialog);
  void DrawItem(const os2::DialogView& dialog, const os2::ItemView& item);
  bool DrawCanvas(const os2::DialogView& dialog, HWND window, const os2::Canvas* canvas, os2::ItemKind kind, LONG x,
                  LONG y, const Place& at, bool skipUnchanged);
  static bool Unchanged(const Sampled& memo, const os2::Canvas& canvas);
  void DrawButton(const os2::ItemView& item, const Place& at, LONG centreY);
  // An entry field's edit, taken up again from its text when that changed.
  Edit& EditOf(const os2::ItemView& entry);
  void DrawEntry(const os2::ItemView& item, const Place& at);
  void ComposeBox();
  // A box's lines, labels and size in cells for the terminal's width.
  struct BoxShape {
    std::vector<std::string> lines, labels;
    int iconWidth = 0, buttonsWidth = 0, inner = 0, width = 0, height = 0;
  };
  BoxShape ShapeOfBox() const;
  // Whether a terminal of cols x rows shows the whole dialog with its
  // border, and the smallest size that does (0 x 0: none).
  bool DialogFits(const os2::DialogView& dialog, int cols, int rows) const;
  void NeededForDialog(const os2::DialogView& dialog, int& cols, int& rows) const;
  // In place of a picture that does not fit: the size needed and the size there is.
  void ComposeNotice(int needCols, int needRows);
  // A border in the cells around columns [c0, c1) and rows [r0, r1).
  void DrawBorder(int c0, int r0, int c1, int r1);
  // A title bar over columns [c0, c1) of one row, the title in its middle.
  void DrawBar(int c0, int c1, int row, const std::string& title);
  // Writes the output and puts the cursor where the person types.
  void Flush(std::string& out);
  // Writes one picture's output as one synchronized update.
  void Send(std::string_view out);
  // A message box button's label, its mnemonic after the tilde.
  static const char* BoxLabel(ULONG mbid);

  // ---- Keys (term_input.cpp) ----
  // Whether the person can reach an item: shown, enabled, not covered.
  static bool Usable(const os2::ItemView& item);
  std::optional<term::Key> NextKey(bool wait);
  bool DialogKey(const term::Key& key, os2::Desktop& desktop);
  bool MoveFocus(const os2::DialogView& view, int step, os2::Desktop& desktop);
  bool PressMnemonic(const os2::DialogView& view, const std::string& letter, os2::Desktop& desktop);
  bool EditKey(const os2::ItemView& entry, const term::Key& key, os2::Desktop& desktop);
  std::optional<ULONG> BoxKey(const term::Key& key, os2::Desktop& desktop);

  std::unique_ptr<term::Io> io_;
  TerminalLook look_;
  term::Screen screen_;
  term::Grid frame_;
  std::vector<term::Cell> scratch_;  // one item's cells while a canvas is drawn
  int cols_ = 0, rows_ = 0;
  POINTL screenPx_{1024, 768};
  os2::Desktop* desktop_ = nullptr;        // the window system's, once it has been seen
  std::optional<os2::DialogView> dialog_;  // the page drawn
  Place dialogPlace_;
  std::optional<Box> box_;
  std::map<HWND, Edit> edits_;
  std::map<HWND, Sampled> sampled_;
  // The window that painted last, its kind and its cells.
  struct Painted {
    bool valid = false;
    HWND window = NULLHANDLE;
    LONG x = 0, y = 0, cx = 0, cy = 0;
    os2::ItemKind kind = os2::ItemKind::Frame;
    Place at;
  };
  Painted lastPainted_;
  HWND lastSampledWindow_ = NULLHANDLE;
  Sampled* lastSampled_ = nullptr;
  bool overwrite_ = false;
  std::optional<std::pair<int, int>> cursor_;  // where the terminal's cursor shows
  bool cursorShown_ = false;
  std::string input_;
  bool closed_ = false;
  bool tooSmall_ = false;  // the picture does not fit: the notice shows, keys but Ctrl-C are dropped
  bool ended_ = false;     // the terminal has been given back (Farewell)
};

}  // namespace display
