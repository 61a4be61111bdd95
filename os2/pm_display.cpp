/*
** Which display back end the window system talks to.  The layer picks
** none itself: the program hands one in (SetDisplay), or the way it picks
** one (SetDisplayChooser), asked when a dialog or box first needs it, so
** that nothing is taken over (a terminal) before then.  With neither the
** window system talks to a null back end that says so at every wait.
*/
#include "os2/pm_internal.h"

namespace os2 {
namespace {

std::shared_ptr<Display>& Current() {
  static std::shared_ptr<Display> display;
  return display;
}

DisplayChooser& Chooser() {
  static DisplayChooser choose = nullptr;
  return choose;
}

}  // namespace

void SetDisplay(std::shared_ptr<Display> display) { Current() = std::move(display); }

void SetDisplayChooser(DisplayChooser choose) { Chooser() = choose; }

Display& CurrentDisplay() {
  auto& display = Current();
  if (!display && Chooser()) display = Chooser()();
  if (!display) display = std::make_shared<NullDisplay>("the program chose no display");
  return *display;
}

}  // namespace os2

BOOL WinLeaveNote(PCSZ pszLine) {
  if (!pszLine) return FALSE;
  os2::CurrentDisplay().Farewell(pszLine);
  return TRUE;
}
