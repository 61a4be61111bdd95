/*
** Window and directory helpers of the shell: centring a dialog, the wait
** pointer, letting the window system in during long work, and checking
** the directories the user typed.  None keeps state between calls.
*/
#include "app/globals.h"
#include "app/utils.h"
#include "os2/os2.h"

void CenterWindow(HWND hWnd) {
  RECTL rcl = {};
  LONG cxScreen = WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN);
  LONG cyScreen = WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN);
  WinQueryWindowRect(hWnd, &rcl);
  LONG cx = rcl.xRight - rcl.xLeft;
  LONG cy = rcl.yTop - rcl.yBottom;
  /* Signed division: a window wider than the screen gets a negative x. */
  WinSetWindowPos(hWnd, NULLHANDLE, (cxScreen - cx) / 2, (cyScreen - cy) / 2, 0, 0, SWP_MOVE | SWP_SHOW);
}

void StartWaitCursor(void) {
  WinSetPointer(HWND_DESKTOP, WinQuerySysPointer(HWND_DESKTOP, SPTR_WAIT, FALSE));
  WinShowPointer(HWND_DESKTOP, TRUE);
}

void EndWaitCursor(void) {
  WinSetPointer(HWND_DESKTOP, WinQuerySysPointer(HWND_DESKTOP, SPTR_ARROW, FALSE));
  WinShowPointer(HWND_DESKTOP, TRUE);
}

BYTE CheckMsgQueue(void) {
  QMSG qmsg;
  while (WinPeekMsg(ghab, &qmsg, NULLHANDLE, 0, 0, PM_NOREMOVE)) {
    /* The quit request stays queued for the modal loop that owns it. */
    if (qmsg.msg == WM_QUIT) return FALSE;
    WinGetMsg(ghab, &qmsg, NULLHANDLE, 0, 0);
    WinDispatchMsg(ghab, &qmsg);
  }
  return TRUE;
}

BYTE GetCurrentDirectory(ULONG nSize, char *lpDir) {
  ULONG ulDrive = 0, ulMap = 0;
  BYTE canDir[CCHMAXTEXT] = {};
  ULONG cbDir = sizeof(canDir);
  DosQueryCurrentDisk(&ulDrive, &ulMap);
  if (DosQueryCurrentDir(ulDrive, canDir, &cbDir) != 0) canDir[0] = '\0';
  if (nSize > 0) snprintf(lpDir, nSize, "%c:\\%s", (char)('A' + ulDrive - 1), (char *)canDir);
  return TRUE;
}

BYTE IsValidDirectory(const char *lpDir) {
  char canSaved[CCHMAXTEXT];
  char canOther[CCHMAXTEXT + 4] = ""; /* drive, colon and backslash before it */
  GetCurrentDirectory(sizeof(canSaved), canSaved);
  /* Every drive keeps a current directory of its own: a path on another
     drive moves that one, so it is put back as well. */
  char cDrive = lpDir[0];
  if (cDrive >= 'a' && cDrive <= 'z') cDrive = (char)(cDrive - 'a' + 'A');
  if (cDrive >= 'A' && cDrive <= 'Z' && lpDir[1] == ':' && cDrive != canSaved[0]) {
    BYTE canDir[CCHMAXTEXT] = {};
    ULONG cbDir = sizeof(canDir);
    if (DosQueryCurrentDir((ULONG)(cDrive - 'A' + 1), canDir, &cbDir) == 0)
      snprintf(canOther, sizeof(canOther), "%c:\\%s", cDrive, (char *)canDir);
  }
  BYTE bOk = DosSetCurrentDir(lpDir) == 0;
  if (canOther[0] != '\0') DosSetCurrentDir(canOther);
  DosSetCurrentDir(canSaved);
  return bOk;
}

BYTE CheckDlgItemDir(HWND hDlg, ULONG nCtrlId, char *lpDir) {
  lpDir[0] = '\0';
  if (WinQueryDlgItemText(hDlg, nCtrlId, CCHMAXTEXT, lpDir) == 0) return FALSE;
  if (lpDir[0] == '\0') return FALSE;
  return IsValidDirectory(lpDir);
}
