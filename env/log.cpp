/*
** The upgrade log.  LogInit creates the working log "UPGRADE.LOG" in the
** temporary directory and writes its header; LogWrite1 and LogWrite2 add
** indented lines; LogClose appends the whole working log to UPGRADE.LOG in
** the program directory and deletes it.  Which lines are written, and when,
** is the callers' business.
*/
#include <ctime>
#include <cstring>

#include "app/globals.h"
#include "app/utils.h"
#include "env/created.h"
#include "env/log.h"
#include "os2/os2.h"

#define LOG_NAME "UPGRADE.LOG"
#define PROGRAM_VERSION "v3.1"

char gcanLogFile[CCHMAXTEXT];
FILE *gfLogFile = NULL;

/* Joins a directory and a name with "%s\%s"; FALSE when the path would not
   fit the buffer, so that nothing is ever opened under a cut-off name. */
static BYTE JoinPath(char *pDst, const char *lpDir, const char *lpName) {
  int iLen = snprintf(pDst, CCHMAXTEXT, "%s\\%s", lpDir, lpName);
  return iLen > 0 && iLen < CCHMAXTEXT;
}

static void WriteIndent(LONG iLevel) {
  for (LONG i = 0; i < iLevel; i++) fputs("\t", gfLogFile);
}

BYTE LogInit(void) {
  const char *lpPlatform = "OS2";
  const char *lpTemp = getenv("TEMP");
  if (lpTemp == NULL) lpTemp = "\\TEMP";

  mkdir(lpTemp); /* normally there already; the open below decides */
  if (!JoinPath(gcanLogFile, lpTemp, LOG_NAME)) return FALSE;
  gfLogFile = fopen(gcanLogFile, "w+");
  if (gfLogFile == NULL) return FALSE;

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
  fprintf(gfLogFile, "Executable created %s for %s.\n", PackageCreated(), gpStrings[0] ? gpStrings[0] : "");
  fprintf(gfLogFile, "Upgrade started at %s in %s.\n", canStart, canCurDir);
  fputs("\n\n", gfLogFile);
  return TRUE;
}

void LogWrite1(const char *lpMsg, LONG iLevel) {
  if (lpMsg == NULL || lpMsg[0] == '\0' || gfLogFile == NULL) return;
  WriteIndent(iLevel);
  fputs(lpMsg, gfLogFile);
  fputs("\n", gfLogFile);
  fflush(gfLogFile);
}

void LogWrite2(ULONG nStringId, LONG iLevel) {
  if (nStringId >= MAX_STRINGS || gpStrings[nStringId] == NULL || gfLogFile == NULL) return;
  WriteIndent(iLevel);
  fputs(gpStrings[nStringId], gfLogFile);
  fputs("\n", gfLogFile);
}

void LogClose(void) {
  if (gfLogFile == NULL || gpVeltaProgram == NULL || gpVeltaProgram[0] == '\0') return;
  char canLogPath[CCHMAXTEXT];
  if (!JoinPath(canLogPath, gpVeltaProgram, LOG_NAME)) return;
  FILE *fLog = fopen(canLogPath, "a+");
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
  rewind(gfLogFile);
  char canLine[CCHMAXTEXT];
  BYTE bCopied = TRUE;
  while (bCopied && fgets(canLine, CCHMAXTEXT, gfLogFile) != NULL) bCopied = fputs(canLine, fLog) != EOF;
  if (ferror(gfLogFile)) bCopied = FALSE;
  if (bCopied) bCopied = fputs("\n\n", fLog) != EOF;

  if (fclose(fLog) != 0) bCopied = FALSE;
  fclose(gfLogFile);
  gfLogFile = NULL;
  /* A block that did not arrive whole (a full disk) leaves the working log
     as the run's only complete record. */
  if (bCopied) remove(gcanLogFile);
}
