/*
** The utils module as the shell sees it: the message table, the options,
** and the window and directory helpers.  Checksums, resource access,
** decompression and the log have headers of their own in release/,
** package/ and env/.
*/
#pragma once

#include "os2/os2def.h"

BYTE LoadResourceStrings(void);
BYTE FreeResourceStrings(void);
BYTE ParseCommandLine(LONG iNum, char **lpCmdLine);
