/*
** The program's two dialogs: the wizard (template IDD_WIZARD, MainDlgProc)
** and the integrity check (template IDD_CHECKSUM, ChecksumDlgProc; the
** numbers are in shell/ids.h).  Entering wizard states
** 1, 2 and 3 posts the wizard one of its private messages, whose handlers
** run the long work.
*/
#pragma once

#include "os2/os2def.h"
#include "os2/pmwin.h"

#define WM_IDENTIFY (WM_USER + 1)  /* run identification and verification */
#define WM_UPGRADE (WM_USER + 2)   /* run the upgrade or revert */
#define WM_TEMPLATES (WM_USER + 3) /* mp1: the number of templates */

MRESULT MainDlgProc(HWND hDlg, ULONG ulMsg, MPARAM mp1, MPARAM mp2);
BYTE ConfigureDialog(HWND hDlg, LONG iDlgState);
MRESULT ChecksumDlgProc(HWND hDlg, ULONG ulMsg, MPARAM mp1, MPARAM mp2);
/* The package integrity sum (checksum_dlg.cpp). */
BOOL GetModuleChecksum(HWND hDlg, HWND hProgress);
/* At shut-down, after LogClose: one line for the person at the terminal on
   what became of the installation and where its log is. */
void TellOutcome(BYTE bLogOpen);
