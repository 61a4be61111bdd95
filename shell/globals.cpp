/* Definitions of the program's shared state (globals.h). */
#include "shell/globals.h"

HAB ghab = NULLHANDLE;
HWND ghWnd = NULLHANDLE;
HWND ghProgress1 = NULLHANDLE;
HWND ghProgress2 = NULLHANDLE;
HWND hTotalGauge = NULLHANDLE;

// Every slot starts null, so FreeResourceStrings can walk the whole array even when no text was
// ever loaded.
char *gpStrings[MAX_STRINGS] = {};
LONG giStrings = 0;
ULONG gwOptions = 0;
LONG giMode = MODE_UPGRADE;

char *gpVeltaProgram = nullptr;
char *gpVeltaData = nullptr;
char gcanModuleName[CCHMAXTEXT] = {};
