/*
** Window and directory helpers of the shell: centring a dialog, the wait
** pointer, letting the window system in during long work, and checking
** the directories the user typed.  None keeps state between calls.
*/
#include "os2/os2.h"
#include "shell/globals.h"
#include "shell/utils.h"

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

ULONG DriveNumberOf(char cLetter) {
  if (cLetter >= 'a' && cLetter <= 'z') return (ULONG)(cLetter - 'a' + 1);
  if (cLetter >= 'A' && cLetter <= 'Z') return (ULONG)(cLetter - 'A' + 1);
  return 0;
}

APIRET QueryDriveDirectory(ULONG ulDrive, ULONG nSize, char *lpPath) {
  ULONG ulLetterDrive = ulDrive, ulMap = 0;
  if (ulLetterDrive == 0) DosQueryCurrentDisk(&ulLetterDrive, &ulMap);
  BYTE canDir[CCHMAXTEXT] = {};
  ULONG cbDir = sizeof(canDir);
  const APIRET rc = DosQueryCurrentDir(ulDrive, canDir, &cbDir);
  if (rc != NO_ERROR) canDir[0] = '\0';
  if (nSize > 0) snprintf(lpPath, nSize, "%c:\\%s", (char)('A' + ulLetterDrive - 1), (char *)canDir);
  return rc;
}

BYTE GetCurrentDirectory(ULONG nSize, char *lpDir) {
  QueryDriveDirectory(0, nSize, lpDir);
  return TRUE;
}

BYTE IsValidDirectory(const char *lpDir) {
  char canSaved[CCHMAXTEXT];
  char canOther[CCHMAXTEXT + 4] = ""; /* drive, colon and backslash before it */
  GetCurrentDirectory(sizeof(canSaved), canSaved);
  /* Every drive keeps a current directory of its own: a path on another
     drive moves that one, so it is put back as well. */
  const ULONG ulDrive = DriveNumberOf(lpDir[0]);
  if (ulDrive != 0 && lpDir[1] == ':' && (char)('A' + ulDrive - 1) != canSaved[0]) {
    if (QueryDriveDirectory(ulDrive, sizeof(canOther), canOther) != NO_ERROR) canOther[0] = '\0';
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
