/*
** Painting: windows marked invalid get WM_PAINT once the queue has no
** posted message left for them, or at once through WinUpdateWindow; a
** window procedure paints between WinBeginPaint and WinEndPaint on a
** presentation space that draws on the window's canvas (gpi.cpp).  The
** update region is always the whole window: an invalidated rectangle
** invalidates the window it lies in.  Windows do not clip one another;
** each has its own canvas and the display composes what it needs; an item
** of a running dialog that ends painting is reported to the display.
*/
#include "os2/pm_internal.h"

namespace os2::pm {

void Invalidate(HWND hwnd, bool includeChildren) {
  Window* w = Find(hwnd);
  if (!w) return;
  w->invalid = true;
  if (includeChildren)
    for (HWND child : w->children) Invalidate(child, true);
}

HWND NextWindowToPaint(HWND filter) {
  if (filter != NULLHANDLE) {
    const Window* w = Find(filter);
    return w && w->invalid && ShownOnScreen(filter) ? filter : NULLHANDLE;
  }
  // A hidden window stays invalid until it is shown: it is passed over
  // before its ancestors are looked at.
  const Window* found =
      S().windows.FirstOf([](const Window& w) { return w.invalid && (w.style & WS_VISIBLE) && ShownOnScreen(w.hwnd); });
  return found ? found->hwnd : NULLHANDLE;
}

}  // namespace os2::pm

using namespace os2::pm;

BOOL WinInvalidateRect(HWND hwnd, PRECTL, BOOL fIncludeChildren) {
  if (!Find(hwnd)) {
    SetError(PMERR_INVALID_HWND);
    return FALSE;
  }
  Invalidate(hwnd, fIncludeChildren);
  return TRUE;
}

// Paints the window, then its children, if they are invalid and on screen.
BOOL WinUpdateWindow(HWND hwnd) {
  const Window* w = Find(hwnd);
  if (!w) {
    SetError(PMERR_INVALID_HWND);
    return FALSE;
  }
  const std::vector<HWND> children = w->children;
  ++S().queuedPaints;
  if (w->invalid && ShownOnScreen(hwnd)) WinSendMsg(hwnd, WM_PAINT, MPVOID, MPVOID);
  for (HWND child : children)
    if (Find(child)) WinUpdateWindow(child);
  --S().queuedPaints;
  return TRUE;
}

BOOL WinQueryUpdateRect(HWND hwnd, PRECTL prcl) {
  const Window* w = Find(hwnd);
  if (prcl) *prcl = RECTL{};
  if (!w) {
    SetError(PMERR_INVALID_HWND);
    return FALSE;
  }
  if (w->invalid && prcl) *prcl = RECTL{0, 0, w->cx, w->cy};
  return w->invalid ? TRUE : FALSE;
}

HPS WinBeginPaint(HWND hwnd, HPS, PRECTL prclPaint) {
  Window* w = Find(hwnd);
  if (prclPaint) *prclPaint = RECTL{};
  if (!w) {
    SetError(PMERR_INVALID_HWND);
    return NULLHANDLE;
  }
  w->invalid = false;
  if (prclPaint) *prclPaint = RECTL{0, 0, w->cx, w->cy};
  return OpenPS(hwnd);
}

BOOL WinEndPaint(HPS hps) {
  const HWND hwnd = WindowOfPS(hps);
  if (!hwnd) return FALSE;
  ClosePS(hps);
  ReportPainted(hwnd);
  return TRUE;
}
