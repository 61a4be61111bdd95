/*
** Delta application: the record head of a decompressed delta stream and the
** two functions that rebuild one file from its current copy and that
** stream, forwards (UpgradeFile) and backwards (RevertFile).  The stream's
** format is described beside the code, in delta.cpp.
*/
#pragma once

#include <cstdio>

#include "os2/os2def.h"
#include "package/package.h"
#include "shell/globals.h"

/* Head of one record of a delta stream; its payload follows it directly.
** Heads lie at any offset in the stream and are copied out before use. */
typedef struct _DELTAENTRY {
  uint32_t dwDeltaNum;  /* index of the record, from 0; not consulted */
  uint32_t dwSrcOffset; /* where the changed stretch begins in the old file */
  uint32_t dwDstOffset; /* where it begins in the new file */
  uint32_t dwSrcSize;   /* its length in the old file; 0 for an addition */
  uint32_t dwDstSize;   /* its length in the new file; 0 for a removal */
} DELTAENTRY;
static_assert(sizeof(DELTAENTRY) == 20, "DELTAENTRY is 20 bytes");

/*
** Both rebuild into fTmp (empty, open for reading and writing) from fSrc
** (the current copy, open for binary reading, or null when the file is
** built from the stream alone) and the dwDeltaSize bytes of the stream at
** lpDeltaRes, which hold pFE->dwTotalDeltas records.  UpgradeFile turns the
** old file into the new one, RevertFile the new one into the old one.
**
** FALSE when, under operation 1, the current copy's size or checksum is not
** the one the file entry expects (nothing is written then, and the gauge is
** left alone), and when the stream cannot be applied: a head or payload
** that runs past dwDeltaSize, a record that lies before the position
** already reached or beyond the end of the file produced, unchanged bytes
** to copy while there is no current copy, records that do not produce
** exactly the stated size or take more of the current copy than it has
** (found by a dry run before anything is written), a buffer that cannot be
** had.
** TRUE otherwise; the caller's final checksum judges the result.
*/
BYTE UpgradeFile(FILE *fSrc, FILE *fTmp, PBYTE lpDeltaRes, ULONG dwDeltaSize, FILEENTRY *pFE);
BYTE RevertFile(FILE *fSrc, FILE *fTmp, PBYTE lpDeltaRes, ULONG dwDeltaSize, FILEENTRY *pFE);
/* After either: the checksum of the bytes the call wrote to fTmp, counted as
** they were written.  TRUE when it is the checksum of what fTmp holds: the
** call returned TRUE, every write took all of its bytes and the stream was
** flushed.  FALSE otherwise; only reading the file back can tell then. */
BYTE GetWrittenChecksum(PULONG pdwCksm);

/*
** The upgrade run (run.cpp), commit and clean-up (commit.cpp) and template
** installation (templates.cpp).  UpgradeVeltaVersion and
** UpgradeTemplateFiles return 1 on success, 0 after a failure they have
** logged (or, for a package without its version resource, shown).  The file table has FILE_TABLE_SLOTS slots indexed by file-entry
** number: slots 1 to N hold the names, slot 0 stays empty.
**
** Entry n is rebuilt into "UPTMP%03d.TMP"; a file of operation 2 or 4 is
** moved aside to "%s%03d.ZQV" (its name cut before the first dot).
*/
#define FILE_TABLE_SLOTS (MAX_FILEENTRIES + 1)
#define TEMP_NAME_FORMAT "UPTMP%03lu.TMP"
#define BACKUP_NAME_FORMAT "%s%03lu.ZQV"
#define CCHLOGLINE 1024 /* a log line that names up to three paths */

LONG UpgradeVeltaVersion(void);
void LogEndRequest(void); /* the line for a run ended by a request to stop */
BYTE CreateUpgradedFiles(ULONG dwNumFiles);
void GetFileName(const char *lpFull, char *lpFile);
/* The backup name of entry n into a 256-byte buffer; FALSE when it would not
   fit (a cut name would be another file's). */
BYTE GetBackupName(const char *lpFull, ULONG dwNum, char *lpBackup);
BYTE RenameTempFiles(char **lppFileTable, ULONG dwNumFiles);
void CleanUpUpgrade(char **lppFileTable, ULONG dwNumFiles); /* frees the table too */
void FreeFileTable(char **lppFileTable);                    /* every slot, left empty */
BYTE DoesFileExist(const char *pFile);
LONG CountTemplates(void);
LONG UpgradeTemplateFiles(LONG iNumTemplates);

/*
** What the run and the commit did to entry n beyond building its temporary
** file, so that the clean-up never deletes the only copy of a file:
**   ENTRY_BACKEDUP  an upgrade moved the installed file to its backup name;
**                   unless the commit got past the entry, the clean-up
**                   moves it back (and drops the entry's temporary file);
**   ENTRY_RESTORED  a revert moved the backup to the temporary name; a
**                   temporary file still there goes back to the backup name;
** ENTRY_BUILT is added when this run created the entry's temporary file,
** ENTRY_COMMITTED once the commit is done with the entry.  A temporary
** file that the run neither built nor restored (left by a run that was cut
** short, perhaps the only copy of its file) is neither committed nor
** removed.  UpgradeVeltaVersion clears the table before a run, the
** clean-up after it.
*/
#define ENTRY_PLAIN 0x00
#define ENTRY_BACKEDUP 0x01
#define ENTRY_RESTORED 0x02
#define ENTRY_KIND 0x0F
#define ENTRY_BUILT 0x40
#define ENTRY_COMMITTED 0x80
extern BYTE gbEntryState[FILE_TABLE_SLOTS];

/*
** The journal (journal.cpp), UPVELTA.JNL in the program directory: the run
** writes it before it changes anything (phase B, the rebuild; WriteJournal:
** through JOURNAL_TEMP, flushed, and its directory flushed) and appends a
** record before the commit touches the first installed file (phase C) and
** when an undone commit takes it back to phase B (AppendJournal: the
** directory flushed, the record added to the file the run wrote and
** flushed).  The last whole record is the journal's state.  While the
** commit replaces an installed file, the file keeps a second name,
** "UPOLD%03d.TMP", so that the commit can be undone.  gbKeepJournal: the
** run could not finish its work on the directory (a second name or a
** backup left, a flush refused); the journal stays for the next start.
*/
#define JOURNAL_NAME "UPVELTA.JNL"
#define JOURNAL_TEMP "UPVELTA.JNT"
#define OLD_NAME_FORMAT "UPOLD%03lu.TMP"
#define JOURNAL_REBUILD 'B'
#define JOURNAL_COMMIT 'C'
#define JE_PUT 0x01      /* the temporary file takes the name */
#define JE_DROP 0x02     /* the name goes away (its temporary file is empty) */
#define JE_RESTORED 0x04 /* the temporary file is a backup that a revert restored */
#define JE_READONLY 0x08 /* the installed file was read-only */

typedef struct _JOURNALENTRY {
  ULONG dwNum;
  ULONG dwOperand;
  ULONG dwFlags;
  ULONG dwOldSize, dwOldCksm, dwNewSize, dwNewCksm;
  char canName[CCHMAXTEXT];
} JOURNALENTRY;

typedef struct _JOURNAL {
  BYTE bPhase;
  LONG iMode;
  ULONG dwCount;
  JOURNALENTRY aEntry[MAX_FILEENTRIES];
} JOURNAL;

extern JOURNAL gJournal; /* the run's, or the one recovery read */
extern BYTE gbKeepJournal;
extern BYTE gbCommitOpen; /* the commit could be neither finished nor undone: the clean-up leaves every file */
/* The commit's names wait for a flush of the program directory: the one
   after the journal's removal (RemoveJournal) makes them durable with it,
   and until then the journal finishes the commit; FlushCommittedNames
   flushes where no such removal has. */
extern BYTE gbNamesToFlush;
void FlushCommittedNames(void);
BYTE WriteJournal(const JOURNAL *pJ);
BYTE AppendJournal(const JOURNAL *pJ); /* FALSE (logged) also when the file is no longer the one written */
BYTE RemoveJournal(void);
LONG ReadJournal(JOURNAL *pJ); /* 1 read, 0 none, -1 present but not readable */
/* Before identification: carries out a journal left by an interrupted run.
   1 when there was none or it has been carried out; 0 when it could not
   be (logged), and the run must not go on. */
LONG RecoverInstallation(void);
/* Set by the wizard when, with the program directory held for this run
   alone, it has carried out RecoverInstallation and identified and
   verified the release (identification checks the package): the run that
   follows need not do either again.  The run clears it. */
extern BYTE gbRunPrepared;
/* The temporary file names of entries 1 to gdwLeftoversKnown as the
   recovery left them (gbLeftover[n]: UPTMPnnn.TMP is there and can be
   read), taken while no run of this program could change them;
   gdwLeftoversKnown is 0 when the recovery did not look at them all.  Only
   this run's own temporary files change until the commit, so for every
   other entry this answers the commit without a look at the name. */
extern BYTE gbLeftover[FILE_TABLE_SLOTS];
extern ULONG gdwLeftoversKnown;
BYTE FileHolds(const char *lpName, ULONG dwSize, ULONG dwCksm);
BYTE NameExists(const char *lpName);
