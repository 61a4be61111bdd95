/*
** Windows and classes: registration, creation with WM_CREATE and WM_SIZE,
** destruction, position and size, z-order among siblings, visibility,
** enabled state, text, window words, focus, dialog items by id, and the
** default window procedure.  Telling the display what changed is left to
** the points where the program reads its queue (pm_dialog.cpp).  Painting
** and the queue live in their own files.
*/
#include <algorithm>
#include <cstring>

#include "os2/pm_internal.h"

namespace os2::pm {

State& MakeState() {
  static State state;
  gState = &state;
  return state;
}

// The desktop's parent stays NULLHANDLE, which ends any walk up the ancestors. Its size is read
// once here; SetScreenSize writes later changes into the record.
Window& Desktop() {
  auto& windows = S().windows;
  Window* desktop = windows.Get(HWND_DESKTOP);
  if (!desktop) {
    auto w = std::make_unique<Window>();
    w->hwnd = HWND_DESKTOP;
    w->builtin = Builtin::Desktop;
    w->className = "#32766";
    w->proc = BuiltinProc(Builtin::Desktop);
    w->style = WS_VISIBLE;
    const POINTL screen = ScreenSize();
    w->cx = screen.x;
    w->cy = screen.y;
    desktop = &windows.Add(std::move(w));
  }
  return *desktop;
}

void SetError(ULONG error) { S().lastError = error; }

// Climbs the parent links and stops at the first window without WS_VISIBLE, so a visible button in
// a hidden frame is not shown. The desktop's own style counts too.
bool ShownOnScreen(HWND hwnd) {
  const Window* w = Find(hwnd);
  if (!w) return false;
  for (; w; w = Find(w->parent)) {
    if (!(w->style & WS_VISIBLE)) return false;
    if (w->hwnd == HWND_DESKTOP) return true;
  }
  return false;  // detached from the desktop
}

namespace {

// Puts a window at the top or bottom of its siblings, or just below one.
void PlaceInZOrder(Window& w, HWND behind) {
  auto& s = S();
  ++s.stackChanges;
  if (behind == HWND_BOTTOM) {
    w.zorder = --s.bottomZ;
    return;
  }
  const Window* ref = Find(behind);
  if (behind == HWND_TOP || !ref || ref->parent != w.parent || ref == &w) {
    w.zorder = ++s.topZ;
    return;
  }
  // Everything below the reference moves down one step to make room.
  const int64_t below = ref->zorder - 1;
  if (Window* parent = Find(w.parent)) {
    for (HWND h : parent->children)
      if (Window* sib = Find(h); sib && sib != &w && sib->zorder <= below) --sib->zorder;
  }
  w.zorder = below;
  s.bottomZ = std::min(s.bottomZ, below - 1);
}

void DestroyTree(HWND hwnd) {
  Window* w = Find(hwnd);
  if (!w || w->destroying) return;
  w->destroying = true;
  WinSendMsg(hwnd, WM_DESTROY, MPVOID, MPVOID);
  w = Find(hwnd);
  if (!w) return;
  const std::vector<HWND> children = w->children;
  for (HWND child : children) DestroyTree(child);
  w = Find(hwnd);
  if (!w) return;
  auto& s = S();
  if (Window* parent = Find(w->parent)) std::erase(parent->children, hwnd);
  ++s.stackChanges;
  if (s.focus == hwnd) s.focus = NULLHANDLE;
  DropMessagesFor(hwnd);
  s.windows.Erase(hwnd);
}

}  // namespace

HWND CreateWindow(HWND parent, std::string_view className, std::string_view text, ULONG style, LONG x, LONG y, LONG cx,
                  LONG cy, HWND owner, HWND insertBehind, ULONG id, PVOID ctlData, ULONG ctlFlags) {
  auto& s = S();
  if (!HasQueue()) {
    SetError(PMERR_NO_MSG_QUEUE);
    return NULLHANDLE;
  }
  Window* parentWindow = Find(parent);
  if (!parentWindow || cx < 0 || cy < 0) {
    SetError(parentWindow ? PMERR_INVALID_PARAMETER : PMERR_INVALID_HWND);
    return NULLHANDLE;
  }
  auto w = std::make_unique<Window>();
  w->builtin = BuiltinFromClass(className);
  if (w->builtin != Builtin::None) {
    w->proc = BuiltinProc(w->builtin);
  } else {
    auto cls = s.classes.find(className);
    if (cls == s.classes.end()) {
      SetError(PMERR_CLASS_NOT_FOUND);
      return NULLHANDLE;
    }
    w->proc = cls->second.proc;
    w->words.assign(cls->second.cbWindowData, 0);
  }
  const HWND hwnd = s.windows.NextHandle();
  w->hwnd = hwnd;
  w->parent = parent;
  w->owner = owner;
  w->className = std::string(className);
  w->id = id;
  w->style = style;
  w->ctlData = ctlFlags;
  w->x = x;
  w->y = y;
  w->cx = cx;
  w->cy = cy;
  w->text = std::string(text);
  w->canvas.Resize(cx, cy);
  Window& placed = s.windows.Add(std::move(w));
  parentWindow->children.push_back(hwnd);
  PlaceInZOrder(placed, insertBehind);

  const std::string classCopy(className), textCopy(text);
  CREATESTRUCT cs{};
  cs.pCtlData = ctlData;
  cs.id = id;
  cs.hwndInsertBehind = insertBehind;
  cs.hwndOwner = owner;
  cs.cy = cy;
  cs.cx = cx;
  cs.y = y;
  cs.x = x;
  cs.flStyle = style;
  cs.pszText = textCopy.c_str();
  cs.pszClass = classCopy.c_str();
  cs.hwndParent = parent;
  if (LONGFROMMR(WinSendMsg(hwnd, WM_CREATE, MPFROMP(ctlData), MPFROMP(&cs))) != 0) {
    // The procedure refused: the window never existed for anyone else.
    if (Window* refused = Find(hwnd)) {
      if (Window* p = Find(refused->parent)) std::erase(p->children, hwnd);
      ++s.stackChanges;
      DropMessagesFor(hwnd);
      s.windows.Erase(hwnd);
    }
    SetError(PMERR_CREATE_REFUSED);
    return NULLHANDLE;
  }
  if (!Find(hwnd)) return NULLHANDLE;
  if (cx != 0 || cy != 0) WinSendMsg(hwnd, WM_SIZE, MPFROM2SHORT(0, 0), MPFROM2SHORT(cx, cy));
  if (Window* made = Find(hwnd); made && (made->style & WS_VISIBLE)) Invalidate(hwnd, true);
  return Find(hwnd) ? hwnd : NULLHANDLE;
}

void DestroyAllWindows() {
  // A copy, since DestroyTree removes each window from the desktop's list.
  const std::vector<HWND> tops = Desktop().children;
  for (HWND h : tops) DestroyTree(h);
  // Entries can remain when this runs inside a WM_DESTROY: DestroyTree skips a window that is
  // already being destroyed.
  Desktop().children.clear();
  // Windows made outside the desktop's tree cannot exist, but keep the
  // table honest whatever happened.
  S().windows.EraseAllButDesktop();
  S().focus = NULLHANDLE;
  S().modal.clear();
}

}  // namespace os2::pm

using namespace os2::pm;

BOOL WinRegisterClass(HAB, PCSZ pszClassName, PFNWP pfnWndProc, ULONG flStyle, ULONG cbWindowData) {
  // Built-in names and names beginning with '#' are refused. Registering a program's own class
  // again replaces the earlier entry.
  if (!pszClassName || !*pszClassName || !pfnWndProc || BuiltinFromClass(pszClassName) != Builtin::None ||
      pszClassName[0] == '#') {
    SetError(PMERR_INVALID_PARAMETER);
    return FALSE;
  }
  auto& cls = S().classes[pszClassName];
  cls = ClassInfo{pszClassName, pfnWndProc, flStyle, cbWindowData};
  return TRUE;
}

HWND WinCreateWindow(HWND hwndParent, PCSZ pszClass, PCSZ pszName, ULONG flStyle, LONG x, LONG y, LONG cx, LONG cy,
                     HWND hwndOwner, HWND hwndInsertBehind, ULONG id, PVOID pCtlData, PVOID) {
  if (!pszClass) {
    SetError(PMERR_INVALID_PARAMETER);
    return NULLHANDLE;
  }
  return CreateWindow(hwndParent, pszClass, pszName ? pszName : "", flStyle, x, y, cx, cy, hwndOwner, hwndInsertBehind,
                      id, pCtlData, 0);
}

BOOL WinDestroyWindow(HWND hwnd) {
  Window* w = Find(hwnd);
  if (!w || hwnd == HWND_DESKTOP) {
    SetError(PMERR_INVALID_HWND);
    return FALSE;
  }
  DestroyTree(hwnd);
  return TRUE;
}

BOOL WinQueryWindowPos(HWND hwnd, PSWP pswp) {
  if (!pswp) return FALSE;
  *pswp = SWP{};
  const Window* w = Find(hwnd);
  if (!w) {
    SetError(PMERR_INVALID_HWND);
    return FALSE;
  }
  pswp->cy = w->cy;
  pswp->cx = w->cx;
  pswp->y = w->y;
  pswp->x = w->x;
  pswp->hwnd = hwnd;
  return TRUE;
}

BOOL WinSetWindowPos(HWND hwnd, HWND hwndInsertBehind, LONG x, LONG y, LONG cx, LONG cy, ULONG fl) {
  Window* w = Find(hwnd);
  if (!w || hwnd == HWND_DESKTOP) {
    SetError(PMERR_INVALID_HWND);
    return FALSE;
  }
  if ((fl & SWP_SIZE) && (cx < 0 || cy < 0)) {
    SetError(PMERR_INVALID_PARAMETER);
    return FALSE;
  }
  if (fl & SWP_MOVE) {
    w->x = x;
    w->y = y;
    ++w->changes;
    ++S().placeChanges;
  }
  if (fl & SWP_ZORDER) PlaceInZOrder(*w, hwndInsertBehind);
  if ((fl & SWP_SIZE) && (cx != w->cx || cy != w->cy)) {
    const LONG oldCx = w->cx, oldCy = w->cy;
    w->cx = cx;
    w->cy = cy;
    w->canvas.Resize(cx, cy);
    ++w->changes;
    ++S().placeChanges;
    Invalidate(hwnd, false);
    WinSendMsg(hwnd, WM_SIZE, MPFROM2SHORT(oldCx, oldCy), MPFROM2SHORT(cx, cy));
  }
  if (fl & SWP_SHOW) WinShowWindow(hwnd, TRUE);
  if (fl & SWP_HIDE) WinShowWindow(hwnd, FALSE);
  return TRUE;
}

BOOL WinQueryWindowRect(HWND hwnd, PRECTL prclDest) {
  if (!prclDest) return FALSE;
  *prclDest = RECTL{};
  const Window* w = Find(hwnd);
  if (!w) {
    SetError(PMERR_INVALID_HWND);
    return FALSE;
  }
  prclDest->xRight = w->cx;
  prclDest->yTop = w->cy;
  return TRUE;
}

BOOL WinSetWindowText(HWND hwnd, PCSZ pszText) {
  Window* w = Find(hwnd);
  if (!w) {
    SetError(PMERR_INVALID_HWND);
    return FALSE;
  }
  w->text = pszText ? pszText : "";
  ++w->changes;
  Invalidate(hwnd, false);
  return TRUE;
}

LONG WinQueryWindowText(HWND hwnd, LONG cchBufferMax, PCHAR pchBuffer) {
  if (!pchBuffer || cchBufferMax <= 0) return 0;
  pchBuffer[0] = '\0';
  const Window* w = Find(hwnd);
  if (!w) {
    SetError(PMERR_INVALID_HWND);
    return 0;
  }
  // One place is kept for the terminator: "Cancel" with a buffer of 5 gives "Canc" and returns 4.
  const std::size_t n = std::min<std::size_t>(w->text.size(), std::size_t(cchBufferMax - 1));
  std::memcpy(pchBuffer, w->text.data(), n);
  pchBuffer[n] = '\0';
  return LONG(n);
}

// Looks at direct children only, in creation order, so the oldest wins when ids repeat. A miss
// sets no error.
HWND WinWindowFromID(HWND hwndParent, ULONG id) {
  const Window* parent = Find(hwndParent);
  if (!parent) return NULLHANDLE;
  for (HWND h : parent->children)
    if (const Window* w = Find(h); w && w->id == id) return h;
  return NULLHANDLE;
}

BOOL WinSetDlgItemText(HWND hwndDlg, ULONG idItem, PCSZ pszText) {
  const HWND item = WinWindowFromID(hwndDlg, idItem);
  return item ? WinSetWindowText(item, pszText) : FALSE;
}

ULONG WinQueryDlgItemText(HWND hwndDlg, ULONG idItem, LONG lMaxText, PSZ pszText) {
  if (!pszText || lMaxText <= 0) return 0;
  pszText[0] = '\0';
  const HWND item = WinWindowFromID(hwndDlg, idItem);
  return item ? ULONG(WinQueryWindowText(item, lMaxText, pszText)) : 0;
}

BOOL WinEnableWindow(HWND hwnd, BOOL fEnable) {
  Window* w = Find(hwnd);
  if (!w) {
    SetError(PMERR_INVALID_HWND);
    return FALSE;
  }
  const bool wasEnabled = !(w->style & WS_DISABLED);
  if (wasEnabled == bool(fEnable)) return TRUE;
  if (fEnable)
    w->style &= ~WS_DISABLED;
  else
    w->style |= WS_DISABLED;
  ++w->changes;
  S().pagesStale = true;
  Invalidate(hwnd, false);
  WinSendMsg(hwnd, WM_ENABLE, MPFROMSHORT(fEnable ? TRUE : FALSE), MPVOID);
  return TRUE;
}

BOOL WinIsWindowEnabled(HWND hwnd) {
  const Window* w = Find(hwnd);
  // Only the window's own flag counts; a disabled parent is not considered.
  return w && !(w->style & WS_DISABLED);
}

BOOL WinShowWindow(HWND hwnd, BOOL fShow) {
  Window* w = Find(hwnd);
  if (!w || hwnd == HWND_DESKTOP) {
    SetError(PMERR_INVALID_HWND);
    return FALSE;
  }
  const bool wasShown = w->style & WS_VISIBLE;
  if (wasShown == bool(fShow)) return TRUE;
  if (fShow)
    w->style |= WS_VISIBLE;
  else
    w->style &= ~WS_VISIBLE;
  ++w->changes;
  ++S().placeChanges;
  S().pagesStale = true;
  if (fShow) Invalidate(hwnd, true);
  WinSendMsg(hwnd, WM_SHOW, MPFROMSHORT(fShow ? TRUE : FALSE), MPVOID);
  return TRUE;
}

// As on the platform: visible only when every ancestor is visible too.
BOOL WinIsWindowVisible(HWND hwnd) { return ShownOnScreen(hwnd) ? TRUE : FALSE; }

BOOL WinSetFocus(HWND, HWND hwndNewFocus) {
  auto& s = S();
  if (hwndNewFocus != NULLHANDLE && !Find(hwndNewFocus)) {
    SetError(PMERR_INVALID_HWND);
    return FALSE;
  }
  const HWND old = s.focus;
  if (old == hwndNewFocus) return TRUE;
  // Changed before either message, so both procedures already see the new focus in WinQueryFocus.
  // The window losing it is told first.
  s.focus = hwndNewFocus;
  if (old) WinSendMsg(old, WM_SETFOCUS, MPFROMLONG(hwndNewFocus), MPFROMSHORT(FALSE));
  if (hwndNewFocus) WinSendMsg(hwndNewFocus, WM_SETFOCUS, MPFROMLONG(old), MPFROMSHORT(TRUE));
  return TRUE;
}

HWND WinQueryFocus(HWND) { return Find(S().focus) ? S().focus : NULLHANDLE; }

BOOL WinSetWindowULong(HWND hwnd, LONG index, ULONG ul) {
  Window* w = Find(hwnd);
  if (!w) {
    SetError(PMERR_INVALID_HWND);
    return FALSE;
  }
  // The size is tested first because the unsigned subtraction would wrap for fewer bytes than a
  // ULONG. With 8 bytes of words and a 4-byte ULONG, index 4 is the last accepted and 5 fails.
  if (index < 0 || w->words.size() < sizeof(ULONG) || ULONG(index) > w->words.size() - sizeof(ULONG)) {
    SetError(PMERR_INVALID_PARAMETER);
    return FALSE;
  }
  std::memcpy(w->words.data() + index, &ul, sizeof ul);
  return TRUE;
}

ULONG WinQueryWindowULong(HWND hwnd, LONG index) {
  const Window* w = Find(hwnd);
  if (!w) {
    SetError(PMERR_INVALID_HWND);
    return 0;
  }
  // A failure returns 0, which may also be a stored value; only the last error tells them apart.
  if (index < 0 || w->words.size() < sizeof(ULONG) || ULONG(index) > w->words.size() - sizeof(ULONG)) {
    SetError(PMERR_INVALID_PARAMETER);
    return 0;
  }
  ULONG ul;
  std::memcpy(&ul, w->words.data() + index, sizeof ul);
  return ul;
}

MRESULT WinDefWindowProc(HWND hwnd, ULONG msg, MPARAM, MPARAM) {
  switch (msg) {
    case WM_PAINT:  // nothing drawn, but the window is no longer invalid
      WinEndPaint(WinBeginPaint(hwnd, NULLHANDLE, nullptr));
      return MRFROMLONG(0);
    // The quit is posted, not acted on, so messages already in the queue are handled first and the
    // window itself stays.
    case WM_CLOSE: WinPostMsg(hwnd, WM_QUIT, MPVOID, MPVOID); return MRFROMLONG(0);
    // Answering 0 also accepts WM_CREATE, where any other value would refuse the window.
    default: return MRFROMLONG(0);
  }
}
