/*
** The program's display: ChooseDisplay hands the window system the back
** end the settings name (FromSettings, display.h), picked when a dialog or
** box first needs it.  Plain, for main and the programs that stand in for
** it.
*/
#pragma once

void ChooseDisplay(void);
