/*
** The program's entry point: chooses the display, sets up the window
** system, loads the message table, opens the log, reads the options, waits
** while the product runs, checks the program's own file, finds the two
** directories and runs the wizard, which does the real work.  Every way
** out passes the same shut-down; the exit code is 0, or 128 + n when a
** request to stop (signal n) ended the run.
*/
#include <cstring>

#include "app/upvelta.h"
#include "display/choose.h"
#include "env/discover.h"
#include "env/log.h"
#include "os2/os2.h"
#include "shell/gauge.h"
#include "shell/globals.h"
#include "shell/ids.h"
#include "shell/utils.h"

/* The texts that the program uses run to MSG_ABORTED; a shorter table
   would leave some of them missing. */
#define MIN_STRINGS (MSG_ABORTED + 1)

#define DEFAULT_PROGRAM "C:\\VELTA"
#define DEFAULT_DATA "C:\\VELTA\\DATA"

static ULONG ShowBox(ULONG idMsg, ULONG flStyle) {
  return WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, gpStrings[idMsg], gpStrings[MSG_CAPTION], 0, flStyle);
}

int main(int argc, char **argv) {
  BYTE bLogOpen = FALSE;
  ULONG ulResult;
  BOOL bProgramFound, bDataFound;

  ChooseDisplay(); /* the person at the screen, as the settings name them */
  ghab = WinInitialize(0);
  HMQ hmq = WinCreateMsgQueue(ghab, 0);

  if (argc > 0 && argv[0] != NULL) {
    strncpy(gcanModuleName, argv[0], CCHMAXTEXT - 1);
    gcanModuleName[CCHMAXTEXT - 1] = '\0';
  }

  if (!LoadResourceStrings() || giStrings < MIN_STRINGS) {
    WinMessageBox(HWND_DESKTOP, HWND_DESKTOP,
                  "Unable to load resource strings. This file is corrupt and can not continue.", "Error", 0,
                  MB_OK | MB_ERROR);
    goto shutdown;
  }

  if (!LogInit()) {
    ShowBox(MSG_NO_LOG, MB_OK | MB_ERROR);
    goto shutdown;
  }
  bLogOpen = TRUE;

  if (argc < 1 || argv[0] == NULL || !ParseCommandLine(argc, argv)) {
    ShowBox(MSG_HELP, MB_OK | MB_ERROR);
    goto shutdown;
  }

  /* The running product's search sees every process's executable; the
     settings file's open for update in discovery is judged by that look
     (the last one, the one that found the product gone) instead of one of
     its own, where the file does not answer itself (the kernel's refusal
     of writers to a running file).  Between the two only the integrity sum and the searches run,
     which wait for nobody (a failed sum ends the program), so both
     directories are searched before either box is shown.  Locks are still
     asked of the settings file at its open, and it is only read. */
  DosSnapshotInUse();
  while (IsVeltaRunning()) {
    /* Only OK tries again; every other answer ends the program. */
    if (ShowBox(MSG_PRODUCT_RUNNING, MB_OKCANCEL) != MBID_OK) goto shutdown;
  }

  /* Verification opens every file of the installation for update: the
     layer's helpers that open them ahead start now (a thread can take
     milliseconds to run first), so that they are there by then. */
  _fopenahead(NULL, 0, "r+b");

  ggRegisterGasGauge(ghab);

  if (!(gwOptions & OPT_NOCHECKSUM)) {
    ulResult = WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, ChecksumDlgProc, NULLHANDLE, IDD_CHECKSUM, NULL);
    if (ulResult != 1) goto shutdown;
  }

  bProgramFound = FindVeltaProgram();
  bDataFound = FindVeltaData();
  DosReleaseInUse();
  if (!bProgramFound) {
    ShowBox(MSG_NO_PROGRAM_FILES, MB_OK | MB_ERROR);
    if (gpVeltaProgram != NULL) strcpy(gpVeltaProgram, DEFAULT_PROGRAM);
  }
  if (!bDataFound) {
    ShowBox(MSG_NO_DATA_FILES, MB_OK | MB_ERROR);
    if (gpVeltaData != NULL) strcpy(gpVeltaData, DEFAULT_DATA);
  }
  if (gpVeltaProgram == NULL || gpVeltaData == NULL) goto shutdown; /* no memory for the buffers */

  ulResult = WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, MainDlgProc, NULLHANDLE, IDD_WIZARD, NULL);
  if (ulResult != 0) ShowBox(MSG_NO_DIALOG, MB_OK | MB_ERROR);

shutdown:
  if (bLogOpen) LogClose();
  TellOutcome(bLogOpen);
  free(gpVeltaProgram);
  gpVeltaProgram = NULL;
  free(gpVeltaData);
  gpVeltaData = NULL;
  FreeResourceStrings();
  WinDestroyMsgQueue(hmq);
  WinTerminate(ghab);
  return DosQueryEndRequest() != 0 ? 128 + (int)DosQueryEndRequest() : 0;
}
