/*
** Display back ends: what stands in for the person at the screen.  The
** window system (os2/) talks to them through os2/display.h; the program
** picks one here, from the settings, and hands it in (choose.h):
**
**   OS2_DISPLAY=script:FILE   the scripted back end (scripted.h) plays FILE
**   OS2_TRANSCRIPT=FILE       where it writes what was shown (stderr if unset)
**   OS2_DISPLAY=terminal      the terminal back end (terminal.h), asked for
**   (no setting)              the terminal back end when standard input and
**                             output are a terminal
**
** Otherwise the program has no one to talk to: a null back end that says
** why on stderr each time the program waits for the person, so that every
** modal loop ends at once instead of hanging.
*/
#pragma once

#include <memory>

#include "os2/display.h"

namespace display {

std::shared_ptr<os2::Display> FromSettings();

}  // namespace display
