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

/* The package integrity sum (checksum_dlg.cpp). */
BOOL GetModuleChecksum(HWND hDlg, HWND hProgress);
