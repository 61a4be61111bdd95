/*
** Identification and verification of the installed release.  The first
** listed file that belongs to either release settles the mode (giMode);
** verification then proves every listed file against that release and
** makes sure each can be replaced.  Both load the version resource afresh
** and release everything they load before they return; nothing on disk is
** changed.  Item names are bare names, opened in the current directory,
** which the caller has made the program directory.
*/
#include <cstring>

#include "env/log.h"
#include "package/package.h"
#include "release/release.h"
#include "os2/os2.h"
#include "shell/gauge.h"
#include "shell/globals.h"
#include "shell/ids.h"
#include "shell/utils.h"

void ShowNoVersionBox(void) {
  WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, gpStrings[MSG_NO_VERSION], gpStrings[MSG_CAPTION], 0, MB_OK | MB_ERROR);
}

static void ReportNoVersion(void) {
  ShowNoVersionBox();
  LogWrite2(MSG_NO_VERSION, 0);
}

/* The version resource, when it is there and the package's records hold
   together (CheckPackage: bare names, numbers, operations, sizes, the
   template table).  Any other package is reported like a missing one,
   before a single file is opened. */
static PBYTE LoadVersion(ULONG *pdwNumFiles, BYTE bChecked) {
  PBYTE pRes = (PBYTE)FindAndLoadRes(0, RES_VERSION, NULL);
  if (pRes == NULL || (!bChecked && !CheckPackage())) {
    if (pRes != NULL) DosFreeResource(pRes);
    ReportNoVersion();
    return NULL;
  }
  ULONG dwNumFiles = 0;
  memcpy(&dwNumFiles, pRes + offsetof(VERSIONENTRY, dwNumFileEntry), sizeof(dwNumFiles));
  *pdwNumFiles = dwNumFiles;
  return pRes;
}

/* Copies an item's head and steps the cursor past its name; returns the name. */
static const char *NextItem(PBYTE *ppCursor, VERSIONITEM *pItem) {
  memcpy(pItem, *ppCursor, sizeof(VERSIONITEM));
  const char *lpName = (const char *)(*ppCursor + sizeof(VERSIONITEM));
  *ppCursor += sizeof(VERSIONITEM) + strlen(lpName) + 1;
  return lpName;
}

/* The file entry of file n, copied out after its name.  A missing one is a
   damaged package: logged, and FALSE. */
static BYTE LoadFileEntry(ULONG dwFileEntry, FILEENTRY *pFE) {
  ULONG dwSize = 0;
  PVOID pRes = FindAndLoadRes(dwFileEntry, RES_FILEENTRY, &dwSize);
  BYTE bRtn = pRes != NULL && ReadFileEntry(pRes, dwSize, pFE) != NULL;
  if (pRes != NULL) DosFreeResource(pRes);
  if (!bRtn) LogWrite1("Failed to load file entry resource.", 0);
  return bRtn;
}

static BYTE IsPassedOver(const VERSIONITEM *pItem) {
  return pItem->dwOperand == OP_REPLACE || pItem->dwOperand == OP_WITHDRAW;
}

/* An upgrade moves the files of operation 2 and 4 to their backups, so a
   changed copy is kept.  A revert deletes whatever stands under their names
   at commit: there they are verified like the others, against the new
   release, which has no file of operation 4. */
static BYTE IsVerified(const VERSIONITEM *pItem) { return giMode != MODE_UPGRADE || !IsPassedOver(pItem); }

LONG DetermineMode(PBYTE lpVersionItems, ULONG dwNumFiles) {
  PBYTE pCursor = lpVersionItems;
  for (ULONG i = 0; i < dwNumFiles; i++) {
    VERSIONITEM vi;
    const char *lpName = NextItem(&pCursor, &vi);
    if (IsPassedOver(&vi)) continue;
    FILE *fFile = fopen(lpName, "rb");
    if (fFile == NULL) continue;
    ULONG dwCksm = GetFreshFileChecksum(fFile);
    fclose(fFile);
    FILEENTRY fe;
    /* A damaged package decides nothing. */
    if (!LoadFileEntry(vi.dwFileEntry, &fe)) return MODE_UNKNOWN;
    if (dwCksm == fe.dwOldCksm) return MODE_UPGRADE;
    if (dwCksm == fe.dwNewCksm) return MODE_REVERT;
  }
  return MODE_UNKNOWN;
}

/* Fewer files than this are checked before helpers woken for them have
   got going (a woken thread can take a millisecond to run), and the
   announcement then only costs. */
#define AHEAD_WORTH_FILES 64

/* Tells the layer the names verification opens for update, in its order, so
   that each is opened and read ahead while the files before it are checked. */
static void AnnounceVerified(PBYTE lpVersionItems, ULONG dwNumFiles) {
  if (dwNumFiles < AHEAD_WORTH_FILES) return;
  const char *apNames[64];
  unsigned uCount = 0;
  PBYTE pCursor = lpVersionItems;
  for (ULONG i = 0; i < dwNumFiles; i++) {
    VERSIONITEM vi;
    const char *lpName = NextItem(&pCursor, &vi);
    if (!IsVerified(&vi)) continue;
    apNames[uCount++] = lpName;
    if (uCount == sizeof(apNames) / sizeof(apNames[0])) {
      _fopenahead(apNames, uCount, "r+b");
      uCount = 0;
    }
  }
  if (uCount > 0) _fopenahead(apNames, uCount, "r+b");
}

static LONG VerifyEachFile(PBYTE lpVersionItems, ULONG dwNumFiles) {
  char canMsg[2 * CCHMAXTEXT];
  ggSend(ghProgress1, GG_SETRANGE, dwNumFiles);
  if (dwNumFiles == 0) return 2;

  PBYTE pCursor = lpVersionItems;
  for (ULONG i = 1; i <= dwNumFiles; i++) {
    VERSIONITEM vi;
    const char *lpName = NextItem(&pCursor, &vi);
    /* Opened for update straight away: a file that opens so would open for
       reading too.  Only when it does not is reading tried, which tells a
       missing file (passed over) from one that cannot be changed. */
    FILE *fFile = IsVerified(&vi) ? fopen(lpName, "r+b") : NULL;
    BYTE bPresent = fFile != NULL;
    if (fFile == NULL && IsVerified(&vi)) {
      FILE *fRead = fopen(lpName, "rb");
      bPresent = fRead != NULL;
      if (fRead != NULL) fclose(fRead);
    }
    if (bPresent) { /* a missing file is passed over */
      if (fFile == NULL) {
        snprintf(canMsg, sizeof(canMsg), "The file %s is missing or in use by another process. Skipping", lpName);
        LogWrite1(canMsg, 0);
        return 0;
      }
      ULONG dwCksm = GetFreshFileChecksum(fFile);
      fclose(fFile);
      FILEENTRY fe;
      if (!LoadFileEntry(vi.dwFileEntry, &fe)) return 0;
      ULONG dwExpected = giMode == MODE_UPGRADE ? fe.dwOldCksm : fe.dwNewCksm;
      if (dwCksm != dwExpected) {
        snprintf(canMsg, sizeof(canMsg), "File %s failed checksum. (Found %#lx, Expected %#lx)", lpName,
                 (unsigned long)dwCksm, (unsigned long)dwExpected);
        LogWrite1(canMsg, 0);
        return 0;
      }
    }
    ggSend(ghProgress1, GG_SETPOSITION, i);
  }
  return 2;
}

LONG VerifyFiles(PBYTE lpVersionItems, ULONG dwNumFiles) {
  AnnounceVerified(lpVersionItems, dwNumFiles);
  LONG iRtn = VerifyEachFile(lpVersionItems, dwNumFiles);
  _endahead(); /* whatever an early return left unopened is closed */
  return iRtn;
}

BYTE gbVerifiedInUse = FALSE;

void ReleaseVerifiedInUse(void) {
  if (!gbVerifiedInUse) return;
  gbVerifiedInUse = FALSE;
  DosReleaseInUse();
}

BYTE gbPackageChecked = FALSE;

LONG VerifyVeltaVersion(void) {
  ReleaseVerifiedInUse();
  const BYTE bChecked = gbPackageChecked;
  gbPackageChecked = FALSE;
  ULONG dwNumFiles = 0;
  PBYTE pRes = LoadVersion(&dwNumFiles, bChecked);
  if (pRes == NULL) return 0;
  /* Whether another process runs a file: where the file does not answer
     itself, one look at the machine's processes for all of them, kept for
     the run when every file passed. */
  DosSnapshotInUse();
  LONG iRtn = VerifyFiles(pRes + ITEM_LIST_OFFSET, dwNumFiles);
  if (iRtn == 2)
    gbVerifiedInUse = TRUE;
  else
    DosReleaseInUse();
  DosFreeResource(pRes);
  return iRtn;
}

/* A label field up to its NUL (at most 29 characters), cut at its bars. */
static void CopyLabel(char *lpDst, const char *lpField) {
  size_t nLen = strnlen(lpField, CCHLABEL - 1);
  memcpy(lpDst, lpField, nLen);
  lpDst[nLen] = '\0';
  StripString(lpDst);
}

LONG IdentifyVeltaVersion(char *lpSrc, char *lpDst) {
  ULONG dwNumFiles = 0;
  PBYTE pRes = LoadVersion(&dwNumFiles, FALSE);
  if (pRes == NULL) return 0;
  const VERSIONENTRY *pVE = (const VERSIONENTRY *)pRes;

  /* The same room is needed in both directions; equal is enough. */
  ULONG dwFree = GetAvailableSpace(gpVeltaProgram);
  ULONG dwNeeded = pVE->dwNeededDiskSpace;
  if (dwNeeded > dwFree) {
    snprintf(lpSrc, CCHLABEL, "%lu", (unsigned long)dwFree);
    snprintf(lpDst, CCHLABEL, "%lu", (unsigned long)dwNeeded);
    DosFreeResource(pRes);
    return 5;
  }

  CopyLabel(lpSrc, pVE->canOldVersion);
  CopyLabel(lpDst, pVE->canNewVersion);
  giMode = DetermineMode(pRes + ITEM_LIST_OFFSET, dwNumFiles);
  DosFreeResource(pRes);
  if (giMode == MODE_UPGRADE) return 2;
  if (giMode == MODE_REVERT) return 3;
  return 1;
}

ULONG GetAvailableSpace(const char *lpDir) {
  ULONG dwDrive = 0, dwMap = 0;
  if (lpDir != NULL && lpDir[0] != '\0' && lpDir[1] == ':') dwDrive = DriveNumberOf(lpDir[0]);
  if (dwDrive == 0) DosQueryCurrentDisk(&dwDrive, &dwMap);

  FSALLOCATE fsa;
  if (DosQueryFSInfo(dwDrive, FSIL_ALLOC, &fsa, sizeof(fsa)) != NO_ERROR) return 0;
  /* 64 bits for the product; what does not fit a 32-bit count of KB
     (4 TiB and more) is reported as the largest count, which passes any
     space test. */
  uint64_t qwUnitBytes = uint64_t(fsa.cSectorUnit) * fsa.cbSector;
  uint64_t qwAvail = fsa.cUnitAvail;
  if (qwAvail != 0 && qwUnitBytes > UINT64_MAX / qwAvail) return 0xFFFFFFFFu;
  uint64_t qwKb = qwUnitBytes * qwAvail / 1024;
  return qwKb > 0xFFFFFFFFu ? 0xFFFFFFFFu : ULONG(qwKb);
}
