/*
** The wizard (dialog 400): five pages in iDialogState, from the directories
** (0) through identification (1), the run (2) and the templates (3) to the
** finished page (4).  ConfigureDialog lays out a page; entering pages 1, 2
** and 3 posts the wizard one of its private messages, whose handlers run
** the long work on this thread and show its outcome in the status text.
** Posting lets the command that changed the page return first.  Only Close
** ends the wizard, with 0, from any page; during the run and the template
** step it is served between files, the work going on to its end.
*/
#include <cstring>

#include "app/upvelta.h"
#include "engine/velta.h"
#include "env/log.h"
#include "os2/os2.h"
#include "release/release.h"
#include "shell/gauge.h"
#include "shell/globals.h"
#include "shell/ids.h"
#include "shell/utils.h"

#define PROGRAM_VERSION "v3.1"

/* Status texts hold a directory of up to 255 characters inside a message. */
#define CCHSTATUS 1024

/* Texts the message table has none for. */
#define TEXT_RUN_IN_PROGRESS \
  "Another run of the installer is in progress on %s. Wait until it has ended, then start again."
#define TEXT_NOT_RECOVERED                                                                                     \
  "An interrupted run on %s could not be finished or undone, and nothing more has been changed. See the file " \
  "UPGRADE.LOG for more information."

/* The program directory, held for this run alone from the first page's
   Next to the end of the program. */
static int ghDirLock = -1;

LONG iDialogState = 0;

/* What the wizard did to the installation, for the line the program leaves
   when it ends (TellOutcome). */
#define OUTCOME_NONE 0      /* no run has changed anything */
#define OUTCOME_COMMITTED 1 /* the run rebuilt and committed every file */
#define OUTCOME_RUN_FAILED 2
#define OUTCOME_TEMPLATES_DONE 3
#define OUTCOME_TEMPLATES_FAILED 4
static LONG giOutcome = OUTCOME_NONE;
static char gcanReleaseTo[CCHMAXTEXT] = ""; /* the release a run leads to */

/*
** Fills a message of the table: each "%s" takes the next argument in
** order, "%%" is a percent sign, and anything else is copied as it stands.
** The texts come with the package, so they are never handed to printf as
** formats; a text with more "%s" than arguments gets empty ones.
*/
static void FillMessage(char *pDst, size_t cbDst, const char *lpFormat, const char *a1, const char *a2 = NULL,
                        const char *a3 = NULL) {
  const char *apArgs[3] = {a1, a2, a3};
  size_t nArg = 0, nOut = 0;
  if (cbDst == 0) return;
  for (const char *p = lpFormat ? lpFormat : ""; *p != '\0' && nOut + 1 < cbDst; p++) {
    if (p[0] == '%' && p[1] == 's') {
      const char *lpArg = nArg < 3 && apArgs[nArg] != NULL ? apArgs[nArg] : "";
      nArg++;
      for (; *lpArg != '\0' && nOut + 1 < cbDst; lpArg++) pDst[nOut++] = *lpArg;
      p++;
    } else if (p[0] == '%' && p[1] == '%') {
      pDst[nOut++] = '%';
      p++;
    } else {
      pDst[nOut++] = *p;
    }
  }
  pDst[nOut] = '\0';
}

static void SetStatus(HWND hDlg, const char *lpText) { WinSetDlgItemText(hDlg, IDC_STATUS, lpText); }

static void ShowItem(HWND hDlg, ULONG id, BOOL bShow) { WinShowWindow(WinWindowFromID(hDlg, id), bShow); }

static void EnableItem(HWND hDlg, ULONG id, BOOL bEnable) { WinEnableWindow(WinWindowFromID(hDlg, id), bEnable); }

static void HideProgressArea(HWND hDlg) {
  WinShowWindow(ghProgress1, FALSE);
  WinShowWindow(ghProgress2, FALSE);
  ShowItem(hDlg, IDC_FILELABEL, FALSE);
  ShowItem(hDlg, IDC_TOTALLABEL, FALSE);
}

static void PostNext(HWND hDlg) {
  WinPostMsg(hDlg, WM_COMMAND, MPFROMSHORT(IDC_NEXT), MPFROM2SHORT(CMDSRC_PUSHBUTTON, FALSE));
}

static void ShowDirectoryError(HWND hDlg, ULONG idMsg, ULONG idField) {
  WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, gpStrings[idMsg], gpStrings[MSG_CAPTION], 0, MB_OK | MB_ERROR);
  WinSetFocus(HWND_DESKTOP, WinWindowFromID(hDlg, idField));
}

/*
** Makes the program directory current.  The platform keeps one current
** directory per drive, so a directory on another drive must also have its
** drive made current, or the bare file names would open on the old one.
*/
static void EnterProgramDirectory(const char *lpDir) {
  DosSetCurrentDir(lpDir);
  if (lpDir[0] != '\0' && lpDir[1] == ':') {
    const ULONG ulDrive = DriveNumberOf(lpDir[0]);
    if (ulDrive != 0) DosSetDefaultDisk(ulDrive);
  }
}

/*
** A directory typed without drive and root ("DATA", "..\DATA", "\DATA",
** "D:DATA") is relative to where the program stands when it is checked.
** The program directory and its drive become current right after, so each
** is made full first; otherwise the data directory and the log would be
** looked for somewhere else than where the check found them.  FALSE when
** the full form does not fit the buffer's 255 characters.
*/
static BYTE MakeFullDirectory(char *lpDir) {
  ULONG ulDrive = DriveNumberOf(lpDir[0]);
  if (ulDrive != 0 && lpDir[1] != ':') ulDrive = 0;
  if (ulDrive != 0 && (lpDir[2] == '\\' || lpDir[2] == '/')) return TRUE;

  ULONG ulMap = 0;
  if (ulDrive == 0) DosQueryCurrentDisk(&ulDrive, &ulMap);
  char canSaved[CCHMAXTEXT + 4], canPath[CCHMAXTEXT + 4];
  if (QueryDriveDirectory(ulDrive, sizeof canSaved, canSaved) != NO_ERROR) return FALSE;
  if (DosSetCurrentDir(lpDir) != 0) return FALSE;
  APIRET rc = QueryDriveDirectory(ulDrive, sizeof canPath, canPath);
  DosSetCurrentDir(canSaved);
  if (rc != NO_ERROR) return FALSE;
  if (strlen(canPath) >= CCHMAXTEXT) return FALSE;
  strcpy(lpDir, canPath);
  return TRUE;
}

static void ShowFinishedPage(HWND hDlg) {
  HideProgressArea(hDlg);
  if (giMode == MODE_UPGRADE) {
    SetStatus(hDlg, gpStrings[MSG_UPGRADED]);
    LogWrite1("Velta has been successfully upgraded.", 0);
  } else {
    SetStatus(hDlg, gpStrings[MSG_REVERTED]);
    LogWrite1("Velta has been successfully reverted.", 0);
  }
}

BYTE ConfigureDialog(HWND hDlg, LONG iDlgState) {
  char canLine[CCHSTATUS];

  switch (iDlgState) {
    case 0:
      EnableItem(hDlg, IDC_BACK, FALSE);
      EnableItem(hDlg, IDC_NEXT, TRUE);
      ShowItem(hDlg, IDC_STATUS, FALSE);
      WinShowWindow(ghProgress1, FALSE);
      ShowItem(hDlg, IDC_WELCOME, TRUE);
      ShowItem(hDlg, IDC_PROGRAMLABEL, TRUE);
      ShowItem(hDlg, IDC_DATALABEL, TRUE);
      ShowItem(hDlg, IDC_PRESSNEXT, TRUE);
      ShowItem(hDlg, IDC_PROGRAMDIR, TRUE);
      ShowItem(hDlg, IDC_DATADIR, TRUE);
      ShowItem(hDlg, IDC_BACK, TRUE);
      ShowItem(hDlg, IDC_NEXT, TRUE);
      WinSetDlgItemText(hDlg, IDC_WELCOME, gpStrings[MSG_WELCOME]);
      WinSetDlgItemText(hDlg, IDC_PROGRAMLABEL, gpStrings[MSG_PROGRAM_FOUND]);
      WinSetDlgItemText(hDlg, IDC_DATALABEL, gpStrings[MSG_DATA_FOUND]);
      WinSetDlgItemText(hDlg, IDC_PRESSNEXT, gpStrings[MSG_PRESS_NEXT]);
      WinSetDlgItemText(hDlg, IDC_PROGRAMDIR, gpVeltaProgram);
      WinSetDlgItemText(hDlg, IDC_DATADIR, gpVeltaData);
      return TRUE;

    case 1:
      if (!CheckDlgItemDir(hDlg, IDC_PROGRAMDIR, gpVeltaProgram)) {
        ShowDirectoryError(hDlg, MSG_BAD_PROGRAM_DIR, IDC_PROGRAMDIR);
        return FALSE;
      }
      if (!CheckDlgItemDir(hDlg, IDC_DATADIR, gpVeltaData)) {
        ShowDirectoryError(hDlg, MSG_BAD_DATA_DIR, IDC_DATADIR);
        return FALSE;
      }
      if (!MakeFullDirectory(gpVeltaProgram)) {
        ShowDirectoryError(hDlg, MSG_BAD_PROGRAM_DIR, IDC_PROGRAMDIR);
        return FALSE;
      }
      if (!MakeFullDirectory(gpVeltaData)) {
        ShowDirectoryError(hDlg, MSG_BAD_DATA_DIR, IDC_DATADIR);
        return FALSE;
      }
      EnterProgramDirectory(gpVeltaProgram);
      /* One run at a time: a second copy on the same installation is told
         so and changes nothing. */
      _unlockdir(ghDirLock);
      ghDirLock = _lockdir(gpVeltaProgram);
      if (ghDirLock < 0) {
        FillMessage(canLine, sizeof canLine, TEXT_RUN_IN_PROGRESS, gpVeltaProgram);
        LogWrite1(canLine, 0);
        WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, canLine, gpStrings[MSG_CAPTION], 0, MB_OK | MB_ERROR);
        WinSetFocus(HWND_DESKTOP, WinWindowFromID(hDlg, IDC_PROGRAMDIR));
        return FALSE;
      }
      /* From here on a product file is the file of exactly its name. */
      _exactnames(1);
      snprintf(canLine, sizeof canLine, "Using Velta program directory %s", gpVeltaProgram);
      LogWrite1(canLine, 0);
      snprintf(canLine, sizeof canLine, "Using Velta data directory %s", gpVeltaData);
      LogWrite1(canLine, 0);
      SetStatus(hDlg, gpStrings[MSG_IDENTIFYING]);
      ShowItem(hDlg, IDC_STATUS, TRUE);
      EnableItem(hDlg, IDC_NEXT, FALSE);
      EnableItem(hDlg, IDC_BACK, FALSE);
      ShowItem(hDlg, IDC_PROGRAMDIR, FALSE);
      ShowItem(hDlg, IDC_DATADIR, FALSE);
      ShowItem(hDlg, IDC_WELCOME, FALSE);
      ShowItem(hDlg, IDC_PROGRAMLABEL, FALSE);
      ShowItem(hDlg, IDC_DATALABEL, FALSE);
      ShowItem(hDlg, IDC_PRESSNEXT, FALSE);
      WinPostMsg(hDlg, WM_IDENTIFY, MPVOID, MPVOID);
      return TRUE;

    case 2:
      SetStatus(hDlg, gpStrings[giMode == MODE_UPGRADE ? MSG_UPGRADING : MSG_REVERTING]);
      ShowItem(hDlg, IDC_STATUS, TRUE);
      WinShowWindow(ghProgress2, TRUE);
      ShowItem(hDlg, IDC_FILELABEL, TRUE);
      ShowItem(hDlg, IDC_TOTALLABEL, TRUE);
      WinSetDlgItemText(hDlg, IDC_FILELABEL, gpStrings[MSG_CURRENT_FILE]);
      WinSetDlgItemText(hDlg, IDC_TOTALLABEL, gpStrings[MSG_TOTAL]);
      WinPostMsg(hDlg, WM_UPGRADE, MPVOID, MPVOID);
      return TRUE;

    case 3:
      if (giMode == MODE_UPGRADE) {
        LONG iCount = CountTemplates();
        if (iCount != 0) {
          SetStatus(hDlg, gpStrings[MSG_UPGRADING_TEMPLATES]);
          ShowItem(hDlg, IDC_TOTALLABEL, FALSE);
          WinShowWindow(ghProgress2, FALSE);
          WinPostMsg(hDlg, WM_TEMPLATES, MPFROMLONG(iCount), MPVOID);
          return TRUE;
        }
      }
      ShowFinishedPage(hDlg);
      return TRUE;

    case 4: ShowFinishedPage(hDlg); return TRUE;

    default: return TRUE;
  }
}

static void OnIdentify(HWND hDlg) {
  char canSrcLabel[CCHMAXTEXT] = "";
  char canDstLabel[CCHMAXTEXT] = "";
  char canText[CCHSTATUS];

  StartWaitCursor();
  ReleaseVerifiedInUse(); /* a look of an earlier verification judges nothing more */
  gbRunPrepared = FALSE;
  /* A run cut short leaves a journal: it is finished or undone before the
     release is identified, so that identification sees one release. */
  if (!RecoverInstallation()) {
    FillMessage(canText, sizeof canText, TEXT_NOT_RECOVERED, gpVeltaProgram);
    SetStatus(hDlg, canText);
    LogWrite1(canText, 0);
    EnableItem(hDlg, IDC_BACK, TRUE);
    EndWaitCursor();
    return;
  }
  LONG iResult = IdentifyVeltaVersion(canSrcLabel, canDstLabel);
  if (iResult == 5) {
    /* kilobytes needed (lpDst), then kilobytes free (lpSrc) */
    FillMessage(canText, sizeof canText, gpStrings[MSG_NO_SPACE], gpVeltaProgram, canDstLabel, canSrcLabel);
    SetStatus(hDlg, canText);
    LogWrite1(canText, 0);
    EnableItem(hDlg, IDC_BACK, TRUE);
    EndWaitCursor();
    return;
  }
  if (iResult != 2 && iResult != 3) {
    FillMessage(canText, sizeof canText, gpStrings[MSG_WRONG_VERSION], gpVeltaProgram);
    SetStatus(hDlg, canText);
    LogWrite1("Unable to identify release.", 0);
    EnableItem(hDlg, IDC_BACK, TRUE);
    EndWaitCursor();
    return;
  }
  snprintf(canText, sizeof canText, "Identified Release %s.", iResult == 2 ? canSrcLabel : canDstLabel);
  LogWrite1(canText, 0);
  strcpy(gcanReleaseTo, iResult == 2 ? canDstLabel : canSrcLabel);

  WinShowWindow(ghProgress1, TRUE);
  gbPackageChecked = TRUE; /* by the identification just made */
  if (VerifyVeltaVersion() == 2) {
    if (giMode == MODE_UPGRADE) {
      FillMessage(canText, sizeof canText, gpStrings[MSG_IDENTIFIED_UPGRADE], canSrcLabel, canDstLabel);
      SetStatus(hDlg, canText);
      snprintf(canText, sizeof canText, "Verified Release %s.", canSrcLabel);
    } else {
      FillMessage(canText, sizeof canText, gpStrings[MSG_IDENTIFIED_REVERT], canDstLabel, canSrcLabel);
      SetStatus(hDlg, canText);
      snprintf(canText, sizeof canText, "Verified Release %s.", canDstLabel);
    }
    LogWrite1(canText, 0);
    /* Recovered, identified and verified: with the program directory this
       run's alone from the first page on, no other run leaves a journal or
       a temporary file there before the run. */
    gbRunPrepared = ghDirLock >= 0;
    EnableItem(hDlg, IDC_BACK, TRUE);
    EnableItem(hDlg, IDC_NEXT, TRUE);
    EndWaitCursor();
    if (gwOptions & OPT_NOUSER) PostNext(hDlg);
    return;
  }
  FillMessage(canText, sizeof canText, gpStrings[MSG_WRONG_VERSION], gpVeltaProgram);
  SetStatus(hDlg, canText);
  LogWrite1("Unable to verify release.", 0);
  EnableItem(hDlg, IDC_BACK, TRUE);
  WinShowWindow(ghProgress1, FALSE);
  EndWaitCursor();
}

static void OnUpgrade(HWND hDlg) {
  StartWaitCursor();
  EnableItem(hDlg, IDC_BACK, FALSE);
  EnableItem(hDlg, IDC_NEXT, FALSE);
  const LONG iRtn = UpgradeVeltaVersion();
  /* Asked to stop: the program ends now, through its shut-down.  Stopped
     before the commit, the installation is as it was. */
  if (DosQueryEndRequest() != 0) {
    giOutcome = iRtn == 1 ? OUTCOME_COMMITTED : OUTCOME_NONE;
    if (iRtn == 1) LogWrite1("Ended by a request to stop after the run was finished.", 0);
    EndWaitCursor();
    WinDismissDlg(hDlg, 0);
    return;
  }
  if (iRtn == 1) {
    giOutcome = OUTCOME_COMMITTED;
    PostNext(hDlg);
  } else {
    giOutcome = OUTCOME_RUN_FAILED;
    HideProgressArea(hDlg);
    SetStatus(hDlg, gpStrings[MSG_UPGRADE_FAILED]);
    LogWrite2(MSG_UPGRADE_FAILED, 0);
  }
  EndWaitCursor();
}

static void OnTemplates(HWND hDlg, LONG iNumTemplates) {
  StartWaitCursor();
  if (UpgradeTemplateFiles(iNumTemplates) == 1) {
    giOutcome = OUTCOME_TEMPLATES_DONE;
    LogWrite1("The templates have been successfully upgraded.", 0);
    PostNext(hDlg);
  } else {
    giOutcome = OUTCOME_TEMPLATES_FAILED;
    HideProgressArea(hDlg);
    SetStatus(hDlg, gpStrings[MSG_TEMPLATES_FAILED]);
    LogWrite2(MSG_TEMPLATES_FAILED, 0);
  }
  EndWaitCursor();
}

MRESULT MainDlgProc(HWND hDlg, ULONG ulMsg, MPARAM mp1, MPARAM mp2) {
  char canText[CCHSTATUS];

  switch (ulMsg) {
    case WM_INITDLG:
      ghWnd = hDlg;
      snprintf(canText, sizeof canText, "%s %s", gpStrings[MSG_CAPTION], gpStrings[MSG_LABEL]);
      WinSetWindowText(hDlg, canText);
      WinSetDlgItemText(hDlg, IDC_VERSION, PROGRAM_VERSION);
      snprintf(canText, sizeof canText, "~%s", gpStrings[MSG_BACK]);
      WinSetDlgItemText(hDlg, IDC_BACK, canText);
      snprintf(canText, sizeof canText, "~%s", gpStrings[MSG_NEXT]);
      WinSetDlgItemText(hDlg, IDC_NEXT, canText);
      snprintf(canText, sizeof canText, "~%s", gpStrings[MSG_CLOSE]);
      WinSetDlgItemText(hDlg, IDC_CLOSE, canText);
      ghProgress1 = ggReplaceWithGauge(hDlg, IDC_GAUGE1);
      ghProgress2 = ggReplaceWithGauge(hDlg, IDC_GAUGE2);
      iDialogState = 0;
      ConfigureDialog(hDlg, 0);
      CenterWindow(hDlg);
      return MRFROMLONG(0);

    case WM_COMMAND:
      switch (SHORT1FROMMP(mp1)) {
        case IDC_CLOSE:
          ReleaseVerifiedInUse();
          WinDismissDlg(hDlg, 0);
          break;
        case IDC_NEXT:
          iDialogState++;
          if (!ConfigureDialog(hDlg, iDialogState)) iDialogState--;
          break;
        case IDC_BACK:
          ReleaseVerifiedInUse(); /* the run does not follow this verification */
          gbRunPrepared = FALSE;
          iDialogState--;
          if (!ConfigureDialog(hDlg, iDialogState)) iDialogState++;
          break;
      }
      /* No other command, the cancel command included, ends the wizard. */
      return MRFROMLONG(0);

    case WM_IDENTIFY: OnIdentify(hDlg); return MRFROMLONG(0);

    case WM_UPGRADE: OnUpgrade(hDlg); return MRFROMLONG(0);

    case WM_TEMPLATES: OnTemplates(hDlg, LONGFROMMP(mp1)); return MRFROMLONG(0);
  }
  return WinDefDlgProc(hDlg, ulMsg, mp1, mp2);
}

/*
** The line the program leaves when it ends: what became of the
** installation and where its log is.  Called at shut-down, after LogClose:
** the working log that is still there holds the record (the log could not
** be appended, or TEMP is the program directory); otherwise it is
** UPGRADE.LOG in the program directory.  Only a person at a terminal sees
** the line (WinLeaveNote).
*/
void TellOutcome(BYTE bLogOpen) {
  char canWhat[CCHSTATUS];
  char canLog[CCHMAXTEXT] = "";
  char canLine[CCHSTATUS + CCHMAXTEXT + 64];
  struct stat st;

  if (bLogOpen) {
    if (gcanLogFile[0] != '\0' && stat(gcanLogFile, &st) == 0)
      snprintf(canLog, sizeof canLog, "%s", gcanLogFile);
    else if (gpVeltaProgram != NULL && gpVeltaProgram[0] != '\0')
      snprintf(canLog, sizeof canLog, "%s\\UPGRADE.LOG", gpVeltaProgram);
  }
  if (giOutcome == OUTCOME_NONE) {
    snprintf(canWhat, sizeof canWhat, "Velta has been left unchanged");
  } else if (giOutcome == OUTCOME_RUN_FAILED) {
    snprintf(canWhat, sizeof canWhat, "The %s of Velta to Release %s failed",
             giMode == MODE_UPGRADE ? "upgrade" : "revert", gcanReleaseTo);
  } else if (giMode != MODE_UPGRADE) {
    snprintf(canWhat, sizeof canWhat, "Velta has been reverted to Release %s", gcanReleaseTo);
  } else if (giOutcome == OUTCOME_TEMPLATES_FAILED || (giOutcome == OUTCOME_COMMITTED && CountTemplates() != 0)) {
    /* Closed during the run, the template step never came. */
    snprintf(canWhat, sizeof canWhat, "Velta has been upgraded to Release %s, but its templates were not written",
             gcanReleaseTo);
  } else {
    snprintf(canWhat, sizeof canWhat, "Velta has been upgraded to Release %s", gcanReleaseTo);
  }
  if (canLog[0] != '\0')
    snprintf(canLine, sizeof canLine, "%s; the log is %s.", canWhat, canLog);
  else
    snprintf(canLine, sizeof canLine, "%s; there is no log.", canWhat);
  WinLeaveNote(canLine);
}
