/*
** What the window system's files share: the window records, the one
** thread's queue, the classes, the modal dialogs that are running, and the
** seams between the files (generated paint messages, page reports to the
** display, built-in control procedures).  A window record is only ever
** reached through its handle: a window procedure may destroy any window,
** so no pointer to a record is held across a call into one.
*/
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "os2/pmlayer.h"

namespace os2::pm {

enum class Builtin { None, Desktop, Frame, Button, Static, Entry };

struct Window {
  HWND hwnd = NULLHANDLE;
  HWND parent = NULLHANDLE;
  HWND owner = NULLHANDLE;
  std::string className;
  Builtin builtin = Builtin::None;
  PFNWP proc = nullptr;
  ULONG id = 0;
  ULONG style = 0;    // WS_VISIBLE and WS_DISABLED are kept here, as on the platform
  ULONG ctlData = 0;  // frame creation flags
  LONG x = 0, y = 0, cx = 0, cy = 0;
  std::string text;
  std::vector<uint8_t> words;
  std::vector<HWND> children;  // creation order
  int64_t zorder = 0;          // among siblings, higher is nearer the top
  bool invalid = false;        // needs a WM_PAINT
  // Counts changes of what a page shows of the window itself (text,
  // style, place, size, the text runs on its canvas), so that a page is
  // made again only from the items that changed (RefreshView).
  uint64_t changes = 0;
  bool destroying = false;
  Canvas canvas;

  // Dialog frames only.
  bool isDialog = false;
  ULONG templateId = 0;
  bool dismissed = false;
  ULONG result = 0;
  DialogView lastShown;  // the page as the display last heard of it
  // Each item's `changes` when lastShown was made from it; empty when
  // lastShown was made otherwise, which has the next refresh make it whole.
  std::vector<uint64_t> lastShownChanges;
  // Where the dialog manager last moved the focus because its control had
  // become disabled or hidden, and that control: it gets the focus back
  // when it is usable again and no one has moved the focus meanwhile.
  HWND focusMovedTo = NULLHANDLE;
  HWND focusMovedFrom = NULLHANDLE;
};

struct ClassInfo {
  std::string name;
  PFNWP proc = nullptr;
  ULONG style = 0;
  ULONG cbWindowData = 0;
};

// The window records by handle.  Handles are handed out in rising order
// from kFirst and never used again, so a record is found at its handle's
// offset in one vector, without a search; the desktop keeps a place of its
// own.  Walks go in handle order, the desktop first.
class WindowTable {
 public:
  static constexpr HWND kFirst = 0x10000;

  Window* Get(HWND hwnd) const {
    if (hwnd == HWND_DESKTOP) return desktop_.get();
    if (hwnd < kFirst || hwnd - kFirst >= byOffset_.size()) return nullptr;
    return byOffset_[hwnd - kFirst].get();
  }
  // The handle the next window gets.
  HWND NextHandle() const { return kFirst + HWND(byOffset_.size()); }
  // Takes a record whose handle is HWND_DESKTOP or NextHandle().
  Window& Add(std::unique_ptr<Window> w) {
    if (w->hwnd == HWND_DESKTOP) return *(desktop_ = std::move(w));
    byOffset_.push_back(std::move(w));
    return *byOffset_.back();
  }
  void Erase(HWND hwnd) {
    if (hwnd == HWND_DESKTOP)
      desktop_.reset();
    else if (hwnd >= kFirst && hwnd - kFirst < byOffset_.size())
      byOffset_[hwnd - kFirst].reset();
  }
  // Every window but the desktop goes.
  void EraseAllButDesktop() {
    for (auto& w : byOffset_) w.reset();
  }
  // The first window, in the order of ForEach, that `f` takes.
  template <typename F>
  const Window* FirstOf(F&& f) const {
    if (desktop_ && f(*desktop_)) return desktop_.get();
    for (const auto& w : byOffset_)
      if (w && f(*w)) return w.get();
    return nullptr;
  }
  template <typename F>
  void ForEach(F&& f) const {
    if (desktop_) f(*desktop_);
    for (const auto& w : byOffset_)
      if (w) f(*w);
  }

 private:
  std::unique_ptr<Window> desktop_;
  std::vector<std::unique_ptr<Window>> byOffset_;
};

struct State {
  HAB hab = NULLHANDLE;
  HMQ hmq = NULLHANDLE;
  std::deque<QMSG> posted;
  WindowTable windows;
  std::map<std::string, ClassInfo, std::less<>> classes;
  int64_t topZ = 0, bottomZ = 0;
  HWND focus = NULLHANDLE;
  std::vector<HWND> modal;  // running modal dialogs, innermost last
  ULONG lastError = PMERR_OK;
  ULONG time = 0;
  // A window has been shown, hidden, enabled or disabled since the display
  // last heard of the pages: a window that paints itself during work
  // reports its page first (ReportPainted).
  bool pagesStale = false;
  // Counts changes of any window's place among its siblings (a window
  // made, placed or gone), so that a page's stacking order is worked out
  // again only when one has happened.
  uint64_t stackChanges = 0;
  // Counts moves, resizes and changes of visibility of any window: with
  // stackChanges, what can cover an item.
  uint64_t placeChanges = 0;
  // Inside a paint the queue or WinUpdateWindow handed out, as opposed to
  // one a window asked of itself while work runs (a gauge's position).
  int queuedPaints = 0;
};

// The state, made at its first use.  Every look-up of a window goes
// through S, so after that it is one load and test where it is called.
State& MakeState();
inline State* gState = nullptr;
[[gnu::always_inline]] inline State& S() { return gState ? *gState : MakeState(); }
// The desktop's record, made on first use with the screen's size.
Window& Desktop();
// Inline: the window system looks windows up on every message and paint.
inline Window* Find(HWND hwnd) {
  if (hwnd == NULLHANDLE) return nullptr;
  if (hwnd == HWND_DESKTOP) return &Desktop();
  return S().windows.Get(hwnd);
}
void SetError(ULONG error);

// Window plumbing (pm_window.cpp).
HWND CreateWindow(HWND parent, std::string_view className, std::string_view text, ULONG style, LONG x, LONG y, LONG cx,
                  LONG cy, HWND owner, HWND insertBehind, ULONG id, PVOID ctlData, ULONG ctlFlags);
// The window and all its ancestors are visible.
bool ShownOnScreen(HWND hwnd);
// Destroys every window but the desktop (the queue goes away).
void DestroyAllWindows();
// Built-in class procedures (pm_controls.cpp).
PFNWP BuiltinProc(Builtin kind);
Builtin BuiltinFromClass(std::string_view className);

// Queue (pm_queue.cpp).
enum class Got { Message, Quit, Stalled };
// The next message for the modal loops and WinGetMsg: posted messages
// first, then paint for invalid windows; when there is none the display
// gets its turn.  Stalled when the display gives up.
Got WaitMessage(QMSG& qmsg);
// A waiting message (posted, or paint), taken out; false when there is none.
bool TakeMessage(QMSG& qmsg);
bool HasQueue();
// Drops posted messages for a window that is going away.
void DropMessagesFor(HWND hwnd);
QMSG MakeMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

// Painting (pm_paint.cpp).
void Invalidate(HWND hwnd, bool includeChildren);
// A visible invalid window, in handle order; NULLHANDLE when none.
HWND NextWindowToPaint(HWND filter);
// Paints the standard look of a window: background and its text.
void PaintDefault(HWND hwnd);

// Dialogs and the display (pm_dialog.cpp).
DialogView ViewOf(HWND dialog);
// Brings `view`, made from the dialog before, up to date, making again
// only the items whose window has changed since (`changes` holds each
// item's count then, and is kept); true when anything the view holds
// differs from before.
bool RefreshView(HWND dialog, DialogView& view, std::vector<uint64_t>& changes);
// Tells the display about every visible running dialog whose page differs
// from what it last heard, once the focus has been settled.
void ReportPages();
// The dialog manager's focus rule, applied where a page settles: a focus
// on a control of the active dialog that is disabled or hidden moves on to
// the next usable tab stop after it.
void SettleFocus();
// Paints what a running dialog has left invalid and reports the page: the
// person sees the page before posted work for the dialog runs.
void SettleBeforeWork(const QMSG& qmsg);
// Tells the display that a shown item of a running dialog has painted.
void ReportPainted(HWND hwnd);
os2::Desktop& DesktopAccess();

// Screen (pm_system.cpp).
POINTL ScreenSize();

// Graphics (gpi.cpp): presentation spaces handed out by WinBeginPaint.
HPS OpenPS(HWND hwnd);
void ClosePS(HPS hps);
HWND WindowOfPS(HPS hps);

}  // namespace os2::pm
