/*
** Modal dialogs from dialog templates, and the desktop as the display back
** end sees it.  WinDlgBox loads the template (resformat.h) through the
** Control Program's resource calls, builds the frame and its items in
** pixels from dialog units (pmlayer.h), sends WM_INITDLG and runs the modal
** loop; WinDismissDlg hides the dialog at once but the loop ends only when
** the message in hand has been handled.  A quit request ends the loop as
** Cancel and stays in the queue for whoever reads it next; a display that
** gives up while the loop waits ends it with DID_ERROR.
**
** The display hears of a changed page only where the program reads its
** queue or shows a box, as a person sees the screen settle: not in the
** middle of a handler that never looks at the queue.  A page counts as
** changed when anything of it a person could see differs: an item shown or
** hidden, enabled, moved, its text, the focus, or text a private window
** such as a gauge drew.  A dialog is painted once before the display
** hears of it; a shown item that paints itself later is reported to the
** display at once (ReportPainted), after the page when work has shown,
** hidden, enabled or disabled a window since the display last heard of it.  A posted private message (WM_USER and
** up) to a running dialog is work that may read no messages for long: the
** dialog's invalid windows are painted and its page reported before it is
** dispatched.
**
** The focus as a dialog manager keeps it (SettleFocus), wherever a page
** settles: a focus left on a control that has been disabled or hidden
** moves to the next usable tab stop after it, and goes back once that
** control is usable again, unless someone has moved the focus meanwhile;
** a dialog without the focus in it gives it to its first control.
*/
#include <algorithm>

#include "os2/doscalls.h"
#include "os2/pm_internal.h"
#include "os2/resformat.h"

namespace os2::pm {
namespace {

ItemKind KindOf(const Window& w) {
  switch (w.builtin) {
    case Builtin::Frame: return ItemKind::Frame;
    case Builtin::Button: return ItemKind::Button;
    case Builtin::Entry: return ItemKind::Entry;
    case Builtin::Static: return (w.style & 0x0Fu) == SS_ICON ? ItemKind::Icon : ItemKind::Text;
    default: return ItemKind::Other;
  }
}

// Wholly under a visible sibling that lies above it.
bool Covered(const Window& w) {
  const Window* parent = Find(w.parent);
  if (!parent) return false;
  for (HWND h : parent->children) {
    const Window* s = Find(h);
    if (!s || s == &w || !(s->style & WS_VISIBLE) || s->zorder <= w.zorder) continue;
    if (s->x <= w.x && s->y <= w.y && s->x + s->cx >= w.x + w.cx && s->y + s->cy >= w.y + w.cy) return true;
  }
  return false;
}

HWND FirstTabStop(const Window& dialog) {
  for (HWND h : dialog.children) {
    const Window* w = Find(h);
    if (w && (w->style & WS_TABSTOP) && (w->style & WS_VISIBLE) && !(w->style & WS_DISABLED)) return h;
  }
  return NULLHANDLE;
}

// A control the person can give the focus to: a tab stop that is shown,
// enabled and not wholly covered.
bool UsableTabStop(HWND h) {
  const Window* w = Find(h);
  return w && (w->style & WS_TABSTOP) && !(w->style & WS_DISABLED) && ShownOnScreen(h) && !Covered(*w);
}

// The first usable tab stop after `from` among the dialog's items, in
// their order, coming round from the first; NULLHANDLE when there is none.
HWND NextTabStop(const Window& dialog, HWND from) {
  const auto& items = dialog.children;
  const auto at = std::find(items.begin(), items.end(), from);
  const std::size_t start = at == items.end() ? items.size() - 1 : std::size_t(at - items.begin());
  for (std::size_t k = 1; k <= items.size(); ++k) {
    const HWND h = items[(start + k) % items.size()];
    if (UsableTabStop(h)) return h;
  }
  return NULLHANDLE;
}

// Builds the dialog from its template; NULLHANDLE when any window of it
// cannot be made.
HWND LoadDialog(HWND parent, HWND owner, const res::DialogTemplate& tmpl, ULONG templateId) {
  const res::DialogItem& frame = tmpl.items[0];
  const HWND dlg =
      CreateWindow(parent, WC_FRAME, frame.text, frame.flStyle & ~WS_VISIBLE, DialogUnitsToPixelsX(frame.x),
                   DialogUnitsToPixelsY(frame.y), DialogUnitsToPixelsX(frame.cx), DialogUnitsToPixelsY(frame.cy), owner,
                   HWND_TOP, frame.id, nullptr, frame.flCtlData);
  if (!dlg) return NULLHANDLE;
  Find(dlg)->isDialog = true;
  Find(dlg)->templateId = templateId;
  for (std::size_t i = 1; i < tmpl.items.size(); ++i) {
    const res::DialogItem& item = tmpl.items[i];
    // Items lie below the ones before them, so the first is on top.
    const HWND h = CreateWindow(dlg, item.className, item.text, item.flStyle, DialogUnitsToPixelsX(item.x),
                                DialogUnitsToPixelsY(item.y), DialogUnitsToPixelsX(item.cx),
                                DialogUnitsToPixelsY(item.cy), dlg, HWND_BOTTOM, item.id, nullptr, item.flCtlData);
    if (!h || !Find(dlg)) {
      WinDestroyWindow(dlg);
      return NULLHANDLE;
    }
  }
  return dlg;
}

std::optional<res::DialogTemplate> LoadTemplate(HMODULE hmod, ULONG idDlg) {
  PVOID p = nullptr;
  ULONG size = 0;
  if (DosQueryResourceSize(hmod, RT_DIALOG, idDlg, &size) != NO_ERROR ||
      DosGetResource(hmod, RT_DIALOG, idDlg, &p) != NO_ERROR) {
    SetError(PMERR_RESOURCE_NOT_FOUND);
    return std::nullopt;
  }
  auto tmpl = res::ParseDialogTemplate(std::span(static_cast<const uint8_t*>(p), size));
  DosFreeResource(p);
  if (!tmpl) SetError(PMERR_INVALID_TEMPLATE);
  return tmpl;
}

class DesktopImpl final : public os2::Desktop {
 public:
  HWND ActiveDialog() const override {
    const auto& modal = S().modal;
    for (auto it = modal.rbegin(); it != modal.rend(); ++it) {
      const Window* w = Find(*it);
      if (w && !w->dismissed) return *it;
    }
    return NULLHANDLE;
  }

  std::optional<DialogView> View(HWND dialog) const override {
    const Window* w = Find(dialog);
    if (!w || !w->isDialog) return std::nullopt;
    return ViewOf(dialog);
  }

  bool Press(ULONG id, std::string& why) override {
    const HWND button = Reachable(id, ItemKind::Button, "push button", why);
    if (!button) return false;
    WinSetFocus(HWND_DESKTOP, button);
    const Window* b = Find(button);
    if (!b) return false;
    WinPostMsg(b->owner, WM_COMMAND, MPFROMSHORT(id), MPFROM2SHORT(CMDSRC_PUSHBUTTON, FALSE));
    return true;
  }

  bool Type(ULONG id, std::string_view text, std::string& why) override {
    const HWND entry = Reachable(id, ItemKind::Entry, "entry field", why);
    if (!entry) return false;
    WinSetFocus(HWND_DESKTOP, entry);
    return WinSetWindowText(entry, std::string(text).c_str());
  }

  bool Focus(ULONG id, std::string& why) override {
    const HWND item = Reachable(id, std::nullopt, "item", why);
    return item && WinSetFocus(HWND_DESKTOP, item);
  }

  bool Cancel() override {
    const HWND dlg = ActiveDialog();
    return dlg && WinPostMsg(dlg, WM_COMMAND, MPFROMSHORT(DID_CANCEL), MPFROM2SHORT(CMDSRC_OTHER, FALSE));
  }

  void Quit() override { WinPostMsg(NULLHANDLE, WM_QUIT, MPVOID, MPVOID); }

  const Canvas* CanvasOf(HWND window) const override {
    const Window* w = Find(window);
    return w ? &w->canvas : nullptr;
  }

  POINTL ScreenSize() const override { return pm::ScreenSize(); }

 private:
  // The item of the active dialog, if a person could get at it; any kind
  // when none is asked for.
  HWND Reachable(ULONG id, std::optional<ItemKind> kind, std::string_view what, std::string& why) const {
    const HWND dlg = ActiveDialog();
    if (!dlg) {
      why = "no dialog is active";
      return NULLHANDLE;
    }
    const std::string name = std::string(what) + " " + std::to_string(id);
    const HWND h = WinWindowFromID(dlg, id);
    const Window* w = Find(h);
    if (!w || (kind && KindOf(*w) != *kind)) {
      why = "dialog " + std::to_string(Find(dlg)->templateId) + " has no " + name;
      return NULLHANDLE;
    }
    if (!ShownOnScreen(h)) {
      why = name + " is hidden";
    } else if (Covered(*w)) {
      why = name + " is covered by another window";
    } else if (w->style & WS_DISABLED) {
      why = name + " is disabled";
    } else {
      return h;
    }
    return NULLHANDLE;
  }
};

}  // namespace

namespace {

template <typename T>
bool Update(T& to, const T& from) {
  if (to == from) return false;
  to = from;
  return true;
}

// What an item shows of its window itself, written over the item's
// strings and lists; true when anything differs from before.
bool FillItem(const Window& w, ItemView& item) {
  bool changed = Update(item.hwnd, w.hwnd);
  changed |= Update(item.id, w.id);
  changed |= Update(item.kind, KindOf(w));
  changed |= Update(item.className, w.className);
  changed |= Update(item.text, w.text);
  changed |= Update(item.style, w.style);
  changed |= Update(item.visible, bool(w.style & WS_VISIBLE));
  changed |= Update(item.enabled, !(w.style & WS_DISABLED));
  changed |= Update(item.x, w.x);
  changed |= Update(item.y, w.y);
  changed |= Update(item.cx, w.cx);
  changed |= Update(item.cy, w.cy);
  // Buttons and entry fields show their text as it is; static texts
  // show the lines they wrapped it into, others whatever they drew.
  std::size_t runs = 0;
  if (item.kind == ItemKind::Other || item.kind == ItemKind::Text)
    for (const auto& run : w.canvas.Texts()) {
      if (runs == item.drawnText.size()) {
        item.drawnText.push_back(run.text);
        changed = true;
      } else {
        changed |= Update(item.drawnText[runs], run.text);
      }
      ++runs;
    }
  if (item.drawnText.size() != runs) {
    item.drawnText.resize(runs);
    changed = true;
  }
  return changed;
}

// What a page shows of the dialog's frame; true when anything differs.
bool FillFrame(const Window& dlg, DialogView& view) {
  bool changed = Update(view.hwnd, dlg.hwnd);
  changed |= Update(view.templateId, dlg.templateId);
  changed |= Update(view.title, dlg.text);
  changed |= Update(view.titleBar, bool(dlg.ctlData & FCF_TITLEBAR));
  changed |= Update(view.visible, bool(dlg.style & WS_VISIBLE));
  changed |= Update(view.x, dlg.x);
  changed |= Update(view.y, dlg.y);
  changed |= Update(view.cx, dlg.cx);
  changed |= Update(view.cy, dlg.cy);
  return changed;
}

// What depends on the other items too: covered, focused, the place in
// the stacking order.  `redo` names the items to fill from their window
// as well (all of them when empty).  True when anything differs.
bool FillItems(const Window& dlg, DialogView& view, const std::vector<uint8_t>& redo) {
  const HWND focus = WinQueryFocus(HWND_DESKTOP);
  static std::vector<const Window*> items;
  static std::vector<std::pair<int64_t, std::size_t>> order;  // z-order, place in the view
  items.clear();
  order.clear();
  for (HWND h : dlg.children)
    if (const Window* w = Find(h)) items.push_back(w);
  // Which items lie wholly under a shown one above them stands until a
  // window moves, changes size, is shown or hidden, made, placed or gone.
  static HWND coverDialog = NULLHANDLE;
  static uint64_t coverPlaces = 0, coverStacks = 0;
  static std::vector<uint8_t> covered;
  if (coverDialog != dlg.hwnd || coverPlaces != S().placeChanges || coverStacks != S().stackChanges ||
      covered.size() != items.size()) {
    static std::vector<const Window*> shown;
    shown.clear();
    for (const Window* w : items)
      if (w->style & WS_VISIBLE) shown.push_back(w);
    covered.assign(items.size(), 0);
    for (std::size_t k = 0; k < items.size(); ++k) {
      const Window& w = *items[k];
      for (const Window* s : shown)
        if (s != &w && s->zorder > w.zorder && s->x <= w.x && s->y <= w.y && s->x + s->cx >= w.x + w.cx &&
            s->y + s->cy >= w.y + w.cy) {
          covered[k] = 1;
          break;
        }
    }
    coverDialog = dlg.hwnd;
    coverPlaces = S().placeChanges;
    coverStacks = S().stackChanges;
  }
  bool changed = false;
  if (view.items.size() != items.size()) {
    view.items.resize(items.size());
    changed = true;
  }
  for (std::size_t k = 0; k < items.size(); ++k) {
    const Window& w = *items[k];
    ItemView& item = view.items[k];
    if (redo.empty() || redo[k]) changed |= FillItem(w, item);
    changed |= Update(item.covered, covered[k] != 0);
    changed |= Update(item.focused, focus == w.hwnd);
    order.emplace_back(w.zorder, k);
  }
  // The stacking order stands until a window is made, placed or gone: a
  // page is looked at on every look into the queue.
  static HWND rankedDialog = NULLHANDLE;
  static uint64_t rankedAt = 0;
  static std::vector<int> ranks;
  if (rankedDialog != dlg.hwnd || rankedAt != S().stackChanges || ranks.size() != items.size()) {
    // Ties in z-order keep the items' order: the place breaks them.
    std::sort(order.begin(), order.end());
    ranks.resize(items.size());
    for (std::size_t rank = 0; rank < order.size(); ++rank) ranks[order[rank].second] = int(rank);
    rankedDialog = dlg.hwnd;
    rankedAt = S().stackChanges;
  }
  for (std::size_t k = 0; k < items.size(); ++k) changed |= Update(view.items[k].stack, ranks[k]);
  return changed;
}

}  // namespace

// Fills `view` in place, so that the strings and lists of an earlier view
// are written over rather than made anew.
void FillView(HWND dialog, DialogView& view) {
  const Window* dlg = Find(dialog);
  if (!dlg) {
    view = DialogView{};
    return;
  }
  FillFrame(*dlg, view);
  FillItems(*dlg, view, {});
}

bool RefreshView(HWND dialog, DialogView& view, std::vector<uint64_t>& changes) {
  const Window* dlg = Find(dialog);
  bool same =
      dlg && view.hwnd == dialog && changes.size() == dlg->children.size() && view.items.size() == dlg->children.size();
  for (std::size_t k = 0; same && k < dlg->children.size(); ++k)
    same = view.items[k].hwnd == dlg->children[k] && Find(dlg->children[k]);
  if (!same) {
    // Another dialog, items made or gone, or a view made otherwise: the
    // whole view anew.
    DialogView fresh;
    FillView(dialog, fresh);
    changes.clear();
    if (dlg)
      for (HWND h : dlg->children)
        if (const Window* w = Find(h)) changes.push_back(w->changes);
    if (fresh == view) return false;
    view = std::move(fresh);
    return true;
  }
  static std::vector<uint8_t> redo;
  redo.resize(changes.size());
  for (std::size_t k = 0; k < changes.size(); ++k) {
    const uint64_t now = Find(dlg->children[k])->changes;
    redo[k] = now != changes[k];
    changes[k] = now;
  }
  const bool frame = FillFrame(*dlg, view);
  return FillItems(*dlg, view, redo) || frame;
}

DialogView ViewOf(HWND dialog) {
  DialogView view;
  FillView(dialog, view);
  return view;
}

void SettleFocus() {
  const HWND active = DesktopAccess().ActiveDialog();
  Window* dlg = Find(active);
  if (!dlg || !(dlg->style & WS_VISIBLE) || dlg->children.empty()) return;
  const HWND focus = WinQueryFocus(HWND_DESKTOP);
  const Window* f = Find(focus);
  if (!f || f->parent != active) {
    // The keyboard is nowhere in the dialog: it goes to its first control.
    dlg->focusMovedTo = dlg->focusMovedFrom = NULLHANDLE;
    if (const HWND first = NextTabStop(*dlg, NULLHANDLE)) WinSetFocus(HWND_DESKTOP, first);
    return;
  }
  if (focus != dlg->focusMovedTo) {
    // The person or the program has put the focus here since the last move.
    dlg->focusMovedTo = dlg->focusMovedFrom = NULLHANDLE;
  } else if (UsableTabStop(dlg->focusMovedFrom)) {
    // The control the focus had to leave is usable again (Next, enabled
    // after the work it started): the focus goes back to it.
    const HWND back = dlg->focusMovedFrom;
    dlg->focusMovedTo = dlg->focusMovedFrom = NULLHANDLE;
    WinSetFocus(HWND_DESKTOP, back);
    return;
  }
  if (UsableTabStop(focus)) return;
  const HWND next = NextTabStop(*dlg, focus);
  if (!next) return;  // nothing on the page can take it
  if (!dlg->focusMovedFrom) dlg->focusMovedFrom = focus;
  dlg->focusMovedTo = next;
  WinSetFocus(HWND_DESKTOP, next);
}

void SettleBeforeWork(const QMSG& qmsg) {
  if (qmsg.msg < WM_USER) return;
  const Window* dlg = Find(qmsg.hwnd);
  if (!dlg || !dlg->isDialog || dlg->dismissed || !(dlg->style & WS_VISIBLE)) return;
  SettleFocus();
  WinUpdateWindow(qmsg.hwnd);
  ReportPages();
}

void ReportPages() {
  S().pagesStale = false;
  SettleFocus();
  const std::vector<HWND> modal = S().modal;
  for (HWND h : modal) {
    Window* w = Find(h);
    // A dialog is reported once it has started (DialogStarted), not while
    // it is painted for it.
    if (!w || !(w->style & WS_VISIBLE) || w->lastShown.hwnd == NULLHANDLE) continue;
    // The page is brought up to date in place, from the items that
    // changed since the display last heard of it.
    if (!RefreshView(h, w->lastShown, w->lastShownChanges)) continue;
    CurrentDisplay().PageChanged(w->lastShown);
  }
}

// A gauge gets here on every position command: the common case, a shown
// item of a dialog on the desktop, costs a few look-ups.
void ReportPainted(HWND hwnd) {
  const Window* w = Find(hwnd);
  if (!w || !(w->style & WS_VISIBLE)) return;
  const Window* dlg = Find(w->parent);
  if (!dlg || !dlg->isDialog || dlg->dismissed || !(dlg->style & WS_VISIBLE)) return;
  if (dlg->parent != HWND_DESKTOP && !ShownOnScreen(dlg->hwnd)) return;
  const auto& modal = S().modal;
  if (std::find(modal.begin(), modal.end(), dlg->hwnd) == modal.end()) return;
  // Work that reads no messages has changed what the page shows or where
  // the focus can be (the run disables Next before its first file): the
  // display hears of the page before the window is drawn on it.
  if (S().pagesStale && S().queuedPaints == 0 && dlg->lastShown.hwnd != NULLHANDLE) {
    const HWND painting = hwnd;
    ReportPages();
    w = Find(painting);
    dlg = w ? Find(w->parent) : nullptr;
    if (!w || !dlg || !(w->style & WS_VISIBLE)) return;
  }
  CurrentDisplay().WindowPainted(PaintedWindow{dlg->hwnd, hwnd, w->x, w->y, w->cx, w->cy, &w->canvas}, DesktopAccess());
}

os2::Desktop& DesktopAccess() {
  static DesktopImpl desktop;
  return desktop;
}

}  // namespace os2::pm

using namespace os2::pm;
using os2::CurrentDisplay;

ULONG WinDlgBox(HWND hwndParent, HWND hwndOwner, PFNWP pfnDlgProc, HMODULE hmod, ULONG idDlg, PVOID pCreateParams) {
  if (!HasQueue()) {
    SetError(PMERR_NO_MSG_QUEUE);
    return DID_ERROR;
  }
  const auto tmpl = LoadTemplate(hmod, idDlg);
  if (!tmpl) return DID_ERROR;
  const HWND dlg = LoadDialog(hwndParent ? hwndParent : HWND_DESKTOP, hwndOwner, *tmpl, idDlg);
  if (!dlg) return DID_ERROR;
  Find(dlg)->proc = pfnDlgProc ? pfnDlgProc : WinDefDlgProc;

  auto& s = S();
  s.modal.push_back(dlg);
  const bool focusSet = LONGFROMMR(WinSendMsg(dlg, WM_INITDLG, MPFROMLONG(FirstTabStop(*Find(dlg))), pCreateParams));
  if (Window* w = Find(dlg); w && !focusSet) WinSetFocus(HWND_DESKTOP, FirstTabStop(*w));
  if (Window* w = Find(dlg); w && !w->dismissed) {
    WinShowWindow(dlg, TRUE);
    // The person first sees the dialog painted, also when the procedure
    // posted itself work that reads no messages.
    WinUpdateWindow(dlg);
  }
  if (Window* w = Find(dlg)) {
    w->lastShown = ViewOf(dlg);
    w->lastShownChanges.clear();
    CurrentDisplay().DialogStarted(w->lastShown);
  }

  ULONG result = DID_ERROR;
  for (;;) {
    Window* w = Find(dlg);
    if (!w) break;  // destroyed under the loop
    if (w->dismissed) {
      result = w->result;
      break;
    }
    QMSG qmsg;
    const Got got = WaitMessage(qmsg);
    if (got == Got::Quit) {
      s.posted.push_front(qmsg);  // the next loop out sees it too
      result = DID_CANCEL;
      break;
    }
    if (got == Got::Stalled) {
      result = DID_ERROR;
      break;
    }
    // Work the dialog posted itself may read no messages for a long time:
    // the page it leaves on the screen meanwhile is the one it laid out.
    SettleBeforeWork(qmsg);
    WinDispatchMsg(s.hab, &qmsg);
  }

  std::erase(s.modal, dlg);
  if (Find(dlg)) {
    WinShowWindow(dlg, FALSE);
    CurrentDisplay().DialogEnded(ViewOf(dlg), result);
    WinDestroyWindow(dlg);
  }
  return result;
}

BOOL WinDismissDlg(HWND hwndDlg, ULONG usResult) {
  Window* w = Find(hwndDlg);
  if (!w || !w->isDialog) {
    SetError(PMERR_INVALID_HWND);
    return FALSE;
  }
  w->dismissed = true;
  w->result = usResult;
  WinShowWindow(hwndDlg, FALSE);
  return TRUE;
}

MRESULT WinDefDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  switch (msg) {
    case WM_INITDLG: return MRFROMLONG(FALSE);  // the system picks the focus
    case WM_COMMAND: WinDismissDlg(hwnd, SHORT1FROMMP(mp1)); return MRFROMLONG(0);
    case WM_CLOSE:
      WinPostMsg(hwnd, WM_COMMAND, MPFROMSHORT(DID_CANCEL), MPFROM2SHORT(CMDSRC_OTHER, FALSE));
      return MRFROMLONG(0);
    default: return BuiltinProc(Builtin::Frame)(hwnd, msg, mp1, mp2);
  }
}
