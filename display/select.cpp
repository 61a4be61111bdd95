/*
** Choosing the display back end from the settings (display.h), and handing
** the choice to the window system (choose.h).  Nothing here waits: a
** setting that cannot be served gives the null back end with the reason,
** which then ends every wait with a message on stderr.
*/
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "display/choose.h"
#include "display/display.h"
#include "display/scripted.h"
#include "display/terminal.h"
#include "os2/pmlayer.h"

namespace display {

std::shared_ptr<os2::Display> FromSettings() {
  const char* setting = std::getenv("OS2_DISPLAY");
  const std::string value = setting ? setting : "";
  if (value.rfind("script:", 0) == 0) {
    const char* transcript = std::getenv("OS2_TRANSCRIPT");
    return Scripted::FromFile(value.substr(7), transcript && *transcript ? transcript : "-");
  }
  if (!value.empty() && value != "terminal")
    return std::make_shared<os2::NullDisplay>("OS2_DISPLAY=" + value + " names no display (script:FILE or terminal)");
  std::string why;
  if (auto terminal = Terminal::Open(STDIN_FILENO, STDOUT_FILENO, why)) return terminal;
  if (value == "terminal") return std::make_shared<os2::NullDisplay>("OS2_DISPLAY=terminal: " + why);
  return std::make_shared<os2::NullDisplay>("no display: " + why +
                                            " and OS2_DISPLAY names no script (set OS2_DISPLAY=script:FILE)");
}

}  // namespace display

void ChooseDisplay(void) { os2::SetDisplayChooser(display::FromSettings); }
