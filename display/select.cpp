/*
** Choosing the display back end from the settings (display.h).  Nothing
** here waits: a setting that cannot be served gives the null back end with
** the reason, which then ends every wait with a message on stderr.
*/
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "display/display.h"
#include "display/scripted.h"

namespace display {

std::shared_ptr<os2::Display> FromSettings() {
  const char* setting = std::getenv("OS2_DISPLAY");
  const std::string value = setting ? setting : "";
  if (value.rfind("script:", 0) == 0) {
    const char* transcript = std::getenv("OS2_TRANSCRIPT");
    return Scripted::FromFile(value.substr(7), transcript && *transcript ? transcript : "-");
  }
  if (value == "terminal")
    return std::make_shared<os2::NullDisplay>("OS2_DISPLAY=terminal: the terminal display is not built in");
  if (!value.empty())
    return std::make_shared<os2::NullDisplay>("OS2_DISPLAY=" + value + " names no display (script:FILE)");
  if (::isatty(STDIN_FILENO))
    return std::make_shared<os2::NullDisplay>("no display: OS2_DISPLAY is not set and the terminal display is not built in");
  return std::make_shared<os2::NullDisplay>(
      "no display: OS2_DISPLAY is not set and standard input is not a terminal (set OS2_DISPLAY=script:FILE)");
}

}  // namespace display
