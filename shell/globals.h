/*
** The program's shared state: the anchor block, the dialogs' window handles,
** the message table, the options, the mode and the two directories.  Each
** global is defined once, in globals.cpp, and documented where its owner
** sets it.
*/
#pragma once

#include "os2/os2def.h"

#define MAX_STRINGS 100 /* slots of the message table */
#define CCHMAXTEXT 256  /* text buffers: 255 characters and the NUL */

#define MODE_UPGRADE 1
#define MODE_REVERT 2
#define MODE_UNKNOWN 3

#define OPT_NOCHECKSUM 0x00000001u
#define OPT_NOUSER 0x00000002u

/* Gauge commands, sent as WM_COMMAND with the command in mp1, value in mp2. */
#define GG_SETBARCOLOR 100
#define GG_SETBKCOLOR 101
#define GG_SETRANGE 102
#define GG_SETPOSITION 103

extern HAB ghab;
extern HWND ghWnd;       /* the wizard dialog */
extern HWND ghProgress1; /* current-file gauge */
extern HWND ghProgress2; /* total gauge */
extern HWND hTotalGauge; /* the integrity dialog's gauge */

extern char *gpStrings[MAX_STRINGS];
extern LONG giStrings;
extern ULONG gwOptions;
extern LONG giMode;

extern char *gpVeltaProgram;
extern char *gpVeltaData;
extern char gcanModuleName[CCHMAXTEXT];
