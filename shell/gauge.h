/*
** The progress gauge: a private window class "GASGAUGE" that draws a bar
** filled from the left in proportion to a position within a range, with
** the filled share as a percentage in its middle.  main registers the
** class once; a dialog puts a gauge over a placeholder item and shows it
** when its page needs it; the long work drives it with WM_COMMAND: the
** command (GG_SETRANGE, GG_SETPOSITION, and the colour commands of
** globals.h) in the low half of mp1, the value in mp2.
*/
#pragma once

#include "os2/os2def.h"
#include "os2/pmwin.h"

#define GG_CLASSNAME "GASGAUGE"
#define GG_WINDOWID 8888 /* every gauge: callers keep the handle */

/* The seven window words, by byte index. */
#define GGW_RANGE 0
#define GGW_POSITION 4
#define GGW_WIDTH 8
#define GGW_HEIGHT 12
#define GGW_BKCOLOR 16
#define GGW_BARCOLOR 20
#define GGW_DRAWN 24 /* the filled width last painted, plus one; 0 before the first paint */
#define GG_WINDOWDATA 28

BOOL ggRegisterGasGauge(HAB hab);
HWND ggReplaceWithGauge(HWND hDlg, LONG ctrlID);
/* Sends a gauge one command with its value. */
void ggSend(HWND hGauge, ULONG dwCommand, ULONG dwValue);
MRESULT GasGaugeWinProc(HWND hWnd, ULONG ulMsg, MPARAM mp1, MPARAM mp2);
