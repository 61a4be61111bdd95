/*
** The run's journal and the recovery at start-up.  Before the run changes
** anything it writes UPVELTA.JNL into the program directory: the direction
** and, for every file, its name, operation and both releases' size and
** CRC-32 (phase B, the rebuild).  That first record is written to a
** temporary name, flushed, put in place and its directory flushed.  Before
** the commit touches the first installed file the run adds a second record
** with what each entry becomes (phase C), and a commit that is undone adds
** a third (phase B again): each is appended to the same file, after a
** flush of the directory (the names it acts on are durable before it can
** be), and flushed itself.  Each record ends with its own checksum.  The
** journal goes once the commit or the undoing of the rebuild and the
** clean-up are done.
**
** A journal found at start-up is a run that was cut short.  Its first
** record must be whole; after it the last whole record says where the run
** was: a record cut short or damaged was never flushed, so nothing acted
** on it, and the one before it stands.  Phase B is undone (the rebuild's
** temporary files removed, the files it moved aside moved back), phase C
** is finished (each entry's temporary file put in place), each file
** checked by CRC-32 before it takes a product name.  When a journal cannot
** be carried out the run is refused and nothing more is changed.
*/
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "engine/velta.h"
#include "env/log.h"
#include "package/package.h"
#include "release/release.h"
#include "os2/os2.h"
#include "shell/globals.h"

#define PROGRAM_DIR "."
#define JOURNAL_MAGIC "STEPWRIGHT JOURNAL 1"

JOURNAL gJournal;
BYTE gbLeftover[FILE_TABLE_SLOTS];
ULONG gdwLeftoversKnown = 0;

static BYTE SyncDir(void) {
  if (_syncdir(PROGRAM_DIR) == 0) return TRUE;
  LogWrite1("Failed to flush the program directory to disk.", 1);
  return FALSE;
}

/* CRC-32 of a text, for the journal's last line: the file checksum's. */
static ULONG TextChecksum(const char *lpText, size_t nLen) { return ~UpdateChecksum(0xFFFFFFFFu, lpText, (ULONG)nLen); }

/* Appends a number in decimal or (without prefix, lower case) hexadecimal,
   as "%lu" and "%lx" would print it. */
static char *PutNumber(char *p, ULONG dwValue, ULONG dwBase) {
  char acDigits[12];
  int i = 0;
  do {
    acDigits[i++] = "0123456789abcdef"[dwValue % dwBase];
    dwValue /= dwBase;
  } while (dwValue != 0);
  while (i > 0) *p++ = acDigits[--i];
  return p;
}

/* A record is at most this long: its two header lines, up to
   MAX_FILEENTRIES entries of at most about 330 characters, its END line. */
#define JOURNAL_RECORD_MAX (64 + MAX_FILEENTRIES * 352)

/* The journal file this run's first record made, and where its last
   record ends: a later record is appended to that file alone, and only
   where nothing has changed it since. */
static struct {
  BYTE bOurs;
  dev_t dev;
  ino_t ino;
  off_t lEnd;
} gJournalFile;

/* The text of one record into canText (JOURNAL_RECORD_MAX); its length,
   0 when it does not fit. */
static size_t JournalRecord(const JOURNAL *pJ, char *canText) {
  const size_t nSize = JOURNAL_RECORD_MAX;
  size_t nLen = (size_t)snprintf(canText, nSize, "%s\n%c %ld %lu\n", JOURNAL_MAGIC, pJ->bPhase, (long)pJ->iMode,
                                 (unsigned long)pJ->dwCount);
  /* Each entry: "%lu %lu %lu %lu %lx %lu %lx %s\n", put together by hand. */
  for (ULONG i = 0; i < pJ->dwCount && nLen < nSize; i++) {
    const JOURNALENTRY *e = &pJ->aEntry[i];
    const size_t nName = strnlen(e->canName, sizeof e->canName);
    if (nSize - nLen < 7 * 11 + nName + 2) {
      nLen = nSize;
      break;
    }
    const ULONG adwField[7] = {e->dwNum,     e->dwOperand, e->dwFlags,  e->dwOldSize,
                               e->dwOldCksm, e->dwNewSize, e->dwNewCksm};
    char *p = canText + nLen;
    for (int k = 0; k < 7; k++) {
      p = PutNumber(p, adwField[k], k == 4 || k == 6 ? 16 : 10);
      *p++ = ' ';
    }
    memcpy(p, e->canName, nName);
    p += nName;
    *p++ = '\n';
    nLen = (size_t)(p - canText);
  }
  if (nLen + 16 >= nSize) return 0;
  nLen += (size_t)snprintf(canText + nLen, nSize - nLen, "END %08lx\n", (unsigned long)TextChecksum(canText, nLen));
  return nLen;
}

BYTE WriteJournal(const JOURNAL *pJ) {
  static char canText[JOURNAL_RECORD_MAX];
  gJournalFile.bOurs = FALSE;
  const size_t nLen = JournalRecord(pJ, canText);
  if (nLen == 0) return FALSE;

  FILE *f = fopen(JOURNAL_TEMP, "wb");
  BYTE bOk = f != NULL;
  /* Written whole in one write, without a stream buffer between. */
  if (bOk) setvbuf(f, NULL, _IONBF, 0);
  if (bOk) bOk = fwrite(canText, 1, nLen, f) == nLen;
  if (bOk) bOk = fflush(f) == 0 && fsync(fileno(f)) == 0;
  struct stat st;
  const BYTE bKnown = bOk && fstat(fileno(f), &st) == 0;
  if (f != NULL && fclose(f) != 0) bOk = FALSE;
  if (bOk) bOk = _replace(JOURNAL_TEMP, JOURNAL_NAME) == 0;
  if (bOk) bOk = _syncdir(PROGRAM_DIR) == 0;
  if (!bOk) {
    remove(JOURNAL_TEMP);
    LogWrite1("Failed to write the journal " JOURNAL_NAME ".", 1);
  } else if (bKnown) {
    gJournalFile.bOurs = TRUE;
    gJournalFile.dev = st.st_dev, gJournalFile.ino = st.st_ino, gJournalFile.lEnd = (off_t)nLen;
  }
  return bOk;
}

BYTE AppendJournal(const JOURNAL *pJ) {
  static char canText[JOURNAL_RECORD_MAX];
  const size_t nLen = JournalRecord(pJ, canText);
  if (nLen == 0) return FALSE;
  /* The directory first: the names the record acts on (the rebuilt files',
     those an undone commit moved back) are on the disk before it can be. */
  BYTE bOk = gJournalFile.bOurs && _syncdir(PROGRAM_DIR) == 0;
  /* For update: never made, emptied or reached through a link; and only
     the file this run wrote, as long as it left it. */
  FILE *f = bOk ? fopen(JOURNAL_NAME, "r+bo") : NULL;
  struct stat st;
  bOk = f != NULL && fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == gJournalFile.dev &&
        st.st_ino == gJournalFile.ino && st.st_size == gJournalFile.lEnd;
  if (bOk) setvbuf(f, NULL, _IONBF, 0);
  if (bOk) bOk = fseeko(f, gJournalFile.lEnd, SEEK_SET) == 0;
  const BYTE bWriting = bOk;
  if (bOk) bOk = fwrite(canText, 1, nLen, f) == nLen;
  if (bOk) bOk = fflush(f) == 0 && fsync(fileno(f)) == 0;
  /* A record whose write or flush failed is cut off again, so that a
     journal left by a failed run says no more than the run did. */
  if (bWriting && !bOk && ftruncate(fileno(f), gJournalFile.lEnd) == 0) fsync(fileno(f));
  if (f != NULL && fclose(f) != 0) bOk = FALSE;
  if (bOk) gJournalFile.lEnd += (off_t)nLen;
  if (!bOk) LogWrite1("Failed to write the journal " JOURNAL_NAME ".", 1);
  return bOk;
}

BYTE RemoveJournal(void) {
  const BYTE bRemoved = remove(JOURNAL_NAME) == 0;
  if (bRemoved) gbNamesToFlush = FALSE; /* the flush below makes the commit's names durable too */
  if (bRemoved) gJournalFile.bOurs = FALSE;
  if (!bRemoved || !SyncDir()) {
    LogWrite1("Failed to remove the journal " JOURNAL_NAME ".", 1);
    return FALSE;
  }
  return TRUE;
}

/* The next line of the text at *ppText into lpLine (NUL for none). */
static BYTE NextLine(const char **ppText, const char *lpEnd, char *lpLine, size_t nSize) {
  const char *p = *ppText;
  if (p >= lpEnd) return FALSE;
  const char *q = (const char *)memchr(p, '\n', (size_t)(lpEnd - p));
  if (q == NULL || (size_t)(q - p) >= nSize) return FALSE;
  memcpy(lpLine, p, (size_t)(q - p));
  lpLine[q - p] = '\0';
  *ppText = q + 1;
  return TRUE;
}

/* One record from *ppText on into *pJ, *ppText then past it; FALSE when it
   is cut short, does not hold what a record holds or fails its sum. */
static BYTE ReadRecord(const char **ppText, const char *lpEnd, JOURNAL *pJ) {
  const char *const lpStart = *ppText;
  const char *p = lpStart;
  char canLine[CCHMAXTEXT + 128];
  memset(pJ, 0, sizeof *pJ);
  if (!NextLine(&p, lpEnd, canLine, sizeof canLine) || strcmp(canLine, JOURNAL_MAGIC) != 0) return FALSE;
  char cPhase = 0;
  long iMode = 0;
  unsigned long dwCount = 0;
  if (!NextLine(&p, lpEnd, canLine, sizeof canLine) || sscanf(canLine, "%c %ld %lu", &cPhase, &iMode, &dwCount) != 3 ||
      (cPhase != JOURNAL_REBUILD && cPhase != JOURNAL_COMMIT) || (iMode != MODE_UPGRADE && iMode != MODE_REVERT) ||
      dwCount > MAX_FILEENTRIES)
    return FALSE;
  pJ->bPhase = (BYTE)cPhase;
  pJ->iMode = iMode;
  pJ->dwCount = dwCount;
  for (ULONG i = 0; i < dwCount; i++) {
    JOURNALENTRY *e = &pJ->aEntry[i];
    unsigned long v[7];
    int iName = 0;
    if (!NextLine(&p, lpEnd, canLine, sizeof canLine) ||
        sscanf(canLine, "%lu %lu %lu %lu %lx %lu %lx %n", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &iName) !=
            7 ||
        iName <= 0 || canLine[iName] == '\0' || strlen(canLine + iName) >= CCHMAXTEXT || v[0] < 1 ||
        v[0] > MAX_FILEENTRIES || strpbrk(canLine + iName, "\\/:") != NULL)
      return FALSE;
    e->dwNum = v[0], e->dwOperand = v[1], e->dwFlags = v[2];
    e->dwOldSize = v[3], e->dwOldCksm = v[4], e->dwNewSize = v[5], e->dwNewCksm = v[6];
    strcpy(e->canName, canLine + iName);
  }
  const size_t nBody = (size_t)(p - lpStart);
  unsigned long dwSum = 0;
  if (!NextLine(&p, lpEnd, canLine, sizeof canLine) || sscanf(canLine, "END %lx", &dwSum) != 1 ||
      dwSum != TextChecksum(lpStart, nBody))
    return FALSE;
  *ppText = p;
  return TRUE;
}

LONG ReadJournal(JOURNAL *pJ) {
  /* Room for the three records a run writes at most (B, C and B again)
     and a byte more, by which a larger file shows. */
  static char canText[3 * JOURNAL_RECORD_MAX + 1];
  static JOURNAL jNext;
  memset(pJ, 0, sizeof *pJ);
  FILE *f = fopen(JOURNAL_NAME, "rb");
  if (f == NULL) {
    struct stat st;
    return stat(JOURNAL_NAME, &st) == 0 ? -1 : 0;
  }
  struct stat st;
  const BYTE bSized = fstat(fileno(f), &st) == 0;
  const size_t nLen = fread(canText, 1, sizeof canText, f);
  fclose(f);
  /* Only the whole file is read: a read that stopped short would look like
     a record cut short, and the state would be an earlier one. */
  if (!bSized || nLen == sizeof canText || (off_t)nLen != st.st_size) return -1;
  const char *p = canText, *lpEnd = canText + nLen;
  if (!ReadRecord(&p, lpEnd, pJ)) return -1;
  /* Later records in order, up to the first that is not whole. */
  while (p < lpEnd && ReadRecord(&p, lpEnd, &jNext)) *pJ = jNext;
  return 1;
}

/* Whether the named file is a regular file of that size and checksum. */
BYTE FileHolds(const char *lpName, ULONG dwSize, ULONG dwCksm) {
  struct stat st;
  if (stat(lpName, &st) != 0 || !S_ISREG(st.st_mode) || (ULONG)st.st_size != dwSize) return FALSE;
  FILE *f = fopen(lpName, "rb");
  if (f == NULL) return FALSE;
  const ULONG dwFound = GetFreshFileChecksum(f);
  fclose(f);
  return dwFound == dwCksm;
}

/* Whether anything stands under the name (a file taken exactly). */
BYTE NameExists(const char *lpName) {
  struct stat st;
  return stat(lpName, &st) == 0;
}

static BYTE Step(BYTE bDone, const char *lpDone, const char *lpFailed, const char *a, const char *b) {
  char canMsg[CCHLOGLINE];
  snprintf(canMsg, sizeof canMsg, bDone ? lpDone : lpFailed, a, b);
  LogWrite1(canMsg, 1);
  return bDone;
}

/* The rebuild was cut short: what it built goes, what it moved aside comes back. */
static BYTE UndoRebuild(const JOURNAL *pJ) {
  BYTE bOk = TRUE;
  const BYTE bUpgrade = pJ->iMode == MODE_UPGRADE;
  char canTemp[CCHMAXTEXT], canBackup[CCHMAXTEXT], canOld[CCHMAXTEXT];
  for (ULONG i = 0; i < pJ->dwCount; i++) {
    const JOURNALENTRY *e = &pJ->aEntry[i];
    snprintf(canTemp, sizeof canTemp, TEMP_NAME_FORMAT, (unsigned long)e->dwNum);
    snprintf(canOld, sizeof canOld, OLD_NAME_FORMAT, (unsigned long)e->dwNum);
    BYTE bMoves = e->dwOperand == OP_REPLACE || e->dwOperand == OP_WITHDRAW;
    if (bMoves && !GetBackupName(e->canName, e->dwNum, canBackup)) bMoves = FALSE;
    BYTE bKeepTemp = FALSE;
    if (bMoves && bUpgrade && !NameExists(e->canName) && NameExists(canBackup)) {
      /* Only the old release's file takes its name back. */
      if (FileHolds(canBackup, e->dwOldSize, e->dwOldCksm))
        bOk &= Step(DosMove(canBackup, e->canName) == NO_ERROR, "Moved %s back to %s.", "Failed to move %s back to %s.",
                    canBackup, e->canName);
      else
        bOk = Step(FALSE, "", "%s is not the file that was moved aside from %s.", canBackup, e->canName);
    }
    if (bMoves && !bUpgrade && NameExists(canTemp)) {
      /* A backup that the revert restored is the only copy of the old file. */
      if (!NameExists(canBackup) && FileHolds(canTemp, e->dwOldSize, e->dwOldCksm))
        bOk &= Step(DosMove(canTemp, canBackup) == NO_ERROR, "Moved %s back to %s.", "Failed to move %s back to %s.",
                    canTemp, canBackup);
      else
        bKeepTemp = TRUE;
    }
    if (!bKeepTemp && NameExists(canTemp))
      bOk &= Step(remove(canTemp) == 0, "Removed %s.%s", "Failed to remove %s.%s", canTemp, "");
    /* The commit's second name of an installed file: the file still has
       its own, so this one goes. */
    if (NameExists(canOld) && NameExists(e->canName))
      bOk &= Step(remove(canOld) == 0, "Removed %s.%s", "Failed to remove %s.%s", canOld, "");
  }
  return bOk;
}

/* The commit was cut short: every entry is brought to what it becomes. */
static BYTE FinishCommit(const JOURNAL *pJ) {
  const BYTE bUpgrade = pJ->iMode == MODE_UPGRADE;
  char canTemp[CCHMAXTEXT], canOld[CCHMAXTEXT], canMsg[CCHLOGLINE];
  /* First make sure that every entry can be finished, so that a journal
     that cannot be carried out changes nothing. */
  for (ULONG i = 0; i < pJ->dwCount; i++) {
    const JOURNALENTRY *e = &pJ->aEntry[i];
    if (!(e->dwFlags & JE_PUT)) continue;
    const ULONG dwSize = bUpgrade ? e->dwNewSize : e->dwOldSize;
    const ULONG dwCksm = bUpgrade ? e->dwNewCksm : e->dwOldCksm;
    snprintf(canTemp, sizeof canTemp, TEMP_NAME_FORMAT, (unsigned long)e->dwNum);
    if (!FileHolds(e->canName, dwSize, dwCksm) && !FileHolds(canTemp, dwSize, dwCksm)) {
      snprintf(canMsg, sizeof canMsg, "Neither %s nor %s holds the file that the interrupted run was putting in place.",
               e->canName, canTemp);
      LogWrite1(canMsg, 1);
      return FALSE;
    }
  }
  BYTE bOk = TRUE;
  for (ULONG i = 0; i < pJ->dwCount && bOk; i++) {
    const JOURNALENTRY *e = &pJ->aEntry[i];
    snprintf(canTemp, sizeof canTemp, TEMP_NAME_FORMAT, (unsigned long)e->dwNum);
    snprintf(canOld, sizeof canOld, OLD_NAME_FORMAT, (unsigned long)e->dwNum);
    if (e->dwFlags & JE_PUT) {
      const ULONG dwSize = bUpgrade ? e->dwNewSize : e->dwOldSize;
      const ULONG dwCksm = bUpgrade ? e->dwNewCksm : e->dwOldCksm;
      if (!FileHolds(e->canName, dwSize, dwCksm)) {
        if (NameExists(e->canName)) chmod(e->canName, S_IWRITE);
        bOk = Step(_replace(canTemp, e->canName) == 0, "Renamed %s to %s.", "Failed to rename temp file %s to %s.",
                   canTemp, e->canName);
      }
    } else if ((e->dwFlags & JE_DROP) && NameExists(e->canName)) {
      chmod(e->canName, S_IWRITE);
      bOk = Step(remove(e->canName) == 0, "Removed %s.%s", "Failed to remove src file %s.%s", e->canName, "");
    }
  }
  if (!bOk) return FALSE;
  /* What is left of the entries: the old files' second names and the
     empty temporary files of the files taken away. */
  for (ULONG i = 0; i < pJ->dwCount && bOk; i++) {
    const JOURNALENTRY *e = &pJ->aEntry[i];
    if (!(e->dwFlags & (JE_PUT | JE_DROP))) continue;
    snprintf(canTemp, sizeof canTemp, TEMP_NAME_FORMAT, (unsigned long)e->dwNum);
    snprintf(canOld, sizeof canOld, OLD_NAME_FORMAT, (unsigned long)e->dwNum);
    if (NameExists(canOld)) bOk &= Step(remove(canOld) == 0, "Removed %s.%s", "Failed to remove %s.%s", canOld, "");
    if (NameExists(canTemp)) bOk &= Step(remove(canTemp) == 0, "Removed %s.%s", "Failed to remove %s.%s", canTemp, "");
  }
  return bOk;
}

/* Whether the named file holds either release's copy of the entry. */
static BYTE HoldsEither(const char *lpName, const FILEENTRY *pFE) {
  return (pFE->dwOldSize > 0 && FileHolds(lpName, pFE->dwOldSize, pFE->dwOldCksm)) ||
         (pFE->dwNewSize > 0 && FileHolds(lpName, pFE->dwNewSize, pFE->dwNewCksm));
}

/* One temporary file left under entry n's name, recognised; *pbChanged
   when it was moved or removed. */
static void RecognizeLeftover(ULONG n, const char *canTemp, char *canBackup, BYTE *pbChanged) {
  ULONG dwSize = 0;
  PVOID lpRes = FindAndLoadRes(n, RES_FILEENTRY, &dwSize);
  if (lpRes == NULL) return;
  FILEENTRY fe;
  char canName[CCHMAXTEXT] = "";
  const char *lpName = ReadFileEntry(lpRes, dwSize, &fe);
  if (lpName != NULL && strlen(lpName) < CCHMAXTEXT && strpbrk(lpName, "\\/:") == NULL) strcpy(canName, lpName);
  DosFreeResource(lpRes);
  if (canName[0] == '\0' || !HoldsEither(canTemp, &fe)) return;
  const BYTE bMoves =
      (fe.dwOperand == OP_REPLACE || fe.dwOperand == OP_WITHDRAW) && GetBackupName(canName, n, canBackup);
  if (!NameExists(canName)) {
    *pbChanged = TRUE;
    Step(DosMove(canTemp, canName) == NO_ERROR, "Moved %s, left by an earlier run, to the missing %s.",
         "Failed to move %s, left by an earlier run, to the missing %s.", canTemp, canName);
  } else if (bMoves && !NameExists(canBackup) && FileHolds(canTemp, fe.dwOldSize, fe.dwOldCksm) &&
             FileHolds(canName, fe.dwNewSize, fe.dwNewCksm)) {
    *pbChanged = TRUE;
    Step(DosMove(canTemp, canBackup) == NO_ERROR, "Moved %s, left by an earlier run, back to %s.",
         "Failed to move %s, left by an earlier run, back to %s.", canTemp, canBackup);
  } else if (HoldsEither(canName, &fe) && !bMoves) {
    *pbChanged = TRUE;
    Step(remove(canTemp) == 0, "Removed %s, left by an earlier run.%s", "Failed to remove %s.%s", canTemp, "");
  }
}

/*
** Without a journal, a run of this program changed nothing that it has not
** put back; temporary files of this package's entries may still be left by
** an earlier program that kept none.  Each is recognised by its CRC-32: one
** that holds a release's copy of a file whose name is missing takes the
** name; a backup that a revert had restored goes back to its backup name;
** one that only repeats an intact installed file goes.  Anything else is
** left as it is.
*/
typedef struct {
  ULONG dwNumFiles;
  BYTE *pbListed; /* [n]: UPTMPnnn.TMP is among the directory's names */
} LISTEDTEMPS;

static int NoteTempName(const char *lpName, void *pContext) {
  LISTEDTEMPS *pL = (LISTEDTEMPS *)pContext;
  char canTemp[CCHMAXTEXT];
  if (strncmp(lpName, "UPTMP", 5) != 0) return 0;
  char *lpEnd = NULL;
  const unsigned long n = strtoul(lpName + 5, &lpEnd, 10);
  if (lpEnd == lpName + 5 || n < 1 || n > pL->dwNumFiles) return 0;
  snprintf(canTemp, sizeof canTemp, TEMP_NAME_FORMAT, n);
  if (strcmp(canTemp, lpName) == 0) pL->pbListed[n] = TRUE;
  return 0;
}

static void RecognizeLeftovers(void) {
  char canTemp[CCHMAXTEXT], canBackup[CCHMAXTEXT];
  static BYTE abListed[FILE_TABLE_SLOTS];
  const BYTE *lpVersion = (const BYTE *)FindAndLoadRes(0, RES_VERSION, NULL);
  if (lpVersion == NULL) return;
  VERSIONENTRY ve;
  Memcopy(&ve, lpVersion, sizeof ve);
  DosFreeResource((PVOID)lpVersion);
  const ULONG dwNumFiles = ve.dwNumFileEntry <= MAX_FILEENTRIES ? ve.dwNumFileEntry : 0;
  BYTE bChanged = FALSE;
  memset(gbLeftover, 0, sizeof gbLeftover);
  /* One listing of the program directory names the temporary files there
     are; only those are looked at one by one.  The directory is this run's
     alone (the wizard holds it), and where it cannot be listed each name
     is looked up. */
  memset(abListed, 0, sizeof abListed);
  LISTEDTEMPS listed = {dwNumFiles, abListed};
  if (_dirnames(PROGRAM_DIR, NoteTempName, &listed) != 0) memset(abListed, TRUE, sizeof abListed);
  for (ULONG n = 1; n <= dwNumFiles; n++) {
    if (!abListed[n]) continue;
    snprintf(canTemp, sizeof canTemp, TEMP_NAME_FORMAT, (unsigned long)n);
    if (!NameExists(canTemp)) continue;
    RecognizeLeftover(n, canTemp, canBackup, &bChanged);
    /* What is left stays until this program's next run takes it: the
       commit leaves it as it is. */
    gbLeftover[n] = DoesFileExist(canTemp);
  }
  gdwLeftoversKnown = dwNumFiles;
  if (bChanged) SyncDir();
}

LONG RecoverInstallation(void) {
  _exactnames(1);
  gdwLeftoversKnown = 0;
  JOURNAL *pJ = &gJournal;
  const LONG iRead = ReadJournal(pJ);
  if (iRead == 0) {
    DosEnterMustComplete(NULL);
    RecognizeLeftovers();
    DosExitMustComplete(NULL);
    return 1;
  }
  if (iRead < 0) {
    LogWrite1("The journal " JOURNAL_NAME " of an interrupted run cannot be read.", 0);
    return 0;
  }
  DosEnterMustComplete(NULL);
  const BYTE bCommit = pJ->bPhase == JOURNAL_COMMIT;
  LogWrite1(bCommit ? "An interrupted run had begun its commit; finishing it."
                    : "An interrupted run had not reached its commit; undoing it.",
            0);
  BYTE bOk = bCommit ? FinishCommit(pJ) : UndoRebuild(pJ);
  if (bOk) bOk = SyncDir() && RemoveJournal();
  LogWrite1(bOk ? (bCommit ? "The interrupted run has been finished." : "The interrupted run has been undone.")
                : "The interrupted run could not be carried out; nothing more has been changed.",
            0);
  DosExitMustComplete(NULL);
  return bOk ? 1 : 0;
}
