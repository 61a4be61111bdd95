/*
** Commit and clean-up.  RenameTempFiles puts each rebuilt temporary file
** in place of its installed file, in file-entry order, deleting the
** installed file first (the platform never renames over a file); an empty
** temporary file takes its entry's file away.  CleanUpUpgrade then removes
** the temporary files that the run built and that are left, except one
** that holds the only copy of a file, puts back what the run moved aside
** and did not commit, and frees the file table.
*/
#include <cstring>

#include "app/globals.h"
#include "app/utils.h"
#include "engine/velta.h"
#include "env/log.h"
#include "release/release.h"
#include "os2/os2.h"

/* The program directory is the current directory: the bare names of the
   package live there, and so do the temporary and backup files. */
#define PROGRAM_DIR "."

BYTE DoesFileExist(const char *pFile) {
  FILE *f = fopen(pFile, "r");
  if (f == NULL) return FALSE;
  fclose(f);
  return TRUE;
}

/* Makes the names made, removed and moved in the program directory
   durable; FALSE (with a line) when the disk does not confirm it. */
static BYTE SyncProgramDir(void) {
  if (_syncdir(PROGRAM_DIR) == 0) return TRUE;
  LogWrite1("Failed to flush the program directory to disk.", 1);
  return FALSE;
}

/* Where the file lies, for the user who has to find it: the current
   directory and the name. */
static void FullName(const char *lpName, char *lpPath, size_t nSize) {
  char canDir[CCHMAXTEXT];
  GetCurrentDirectory(sizeof canDir, canDir);
  const size_t nDir = strlen(canDir);
  snprintf(lpPath, nSize, nDir > 0 && canDir[nDir - 1] == '\\' ? "%s%s" : "%s\\%s", canDir, lpName);
}

/* Whether this run built entry n's temporary file or restored it from its backup. */
static BYTE IsThisRunsTemp(ULONG n) {
  return (gbEntryState[n] & ENTRY_BUILT) || (gbEntryState[n] & ENTRY_KIND) == ENTRY_RESTORED;
}

BYTE RenameTempFiles(char **lppFileTable, ULONG dwNumFiles) {
  BYTE bRtn = TRUE;
  char canTempName[CCHMAXTEXT];
  char canMsg[CCHLOGLINE];

  /* The rebuilt files are on the disk (the run flushed each); their names
     must be too before any installed file is deleted. */
  if (!SyncProgramDir()) return FALSE;

  /* A file taken into use since the verification (the product started
     while the files were rebuilt) cannot be deleted.  Found at its entry,
     it would leave the earlier entries committed and the later ones not: a
     mixture that neither release's verification accepts, so that the
     package could then neither finish nor undo it.  Every installed file
     to be replaced is tried first, and the commit starts only when each
     can be opened for writing. */
  DosSnapshotInUse(); /* who runs what, looked at anew for the commit */
  for (ULONG n = 1; n <= dwNumFiles; n++) {
    const char *lpName = lppFileTable[n];
    snprintf(canTempName, sizeof canTempName, TEMP_NAME_FORMAT, (unsigned long)n);
    if (!IsThisRunsTemp(n) || !DoesFileExist(canTempName) || !DoesFileExist(lpName)) continue;
    struct stat stInstalled; /* a read-only one the commit makes writable */
    if (stat(lpName, &stInstalled) == 0 && !(stInstalled.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH))) continue;
    FILE *fInstalled = fopen(lpName, "r+b");
    if (fInstalled == NULL) {
      snprintf(canMsg, sizeof canMsg, "Failed to remove src file %s.", lpName);
      LogWrite1(canMsg, 1);
      return FALSE;
    }
    fclose(fInstalled);
  }

  for (ULONG n = 1; n <= dwNumFiles; n++) {
    const char *lpName = lppFileTable[n];
    snprintf(canTempName, sizeof canTempName, TEMP_NAME_FORMAT, (unsigned long)n);
    if (!DoesFileExist(canTempName)) {
      /* One that this run made or restored does not go away by itself:
         it cannot be read now, and the entry is not done. */
      if (IsThisRunsTemp(n)) {
        snprintf(canMsg, sizeof canMsg, "Failed to find temp file %s.", canTempName);
        LogWrite1(canMsg, 1);
        bRtn = FALSE;
        break;
      }
      gbEntryState[n] |= ENTRY_COMMITTED;
      continue;
    }
    if (!IsThisRunsTemp(n)) {
      /* Not this run's: nothing vouches for its contents, and it may be all
         that is left of a file after a run that was cut short. */
      snprintf(canMsg, sizeof canMsg, "%s was not made by this run; it is left as it is.", canTempName);
      LogWrite1(canMsg, 1);
      gbEntryState[n] |= ENTRY_COMMITTED;
      continue;
    }
    /* The size decides between replacing the file and taking it away, so
       it is known before anything is deleted: GetFileSize3 gives 0 also
       for a file it cannot open, and an unreadable size is not empty. */
    const ULONG dwTempSize = GetFileSize3(canTempName);
    struct stat stTemp;
    if (dwTempSize == 0 && (stat(canTempName, &stTemp) != 0 || stTemp.st_size != 0)) {
      snprintf(canMsg, sizeof canMsg, "Failed to read the size of %s.", canTempName);
      LogWrite1(canMsg, 1);
      bRtn = FALSE;
      break;
    }
    BYTE bDeleted = FALSE;
    if (DoesFileExist(lpName)) {
      chmod(lpName, S_IWRITE);
      if (remove(lpName) == -1) {
        snprintf(canMsg, sizeof canMsg, "Failed to remove src file %s.", lpName);
        LogWrite1(canMsg, 1);
        bRtn = FALSE;
        break;
      }
      bDeleted = TRUE;
    }
    if (dwTempSize != 0) {
      if (rename(canTempName, lpName) != 0) {
        snprintf(canMsg, sizeof canMsg, "Failed to rename temp file %s to %s.", canTempName, lpName);
        LogWrite1(canMsg, 1);
        /* The installed file is gone and the temporary file is all that is
           left of it: it stays, read-only so that neither the clean-up nor
           a later run can empty or delete it.  A restored backup goes back
           to its backup name instead (the clean-up's case). */
        if (bDeleted && (gbEntryState[n] & ENTRY_KIND) != ENTRY_RESTORED) {
          char canPath[CCHMAXTEXT];
          chmod(canTempName, S_IREAD);
          gbEntryState[n] = ENTRY_ONLYCOPY;
          FullName(canTempName, canPath, sizeof canPath);
          snprintf(canMsg, sizeof canMsg, "The only copy of %s is %s.", lpName, canPath);
          LogWrite1(canMsg, 1);
        }
        bRtn = FALSE;
        break;
      }
      snprintf(canMsg, sizeof canMsg, "Renamed %s to %s.", canTempName, lpName);
      LogWrite1(canMsg, 1);
    }
    gbEntryState[n] |= ENTRY_COMMITTED;
  }

  /* Whatever was committed must survive a power cut; a failure here is
     reported, but the files are in place and the run's result stands. */
  SyncProgramDir();
  return bRtn;
}

/* Moves a file back where the run found it; both outcomes are logged. */
static BYTE MoveBack(const char *lpFrom, const char *lpTo) {
  char canMsg[CCHLOGLINE];
  const BYTE bMoved = DosMove(lpFrom, lpTo) == NO_ERROR;
  snprintf(canMsg, sizeof canMsg, bMoved ? "Moved %s back to %s." : "Failed to move %s back to %s.", lpFrom, lpTo);
  LogWrite1(canMsg, 1);
  return bMoved;
}

void FreeFileTable(char **lppFileTable) {
  for (ULONG n = 0; n < FILE_TABLE_SLOTS; n++) {
    free(lppFileTable[n]);
    lppFileTable[n] = NULL;
  }
}

void CleanUpUpgrade(char **lppFileTable, ULONG dwNumFiles) {
  char canTempName[CCHMAXTEXT], canBackupName[CCHMAXTEXT];
  BYTE bMovedBack = FALSE;

  for (ULONG n = 1; n <= dwNumFiles; n++) {
    const BYTE bState = gbEntryState[n];
    snprintf(canTempName, sizeof canTempName, TEMP_NAME_FORMAT, (unsigned long)n);
    const BYTE bTemp = DoesFileExist(canTempName);
    if ((bState & ENTRY_KIND) == ENTRY_ONLYCOPY) continue;

    const char *lpName = lppFileTable[n];
    canBackupName[0] = '\0';
    if (lpName != NULL) GetBackupName(lpName, n, canBackupName);
    /* A restored backup not committed is the only copy of the old file: it
       goes back to its backup name, or stays where it is. */
    if (lpName != NULL && (bState & ENTRY_KIND) == ENTRY_RESTORED && bTemp) {
      bMovedBack = TRUE;
      MoveBack(canTempName, canBackupName);
      continue;
    }
    if (bTemp && (bState & ENTRY_BUILT)) remove(canTempName);
    /* An upgrade's backup that the commit did not get to goes back to its
       name, so that a failed run leaves the installation as it found it. */
    if (lpName != NULL && (bState & ENTRY_KIND) == ENTRY_BACKEDUP && !(bState & ENTRY_COMMITTED)) {
      bMovedBack = TRUE;
      MoveBack(canBackupName, lpName);
    }
  }
  if (bMovedBack) SyncProgramDir();

  FreeFileTable(lppFileTable);
  memset(gbEntryState, 0, sizeof gbEntryState);
}
