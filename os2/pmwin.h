/*
** Window system services: anchor block and message queue, windows and
** classes, messages, modal dialogs from dialog templates, message boxes,
** focus, painting, system values and the pointer.  One thread uses it.
** What the person at the screen sees and does is the display back end's
** business (display.h).
*/
#pragma once

#include "os2/os2def.h"

typedef MRESULT (*PFNWP)(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

#define HWND_DESKTOP ((HWND)1)

/* Messages. */
#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_ENABLE 0x0004
#define WM_SHOW 0x0005
#define WM_SIZE 0x0007
#define WM_COMMAND 0x0020
#define WM_CONTROL 0x0030
#define WM_CLOSE 0x0029
#define WM_QUIT 0x002A
#define WM_PAINT 0x0023
#define WM_INITDLG 0x003B
#define WM_USER 0x1000

#define WM_CHAR 0x007A
#define WM_SETFOCUS 0x000F

/* Command sources carried in the high half of a WM_COMMAND's mp2. */
#define CMDSRC_PUSHBUTTON 1
#define CMDSRC_OTHER 0

/* Message queue. */
typedef struct _QMSG {
  HWND hwnd;
  ULONG msg;
  MPARAM mp1;
  MPARAM mp2;
  ULONG time;
  POINTL ptl;
} QMSG, *PQMSG;

#define PM_REMOVE 0x0001
#define PM_NOREMOVE 0x0000

/* Window styles. */
#define WS_VISIBLE 0x80000000u
#define WS_DISABLED 0x40000000u
#define WS_CLIPCHILDREN 0x20000000u
#define WS_CLIPSIBLINGS 0x10000000u
#define WS_SAVEBITS 0x04000000u
#define WS_TABSTOP 0x00020000u
#define WS_GROUP 0x00010000u

/* Built-in window classes, named as the platform numbers them. */
#define WC_FRAME "#1"
#define WC_BUTTON "#3"
#define WC_STATIC "#5"
#define WC_ENTRYFIELD "#6"

/* Frame styles and frame creation flags (a frame item's control data). */
#define FS_DLGBORDER 0x00000001u
#define FCF_TITLEBAR 0x00000001u
#define FCF_SYSMENU 0x00000002u
#define FCF_DLGBORDER 0x00000004u

/* Static controls: kind in the low bits, text layout above it. */
#define SS_TEXT 0x00000001u
#define SS_ICON 0x00000002u
#define DT_LEFT 0x00000000u
#define DT_CENTER 0x00000010u
#define DT_RIGHT 0x00000020u
#define DT_TOP 0x00000000u
#define DT_VCENTER 0x00000040u
#define DT_BOTTOM 0x00000080u
#define DT_MNEMONIC 0x00000100u
#define DT_WORDBREAK 0x00000200u

/* Push buttons and entry fields. */
#define BS_PUSHBUTTON 0x00000001u
#define BS_DEFAULT 0x00000100u
#define ES_LEFT 0x00000000u
#define ES_MARGIN 0x00000010u
#define ES_AUTOSCROLL 0x00000020u

/* Positioning. */
#define HWND_TOP ((HWND)3)
#define HWND_BOTTOM ((HWND)4)
#define SWP_SIZE 0x0001
#define SWP_MOVE 0x0002
#define SWP_ZORDER 0x0004
#define SWP_SHOW 0x0008
#define SWP_HIDE 0x0010

typedef struct _SWP {
  ULONG fl;
  LONG cy;
  LONG cx;
  LONG y;
  LONG x;
  HWND hwndInsertBehind;
  HWND hwnd;
} SWP, *PSWP;

/* What WM_CREATE carries in mp2. */
typedef struct _CREATESTRUCT {
  PVOID pPresParams;
  PVOID pCtlData;
  ULONG id;
  HWND hwndInsertBehind;
  HWND hwndOwner;
  LONG cy;
  LONG cx;
  LONG y;
  LONG x;
  ULONG flStyle;
  PCSZ pszText;
  PCSZ pszClass;
  HWND hwndParent;
} CREATESTRUCT, *PCREATESTRUCT;

/* Message boxes. */
#define MB_OK 0x0000
#define MB_OKCANCEL 0x0001
#define MB_RETRYCANCEL 0x0002
#define MB_ABORTRETRYIGNORE 0x0003
#define MB_YESNO 0x0004
#define MB_YESNOCANCEL 0x0005
#define MB_CANCEL 0x0006
#define MB_ENTER 0x0007
#define MB_NOICON 0x0000
#define MB_ICONQUESTION 0x0010
#define MB_ICONEXCLAMATION 0x0020
#define MB_WARNING MB_ICONEXCLAMATION
#define MB_ICONASTERISK 0x0030
#define MB_INFORMATION MB_ICONASTERISK
#define MB_ICONHAND 0x0040
#define MB_ERROR MB_ICONHAND
#define MB_APPLMODAL 0x0000
#define MB_MOVEABLE 0x4000

#define MBID_OK 1
#define MBID_CANCEL 2
#define MBID_ABORT 3
#define MBID_RETRY 4
#define MBID_IGNORE 5
#define MBID_YES 6
#define MBID_NO 7
#define MBID_ENTER 9
#define MBID_ERROR 0xFFFF

#define DID_OK 1
#define DID_CANCEL 2
#define DID_ERROR 0xFFFF

/* System values and pointers. */
#define SV_CXSCREEN 20
#define SV_CYSCREEN 21
#define SPTR_ARROW 1
#define SPTR_WAIT 3

/* Error codes of WinGetLastError. */
#define PMERR_OK 0x0000
#define PMERR_INVALID_HWND 0x1001
#define PMERR_INVALID_PARAMETER 0x1002
#define PMERR_NO_MSG_QUEUE 0x1003
#define PMERR_QUEUE_EXISTS 0x1004
#define PMERR_CLASS_NOT_FOUND 0x1005
#define PMERR_RESOURCE_NOT_FOUND 0x1006
#define PMERR_INVALID_TEMPLATE 0x1007
#define PMERR_CREATE_REFUSED 0x1008

/* Start and end. */
HAB WinInitialize(ULONG flOptions);
BOOL WinTerminate(HAB hab);
HMQ WinCreateMsgQueue(HAB hab, LONG cmsg);
BOOL WinDestroyMsgQueue(HMQ hmq);
ULONG WinGetLastError(HAB hab);

/* Strings of the program's own module (string tables in bundles of 16). */
LONG WinLoadString(HAB hab, HMODULE hmod, ULONG id, LONG cchMax, PSZ pchBuffer);

/* Message boxes and dialogs. */
ULONG WinMessageBox(HWND hwndParent, HWND hwndOwner, PCSZ pszText, PCSZ pszCaption, ULONG idWindow, ULONG flStyle);
ULONG WinDlgBox(HWND hwndParent, HWND hwndOwner, PFNWP pfnDlgProc, HMODULE hmod, ULONG idDlg, PVOID pCreateParams);
BOOL WinDismissDlg(HWND hwndDlg, ULONG usResult);
MRESULT WinDefDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

/* Dialog items and windows. */
HWND WinWindowFromID(HWND hwndParent, ULONG id);
BOOL WinSetDlgItemText(HWND hwndDlg, ULONG idItem, PCSZ pszText);
ULONG WinQueryDlgItemText(HWND hwndDlg, ULONG idItem, LONG lMaxText, PSZ pszText);
BOOL WinSetWindowText(HWND hwnd, PCSZ pszText);
LONG WinQueryWindowText(HWND hwnd, LONG cchBufferMax, PCHAR pchBuffer);
BOOL WinEnableWindow(HWND hwnd, BOOL fEnable);
BOOL WinIsWindowEnabled(HWND hwnd);
BOOL WinShowWindow(HWND hwnd, BOOL fShow);
BOOL WinIsWindowVisible(HWND hwnd);
BOOL WinSetFocus(HWND hwndDesktop, HWND hwndNewFocus);
HWND WinQueryFocus(HWND hwndDesktop);
BOOL WinDestroyWindow(HWND hwnd);

/* Messages. */
BOOL WinPostMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
MRESULT WinSendMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
BOOL WinPeekMsg(HAB hab, PQMSG pqmsg, HWND hwndFilter, ULONG msgFilterFirst, ULONG msgFilterLast, ULONG fl);
BOOL WinGetMsg(HAB hab, PQMSG pqmsg, HWND hwndFilter, ULONG msgFilterFirst, ULONG msgFilterLast);
MRESULT WinDispatchMsg(HAB hab, PQMSG pqmsg);

/* Classes, creation and painting. */
BOOL WinRegisterClass(HAB hab, PCSZ pszClassName, PFNWP pfnWndProc, ULONG flStyle, ULONG cbWindowData);
HWND WinCreateWindow(HWND hwndParent, PCSZ pszClass, PCSZ pszName, ULONG flStyle, LONG x, LONG y, LONG cx, LONG cy,
                     HWND hwndOwner, HWND hwndInsertBehind, ULONG id, PVOID pCtlData, PVOID pPresParams);
BOOL WinQueryWindowPos(HWND hwnd, PSWP pswp);
BOOL WinSetWindowPos(HWND hwnd, HWND hwndInsertBehind, LONG x, LONG y, LONG cx, LONG cy, ULONG fl);
BOOL WinQueryWindowRect(HWND hwnd, PRECTL prclDest);
BOOL WinSetWindowULong(HWND hwnd, LONG index, ULONG ul);
ULONG WinQueryWindowULong(HWND hwnd, LONG index);
BOOL WinInvalidateRect(HWND hwnd, PRECTL prcl, BOOL fIncludeChildren);
BOOL WinUpdateWindow(HWND hwnd);
/* TRUE while the window waits for a WM_PAINT; the rectangle is the whole window. */
BOOL WinQueryUpdateRect(HWND hwnd, PRECTL prcl);
HPS WinBeginPaint(HWND hwnd, HPS hps, PRECTL prclPaint);
BOOL WinEndPaint(HPS hps);
MRESULT WinDefWindowProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

/* Placement and the pointer. */
LONG WinQuerySysValue(HWND hwndDesktop, LONG iSysValue);
HPOINTER WinQuerySysPointer(HWND hwndDesktop, LONG iptr, BOOL fCopy);
BOOL WinSetPointer(HWND hwndDesktop, HPOINTER hptrNew);
BOOL WinShowPointer(HWND hwndDesktop, BOOL fShow);

/* This layer's own, not the platform's: one line for the person once the
   program has ended, printed where the person started it after the screen
   is given back (a terminal); a scripted or absent person gets nothing.
   Nothing is shown after it. */
BOOL WinLeaveNote(PCSZ pszLine);
