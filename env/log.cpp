/*
** The upgrade log.  LogInit creates the working log "UPGRADE.LOG" in the
** temporary directory (made a full path then; a fresh name of our own when
** that name is taken) and writes its header; LogWrite1 and LogWrite2 add
** indented lines; LogClose appends the whole working log to UPGRADE.LOG in
** the program directory and deletes it.  Which lines are written, and when,
** is the callers' business.
*/
#include <cerrno>
#include <ctime>
#include <cstring>

#include "env/created.h"
#include "env/log.h"
#include "os2/os2.h"
#include "shell/globals.h"
#include "shell/ids.h"
#include "shell/utils.h"

#define LOG_NAME "UPGRADE.LOG"
#define FRESH_LOG_FORMAT "UPG%05lu.LOG" /* when LOG_NAME is taken */
#define MAX_FRESH_LOGS 64
#define PROGRAM_VERSION "v3.1"

char gcanLogFile[CCHMAXTEXT];
FILE *gfLogFile = NULL;

/* Joins a directory and a name with "%s\%s"; FALSE when the path would not
   fit the buffer, so that nothing is ever opened under a cut-off name. */
static BYTE JoinPath(char *pDst, const char *lpDir, const char *lpName) {
  int iLen = snprintf(pDst, CCHMAXTEXT, "%s\\%s", lpDir, lpName);
  return iLen > 0 && iLen < CCHMAXTEXT;
}

/* A line is handed to the stream whole, its tabs and line end with it, so
   that it goes to the file in one write. */
#define CCHLOGBODY 2048

/* Lines held back (LogHold1Lines) wait in the stream's own buffer until
   the next line that is written, or LogWriteHeld: gnHeld counts their
   bytes.  The buffer holds a full block of them and the lines written with
   it, so that it never fills up and writes part of a line: the block and
   those lines go to the file whole, in one write. */
#define CCHLOGHELD 16384
static size_t gnHeld = 0;
static char gacStreamBuffer[CCHLOGHELD + 2 * CCHLOGBODY];

/* Appends one line at *pnLen of the buffer; a text too long for it is
   written out first and then goes through the stream by itself. */
static void PutLine(char *pBuf, size_t *pnLen, const char *lpText, LONG iLevel) {
  const size_t nText = strlen(lpText);
  const size_t nTabs = iLevel > 0 ? (size_t)iLevel : 0;
  if (*pnLen + nTabs + nText + 2 >= CCHLOGBODY) {
    pBuf[*pnLen] = '\0';
    if (*pnLen > 0) fputs(pBuf, gfLogFile);
    *pnLen = 0;
    for (size_t i = 0; i < nTabs; i++) fputs("\t", gfLogFile);
    fputs(lpText, gfLogFile);
    fputs("\n", gfLogFile);
    return;
  }
  memset(pBuf + *pnLen, '\t', nTabs);
  memcpy(pBuf + *pnLen + nTabs, lpText, nText);
  *pnLen += nTabs + nText;
  pBuf[(*pnLen)++] = '\n';
  pBuf[*pnLen] = '\0';
}

/*
** The directory as a full path, "X:\dir", from where the program stands
** now: a relative TEMP, or one without a drive, names the same directory
** for the whole run, whatever directory and drive the wizard makes current
** later.  An empty one is the current drive's root.  FALSE when it does
** not fit.
*/
static BYTE MakeFullDirectory(char *pFull, const char *lpDir) {
  char canBase[CCHMAXTEXT + 4];
  ULONG dwDrive = 0;
  if (lpDir[0] != '\0' && lpDir[1] == ':') {
    dwDrive = DriveNumberOf(lpDir[0]);
    if (dwDrive == 0) return FALSE;
    lpDir += 2;
  }
  if (lpDir[0] == '\\' || lpDir[0] == '/' || lpDir[0] == '\0') {
    /* from the drive's root */
    QueryDriveDirectory(dwDrive, sizeof canBase, canBase);
    canBase[2] = '\0';
    const int iLen = snprintf(pFull, CCHMAXTEXT, "%s%s", canBase, lpDir);
    return iLen > 0 && iLen < CCHMAXTEXT;
  }
  if (QueryDriveDirectory(dwDrive, sizeof canBase, canBase) != NO_ERROR) return FALSE;
  const size_t nBase = strlen(canBase);
  const int iLen =
      snprintf(pFull, CCHMAXTEXT, "%s%s%s", canBase, nBase > 0 && canBase[nBase - 1] == '\\' ? "" : "\\", lpDir);
  return iLen > 0 && iLen < CCHMAXTEXT;
}

/*
** Creates the working log new, never opening a file that is there already:
** in a directory anyone may write, a name taken by a link, a FIFO, a
** directory or another user's file is not ours to write or empty, and TEMP
** may be the program directory, whose UPGRADE.LOG is the history.  Then a
** fresh name of our own beside it is taken instead; *pbFresh says so.  A
** working log left by an earlier run stays as it is.
*/
static FILE *CreateWorkingLog(const char *lpDir, BYTE *pbFresh) {
  *pbFresh = FALSE;
  if (!JoinPath(gcanLogFile, lpDir, LOG_NAME)) return NULL;
  FILE *f = fopen(gcanLogFile, "w+x");
  const ULONG dwStart = (ULONG)time(NULL);
  for (ULONG k = 0; f == NULL && errno == EEXIST && k < MAX_FRESH_LOGS; k++) {
    char canName[16];
    snprintf(canName, sizeof canName, FRESH_LOG_FORMAT, (unsigned long)((dwStart + k * 7919) % 100000));
    if (!JoinPath(gcanLogFile, lpDir, canName)) return NULL;
    f = fopen(gcanLogFile, "w+x");
    *pbFresh = TRUE;
  }
  return f;
}

BYTE LogInit(void) {
  const char *lpPlatform = "OS2";
  const char *lpTemp = getenv("TEMP");
  if (lpTemp == NULL) lpTemp = "\\TEMP";
  char canTemp[CCHMAXTEXT];
  if (!MakeFullDirectory(canTemp, lpTemp)) return FALSE;

  mkdir(canTemp); /* normally there already; the open below decides */
  BYTE bFresh = FALSE;
  gfLogFile = CreateWorkingLog(canTemp, &bFresh);
  if (gfLogFile == NULL) return FALSE;
  gnHeld = 0;
  setvbuf(gfLogFile, gacStreamBuffer, _IOFBF, sizeof gacStreamBuffer);

  /* Start time cut from the standard 24-character text
     "Www Mmm dd hh:mm:ss yyyy": time, month and day, year. */
  time_t tNow = time(NULL);
  char canNow[32] = "";
  struct tm tmNow;
  if (localtime_r(&tNow, &tmNow) != NULL) asctime_r(&tmNow, canNow);
  char canTime[10] = "", canMonthDay[12] = "", canYear[10] = "";
  if (strlen(canNow) >= 24) {
    memcpy(canMonthDay, canNow + 4, 6);
    memcpy(canTime, canNow + 11, 8);
    memcpy(canYear, canNow + 20, 4);
  }
  char canStart[40];
  snprintf(canStart, sizeof canStart, "%s %s %s", canTime, canMonthDay, canYear);

  char canCurDir[CCHMAXTEXT + 4]; /* drive, colon and backslash before the directory */
  QueryDriveDirectory(0, sizeof canCurDir, canCurDir);

  fprintf(gfLogFile, "Ostrel Stepwright %s for %s\n", PROGRAM_VERSION, lpPlatform);
  fprintf(gfLogFile, "Each run against this installation adds its lines below.\n");
  fprintf(gfLogFile, "Executable created %s for %s.\n", PackageCreated(),
          gpStrings[MSG_LABEL] ? gpStrings[MSG_LABEL] : "");
  fprintf(gfLogFile, "Upgrade started at %s in %s.\n", canStart, canCurDir);
  fputs("\n\n", gfLogFile);
  if (bFresh) {
    char canMsg[2 * CCHMAXTEXT + 64];
    snprintf(canMsg, sizeof canMsg, "The working log is %s: %s\\%s was there already.", gcanLogFile, canTemp, LOG_NAME);
    LogWrite1(canMsg, 0);
  }
  return TRUE;
}

void LogWrite1(const char *lpMsg, LONG iLevel) { LogWrite1Lines(lpMsg, iLevel, NULL, 0); }

void LogWrite1Lines(const char *lpFirst, LONG iFirst, const char *lpSecond, LONG iSecond) {
  if (gfLogFile == NULL) return;
  const BYTE bHeld = gnHeld > 0;
  gnHeld = 0;
  char canBuf[CCHLOGBODY];
  size_t nLen = 0;
  if (lpFirst != NULL && lpFirst[0] != '\0') PutLine(canBuf, &nLen, lpFirst, iFirst);
  if (lpSecond != NULL && lpSecond[0] != '\0') PutLine(canBuf, &nLen, lpSecond, iSecond);
  if (nLen > 0) fputs(canBuf, gfLogFile);
  /* Nothing written, nothing flushed: a table line before stays in the stream. */
  if (bHeld || (lpFirst != NULL && lpFirst[0] != '\0') || (lpSecond != NULL && lpSecond[0] != '\0')) fflush(gfLogFile);
}

/* The room two lines take in the held block, tabs and line ends counted. */
static size_t HeldSize(const char *lpText, LONG iLevel) {
  if (lpText == NULL || lpText[0] == '\0') return 0;
  return (iLevel > 0 ? (size_t)iLevel : 0) + strlen(lpText) + 1;
}

void LogHold1Lines(const char *lpFirst, LONG iFirst, const char *lpSecond, LONG iSecond) {
  if (gfLogFile == NULL) return;
  const size_t nNeed = HeldSize(lpFirst, iFirst) + HeldSize(lpSecond, iSecond);
  /* A pair too long for a block of its own goes out now, after the block. */
  if (nNeed + 1 >= CCHLOGBODY) {
    LogWrite1Lines(lpFirst, iFirst, lpSecond, iSecond);
    return;
  }
  if (gnHeld + nNeed + 1 >= CCHLOGHELD) LogWriteHeld();
  char canBuf[CCHLOGBODY];
  size_t nLen = 0;
  if (lpFirst != NULL && lpFirst[0] != '\0') PutLine(canBuf, &nLen, lpFirst, iFirst);
  if (lpSecond != NULL && lpSecond[0] != '\0') PutLine(canBuf, &nLen, lpSecond, iSecond);
  if (nLen > 0) fputs(canBuf, gfLogFile);
  gnHeld += nLen;
}

void LogWriteHeld(void) {
  if (gfLogFile == NULL || gnHeld == 0) return;
  gnHeld = 0;
  fflush(gfLogFile);
}

void LogWrite2(ULONG nStringId, LONG iLevel) {
  if (nStringId >= MAX_STRINGS || gpStrings[nStringId] == NULL || gfLogFile == NULL) return;
  gnHeld = 0; /* the held lines go with this one, at the next flush */
  char canBuf[CCHLOGBODY];
  size_t nLen = 0;
  /* The empty text too is a line. */
  PutLine(canBuf, &nLen, gpStrings[nStringId], iLevel);
  if (nLen > 0) fputs(canBuf, gfLogFile);
}

BYTE LogCopyRest(FILE *fFrom, FILE *fTo) {
  static char acBlock[CCHLOGHELD];
  for (;;) {
    const size_t nRead = fread(acBlock, 1, sizeof acBlock, fFrom);
    if (nRead > 0 && fwrite(acBlock, 1, nRead, fTo) != nRead) return FALSE;
    if (nRead < sizeof acBlock) return !ferror(fFrom);
  }
}

static void LogMoveToHistory(const char *canLogPath);

void LogClose(void) {
  if (gfLogFile == NULL || gpVeltaProgram == NULL || gpVeltaProgram[0] == '\0') return;
  LogWriteHeld(); /* nothing of the run is left behind in the held block */
  char canLogPath[CCHMAXTEXT];
  if (!JoinPath(canLogPath, gpVeltaProgram, LOG_NAME)) return;
  /* Whether another process runs the history or the working log: asked of
     each file where the layer can, else judged for both by one look at the
     machine's processes. */
  DosSnapshotInUse();
  LogMoveToHistory(canLogPath);
  DosReleaseInUse();
}

/* LogClose's work, from the history's open on.  The history is appended
   to only as a file of its own: never through a link or a second name
   planted in its place. */
static void LogMoveToHistory(const char *canLogPath) {
  FILE *fLog = fopen(canLogPath, "a+o");
  if (fLog == NULL) return;

  /* TEMP may name the program directory: the working log is then already
     UPGRADE.LOG there.  It is neither copied onto itself nor deleted; the
     block only gets its two line ends. */
  struct stat stWork, stLog;
  if (fstat(fileno(gfLogFile), &stWork) == 0 && fstat(fileno(fLog), &stLog) == 0 && stWork.st_dev == stLog.st_dev &&
      stWork.st_ino == stLog.st_ino) {
    fclose(fLog);
    fseek(gfLogFile, 0, SEEK_END);
    fputs("\n\n", gfLogFile);
    fclose(gfLogFile);
    gfLogFile = NULL;
    return;
  }

  fflush(gfLogFile);
  if (fstat(fileno(gfLogFile), &stWork) != 0) stWork.st_ino = 0;
  rewind(gfLogFile);
  BYTE bCopied = LogCopyRest(gfLogFile, fLog);
  if (bCopied) bCopied = fputs("\n\n", fLog) != EOF;

  if (fclose(fLog) != 0) bCopied = FALSE;
  fclose(gfLogFile);
  gfLogFile = NULL;
  /* A block that did not arrive whole (a full disk) leaves the working log
     as the run's only complete record.  Only the file this run made is
     deleted: if its name has come to mean another file, that stays. */
  if (bCopied && stat(gcanLogFile, &stLog) == 0 && stLog.st_dev == stWork.st_dev && stLog.st_ino == stWork.st_ino)
    remove(gcanLogFile);
}
