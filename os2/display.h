/*
** The display back end: what the person at the screen sees and does.  The
** window system tells the back end when a modal dialog starts and ends,
** when a dialog's page has changed (items shown, hidden, enabled, texts),
** and when a message box needs an answer; and it gives the back end a turn
** whenever the program reads an empty queue, so that the person can act
** then, through the Desktop: press a push button of the active dialog, type
** into an entry field, move the focus, give the dialog the cancel command,
** end the session.  A window of a dialog that paints itself while the
** program works (a gauge) is reported at once, so that a back end that
** draws can show it without waiting for the program to read its queue.
** The back end never calls the window system's API itself and never sees
** window procedures; it reads what windows painted from their canvases.
**
** The program picks the back end and hands it to the window system
** (SetDisplay, SetDisplayChooser: pmlayer.h), which owns it and calls it
** from the program's one thread only.  The layer offers this interface and
** NullDisplay; the scripted and terminal back ends live in display/.
** NullDisplay is a real back end for runs without a person: it answers
** nothing, so a modal loop that waits ends at once instead of hanging.
*/
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os2/canvas.h"
#include "os2/os2def.h"

namespace os2 {

// Kinds of dialog items as the person tells them apart.
enum class ItemKind { Frame, Text, Button, Entry, Icon, Other };
std::string_view ItemKindName(ItemKind kind);

struct ItemView {
  HWND hwnd = NULLHANDLE;
  ULONG id = 0;
  ItemKind kind = ItemKind::Other;
  std::string className;
  std::string text;
  ULONG style = 0;       // the window's style bits, the class's own among them
  bool visible = false;  // its own visibility flag
  bool enabled = true;
  bool covered = false;  // wholly hidden under a visible sibling above it
  bool focused = false;
  LONG x = 0, y = 0, cx = 0, cy = 0;  // pixels, within the dialog
  int stack = 0;                      // place among the dialog's items from the bottom: higher lies above
  // Texts and Other kinds: the text runs on its canvas, in drawing order
  // (a word-wrapped static text gives one run per line).
  std::vector<std::string> drawnText;
  bool operator==(const ItemView&) const = default;
};

struct DialogView {
  HWND hwnd = NULLHANDLE;
  ULONG templateId = 0;
  std::string title;
  bool titleBar = false;  // the frame draws a title bar
  bool visible = false;
  LONG x = 0, y = 0, cx = 0, cy = 0;  // pixels, on the screen
  std::vector<ItemView> items;        // in creation order
  const ItemView* Item(ULONG id) const;
  bool operator==(const DialogView&) const = default;
};

struct MessageBoxView {
  std::string text;
  std::string caption;
  ULONG style = 0;
};
// "MB_OKCANCEL|MB_ERROR", and the name of a button ("OK", "CANCEL", ...).
std::string MessageBoxStyleName(ULONG style);
std::string_view ButtonName(ULONG mbid);
// The MBID_ value of a button name (any letter case); 0 when unknown.
ULONG ButtonFromName(std::string_view name);
// The buttons a box of that style offers, in the order they stand; empty
// for a button set that has no name.
std::span<const ULONG> BoxButtons(ULONG style);
// Whether a box of that style offers that button.
bool BoxOffers(ULONG style, ULONG mbid);

// What the person can reach; the window system implements it.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // The dialog the person works in: the innermost running modal dialog
  // that has not been dismissed; NULLHANDLE when there is none.
  virtual HWND ActiveDialog() const = 0;
  virtual std::optional<DialogView> View(HWND dialog) const = 0;
  // Presses a push button of the active dialog, as a click does: the
  // button posts its command to the dialog.  False, with the reason, when
  // the person could not press it (no such button, hidden, covered,
  // disabled).
  virtual bool Press(ULONG id, std::string& why) = 0;
  // Replaces the text of an entry field of the active dialog.
  virtual bool Type(ULONG id, std::string_view text, std::string& why) = 0;
  // Gives item ID of the active dialog the keyboard focus, as Tab does; the
  // same reach as Press.
  virtual bool Focus(ULONG id, std::string& why) = 0;
  // What Escape does in a dialog: posts the cancel command (DID_CANCEL) to
  // the active dialog.  False when there is none.
  virtual bool Cancel() = 0;
  // Ends the session: posts the quit request to the queue.
  virtual void Quit() = 0;
  // What a window has painted; nullptr when the handle is no window.
  virtual const Canvas* CanvasOf(HWND window) const = 0;
  // The screen's size in pixels, which dialogs are placed on.
  virtual POINTL ScreenSize() const = 0;
};

// A window of a running dialog that has just painted itself, on screen.
struct PaintedWindow {
  HWND dialog = NULLHANDLE;
  HWND window = NULLHANDLE;
  LONG x = 0, y = 0, cx = 0, cy = 0;  // pixels, within the dialog
  const Canvas* canvas = nullptr;     // what it painted, valid for the call
};

// Why the program reads its queue.
enum class Waiting {
  ForPerson,  // a modal loop or WinGetMsg has nothing to do until the person acts
  WhileBusy,  // WinPeekMsg from inside long work: the person may act, need not
};

enum class Turn {
  Acted,    // the person did something; look at the queue again
  Nothing,  // nothing now (only meaningful while busy)
  GaveUp,   // no one will act: the waiting loop must end with an error
};

class Display {
 public:
  virtual ~Display() = default;
  virtual void DialogStarted(const DialogView& dialog) = 0;
  virtual void PageChanged(const DialogView& dialog) = 0;
  virtual void DialogEnded(const DialogView& dialog, ULONG result) = 0;
  // The button the person presses in the box, or MBID_ERROR when no one
  // answers it.  The desktop shows what lies under the box.
  virtual ULONG AnswerMessageBox(const MessageBoxView& box, Desktop& desktop) = 0;
  // Every box once it has gone, answered or not, with the box's result.
  virtual void MessageBoxEnded(const MessageBoxView& box, ULONG result) = 0;
  virtual Turn Poll(Waiting waiting, Desktop& desktop) = 0;
  // A shown window of a running dialog has painted itself (a gauge does on
  // every position command).  Called from inside the painting program: a
  // back end only draws here, and quickly.
  virtual void WindowPainted(const PaintedWindow& painted, Desktop& desktop) {
    (void)painted;
    (void)desktop;
  }
  // The program is ending and leaves the person one line (what became of
  // its work).  A back end that took over a terminal gives it back first
  // and then prints the line there, and shows nothing more; the others
  // drop it: it is no part of what a run shows.
  virtual void Farewell(std::string_view line) { (void)line; }
};

// Shows nothing and answers nothing.  With a reason it says so on stderr
// each time it has to refuse, so that a run without a person fails loudly.
class NullDisplay final : public Display {
 public:
  NullDisplay() = default;
  explicit NullDisplay(std::string reason) : reason_(std::move(reason)) {}
  void DialogStarted(const DialogView&) override {}
  void PageChanged(const DialogView&) override {}
  void DialogEnded(const DialogView&, ULONG) override {}
  ULONG AnswerMessageBox(const MessageBoxView& box, Desktop& desktop) override;
  void MessageBoxEnded(const MessageBoxView&, ULONG) override {}
  Turn Poll(Waiting waiting, Desktop& desktop) override;

 private:
  std::string reason_;
};

}  // namespace os2
