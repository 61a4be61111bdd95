/*
** System values and the mouse pointer.  The screen's size comes from the
** OS2_SCREEN setting ("1024x768" when unset or unreadable) unless a test
** sets it.  System pointers are fixed handles; the current pointer and
** whether it shows are kept for the display and for tests.  Only the
** screen size is a system value here; others read as 0.
*/
#include <cstdio>
#include <cstdlib>

#include "os2/pm_internal.h"

namespace {

constexpr HPOINTER kSysPointerBase = 0x100;
constexpr LONG kLastSysPointer = 32;

struct Screen {
  POINTL overridden{0, 0};
  HPOINTER pointer = kSysPointerBase + SPTR_ARROW;
  bool pointerVisible = true;
};

Screen& Scr() {
  static Screen screen;
  return screen;
}

POINTL FromSetting() {
  static const POINTL size = [] {
    POINTL s{1024, 768};
    const char* setting = std::getenv("OS2_SCREEN");
    long cx = 0, cy = 0;
    char tail = 0;
    if (setting && std::sscanf(setting, "%ldx%ld%c", &cx, &cy, &tail) == 2 && cx > 0 && cy > 0 && cx < 65536 &&
        cy < 65536)
      s = POINTL{LONG(cx), LONG(cy)};
    return s;
  }();
  return size;
}

bool IsSysPointer(HPOINTER hptr) { return hptr > kSysPointerBase && hptr <= kSysPointerBase + kLastSysPointer; }

}  // namespace

namespace os2 {

namespace pm {
POINTL ScreenSize() {
  const POINTL o = Scr().overridden;
  return (o.x > 0 && o.y > 0) ? o : FromSetting();
}
}  // namespace pm

void SetScreenSize(LONG cx, LONG cy) {
  Scr().overridden = POINTL{cx, cy};
  pm::Window& desktop = pm::Desktop();
  const POINTL size = pm::ScreenSize();
  desktop.cx = size.x;
  desktop.cy = size.y;
}

HPOINTER CurrentPointer() { return Scr().pointer; }
bool PointerVisible() { return Scr().pointerVisible; }

}  // namespace os2

LONG WinQuerySysValue(HWND, LONG iSysValue) {
  const POINTL size = os2::pm::ScreenSize();
  switch (iSysValue) {
    case SV_CXSCREEN: return size.x;
    case SV_CYSCREEN: return size.y;
    default: return 0;
  }
}

// Copies are not kept apart from the system's own pointer.
HPOINTER WinQuerySysPointer(HWND, LONG iptr, BOOL) {
  if (iptr < 1 || iptr > kLastSysPointer) return NULLHANDLE;
  return kSysPointerBase + HPOINTER(iptr);
}

// NULLHANDLE takes the pointer away, as on the platform.
BOOL WinSetPointer(HWND, HPOINTER hptrNew) {
  if (hptrNew != NULLHANDLE && !IsSysPointer(hptrNew)) {
    os2::pm::SetError(PMERR_INVALID_PARAMETER);
    return FALSE;
  }
  Scr().pointer = hptrNew;
  return TRUE;
}

BOOL WinShowPointer(HWND, BOOL fShow) {
  Scr().pointerVisible = fShow;
  return TRUE;
}
