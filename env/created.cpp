/*
** The package's creation stamp (see created.h).  The resource comes from
** the package, so it is used only when it has exactly the stamp's form.
*/
#include <cctype>
#include <cstring>

#include "env/created.h"
#include "os2/os2.h"

/* "hh:mm:ss Mmm dd yyyy": 9 digits or letters where they belong, the day
   padded with a blank. */
static BYTE IsStamp(const char *lpText) {
  static const char canForm[] = "99:99:99 Aaa _9 9999";
  for (int i = 0; i < CCHCREATED; i++) {
    const unsigned char c = (unsigned char)lpText[i];
    switch (canForm[i]) {
      case '9':
        if (!isdigit(c)) return FALSE;
        break;
      case 'A':
        if (!isupper(c)) return FALSE;
        break;
      case 'a':
        if (!islower(c)) return FALSE;
        break;
      case '_':
        if (c != ' ' && !isdigit(c)) return FALSE;
        break;
      default:
        if (c != (unsigned char)canForm[i]) return FALSE;
    }
  }
  return TRUE;
}

const char *PackageCreated(void) {
  static char canCreated[CCHCREATED + 1];
  strcpy(canCreated, __TIME__ " " __DATE__); /* the program's own, unless the package has one */
  PVOID pRes = NULL;
  ULONG dwSize = 0;
  if (DosGetResource(NULLHANDLE, RT_RCDATA, RESID_CREATED, &pRes) != NO_ERROR) return canCreated;
  DosQueryResourceSize(NULLHANDLE, RT_RCDATA, RESID_CREATED, &dwSize);
  if (dwSize == CCHCREATED && IsStamp((const char *)pRes)) {
    memcpy(canCreated, pRes, CCHCREATED);
    canCreated[CCHCREATED] = '\0';
  }
  DosFreeResource(pRes);
  return canCreated;
}
