/*
** Resource access.  FindAndLoadRes maps the package's four kinds of
** resource onto resource types and ids of the program's own module and
** loads one; the caller copies out what it needs and releases it with
** DosFreeResource.  StripString cuts a release label out of its field.
** ReadVersionItem and ReadFileEntry take the packed records out of the
** loaded resources, never reading past their ends.
*/
#include <cstring>

#include "os2/os2.h"
#include "package/package.h"

#define MAX_RESOURCE_NUMBER 0xFFFFu /* types and ids are 16-bit */

PVOID FindAndLoadRes(ULONG dwNum, LONG iType, PULONG pdwSize) {
  ULONG dwResType, dwResId;
  switch (iType) {
    case RES_VERSION:
      dwResType = RT_RCDATA;
      dwResId = RESID_VERSION;
      break;
    case RES_FILEENTRY:
      dwResType = RT_RCDATA;
      dwResId = dwNum + RESID_FILEENTRY_BASE;
      break;
    case RES_DELTA:
      dwResType = dwNum + RESTYPE_DELTA_BASE;
      dwResId = RESID_DELTA;
      break;
    case RES_TEMPLATE:
      dwResType = dwNum;
      dwResId = RESID_TEMPLATE;
      break;
    default:
      if (pdwSize != NULL) *pdwSize = 0;
      return NULL;
  }
  /* A number whose type or id does not fit 16 bits names no resource
     (rather than wrapping round onto another one).  The version resource
     takes no number, so none can miss it. */
  if (iType != RES_VERSION && dwNum > MAX_RESOURCE_NUMBER) return NULL;
  if (dwResType > MAX_RESOURCE_NUMBER || dwResId > MAX_RESOURCE_NUMBER) return NULL;

  PVOID pRes = NULL;
  if (DosGetResource(NULLHANDLE, dwResType, dwResId, &pRes) != NO_ERROR) return NULL;
  if (pdwSize != NULL) {
    ULONG dwSize = 0;
    if (iType != RES_VERSION) DosQueryResourceSize(NULLHANDLE, dwResType, dwResId, &dwSize);
    *pdwSize = dwSize;
  }
  return pRes;
}

void StripString(char *pTarget) {
  size_t nLen = strlen(pTarget);
  for (size_t i = 0; i < nLen; i++)
    if (pTarget[i] == '|') pTarget[i] = '\0';
}

const char *ReadVersionItem(const BYTE *lpRes, ULONG dwResSize, ULONG *pdwCursor, VERSIONITEM *pItem) {
  const ULONG dwCursor = *pdwCursor;
  if (dwCursor > dwResSize || dwResSize - dwCursor < sizeof(VERSIONITEM)) return NULL;
  const char *lpName = (const char *)lpRes + dwCursor + sizeof(VERSIONITEM);
  const ULONG dwRoom = dwResSize - dwCursor - (ULONG)sizeof(VERSIONITEM);
  const char *pNul = (const char *)memchr(lpName, '\0', dwRoom);
  if (pNul == NULL) return NULL;
  memcpy(pItem, lpRes + dwCursor, sizeof(VERSIONITEM));
  *pdwCursor = (ULONG)(pNul + 1 - (const char *)lpRes);
  return lpName;
}

const char *ReadFileEntry(const void *lpRes, ULONG dwSize, FILEENTRY *pFE) {
  const char *lpName = (const char *)lpRes;
  if (dwSize <= sizeof(FILEENTRY)) return NULL;
  const char *pNul = (const char *)memchr(lpName, '\0', dwSize - sizeof(FILEENTRY));
  if (pNul == NULL) return NULL;
  memcpy(pFE, pNul + 1, sizeof(FILEENTRY));
  return lpName;
}
