/*
** Drawing on a presentation space.  Every window has a canvas of colour
** indexes; boxes fill it and text is kept as runs with their start points,
** so that tests (and a display back end) can read what was drawn.
*/
#pragma once

#include "os2/os2def.h"

#define CLR_DEFAULT (-3L)
#define CLR_WHITE (-2L)
#define CLR_BLACK (-1L)
#define CLR_BACKGROUND 0L
#define CLR_BLUE 1L
#define CLR_RED 2L
#define CLR_PINK 3L
#define CLR_GREEN 4L
#define CLR_CYAN 5L
#define CLR_YELLOW 6L
#define CLR_NEUTRAL 7L
#define CLR_DARKGRAY 8L
#define CLR_PALEGRAY 15L

#define PATSYM_DEFAULT 0L
#define PATSYM_SOLID 16L

#define DRO_FILL 1L
#define DRO_OUTLINE 2L
#define DRO_OUTLINEFILL 3L

#define GPI_ERROR 0L
#define GPI_OK 1L

#define FACESIZE 32
typedef struct _FONTMETRICS {
  CHAR szFamilyname[FACESIZE];
  CHAR szFacename[FACESIZE];
  LONG lEmHeight;
  LONG lXHeight;
  LONG lMaxAscender;
  LONG lMaxDescender;
  LONG lAveCharWidth;
  LONG lMaxCharInc;
  LONG lMaxBaselineExt;
} FONTMETRICS, *PFONTMETRICS;

LONG GpiSavePS(HPS hps);
BOOL GpiRestorePS(HPS hps, LONG lPSid);
BOOL GpiSetColor(HPS hps, LONG lColor);
BOOL GpiSetPattern(HPS hps, LONG lPatternSymbol);
BOOL GpiMove(HPS hps, PPOINTL pptlPoint);
LONG GpiBox(HPS hps, LONG lControl, PPOINTL pptlPoint, LONG lHRound, LONG lVRound);
BOOL GpiQueryFontMetrics(HPS hps, LONG lMetricsLength, PFONTMETRICS pfmMetrics);
LONG GpiCharStringAt(HPS hps, PPOINTL pptlPoint, LONG lCount, PCSZ pchString);
