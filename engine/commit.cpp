/*
** Commit and clean-up.  RenameTempFiles writes what each entry becomes
** into the journal, then puts each rebuilt temporary file in place of its
** installed file, in file-entry order, moving it over the installed file
** (which keeps a second name until the commit is done); an empty temporary
** file takes its entry's file away.  A refused step undoes the entries
** touched, so that the installation is the release it was.  CleanUpUpgrade
** then removes the temporary files that the run built and that are left,
** puts back what the run moved aside and did not commit, and frees the
** file table.
*/
#include <cerrno>
#include <cstring>

#include "engine/velta.h"
#include "env/log.h"
#include "release/release.h"
#include "os2/os2.h"
#include "shell/globals.h"
#include "shell/utils.h"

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

/* Whether this run built entry n's temporary file or restored it from its backup. */
static BYTE IsThisRunsTemp(ULONG n) {
  return (gbEntryState[n] & ENTRY_BUILT) || (gbEntryState[n] & ENTRY_KIND) == ENTRY_RESTORED;
}

/* How far the commit got with an entry, so that it can be undone. */
#define STEP_NONE 0
#define STEP_ASIDE 1  /* the installed file has its second name (or only that one) */
#define STEP_PLACED 2 /* the temporary file bears the installed name */
static BYTE gbStep[FILE_TABLE_SLOTS];
static BYTE gbAside[FILE_TABLE_SLOTS];  /* the installed file has the second name */
static BYTE gbLinked[FILE_TABLE_SLOTS]; /* ... as a link: the file kept its own */
static BYTE gbOpened[FILE_TABLE_SLOTS]; /* the installed file opened for update at the commit's trial */
BYTE gbKeepJournal = FALSE;
BYTE gbCommitOpen = FALSE;
BYTE gbNamesToFlush = FALSE;

/* Where entry n stands in the journal (index + 1; 0 for none), taken as
   the commit starts: the journal's entries do not change after that, only
   their flags. */
static USHORT gawJournalSlot[FILE_TABLE_SLOTS];

static void IndexTheJournal(void) {
  memset(gawJournalSlot, 0, sizeof gawJournalSlot);
  for (ULONG i = 0; i < gJournal.dwCount; i++) {
    const ULONG n = gJournal.aEntry[i].dwNum;
    if (n < FILE_TABLE_SLOTS && gawJournalSlot[n] == 0) gawJournalSlot[n] = (USHORT)(i + 1);
  }
}

static JOURNALENTRY *JournalEntryOf(ULONG n) {
  return n < FILE_TABLE_SLOTS && gawJournalSlot[n] != 0 ? &gJournal.aEntry[gawJournalSlot[n] - 1] : NULL;
}

/* Whether the named file is one an open for reading would take (a regular
   file with a read bit: the platform opens nothing else for reading, for
   anyone), from its status; *piError is 0, or why the status could not be
   had. */
static BYTE IsReadableFile(const char *lpName, struct stat *pst, int *piError) {
  *piError = stat(lpName, pst) == 0 ? 0 : errno;
  return *piError == 0 && S_ISREG(pst->st_mode) && (pst->st_mode & (S_IRUSR | S_IRGRP | S_IROTH));
}

static BYTE Logged(BYTE bDone, const char *lpDone, const char *lpFailed, const char *a, const char *b) {
  char canMsg[CCHLOGLINE];
  snprintf(canMsg, sizeof canMsg, bDone ? lpDone : lpFailed, a, b);
  LogWrite1(canMsg, 1);
  return bDone;
}

/* Takes entry n back to where it was before the commit: the rebuilt file
   to its temporary name, the installed file to its own. */
static BYTE UndoEntry(ULONG n, const char *lpName) {
  char canTempName[CCHMAXTEXT], canOldName[CCHMAXTEXT];
  snprintf(canTempName, sizeof canTempName, TEMP_NAME_FORMAT, (unsigned long)n);
  snprintf(canOldName, sizeof canOldName, OLD_NAME_FORMAT, (unsigned long)n);
  const JOURNALENTRY *e = JournalEntryOf(n);
  if (gbStep[n] == STEP_PLACED) {
    if (!Logged(DosMove(lpName, canTempName) == NO_ERROR, "Moved %s back to %s.", "Failed to move %s back to %s.",
                lpName, canTempName))
      return FALSE;
  }
  gbStep[n] = STEP_NONE;
  if (gbAside[n]) {
    if (gbLinked[n] && NameExists(lpName)) {
      if (remove(canOldName) != 0) return Logged(FALSE, "", "Failed to remove %s.%s", canOldName, "");
    } else if (!Logged(DosMove(canOldName, lpName) == NO_ERROR, "Moved %s back to %s.", "Failed to move %s back to %s.",
                       canOldName, lpName)) {
      return FALSE;
    }
    if (e != NULL && (e->dwFlags & JE_READONLY)) chmod(lpName, S_IREAD);
    gbAside[n] = FALSE;
  }
  gbEntryState[n] &= (BYTE)~ENTRY_COMMITTED;
  return TRUE;
}

BYTE RenameTempFiles(char **lppFileTable, ULONG dwNumFiles) {
  char canTempName[CCHMAXTEXT], canOldName[CCHMAXTEXT];
  char canMsg[CCHLOGLINE];
  memset(gbStep, 0, sizeof gbStep);
  memset(gbAside, 0, sizeof gbAside);
  memset(gbLinked, 0, sizeof gbLinked);
  memset(gbOpened, 0, sizeof gbOpened);
  /* A package without files has nothing to commit, and its run wrote no
     journal for a record to be added to. */
  if (dwNumFiles == 0) return TRUE;
  IndexTheJournal();

  /* The rebuilt files are on the disk (the run flushed each); their names
     must be too before any installed file is touched: the journal's record
     appended below flushes the directory that holds them before the record
     itself, and both before the first. */

  /* A file taken into use since the verification (the product started
     while the files were rebuilt) cannot be replaced.  Every installed
     file to be replaced is tried first, and the commit starts only when
     each can be opened for writing. */
  DosSnapshotInUse(); /* who runs what, looked at anew for the commit */
  for (ULONG n = 1; n <= dwNumFiles; n++) {
    const char *lpName = lppFileTable[n];
    if (!IsThisRunsTemp(n)) continue;
    /* The open is tried first: when it succeeds, the file can be replaced,
       whatever the rest would show; only a refusal asks whether it counts
       (both files there, the installed one not read-only). */
    FILE *fInstalled = fopen(lpName, "r+b");
    if (fInstalled != NULL) {
      fclose(fInstalled);
      gbOpened[n] = TRUE;
      continue;
    }
    snprintf(canTempName, sizeof canTempName, TEMP_NAME_FORMAT, (unsigned long)n);
    if (!DoesFileExist(canTempName) || !DoesFileExist(lpName)) continue;
    struct stat stInstalled; /* a read-only one the commit makes writable */
    if (stat(lpName, &stInstalled) == 0 && !(stInstalled.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH))) continue;
    snprintf(canMsg, sizeof canMsg, "Failed to remove src file %s.", lpName);
    LogWrite1(canMsg, 1);
    return FALSE;
  }

  /* What each entry becomes goes into the journal before the first
     installed file is touched: a run cut short from here on is finished
     at the next start. */
  for (ULONG n = 1; n <= dwNumFiles; n++) {
    JOURNALENTRY *e = JournalEntryOf(n);
    /* The temporary name is made where it is looked up or told: the
       recovery's record answers for most entries. */
    const BYTE bRecorded = !IsThisRunsTemp(n) && n <= gdwLeftoversKnown;
    if (!bRecorded) snprintf(canTempName, sizeof canTempName, TEMP_NAME_FORMAT, (unsigned long)n);
    if (e != NULL) e->dwFlags = 0;
    /* Another entry's name is as the recovery before the run left it: the
       run made no temporary file for it, and one it tried to make where a
       name was taken stopped it before the commit.  One of this run's is
       judged by its status, which also gives its size. */
    struct stat stTemp;
    int iTempError = 0;
    BYTE bThere;
    if (IsThisRunsTemp(n))
      bThere = IsReadableFile(canTempName, &stTemp, &iTempError) || (iTempError != 0 && iTempError != ENOENT);
    else
      bThere = bRecorded ? gbLeftover[n] : DoesFileExist(canTempName);
    if (!bThere) {
      /* One that this run made or restored does not go away by itself:
         it cannot be read now, and the entry is not done. */
      if (IsThisRunsTemp(n)) {
        snprintf(canMsg, sizeof canMsg, "Failed to find temp file %s.", canTempName);
        LogWrite1(canMsg, 1);
        return FALSE;
      }
      continue;
    }
    if (!IsThisRunsTemp(n)) {
      /* Not this run's: nothing vouches for its contents. */
      snprintf(canTempName, sizeof canTempName, TEMP_NAME_FORMAT, (unsigned long)n);
      snprintf(canMsg, sizeof canMsg, "%s was not made by this run; it is left as it is.", canTempName);
      LogWrite1(canMsg, 1);
      continue;
    }
    /* The size decides between replacing the file and taking it away, so
       it is known before anything is touched: from its status; a size that
       cannot be read is not empty. */
    const BYTE bSized = iTempError == 0;
    const ULONG dwTempSize = bSized ? ULONG(stTemp.st_size) : 0;
    if (!bSized || e == NULL) {
      snprintf(canMsg, sizeof canMsg, "Failed to read the size of %s.", canTempName);
      LogWrite1(canMsg, 1);
      return FALSE;
    }
    e->dwFlags = dwTempSize != 0 ? JE_PUT : JE_DROP;
    if ((gbEntryState[n] & ENTRY_KIND) == ENTRY_RESTORED) e->dwFlags |= JE_RESTORED;
    /* One that the trial opened for update has a write bit (the platform
       opens no other for update). */
    struct stat stInstalled;
    if (!gbOpened[n] && stat(lppFileTable[n], &stInstalled) == 0 &&
        !(stInstalled.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)))
      e->dwFlags |= JE_READONLY;
  }
  gJournal.bPhase = JOURNAL_COMMIT;
  if (!AppendJournal(&gJournal)) {
    gJournal.bPhase = JOURNAL_REBUILD;
    return FALSE;
  }

  BYTE bRtn = TRUE;
  ULONG n = 1;
  for (; n <= dwNumFiles && bRtn; n++) {
    const JOURNALENTRY *e = JournalEntryOf(n);
    if (e == NULL || !(e->dwFlags & (JE_PUT | JE_DROP))) {
      gbEntryState[n] |= ENTRY_COMMITTED;
      continue;
    }
    const char *lpName = lppFileTable[n];
    snprintf(canTempName, sizeof canTempName, TEMP_NAME_FORMAT, (unsigned long)n);
    snprintf(canOldName, sizeof canOldName, OLD_NAME_FORMAT, (unsigned long)n);
    /* The installed file keeps a second name until the commit is done, so
       that the entry can be undone; where the file system has no second
       names, it is moved aside instead, and the journal covers the moment
       in which its name is missing. */
    if (NameExists(lpName)) {
      /* Made writable when the journal found it read-only; one found
         writable is left as it is (a change since refuses the move). */
      if (e->dwFlags & JE_READONLY) chmod(lpName, S_IWRITE);
      if ((e->dwFlags & JE_PUT) && _link(lpName, canOldName) == 0) {
        gbLinked[n] = gbAside[n] = TRUE;
        gbStep[n] = STEP_ASIDE;
      } else if (DosMove(lpName, canOldName) == NO_ERROR) {
        gbAside[n] = TRUE;
        gbStep[n] = STEP_ASIDE;
      } else {
        snprintf(canMsg, sizeof canMsg, "Failed to remove src file %s.", lpName);
        LogWrite1(canMsg, 1);
        bRtn = FALSE;
        break;
      }
    }
    if (e->dwFlags & JE_PUT) {
      /* Over the installed file where it still stands: its name is never
         missing. */
      const BYTE bPlaced = gbLinked[n] ? _replace(canTempName, lpName) == 0 : rename(canTempName, lpName) == 0;
      if (!bPlaced) {
        snprintf(canMsg, sizeof canMsg, "Failed to rename temp file %s to %s.", canTempName, lpName);
        LogWrite1(canMsg, 1);
        bRtn = FALSE;
        break;
      }
      gbStep[n] = STEP_PLACED;
      snprintf(canMsg, sizeof canMsg, "Renamed %s to %s.", canTempName, lpName);
      LogWrite1(canMsg, 1);
    }
    gbEntryState[n] |= ENTRY_COMMITTED;
  }

  if (!bRtn) {
    /* Back to the release the installation was, from the last entry
       touched to the first; what cannot be undone is left to the next
       start, which finishes the commit from the journal. */
    BYTE bUndone = TRUE;
    for (ULONG k = n; k >= 1 && bUndone; k--)
      if (gbStep[k] != STEP_NONE || gbAside[k]) bUndone = UndoEntry(k, lppFileTable[k]);
    if (bUndone) {
      for (ULONG k = 1; k <= dwNumFiles; k++) gbEntryState[k] &= (BYTE)~ENTRY_COMMITTED;
      gJournal.bPhase = JOURNAL_REBUILD;
      bUndone = SyncProgramDir() && AppendJournal(&gJournal);
    }
    if (!bUndone) {
      gbKeepJournal = gbCommitOpen = TRUE;
      LogWrite1("The commit could not be undone; the next start of the program finishes it.", 1);
    }
    return FALSE;
  }

  /* Done: the installed files' second names go. */
  for (n = 1; n <= dwNumFiles; n++) {
    if (!gbAside[n]) continue;
    snprintf(canOldName, sizeof canOldName, OLD_NAME_FORMAT, (unsigned long)n);
    if (remove(canOldName) != 0) {
      snprintf(canMsg, sizeof canMsg, "Failed to remove %s.", canOldName);
      LogWrite1(canMsg, 1);
      gbKeepJournal = TRUE; /* the next start removes it */
    }
  }
  /* Whatever was committed must survive a power cut.  While the journal
     is there it finishes the commit, so the directory's flush after its
     removal is the one that makes the names durable (two flushes in a row
     would wait for the disk twice); a journal that stays has it now.  A
     failure is reported, but the files are in place and the run's result
     stands. */
  if (gbKeepJournal)
    SyncProgramDir();
  else
    gbNamesToFlush = TRUE;
  return TRUE;
}

void FlushCommittedNames(void) {
  if (!gbNamesToFlush) return;
  gbNamesToFlush = FALSE;
  if (!SyncProgramDir()) gbKeepJournal = TRUE;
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

  /* A commit that could not be undone needs every file where it is. */
  for (ULONG n = 1; n <= dwNumFiles && !gbCommitOpen; n++) {
    const BYTE bState = gbEntryState[n];
    /* Only a temporary file this run built or restored is its to clear: for
       any other entry, and for one the commit has put in place (its name
       is gone with it), the name is not looked up.  Names are made only
       for the entries that use them: most entries of a run have neither. */
    const BYTE bPlaced = (bState & ENTRY_COMMITTED) && gbStep[n] == STEP_PLACED;
    BYTE bTemp = FALSE;
    if (IsThisRunsTemp(n) && !bPlaced) {
      snprintf(canTempName, sizeof canTempName, TEMP_NAME_FORMAT, (unsigned long)n);
      bTemp = NameExists(canTempName);
    }

    const char *lpName = lppFileTable[n];
    const BYTE bKind = bState & ENTRY_KIND;
    canBackupName[0] = '\0';
    if (lpName != NULL && (bKind == ENTRY_RESTORED || bKind == ENTRY_BACKEDUP)) GetBackupName(lpName, n, canBackupName);
    /* A restored backup not committed is the only copy of the old file: it
       goes back to its backup name, or stays where it is. */
    if (lpName != NULL && (bState & ENTRY_KIND) == ENTRY_RESTORED && bTemp && !(bState & ENTRY_COMMITTED)) {
      bMovedBack = TRUE;
      if (!MoveBack(canTempName, canBackupName)) gbKeepJournal = TRUE;
      continue;
    }
    /* One that cannot be removed is left to the next start, which the
       journal sends to it: a temporary file is made only where none is. */
    if (bTemp && (bState & ENTRY_BUILT) && remove(canTempName) != 0) gbKeepJournal = TRUE;
    /* An upgrade's backup that the commit did not get to goes back to its
       name, so that a failed run leaves the installation as it found it. */
    if (lpName != NULL && (bState & ENTRY_KIND) == ENTRY_BACKEDUP && !(bState & ENTRY_COMMITTED)) {
      bMovedBack = TRUE;
      if (!MoveBack(canBackupName, lpName)) gbKeepJournal = TRUE;
    }
  }
  if (bMovedBack && !SyncProgramDir()) gbKeepJournal = TRUE;

  FreeFileTable(lppFileTable);
  memset(gbEntryState, 0, sizeof gbEntryState);
}
