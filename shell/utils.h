/*
** The utils module as the shell sees it: the message table, the options,
** and the window and directory helpers.  Checksums, resource access,
** decompression and the log have headers of their own in release/,
** package/ and env/.
*/
#pragma once

#include "os2/os2def.h"
#include "os2/pmwin.h"

BYTE LoadResourceStrings(void);
BYTE FreeResourceStrings(void);
BYTE ParseCommandLine(LONG iNum, char **lpCmdLine);

/* Window and directory helpers (winutil.cpp). */
void CenterWindow(HWND hWnd);
void StartWaitCursor(void);
void EndWaitCursor(void);
BYTE CheckMsgQueue(void);
BYTE IsValidDirectory(const char *lpDir);
BYTE CheckDlgItemDir(HWND hDlg, ULONG nCtrlId, char *lpDir);
BYTE GetCurrentDirectory(ULONG nSize, char *lpDir);
/* The drive number of a drive letter of either case (A = 1); 0 for any
   other character. */
ULONG DriveNumberOf(char cLetter);
/* The current directory of a drive (0: the current one) as "X:\dir" into
   lpPath, of nSize bytes (none written when 0).  On failure the
   directory is left empty, "X:\"; the result is DosQueryCurrentDir's. */
APIRET QueryDriveDirectory(ULONG ulDrive, ULONG nSize, char *lpPath);
