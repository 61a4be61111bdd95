/*
** The message table and the options.  LoadResourceStrings copies the
** program's string table into gpStrings, one heap text per id from 0 up to
** the first missing or empty id; FreeResourceStrings releases it.
** ParseCommandLine turns the option words into bits of gwOptions.  What is
** shown when either fails is main's business.
*/
#include <cstring>

#include "os2/os2.h"
#include "shell/globals.h"
#include "shell/utils.h"

BYTE LoadResourceStrings(void) {
  char canBuffer[CCHMAXTEXT];
  LONG k;
  /* The table has MAX_STRINGS slots: a longer run of texts stops there
     rather than running past the array. */
  for (k = 0; k < MAX_STRINGS; k++) {
    LONG iLen = WinLoadString(ghab, NULLHANDLE, (ULONG)k, CCHMAXTEXT, canBuffer);
    if (iLen <= 0) break;
    char *pText = (char *)calloc((size_t)iLen + 1, 1);
    if (pText == NULL) break; /* keep what was loaded; ids from here on stay empty */
    memcpy(pText, canBuffer, (size_t)iLen);
    gpStrings[k] = pText;
  }
  giStrings = k;
  return giStrings != 0;
}

BYTE FreeResourceStrings(void) {
  for (LONG k = MAX_STRINGS - 1; k >= 0; k--) {
    free(gpStrings[k]);
    gpStrings[k] = NULL;
  }
  giStrings = 0;
  return TRUE;
}

BYTE ParseCommandLine(LONG iNum, char **lpCmdLine) {
  BYTE bRtn = TRUE;
  (void)iNum; /* the vector's null entry ends it */
  for (LONG i = 1; lpCmdLine[i] != NULL; i++) {
    if (stricmp(lpCmdLine[i], "nochecksum") == 0)
      gwOptions |= OPT_NOCHECKSUM;
    else if (stricmp(lpCmdLine[i], "nouser") == 0)
      gwOptions |= OPT_NOUSER;
    else
      bRtn = FALSE; /* go on: options after a wrong word still count */
  }
  return bRtn;
}
