/*
** Which display back end the window system talks to: the one a test or
** the program set, else the one the settings name (display/display.h),
** chosen on first use.
*/
#include "display/display.h"
#include "os2/pm_internal.h"

namespace os2 {
namespace {

std::shared_ptr<Display>& Current() {
  static std::shared_ptr<Display> display;
  return display;
}

}  // namespace

void SetDisplay(std::shared_ptr<Display> display) { Current() = std::move(display); }

Display& CurrentDisplay() {
  auto& display = Current();
  if (!display) display = display::FromSettings();
  return *display;
}

}  // namespace os2

BOOL WinLeaveNote(PCSZ pszLine) {
  if (!pszLine) return FALSE;
  os2::CurrentDisplay().Farewell(pszLine);
  return TRUE;
}
