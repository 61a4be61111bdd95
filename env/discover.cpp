/*
** Installation discovery.  IsVeltaRunning asks for the product's module;
** FindVeltaProgram looks for the product's executable, FindVeltaData for
** its settings file and the data directory named there.  Both searches
** look in the current directory first, then along PATH, and both leave a
** buffer of 257 bytes behind whatever they find, so that the caller can
** write a default into it.
*/
#include <cstring>

#include "env/discover.h"
#include "os2/os2.h"
#include "shell/globals.h"
#include "shell/utils.h"

#define RUNNING_MODULE "ZIROVE"
#define PROGRAM_FILE "VELTA.EXE"
#define SETTINGS_FILE "VELTA.INI"
#define SETTINGS_FALLBACK_DIR "C:\\OS2"
#define SEARCH_VARIABLE "PATH"
#define DIR_BUFSIZE (CCHMAXTEXT + 1)
#define NOT_FOUND "NULL"

/* Copies the candidate into the result when it names an ordinary file and
   fits the buffer (a longer path is no result at all). */
static BYTE TakeIfFile(const char *lpCandidate, char *lpResult) {
  if (strlen(lpCandidate) >= CCHMAXTEXT) return FALSE;
  struct stat st;
  if (stat(lpCandidate, &st) != 0 || !S_ISREG(st.st_mode)) return FALSE;
  strcpy(lpResult, lpCandidate);
  return TRUE;
}

/* Ends with a separator after which no backslash is put. */
static BYTE EndsWithSeparator(const char *lpText, size_t nLen) {
  if (nLen == 0) return FALSE;
  char c = lpText[nLen - 1];
  return c == '\\' || c == '/' || c == ':';
}

/* The path of a file in the current directory or along PATH, as built;
   the empty text when it is found nowhere.  lpResult holds 256 bytes. */
static void SearchForFile(const char *lpName, char *lpResult) {
  char canCandidate[CCHMAXTEXT * 2];
  lpResult[0] = '\0';

  /* A current directory that does not fit its buffer holds no result
     that would fit; it is passed over rather than read as the root. */
  char canCurrent[CCHMAXTEXT + 4];
  if (QueryDriveDirectory(0, sizeof(canCurrent), canCurrent) == NO_ERROR) {
    size_t nDir = strlen(canCurrent);
    snprintf(canCandidate, sizeof(canCandidate), "%s%s%s", canCurrent, EndsWithSeparator(canCurrent, nDir) ? "" : "\\",
             lpName);
    if (TakeIfFile(canCandidate, lpResult)) return;
  }

  const char *lpList = getenv(SEARCH_VARIABLE);
  if (lpList == NULL) return;
  while (*lpList != '\0') {
    const char *lpEnd = strchr(lpList, ';');
    size_t nLen = lpEnd ? (size_t)(lpEnd - lpList) : strlen(lpList);
    /* An empty entry lists no directory. */
    if (nLen > 0 && nLen < CCHMAXTEXT) {
      snprintf(canCandidate, sizeof(canCandidate), "%.*s%s%s", (int)nLen, lpList,
               EndsWithSeparator(lpList, nLen) ? "" : "\\", lpName);
      if (TakeIfFile(canCandidate, lpResult)) return;
    }
    if (lpEnd == NULL) break;
    lpList = lpEnd + 1;
  }
}

/* Drops one trailing backslash. */
static void StripTrailingBackslash(char *lpDir) {
  size_t nLen = strlen(lpDir);
  if (nLen > 0 && lpDir[nLen - 1] == '\\') lpDir[nLen - 1] = '\0';
}

BOOL IsVeltaRunning(void) {
  HMODULE hmod = NULLHANDLE;
  return DosQueryModuleHandle(RUNNING_MODULE, &hmod) == NO_ERROR;
}

BOOL FindVeltaProgram(void) {
  BOOL bRtn = FALSE;
  gpVeltaProgram = (char *)calloc(DIR_BUFSIZE, 1);
  if (gpVeltaProgram == NULL) return FALSE;

  char canFound[CCHMAXTEXT];
  SearchForFile(PROGRAM_FILE, canFound);
  strcpy(gpVeltaProgram, canFound);
  size_t nLen = strlen(gpVeltaProgram);
  if (nLen > 0) {
    /* Cut the file name and the separator before it; a bare drive entry
       ("D:VELTA.EXE") has none, and keeps its colon. */
    nLen -= strlen(PROGRAM_FILE);
    if (nLen > 0 && (gpVeltaProgram[nLen - 1] == '\\' || gpVeltaProgram[nLen - 1] == '/')) nLen--;
    gpVeltaProgram[nLen] = '\0';
    strupr(gpVeltaProgram);
    bRtn = TRUE;
  }
  if (bRtn) StripTrailingBackslash(gpVeltaProgram);
  return bRtn;
}

BOOL FindVeltaData(void) {
  gpVeltaData = (char *)calloc(DIR_BUFSIZE, 1);
  if (gpVeltaData == NULL) return FALSE;

  char canFile[CCHMAXTEXT];
  SearchForFile(SETTINGS_FILE, canFile);
  if (canFile[0] == '\0') snprintf(canFile, sizeof(canFile), "%s\\%s", SETTINGS_FALLBACK_DIR, SETTINGS_FILE);

  GetPrivateProfileString("Velta", "Directory", NOT_FOUND, gpVeltaData, CCHMAXTEXT, canFile);
  strupr(gpVeltaData);
  BOOL bRtn = TRUE;
  if (gpVeltaData[0] != '\0') StripTrailingBackslash(gpVeltaData);
  if (strcmp(gpVeltaData, NOT_FOUND) == 0) bRtn = FALSE;
  return bRtn;
}

/* Copies at most wLen - 1 characters and the terminator. */
static void CopyValue(char *pRtn, const char *pValue, ULONG wLen) {
  if (wLen == 0) return;
  snprintf(pRtn, wLen, "%s", pValue);
}

void GetPrivateProfileString(const char *pSec, const char *pTarget, const char *pDef, char *pRtn, ULONG wLen,
                             const char *pFile) {
  (void)pSec; /* every line of the file is examined, whatever its section */
  CopyValue(pRtn, pDef, wLen);
  /* Opened for update although nothing is written: a settings file that
     cannot be written yields the default. */
  FILE *fFile = fopen(pFile, "r+");
  if (fFile == NULL) return;

  size_t nKey = strlen(pTarget);
  char canLine[CCHMAXTEXT];
  while (fgets(canLine, sizeof(canLine), fFile) != NULL) {
    if (strncmp(canLine, pTarget, nKey) != 0) continue;
    /* The line end goes; a last line without one keeps all it has. */
    size_t nLen = strlen(canLine);
    if (nLen > 0 && canLine[nLen - 1] == '\n') canLine[--nLen] = '\0';
    if (nLen > 0 && canLine[nLen - 1] == '\r') canLine[--nLen] = '\0';
    /* The value follows the key and one separator character. */
    CopyValue(pRtn, nLen > nKey ? canLine + nKey + 1 : "", wLen);
    break;
  }
  fclose(fFile);
}
