/*
** The progress gauge (gauge.h).  A gauge keeps its range, position, size
** and two colour words in its window data and owns nothing else.  Every
** command marks it for repainting; the set-position command also paints
** it before it returns, which keeps the bar current while the work in
** hand reads no messages, unless the bar and its text would come out as
** they were last painted and nothing else waits to be painted.  Painting always uses blue, white and black: the
** colour words are stored but not read.  Which work the gauge shows, and
** when it is shown or hidden, is the business of its dialog.
*/
#include <cstring>

#include "os2/os2.h"
#include "shell/gauge.h"
#include "shell/globals.h"

/*
** Reduces a 32-bit value to the accuracy of a single-precision float by
** clearing its low n bits, n being the bit length of its top byte: values
** below 2^24 stay whole, 2^31 and above lose 8 bits.
*/
static ULONG ggReduceToSingle(ULONG dwValue) {
  ULONG dwTop = dwValue >> 24;
  ULONG dwBits = 0;

  while (dwTop != 0) {
    dwBits++;
    dwTop >>= 1;
  }
  return dwValue & ~((1u << dwBits) - 1u);
}

/*
** The filled width: position / range * width, each operand reduced first,
** quotient and product in extended precision, the product truncated, and
** never beyond the width.  A range of 0 (nothing to do, so nothing left to
** do) shows the whole width.
*/
static ULONG ggFilledWidth(ULONG dwPosition, ULONG dwRange, ULONG dwWidth) {
  long double ldFilled;

  if (dwRange == 0) return dwWidth;
  ldFilled = (long double)ggReduceToSingle(dwPosition) / (long double)ggReduceToSingle(dwRange) *
             (long double)ggReduceToSingle(dwWidth);
  if (ldFilled >= (long double)dwWidth) return dwWidth;
  return (ULONG)ldFilled;
}

/*
** The percentage as "%u%%" gives it, without a formatted print on every
** position command: canText holds at least 12 bytes.
*/
static void ggPercentText(ULONG dwPercent, char *canText) {
  char canDigits[10];
  int nDigits = 0;
  do {
    canDigits[nDigits++] = (char)('0' + dwPercent % 10u);
    dwPercent /= 10u;
  } while (dwPercent != 0);
  int n = 0;
  while (nDigits > 0) canText[n++] = canDigits[--nDigits];
  canText[n++] = '%';
  canText[n] = '\0';
}

static void ggPaint(HWND hWnd) {
  ULONG dwWidth = WinQueryWindowULong(hWnd, GGW_WIDTH);
  ULONG dwHeight = WinQueryWindowULong(hWnd, GGW_HEIGHT);
  ULONG dwPosition = WinQueryWindowULong(hWnd, GGW_POSITION);
  ULONG dwRange = WinQueryWindowULong(hWnd, GGW_RANGE);
  ULONG dwFilled = ggFilledWidth(dwPosition, dwRange, dwWidth);
  char canText[16];
  FONTMETRICS fm;
  POINTL ptl;
  RECTL rcl;
  HPS hps;
  LONG lSaved;

  hps = WinBeginPaint(hWnd, NULLHANDLE, &rcl);
  lSaved = GpiSavePS(hps);
  GpiSetPattern(hps, PATSYM_SOLID);

  GpiSetColor(hps, CLR_BLUE);
  ptl.x = 0;
  ptl.y = 0;
  GpiMove(hps, &ptl);
  ptl.x = (LONG)dwFilled;
  ptl.y = (LONG)dwHeight;
  GpiBox(hps, DRO_OUTLINEFILL, &ptl, 0, 0);

  if (dwFilled < dwWidth) {
    GpiSetColor(hps, CLR_WHITE);
    ptl.x = (LONG)dwFilled;
    ptl.y = 0;
    GpiMove(hps, &ptl);
    ptl.x = (LONG)dwWidth;
    ptl.y = (LONG)dwHeight;
    GpiBox(hps, DRO_OUTLINEFILL, &ptl, 0, 0);
  }

  ggPercentText(dwWidth == 0 ? 100u : dwFilled * 100u / dwWidth, canText);

  /* Half an average character left of the middle, not centred on the text;
  ** signed, so that a gauge narrower than a character puts it off the left. */
  memset(&fm, 0, sizeof fm);
  GpiQueryFontMetrics(hps, sizeof fm, &fm);
  ptl.x = ((LONG)dwWidth - fm.lAveCharWidth) / 2;
  ptl.y = ((LONG)dwHeight - fm.lXHeight) / 2;
  GpiSetColor(hps, CLR_BLACK);
  GpiCharStringAt(hps, &ptl, (LONG)strlen(canText), canText);

  GpiRestorePS(hps, lSaved);
  WinEndPaint(hps);
  WinSetWindowULong(hWnd, GGW_DRAWN, dwFilled + 1);
}

static void ggCommand(HWND hWnd, USHORT usCommand, ULONG dwValue) {
  ULONG dwRange;

  switch (usCommand) {
    case GG_SETBARCOLOR:
      WinSetWindowULong(hWnd, GGW_BARCOLOR, dwValue & 0xFFFFu);
      WinInvalidateRect(hWnd, NULL, FALSE);
      break;
    case GG_SETBKCOLOR:
      WinSetWindowULong(hWnd, GGW_BKCOLOR, dwValue & 0xFFFFu);
      WinInvalidateRect(hWnd, NULL, FALSE);
      break;
    case GG_SETRANGE:
      WinSetWindowULong(hWnd, GGW_RANGE, dwValue);
      if (WinQueryWindowULong(hWnd, GGW_POSITION) > dwValue) WinSetWindowULong(hWnd, GGW_POSITION, dwValue);
      WinInvalidateRect(hWnd, NULL, FALSE);
      break;
    case GG_SETPOSITION:
      dwRange = WinQueryWindowULong(hWnd, GGW_RANGE);
      WinSetWindowULong(hWnd, GGW_POSITION, dwValue <= dwRange ? dwValue : dwRange);
      /* A bar that would be painted as it stands, with nothing else waiting
      ** to be painted, is left as it is. */
      if (!WinQueryUpdateRect(hWnd, NULL) &&
          WinQueryWindowULong(hWnd, GGW_DRAWN) ==
              ggFilledWidth(WinQueryWindowULong(hWnd, GGW_POSITION), dwRange, WinQueryWindowULong(hWnd, GGW_WIDTH)) + 1)
        break;
      WinInvalidateRect(hWnd, NULL, FALSE);
      WinSendMsg(hWnd, WM_PAINT, MPVOID, MPVOID);
      break;
    default: break;
  }
}

MRESULT GasGaugeWinProc(HWND hWnd, ULONG ulMsg, MPARAM mp1, MPARAM mp2) {
  PCREATESTRUCT pCreate;

  switch (ulMsg) {
    case WM_CREATE:
      pCreate = (PCREATESTRUCT)PVOIDFROMMP(mp2);
      WinSetWindowULong(hWnd, GGW_RANGE, 100);
      WinSetWindowULong(hWnd, GGW_POSITION, 0);
      WinSetWindowULong(hWnd, GGW_WIDTH, pCreate ? (ULONG)pCreate->cx : 0);
      WinSetWindowULong(hWnd, GGW_HEIGHT, pCreate ? (ULONG)pCreate->cy : 0);
      WinSetWindowULong(hWnd, GGW_BKCOLOR, (ULONG)CLR_WHITE);
      WinSetWindowULong(hWnd, GGW_BARCOLOR, (ULONG)CLR_BLUE);
      WinSetWindowULong(hWnd, GGW_DRAWN, 0);
      return WinDefWindowProc(hWnd, ulMsg, mp1, mp2);

    case WM_SIZE:
      WinSetWindowULong(hWnd, GGW_WIDTH, SHORT1FROMMP(mp2));
      WinSetWindowULong(hWnd, GGW_HEIGHT, SHORT2FROMMP(mp2));
      return MRFROMLONG(0);

    case WM_COMMAND: ggCommand(hWnd, SHORT1FROMMP(mp1), LONGFROMMP(mp2)); return MRFROMLONG(TRUE);

    case WM_PAINT: ggPaint(hWnd); return MRFROMLONG(0);

    default: return WinDefWindowProc(hWnd, ulMsg, mp1, mp2);
  }
}

BOOL ggRegisterGasGauge(HAB hab) { return WinRegisterClass(hab, GG_CLASSNAME, GasGaugeWinProc, 0, GG_WINDOWDATA); }

/*
** Hides the placeholder item and puts a gauge, hidden, on top of it, one
** pixel larger each way.  The placeholder stays in the dialog.
*/
HWND ggReplaceWithGauge(HWND hDlg, LONG ctrlID) {
  HWND hPlaceholder = WinWindowFromID(hDlg, (ULONG)ctrlID);
  SWP swp;

  memset(&swp, 0, sizeof swp);
  WinQueryWindowPos(hPlaceholder, &swp);
  WinShowWindow(hPlaceholder, FALSE);
  return WinCreateWindow(hDlg, GG_CLASSNAME, NULL, 0, swp.x, swp.y, swp.cx + 1, swp.cy + 1, hDlg, HWND_TOP, GG_WINDOWID,
                         NULL, NULL);
}

void ggSend(HWND hGauge, ULONG dwCommand, ULONG dwValue) {
  WinSendMsg(hGauge, WM_COMMAND, MPFROMLONG(dwCommand), MPFROMLONG(dwValue));
}
