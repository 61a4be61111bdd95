/*
** The upgrade run.  UpgradeVeltaVersion copies the package's file names
** into the file table, has CreateUpgradedFiles rebuild every file into its
** temporary file in file-entry order, and only when all of them are
** rebuilt, checked, dated and on the disk lets RenameTempFiles put them in
** place; CleanUpUpgrade follows on every path.  The direction is giMode's:
** 1 rebuilds the old release into the new one, 2 the new one into the old.
*/
#include <cerrno>
#include <cstring>

#include "engine/velta.h"
#include "env/log.h"
#include "package/package.h"
#include "release/release.h"
#include "os2/os2.h"
#include "shell/gauge.h"
#include "shell/globals.h"
#include "shell/ids.h"
#include "shell/utils.h"

BYTE gbEntryState[FILE_TABLE_SLOTS];
BYTE gbRunPrepared = FALSE;

static const char *MessageText(ULONG nId) { return nId < MAX_STRINGS && gpStrings[nId] != NULL ? gpStrings[nId] : ""; }

/* The three texts one after another in lpOut, cut as snprintf cuts them:
   the run writes two such lines for every file, and a formatted print
   costs more than the copies. */
static void JoinTexts(char *lpOut, size_t nSize, const char *lpFirst, const char *lpSecond, const char *lpThird) {
  const char *apPart[3] = {lpFirst, lpSecond, lpThird};
  size_t nAt = 0;
  for (int i = 0; i < 3; i++) {
    size_t nLen = strlen(apPart[i]);
    if (nLen > nSize - 1 - nAt) nLen = nSize - 1 - nAt;
    memcpy(lpOut + nAt, apPart[i], nLen);
    nAt += nLen;
  }
  lpOut[nAt] = '\0';
}

void GetFileName(const char *lpFull, char *lpFile) {
  char canWork[CCHMAXTEXT];
  snprintf(canWork, sizeof canWork, "%s", lpFull);
  char *pDot = strchr(canWork, '.');
  if (pDot != NULL) *pDot = '\0';
  strcpy(lpFile, canWork);
}

BYTE GetBackupName(const char *lpFull, ULONG dwNum, char *lpBackup) {
  char canFile[CCHMAXTEXT];
  GetFileName(lpFull, canFile);
  char canName[CCHMAXTEXT + 16];
  const int iLen = snprintf(canName, sizeof canName, BACKUP_NAME_FORMAT, canFile, (unsigned long)dwNum);
  if (iLen <= 0 || iLen >= CCHMAXTEXT) {
    lpBackup[0] = '\0';
    return FALSE;
  }
  memcpy(lpBackup, canName, (size_t)iLen + 1);
  return TRUE;
}

/* Each file's entry as the file table was filled (gbHasEntry), for the
   journal of the rebuild. */
static FILEENTRY gaEntry[FILE_TABLE_SLOTS];
static const char *gapEntryName[FILE_TABLE_SLOTS]; /* the file table's string */
static BYTE gbHasEntry[FILE_TABLE_SLOTS];

/*
** Fills slots 1 to N from the item list of the version resource (dwResSize
** bytes).  A list that the table cannot hold is refused here, before any
** file is touched: more than 255 files, items that run past the resource,
** numbers outside 1 to N or used twice, a name that does not fit a path
** buffer, or an item whose file entry names another file (the commit
** would put one file's contents in place of another).
*/
static BYTE FillFileTable(const BYTE *lpVersionRes, ULONG dwResSize, ULONG dwNumFiles, char **lppFileTable,
                          BYTE *pbMoves) {
  char canMsg[CCHMAXTEXT];
  if (dwNumFiles > MAX_FILEENTRIES) {
    snprintf(canMsg, sizeof canMsg, "The package lists %lu files; at most %d fit.", (unsigned long)dwNumFiles,
             MAX_FILEENTRIES);
    LogWrite1(canMsg, 0);
    return FALSE;
  }
  ULONG dwCursor = ITEM_LIST_OFFSET;
  for (ULONG i = 0; i < dwNumFiles; i++) {
    VERSIONITEM vi;
    const char *lpName = ReadVersionItem(lpVersionRes, dwResSize, &dwCursor, &vi);
    const size_t nLen = lpName != NULL ? strlen(lpName) : 0;
    if (lpName == NULL || vi.dwFileEntry < 1 || vi.dwFileEntry > dwNumFiles || lppFileTable[vi.dwFileEntry] != NULL ||
        nLen == 0 || nLen >= CCHMAXTEXT) {
      snprintf(canMsg, sizeof canMsg, "The package's file list does not number its files 1 to %lu exactly once.",
               (unsigned long)dwNumFiles);
      LogWrite1(canMsg, 0);
      return FALSE;
    }
    lppFileTable[vi.dwFileEntry] = (char *)calloc(nLen + 1, 1);
    if (lppFileTable[vi.dwFileEntry] == NULL) {
      snprintf(canMsg, sizeof canMsg, "Failed to alloc memory on line %d in %s", __LINE__, "velta");
      LogWrite1(canMsg, 0);
      return FALSE;
    }
    memcpy(lppFileTable[vi.dwFileEntry], lpName, nLen);
    if (vi.dwOperand == OP_REPLACE || vi.dwOperand == OP_WITHDRAW) *pbMoves = TRUE;
  }
  /* The rebuild names its file from the file entry, the commit from the
     list: both must be the same name.  A missing entry is the run's to
     report, as it stops there.  What the journal of the rebuild holds of
     each file is taken on the way. */
  memset(gbHasEntry, 0, sizeof gbHasEntry);
  for (ULONG n = 1; n <= dwNumFiles; n++) {
    ULONG dwSize = 0;
    const char *lpEntry = (const char *)FindAndLoadRes(n, RES_FILEENTRY, &dwSize);
    if (lpEntry == NULL) continue;
    const size_t nLen = strlen(lppFileTable[n]);
    const BYTE bSame = dwSize > nLen && memcmp(lpEntry, lppFileTable[n], nLen + 1) == 0;
    if (bSame && ReadFileEntry(lpEntry, dwSize, &gaEntry[n]) != NULL) {
      gapEntryName[n] = lppFileTable[n];
      gbHasEntry[n] = TRUE;
    }
    DosFreeResource((PVOID)lpEntry);
    if (!bSame) {
      snprintf(canMsg, sizeof canMsg, "The file entry %lu does not name %s as the file list does.", (unsigned long)n,
               lppFileTable[n]);
      LogWrite1(canMsg, 0);
      return FALSE;
    }
  }
  return TRUE;
}

/* Lets go of a look at the processes that verification left for the run. */
static void LetGoOfVerifiedLook(BYTE *pbLook) {
  if (!*pbLook) return;
  *pbLook = FALSE;
  DosReleaseInUse();
}

LONG UpgradeVeltaVersion(void) {
  LONG iRtn = 1;
  _exactnames(1); /* a product file is never one whose name differs in case */
  /* What the wizard leaves for this run: its recovery, identification's
     check of the package and verification's look at the processes.  Taken
     over here, so that no later run sees them. */
  const BYTE bPrepared = gbRunPrepared;
  BYTE bVerifiedLook = gbVerifiedInUse;
  gbRunPrepared = gbVerifiedInUse = FALSE;
  char *pFileTable[FILE_TABLE_SLOTS] = {};

  const BYTE *lpVersionRes = (const BYTE *)FindAndLoadRes(0, RES_VERSION, NULL);
  if (lpVersionRes == NULL) {
    LetGoOfVerifiedLook(&bVerifiedLook);
    ShowNoVersionBox();
    return 0;
  }
  /* The same check as identification's: nothing is touched for a package
     whose records do not hold together.  The package is the program's own
     module, the same for the whole process: identification's check stands
     for the run that the wizard starts from it. */
  if (!bPrepared && !CheckPackage()) {
    DosFreeResource((PVOID)lpVersionRes);
    LetGoOfVerifiedLook(&bVerifiedLook);
    ShowNoVersionBox();
    return 0;
  }
  ULONG dwResSize = 0;
  DosQueryResourceSize(NULLHANDLE, RT_RCDATA, RESID_VERSION, &dwResSize);
  if (dwResSize < sizeof(VERSIONENTRY)) {
    DosFreeResource((PVOID)lpVersionRes);
    LetGoOfVerifiedLook(&bVerifiedLook);
    ShowNoVersionBox();
    return 0;
  }
  VERSIONENTRY ve;
  Memcopy(&ve, lpVersionRes, sizeof ve);
  const ULONG dwNumFiles = ve.dwNumFileEntry;
  BYTE bMoves = FALSE;
  const BYTE bTable = FillFileTable(lpVersionRes, dwResSize, dwNumFiles, pFileTable, &bMoves);
  DosFreeResource((PVOID)lpVersionRes);
  if (!bTable) {
    FreeFileTable(pFileTable);
    LetGoOfVerifiedLook(&bVerifiedLook);
    ShowNoVersionBox();
    return 0;
  }

  /* A journal left by a run that was cut short is carried out first.  The
     wizard has done so before identification, with the program directory
     held for this run alone since; otherwise it is done here, every change
     looking at the processes for itself. */
  if (!bPrepared) {
    LetGoOfVerifiedLook(&bVerifiedLook);
    if (!RecoverInstallation()) {
      FreeFileTable(pFileTable);
      return 0;
    }
  }

  memset(gbEntryState, 0, sizeof gbEntryState);
  gbKeepJournal = gbCommitOpen = gbNamesToFlush = FALSE;
  gJournal.dwCount = 0;
  /* A request to end the program before the commit stops the run at the
     next file; the installation is then left as it was. */
  DosCatchEndRequests(TRUE);
  /* At most one look at the machine's processes for the files the rebuild
     changes (none where each file answers itself); the commit looks again
     before its first change.  The rebuild changes
     only files it makes itself, which verification's look (when the wizard
     comes straight from it) judges as a look taken now would, since they
     did not exist when either was taken; a file of operation 2 or 4 that it
     moves was there before, and is judged by a look of its own. */
  if (!bVerifiedLook || bMoves) DosSnapshotInUse();
  BYTE bBuilt = CreateUpgradedFiles(dwNumFiles);
  const BYTE bJournal = NameExists(JOURNAL_NAME);
  /* The commit and the clean-up change the installation as a whole: a
     request to end the program (a closed terminal, a kill) waits for their
     end instead of leaving some files of each release. */
  DosEnterMustComplete(NULL);
  if (bBuilt && DosQueryEndRequest() != 0) {
    LogEndRequest();
    bBuilt = FALSE;
  }
  if (!bBuilt)
    iRtn = 0;
  else if (!RenameTempFiles(pFileTable, dwNumFiles))
    iRtn = 0;
  CleanUpUpgrade(pFileTable, dwNumFiles);
  if (bJournal && !gbKeepJournal) RemoveJournal();
  FlushCommittedNames(); /* where the journal stays, or was not there to go */
  DosReleaseInUse();
  memset(gbHasEntry, 0, sizeof gbHasEntry);
  gdwLeftoversKnown = 0; /* the commit and the clean-up have changed the names */
  DosExitMustComplete(NULL);
  DosCatchEndRequests(FALSE);
  return iRtn;
}

void LogEndRequest(void) {
  char canMsg[CCHMAXTEXT];
  snprintf(canMsg, sizeof canMsg, "The run was ended by a request to stop (signal %lu); the installation is unchanged.",
           (unsigned long)DosQueryEndRequest());
  LogWrite1(canMsg, 0);
}

/* The journal of the rebuild: every file of the package with both of its
   releases (their entries read while the file table was filled), written
   before the run changes anything.  FALSE (logged) when it cannot be
   written; a file entry that is missing is the run's to report. */
static BYTE JournalTheRebuild(ULONG dwNumFiles) {
  gJournal.bPhase = JOURNAL_REBUILD;
  gJournal.iMode = giMode;
  gJournal.dwCount = 0;
  for (ULONG n = 1; n <= dwNumFiles && n < FILE_TABLE_SLOTS; n++) {
    if (!gbHasEntry[n]) continue;
    const FILEENTRY *pFE = &gaEntry[n];
    JOURNALENTRY *e = &gJournal.aEntry[gJournal.dwCount++];
    memset(e, 0, sizeof *e);
    e->dwNum = n;
    e->dwOperand = pFE->dwOperand;
    e->dwOldSize = pFE->dwOldSize, e->dwOldCksm = pFE->dwOldCksm;
    e->dwNewSize = pFE->dwNewSize, e->dwNewCksm = pFE->dwNewCksm;
    strcpy(e->canName, gapEntryName[n]);
  }
  return WriteJournal(&gJournal);
}

/* Done with a file's delta stream: its block is the run's, kept for the
   next file's stream and released after the last. */
static void ReleaseBlock(PVOID *phStream, ULONG dwSize) {
  if (*phStream != NULL) MemUnlock(*phStream, dwSize);
  *phStream = NULL;
}

/*
** Gives the rebuilt temporary file the permission bits of the file it
** stands in for (and its owner and group when the program runs as root),
** keeping it writable by its owner: the commit makes a read-only file
** writable before it replaces it, and the next run must be able to open
** the file for update.  Without such a file the temporary file keeps the
** program directory's defaults.
*/
static BYTE TakePermissions(const char *lpFrom, const char *lpTempName, const struct stat *pstRead, FILE *fTemp) {
  /* pstRead: the status of lpFrom when the run has just opened it as its
     source, else NULL: it is there and readable, and already writable by
     its owner when its bits say so.  fTemp: the temporary file, open. */
  if (lpFrom == NULL || (pstRead == NULL && !DoesFileExist(lpFrom))) return TRUE;
  /* A temporary file of one name that already has the source's bits,
     owner and group (as most do, made by the same user with the same
     mask) has nothing to take. */
  struct stat stTemp;
  const BYTE bAlike = pstRead != NULL && fTemp != NULL && fstat(fileno(fTemp), &stTemp) == 0 &&
                      S_ISREG(stTemp.st_mode) && stTemp.st_nlink == 1 &&
                      (stTemp.st_mode & 07777) == (pstRead->st_mode & 07777) && stTemp.st_uid == pstRead->st_uid &&
                      stTemp.st_gid == pstRead->st_gid;
  if (!bAlike && _copyperm(lpFrom, lpTempName) != 0) return FALSE;
  if (pstRead == NULL || !(pstRead->st_mode & S_IWUSR)) chmod(lpTempName, S_IWRITE);
  return TRUE;
}

/* Whether the file is a regular file with the old release's size and
   checksum. */
static BYTE IsOldCopy(const char *lpName, const FILEENTRY *pFE) {
  FILE *f = fopen(lpName, "rb");
  if (f == NULL) return FALSE;
  const BYTE bSame = GetFileSize2(f) == pFE->dwOldSize && GetFileChecksum(f) == pFE->dwOldCksm;
  fclose(f);
  return bSame;
}

/* The gauge counts in KB for files above 1 KB, else in bytes, as a rebuild does. */
static ULONG GaugeUnits(ULONG dwFileSize) { return dwFileSize > 1024 ? dwFileSize >> 10 : dwFileSize; }

/* A file the same in both releases: its size, checksum and date. */
static BYTE IsUnchanged(const FILEENTRY *pFE) {
  return pFE->dwOperand == OP_UPGRADE && pFE->dwOldSize == pFE->dwNewSize && pFE->dwOldCksm == pFE->dwNewCksm &&
         pFE->dwOldDate == pFE->dwNewDate;
}

/* A line under a file's first line; lpHeld is that first line when it has
   not been written yet, and then goes with it. */
static void LogFileLine(const char *lpHeld, const char *lpLine, LONG iLevel) {
  if (lpHeld != NULL)
    LogWrite1Lines(lpHeld, 1, lpLine, iLevel);
  else
    LogWrite1(lpLine, iLevel);
}

/* Stream buffers for the rebuild: the source and the result move in large
   reads and writes rather than the library's default blocks.  A rebuilt
   file's stream stays open, flushed and so with nothing in its buffer,
   until the flush after the pass; the next file's stream takes the buffer
   over, and the waiting one writes nothing more. */
#define STREAM_BUFFER (256 * 1024)
static char gacSrcBuffer[STREAM_BUFFER], gacTmpBuffer[STREAM_BUFFER];

/*
** Rebuilt files wait here until the loop is over, their writing to the
** disk started: one flush per file at the end then finds the data written
** and the file system's journal committed by the first, instead of one
** wait for the disk per file while the next is rebuilt.
*/
static FILE *gafPending[FILE_TABLE_SLOTS];

/* Flushes every waiting file, all at once so that their waits for the
   disk overlap, and closes each (also after a failure, so that none is
   left open); FALSE, with a line for the first in file order that fails,
   when the disk does not confirm one. */
static BYTE FlushPending(ULONG dwNumFiles, BYTE bReport) {
  static int aiFd[FILE_TABLE_SLOTS], aiError[FILE_TABLE_SLOTS];
  static ULONG adwNum[FILE_TABLE_SLOTS];
  unsigned uCount = 0;
  for (ULONG n = 1; n <= dwNumFiles; n++) {
    if (gafPending[n] == NULL) continue;
    aiFd[uCount] = fileno(gafPending[n]);
    adwNum[uCount++] = n;
  }
  BYTE bRtn = TRUE;
  if (bReport && uCount > 0 && _fsyncall(aiFd, aiError, uCount) != 0) {
    unsigned i = 0;
    while (aiError[i] == 0) i++;
    char canTempName[CCHMAXTEXT], canMsg[CCHLOGLINE];
    snprintf(canTempName, sizeof canTempName, TEMP_NAME_FORMAT, (unsigned long)adwNum[i]);
    snprintf(canMsg, sizeof canMsg, "Failed to flush %s to disk.", canTempName);
    LogWrite1(canMsg, 2);
    bRtn = FALSE;
  }
  for (unsigned i = 0; i < uCount; i++) {
    fclose(gafPending[adwNum[i]]);
    gafPending[adwNum[i]] = NULL;
  }
  return bRtn;
}

BYTE CreateUpgradedFiles(ULONG dwNumFiles) {
  BYTE bRtn = TRUE;
  const BYTE bUpgrade = giMode == MODE_UPGRADE;
  PVOID lpFileEntryRes = NULL;
  PVOID hDeltaRes = NULL; /* the file's delta stream, in hRunBlock */
  ULONG dwDeltaSize = 0;
  PVOID hRunBlock = NULL; /* one block for every file's stream */
  ULONG dwRunBlockSize = 0;
  char canFileName[CCHMAXTEXT], canTempName[CCHMAXTEXT], canBackupName[CCHMAXTEXT];
  char canMsg[CCHLOGLINE], canHead[CCHLOGLINE];

  ggSend(ghProgress2, GG_SETRANGE, dwNumFiles);
  ggSend(ghProgress1, GG_SETPOSITION, 0);

  if (dwNumFiles > 0 && !JournalTheRebuild(dwNumFiles)) {
    ggSend(ghProgress2, GG_SETPOSITION, dwNumFiles);
    return FALSE;
  }

  for (ULONG n = 1; n <= dwNumFiles; n++) {
    ULONG dwEntrySize = 0, dwCompedResSize = 0;
    if (DosQueryEndRequest() != 0) {
      LogEndRequest();
      bRtn = FALSE;
      break;
    }
    lpFileEntryRes = FindAndLoadRes(n, RES_FILEENTRY, &dwEntrySize);
    if (lpFileEntryRes == NULL) {
      LogWrite1("Failed to load file entry resource.", 0);
      bRtn = FALSE;
      break;
    }
    /* The name and the 32-byte record must lie within the resource.  A
       file the same in both releases needs no stream, and its resource is
       not loaded: the package's check has found every file's. */
    FILEENTRY fe;
    const char *lpEntry = ReadFileEntry(lpFileEntryRes, dwEntrySize, &fe);
    const BYTE bUnchanged = lpEntry != NULL && IsUnchanged(&fe);
    PVOID lpDeltaRes = bUnchanged ? NULL : FindAndLoadRes(n, RES_DELTA, &dwCompedResSize);
    if ((lpDeltaRes == NULL && !bUnchanged) || lpEntry == NULL || strlen(lpEntry) >= CCHMAXTEXT) {
      if (lpDeltaRes != NULL) DosFreeResource(lpDeltaRes);
      LogWrite1("Failed to load file entry resource.", 0);
      bRtn = FALSE;
      break;
    }

    /* Its result is not consulted: a stream decoded only in part fails the
       rebuild or the final checksum below. */
    if (!bUnchanged) {
      DecompressInto(lpDeltaRes, dwCompedResSize, &hRunBlock, &dwRunBlockSize, &hDeltaRes, &dwDeltaSize);
      DosFreeResource(lpDeltaRes);
    }
    if (hDeltaRes == NULL) dwDeltaSize = 0;

    strcpy(canFileName, lpEntry);
    JoinTexts(canMsg, sizeof canMsg, MessageText(MSG_CURRENT_FILE), " ", canFileName);
    WinSetDlgItemText(ghWnd, IDC_FILELABEL, canMsg);
    CheckMsgQueue();
    JoinTexts(canHead, sizeof canHead, bUpgrade ? "Upgrading " : "Reverting ", canFileName, "...");
    /* A file the same in both releases writes this line together with its
       outcome's, below: nothing in between changes anything.  Those lines
       are held back with the lines of the unchanged files around it, and go
       to the disk with the next line written: the next rebuilt file's
       first, a failure's, or at the end of the pass, always before the run
       changes anything. */
    const char *lpHeld = bUnchanged ? canHead : NULL;
    if (lpHeld == NULL) LogWrite1(canHead, 1);

    DosFreeResource(lpFileEntryRes);
    lpFileEntryRes = NULL;

    FILE *fSrcFile = NULL;
    const char *lpPermsFrom = canFileName; /* the file the result stands in for */
    /* What stands under a product name must be a file: a directory or a
       device would be reported as done and left as it is. */
    struct stat stName;
    const BYTE bPresent = stat(canFileName, &stName) == 0;
    const int iStatError = bPresent ? 0 : errno;
    if (bPresent && !S_ISREG(stName.st_mode)) {
      snprintf(canMsg, sizeof canMsg, "%s is not a file.", canFileName);
      LogFileLine(lpHeld, canMsg, 2);
      bRtn = FALSE;
      break;
    }
    if (bUnchanged) {
      /* Verified, and already what the other release has: it stays as it
         is, without a temporary file, which leaves the commit nothing to
         do for it.  The gauges and the log show it as rebuilt.  It is not
         read, so its status stands for the open of a source: missing, or
         there and readable (the platform opens no file without read bits
         for reading). */
      if (!bPresent && iStatError == ENOENT) {
        snprintf(canMsg, sizeof canMsg, "Failed to open the src file %s. Skipping.", canFileName);
        LogHold1Lines(lpHeld, 1, canMsg, 2);
        ReleaseBlock(&hDeltaRes, dwDeltaSize);
        continue;
      }
      if (!bPresent || !(stName.st_mode & (S_IRUSR | S_IRGRP | S_IROTH))) {
        snprintf(canMsg, sizeof canMsg, "Failed to open the src file %s.", canFileName);
        LogFileLine(lpHeld, canMsg, 2);
        bRtn = FALSE;
        break;
      }
      const ULONG dwUnits = GaugeUnits(fe.dwNewSize);
      ggSend(ghProgress1, GG_SETRANGE, dwUnits);
      ggSend(ghProgress1, GG_SETPOSITION, 0);
      ggSend(ghProgress1, GG_SETPOSITION, dwUnits);
      LogHold1Lines(lpHeld, 1, "OK", 1);
      ggSend(ghProgress2, GG_SETPOSITION, n);
      ReleaseBlock(&hDeltaRes, dwDeltaSize);
      continue;
    }
    snprintf(canTempName, sizeof canTempName, TEMP_NAME_FORMAT, (unsigned long)n);
    if (fe.dwOperand == OP_UPGRADE) {
      fSrcFile = fopen(canFileName, "rb");
      if (fSrcFile == NULL && (bPresent || errno != ENOENT)) {
        /* Only a file that is not there is passed over: one that is there
           and cannot be read would stay on the other release. */
        snprintf(canMsg, sizeof canMsg, "Failed to open the src file %s.", canFileName);
        LogWrite1(canMsg, 2);
        bRtn = FALSE;
        break;
      }
      if (fSrcFile == NULL) {
        snprintf(canMsg, sizeof canMsg, "Failed to open the src file %s. Skipping.", canFileName);
        LogWrite1(canMsg, 2);
        ReleaseBlock(&hDeltaRes, dwDeltaSize);
        continue;
      }
      setvbuf(fSrcFile, gacSrcBuffer, _IOFBF, sizeof gacSrcBuffer);
    } else if (fe.dwOperand == OP_REPLACE || fe.dwOperand == OP_WITHDRAW) {
      const BYTE bNamed = GetBackupName(canFileName, n, canBackupName);
      if (bUpgrade) {
        const BYTE bMoved = bNamed && DosMove(canFileName, canBackupName) == NO_ERROR;
        snprintf(canMsg, sizeof canMsg, bMoved ? "Backed up %s to %s" : "Failed Backing up %s to %s", canFileName,
                 canBackupName);
        LogWrite1(canMsg, 1);
        /* Without its backup an installed file could not come back: the
           commit would replace it for good (operation 2) or leave a
           withdrawn file in place (operation 4).  The run stops instead;
           a file that is not installed has nothing to lose. */
        if (!bMoved && DoesFileExist(canFileName)) {
          bRtn = FALSE;
          break;
        }
        if (bMoved) {
          gbEntryState[n] = ENTRY_BACKEDUP;
          lpPermsFrom = canBackupName;
        }
      } else {
        BYTE bMoved = bNamed && DosMove(canBackupName, canTempName) == NO_ERROR;
        /* What comes back must be the old release's file: anything else
           under the backup's name (another file, a FIFO) goes back there. */
        if (bMoved && !IsOldCopy(canTempName, &fe)) {
          DosMove(canTempName, canBackupName);
          bMoved = FALSE;
        }
        snprintf(canMsg, sizeof canMsg, bMoved ? "Restored %s to %s" : "Failed Restoring %s to %s", canBackupName,
                 canTempName);
        LogWrite1(canMsg, 1);
        /* Without its backup the file cannot come back: the commit would
           leave the new release's copy in place (operation 2) or no file
           (operation 4), a mixture of the releases taken for the old one.
           The run stops instead, and the installation stays as it is. */
        if (!bMoved) {
          bRtn = FALSE;
          break;
        }
        gbEntryState[n] = ENTRY_RESTORED;
      }
      if (fe.dwOperand == OP_WITHDRAW || !bUpgrade) {
        ReleaseBlock(&hDeltaRes, dwDeltaSize);
        continue;
      }
    }

    const struct stat *pstSourceRead = fSrcFile != NULL && bPresent ? &stName : NULL;
    /* Made new: a name already there (a link, another run's file, one
       planted) is neither emptied nor written through. */
    FILE *fTmpFile = fopen(canTempName, "w+bx");
    if (fTmpFile == NULL) {
      if (fSrcFile != NULL) fclose(fSrcFile);
      snprintf(canMsg, sizeof canMsg, "Failed to open the temp file %s.", canTempName);
      LogWrite1(canMsg, 2);
      bRtn = FALSE;
      break;
    }
    gbEntryState[n] |= ENTRY_BUILT;
    setvbuf(fTmpFile, gacTmpBuffer, _IOFBF, sizeof gacTmpBuffer);

    ULONG dwExpectedCksm;
    struct utimbuf timebuff;
    if (bUpgrade) {
      bRtn = UpgradeFile(fSrcFile, fTmpFile, (PBYTE)hDeltaRes, dwDeltaSize, &fe);
      dwExpectedCksm = fe.dwNewCksm;
      timebuff.actime = timebuff.modtime = (time_t)(LONG)fe.dwNewDate;
    } else {
      bRtn = RevertFile(fSrcFile, fTmpFile, (PBYTE)hDeltaRes, dwDeltaSize, &fe);
      dwExpectedCksm = fe.dwOldCksm;
      timebuff.actime = timebuff.modtime = (time_t)(LONG)fe.dwOldDate;
    }
    ReleaseBlock(&hDeltaRes, dwDeltaSize);

    if (!bRtn) {
      if (fSrcFile != NULL) fclose(fSrcFile);
      fclose(fTmpFile);
      LogWrite1("Failed", 1);
      break;
    }
    /* The checksum of the temporary file, counted over its bytes as they
       were written: the file is read back (through its own stream, which
       stays open for the flush after the pass) only when a write or its
       flush did not go through whole, and then judged by what it holds. */
    ULONG dwCksm = 0;
    const BYTE bSummed = GetWrittenChecksum(&dwCksm);
    if (fSrcFile != NULL) fclose(fSrcFile);
    FILE *fCheck = fTmpFile;
    if (!bSummed) dwCksm = GetFileChecksum(fCheck);
    if (dwCksm != dwExpectedCksm) {
      fclose(fCheck);
      snprintf(canMsg, sizeof canMsg, "New file (%s) failed at final checksum. (Found %#lx, Expected %#lx)",
               canTempName, (unsigned long)dwCksm, (unsigned long)dwExpectedCksm);
      LogWrite1(canMsg, 0);
      bRtn = FALSE;
      break;
    }

    /* An executable must stay executable: the mode comes with the file. */
    if (!TakePermissions(lpPermsFrom, canTempName, pstSourceRead, fCheck)) {
      fclose(fCheck);
      snprintf(canMsg, sizeof canMsg, "Failed to set permissions on %s.", canTempName);
      LogWrite1(canMsg, 2);
      bRtn = FALSE;
      break;
    }
    const BYTE bDated = utime(canTempName, &timebuff) != -1;
    /* Contents and date go to the disk before the commit deletes the file
       they replace: the writing starts now, the flush that waits for it
       comes after the last file. */
    _syncstart(fileno(fCheck));
    gafPending[n] = fCheck;
    if (!bDated) {
      snprintf(canMsg, sizeof canMsg, "Failed to set time on %s.", canTempName);
      LogWrite1(canMsg, 1);
    } else {
      LogWrite1("OK", 1);
      ggSend(ghProgress2, GG_SETPOSITION, n);
    }
  }

  LogWriteHeld(); /* the unchanged files' lines, before the flush and the commit */
  if (lpFileEntryRes != NULL) DosFreeResource(lpFileEntryRes);
  ReleaseBlock(&hDeltaRes, dwDeltaSize);
  MemFree(hRunBlock);
  if (!FlushPending(dwNumFiles, bRtn)) bRtn = FALSE;
  ggSend(ghProgress2, GG_SETPOSITION, dwNumFiles);
  return bRtn;
}
