/*
** The package's consistency check.  A package comes from anywhere, and the
** byte sum of the integrity check, which anyone can recompute, is skipped
** altogether under "nochecksum"; so before identification, verification or
** the run acts on a package, CheckPackage holds what its records say
** against each other and against the program's limits.  Streams are not
** decoded here: what a stream produces is checked before its file is
** written (delta.cpp) and as it decodes (decompress.cpp).
*/
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "env/log.h"
#include "package/names.h"
#include "package/package.h"
#include "os2/os2.h"
#include "shell/globals.h"

#define CCHREASON 512
#define DELTA_HEAD_SIZE 20 /* a record head of a delta stream */

/* One line in the log saying what is wrong; always FALSE. */
static BYTE Refuse(const char *lpFormat, ...) __attribute__((format(printf, 1, 2)));
static BYTE Refuse(const char *lpFormat, ...) {
  char canReason[CCHREASON], canMsg[CCHREASON + 64];
  va_list args;
  va_start(args, lpFormat);
  vsnprintf(canReason, sizeof canReason, lpFormat, args);
  va_end(args);
  snprintf(canMsg, sizeof canMsg, "The package is damaged or not genuine: %s.", canReason);
  LogWrite1(canMsg, 0);
  return FALSE;
}

BYTE StatedSizeFits(ULONG dwStated, ULONG dwResSize) {
  if (dwResSize < 4) return FALSE;
  return (uint64_t)dwStated <= (uint64_t)(dwResSize - 4) * MAX_EXPANSION;
}

/* The stated size of a compressed resource, when it may hold that much. */
static BYTE StatedSizeOf(PVOID pRes, ULONG dwResSize, ULONG *pdwStated) {
  if (dwResSize < 4) return FALSE;
  Memcopy(pdwStated, pRes, 4);
  return StatedSizeFits(*pdwStated, dwResSize);
}

/* Names the installer gives its own files in the program directory: the
   history, temporary files and backups.  A product file of such a name
   would be taken for one of them, or they for it. */
static BYTE IsInstallerName(const char *lpName) {
  const size_t nLen = strlen(lpName);
  if (stricmp(lpName, "UPGRADE.LOG") == 0) return TRUE;
  if (nLen >= 9 && strnicmp(lpName, "UPTMP", 5) == 0 && stricmp(lpName + nLen - 4, ".TMP") == 0) return TRUE;
  return nLen >= 7 && stricmp(lpName + nLen - 4, ".ZQV") == 0;
}

typedef struct _CHECKEDITEM {
  const char *lpName;
  ULONG dwOperand;
} CHECKEDITEM;

/* The names of the items read so far, in list order, for the sort below. */
static const char *galpListed[MAX_FILEENTRIES];

/* Without case, as the file system matches names; equal names in list
   order, so that the first of them leads its group. */
static int CompareListed(const void *pA, const void *pB) {
  const ULONG dwA = *(const ULONG *)pA, dwB = *(const ULONG *)pB;
  const int iOrder = stricmp(galpListed[dwA], galpListed[dwB]);
  if (iOrder != 0) return iOrder;
  return dwA < dwB ? -1 : dwA > dwB ? 1 : 0;
}

/* Marks every item whose name an earlier item has (abRepeat[i] for item
   i + 1) among the first dwRead items: sorted once rather than each name
   held against all before it, which a full list of 255 files would make
   tens of thousands of comparisons, twice a run. */
static void MarkRepeatedNames(ULONG dwRead, BYTE *abRepeat) {
  static ULONG adwOrder[MAX_FILEENTRIES];
  for (ULONG i = 0; i < dwRead; i++) {
    adwOrder[i] = i;
    abRepeat[i] = FALSE;
  }
  qsort(adwOrder, dwRead, sizeof adwOrder[0], CompareListed);
  for (ULONG k = 1; k < dwRead; k++)
    if (stricmp(galpListed[adwOrder[k - 1]], galpListed[adwOrder[k]]) == 0) abRepeat[adwOrder[k]] = TRUE;
}

/* The item list: N items, numbered 1 to N once each, with bare names that
   no other item has (matched without case, as the file system matches
   them), operations 1 to 4, and nothing after the last.  The first item
   at fault in list order is the one refused. */
static BYTE CheckItems(const BYTE *lpRes, ULONG dwResSize, ULONG dwNumFiles, CHECKEDITEM *pItems) {
  static BYTE abRepeat[MAX_FILEENTRIES];
  ULONG dwRead = 0;
  for (ULONG dwCursor = ITEM_LIST_OFFSET; dwRead < dwNumFiles; dwRead++) {
    VERSIONITEM vi;
    galpListed[dwRead] = ReadVersionItem(lpRes, dwResSize, &dwCursor, &vi);
    if (galpListed[dwRead] == NULL) break;
  }
  MarkRepeatedNames(dwRead, abRepeat);

  ULONG dwCursor = ITEM_LIST_OFFSET;
  for (ULONG i = 0; i < dwNumFiles; i++) {
    VERSIONITEM vi;
    const char *lpName = ReadVersionItem(lpRes, dwResSize, &dwCursor, &vi);
    if (lpName == NULL) return Refuse("item %lu runs past the version resource", (unsigned long)i + 1);
    if (vi.dwFileEntry < 1 || vi.dwFileEntry > dwNumFiles || pItems[vi.dwFileEntry].lpName != NULL)
      return Refuse("the file list does not number its files 1 to %lu exactly once", (unsigned long)dwNumFiles);
    if (const char *lpFault = PackageNameFault(lpName))
      return Refuse("the file name \"%.64s\" is not a bare name (%s)", lpName, lpFault);
    if (IsInstallerName(lpName)) return Refuse("the file name %s is one of the installer's own", lpName);
    if (vi.dwOperand < OP_UPGRADE || vi.dwOperand > OP_WITHDRAW)
      return Refuse("the file %s has operation %lu", lpName, (unsigned long)vi.dwOperand);
    if (abRepeat[i]) return Refuse("the file %s is listed twice", lpName);
    pItems[vi.dwFileEntry].lpName = lpName;
    pItems[vi.dwFileEntry].dwOperand = vi.dwOperand;
  }
  if (dwCursor != dwResSize) return Refuse("the version resource runs on after its last item");
  return TRUE;
}

/*
** File entry and delta resource of file n: the entry names the item's file
** and gives its operation, the stream's stated size is one its resource can
** hold and has room for every record head, and the sizes are ones the
** stream can produce from the other side (a rebuilt file differs from its
** current copy by at most the stream's payload; a file built from the
** stream alone is at most the stream).  Adds what the run builds to the
** totals.
*/
static BYTE CheckEntry(ULONG n, const CHECKEDITEM *pItem, uint64_t *pqwUpgrade, uint64_t *pqwRevert, ULONG *pdwSums) {
  ULONG dwSize = 0;
  PVOID pRes = FindAndLoadRes(n, RES_FILEENTRY, &dwSize);
  if (pRes == NULL) return Refuse("the file entry %lu is missing", (unsigned long)n);
  FILEENTRY fe;
  const char *lpName = ReadFileEntry(pRes, dwSize, &fe);
  const BYTE bNamed =
      lpName != NULL && strcmp(lpName, pItem->lpName) == 0 && dwSize == strlen(pItem->lpName) + 1 + sizeof(FILEENTRY);
  DosFreeResource(pRes);
  if (!bNamed)
    return Refuse("the file entry %lu does not name %s as the file list does", (unsigned long)n, pItem->lpName);
  if (fe.dwOperand != pItem->dwOperand)
    return Refuse("the file entry of %s gives operation %lu, the file list %lu", pItem->lpName,
                  (unsigned long)fe.dwOperand, (unsigned long)pItem->dwOperand);

  ULONG dwDeltaResSize = 0, dwStated = 0;
  pRes = FindAndLoadRes(n, RES_DELTA, &dwDeltaResSize);
  if (pRes == NULL) return Refuse("the delta resource of %s is missing", pItem->lpName);
  const BYTE bFits = StatedSizeOf(pRes, dwDeltaResSize, &dwStated);
  DosFreeResource(pRes);
  /* A file the same in both releases is left as it is: its stream is never
     decoded, and only its sizes count. */
  const BYTE bUnchanged = fe.dwOperand == OP_UPGRADE && fe.dwOldSize == fe.dwNewSize && fe.dwOldCksm == fe.dwNewCksm &&
                          fe.dwOldDate == fe.dwNewDate;
  if (bUnchanged) dwStated = 0;
  if (!bUnchanged && !bFits) return Refuse("the delta of %s states more than its resource can hold", pItem->lpName);
  if (!bUnchanged && (fe.dwTotalDeltas == 0 || (uint64_t)fe.dwTotalDeltas * DELTA_HEAD_SIZE > dwStated))
    return Refuse("the delta of %s cannot hold its %lu records", pItem->lpName, (unsigned long)fe.dwTotalDeltas);

  const uint64_t qwOld = fe.dwOldSize, qwNew = fe.dwNewSize, qwStream = dwStated;
  BYTE bSizes = TRUE;
  switch (fe.dwOperand) {
    case OP_UPGRADE: bSizes = qwNew <= qwOld + qwStream && qwOld <= qwNew + qwStream; break;
    case OP_REPLACE: bSizes = qwNew <= qwStream; break;
    case OP_WITHDRAW: break; /* only moved */
    default: bSizes = qwNew <= qwStream && qwOld <= qwStream; break;
  }
  if (!bSizes) return Refuse("the sizes of %s are more than its delta can produce", pItem->lpName);

  if (fe.dwOperand != OP_WITHDRAW) *pqwUpgrade += qwNew;
  if (fe.dwOperand == OP_UPGRADE) *pqwRevert += qwOld;
  pdwSums[0] += fe.dwOldSize;
  pdwSums[1] += fe.dwNewSize;
  pdwSums[2] += ~fe.dwOldCksm;
  pdwSums[3] += ~fe.dwNewCksm;
  return TRUE;
}

/* The template table: one bare name in the string table for each template
   resource from 101 on, and the other way round.  Adds the templates'
   stated sizes to what an upgrade writes. */
static BYTE CheckTemplates(uint64_t *pqwUpgrade) {
  static char canNames[MAX_PACKAGE_TEMPLATES][CCHMAXTEXT];
  ULONG dwCount = 0;
  for (ULONG dwId = FIRST_TEMPLATE;; dwId++) {
    char canName[CCHMAXTEXT] = "";
    const BYTE bNamed = WinLoadString(ghab, NULLHANDLE, dwId, CCHMAXTEXT, canName) > 0;
    ULONG dwResSize = 0, dwStated = 0;
    PVOID pRes = FindAndLoadRes(dwId, RES_TEMPLATE, &dwResSize);
    if (!bNamed && pRes == NULL) break;
    if (pRes == NULL) return Refuse("the template %s has no resource", canName);
    const BYTE bFits = StatedSizeOf(pRes, dwResSize, &dwStated);
    DosFreeResource(pRes);
    if (!bNamed) return Refuse("the template %lu has no name", (unsigned long)dwId);
    if (const char *lpFault = PackageNameFault(canName))
      return Refuse("the template name \"%.64s\" is not a bare name (%s)", canName, lpFault);
    if (!bFits) return Refuse("the template %s states more than its resource can hold", canName);
    if (dwCount == MAX_PACKAGE_TEMPLATES) return Refuse("the package holds too many templates");
    for (ULONG i = 0; i < dwCount; i++)
      if (stricmp(canNames[i], canName) == 0) return Refuse("the template %s is named twice", canName);
    strcpy(canNames[dwCount++], canName);
    *pqwUpgrade += dwStated;
  }
  return TRUE;
}

BYTE CheckPackage(void) {
  static CHECKEDITEM aItems[MAX_FILEENTRIES + 1];
  const BYTE *lpRes = (const BYTE *)FindAndLoadRes(0, RES_VERSION, NULL);
  if (lpRes == NULL) return FALSE;
  ULONG dwResSize = 0;
  DosQueryResourceSize(NULLHANDLE, RT_RCDATA, RESID_VERSION, &dwResSize);
  VERSIONENTRY ve;
  BYTE bRtn = dwResSize >= sizeof ve;
  if (!bRtn)
    Refuse("the version resource is too short");
  else {
    Memcopy(&ve, lpRes, sizeof ve);
    if (ve.dwNumFileEntry > MAX_FILEENTRIES)
      bRtn = Refuse("it lists %lu files; at most %d fit", (unsigned long)ve.dwNumFileEntry, MAX_FILEENTRIES);
  }
  if (bRtn) {
    memset(aItems, 0, sizeof aItems);
    bRtn = CheckItems(lpRes, dwResSize, ve.dwNumFileEntry, aItems);
  }

  /* Entries and templates against the item list and the version header:
     what the run writes must fit the room the package asks for, and the
     size and checksum totals must be those of the entries. */
  uint64_t qwUpgrade = 0, qwRevert = 0;
  ULONG adwSums[4] = {0, 0, 0, 0};
  for (ULONG n = 1; bRtn && n <= ve.dwNumFileEntry; n++)
    bRtn = CheckEntry(n, &aItems[n], &qwUpgrade, &qwRevert, adwSums);
  if (bRtn) bRtn = CheckTemplates(&qwUpgrade);
  if (bRtn && (adwSums[0] != ve.dwOldInitCksm || adwSums[1] != ve.dwNewInitCksm || adwSums[2] != ve.dwOldVersionCksm ||
               adwSums[3] != ve.dwNewVersionCksm))
    bRtn = Refuse("the release totals of the version resource are not those of its file entries");
  if (bRtn && (qwUpgrade > (uint64_t)ve.dwNeededDiskSpace * 1024 || qwRevert > (uint64_t)ve.dwNeededDiskSpace * 1024))
    bRtn = Refuse("its files need more room than the %lu KB it states", (unsigned long)ve.dwNeededDiskSpace);
  DosFreeResource((PVOID)lpRes);
  return bRtn;
}
