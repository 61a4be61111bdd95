/*
** Template installation.  Template t (101, 102, ...) is the compressed
** resource of type t, id 1027; string-table entry t is its file name in the
** data directory.  UpgradeTemplateFiles writes one template after another
** until the string table has no further name, each into a temporary file
** of the data directory first, which takes the template's name only when
** it is whole and on the disk: a full disk never leaves a cut template or
** an emptied one behind.
*/
#include <cerrno>
#include <cstring>

#include "engine/velta.h"
#include "env/log.h"
#include "package/package.h"
#include "os2/os2.h"
#include "shell/gauge.h"
#include "shell/globals.h"
#include "shell/ids.h"
#include "shell/utils.h"

#define WRITE_PIECE 0x7fff /* bytes per write */
#define TEMPLATE_TEMP_FORMAT "%s\\UPTMP%03lu.TMP"
#define TEMPLATE_FRESH_FORMAT "%s\\UPT%03lu%02lu.TMP" /* when the first name is taken */
#define MAX_FRESH_NAMES 99

LONG CountTemplates(void) {
  LONG iCount = 0;
  for (ULONG dwId = FIRST_TEMPLATE;; dwId++) {
    PVOID pRes = FindAndLoadRes(dwId, RES_TEMPLATE, NULL);
    if (pRes == NULL) return iCount;
    DosFreeResource(pRes);
    iCount++;
  }
}

static void LogPath(const char *lpFormat, const char *lpPath) {
  char canMsg[CCHLOGLINE];
  snprintf(canMsg, sizeof canMsg, lpFormat, lpPath);
  LogWrite1(canMsg, 0);
}

/* A name from the string table that is a plain file name: anything that
   would reach out of the data directory is refused like a failed open. */
static BYTE IsPlainName(const char *lpName) {
  return strpbrk(lpName, "\\/:") == NULL && strcmp(lpName, ".") != 0 && strcmp(lpName, "..") != 0;
}

/* Writes the block in pieces of at most WRITE_PIECE bytes; FALSE as soon
   as a piece is not stored whole. */
static BYTE WritePieces(FILE *f, const BYTE *pData, ULONG dwSize) {
  ULONG dwRemaining = dwSize;
  while (dwRemaining > 0) {
    const ULONG dwWrite = dwRemaining > WRITE_PIECE ? WRITE_PIECE : dwRemaining;
    if (fwrite(pData + (dwSize - dwRemaining), 1, dwWrite, f) != dwWrite) return FALSE;
    dwRemaining -= dwWrite;
  }
  return TRUE;
}

/*
** The template's temporary file in the data directory, made new: a file
** already under its name (the person's own, a link, a FIFO) is left as it
** is, and the next name of our own is tried instead; the line says which.
** NULL when no name could be made.
*/
static FILE *CreateTemporary(ULONG dwTemplateId, char *lpTemp, size_t cbTemp) {
  char canFirst[CCHMAXTEXT + 16];
  char canMsg[CCHLOGLINE];
  snprintf(canFirst, sizeof canFirst, TEMPLATE_TEMP_FORMAT, gpVeltaData, (unsigned long)dwTemplateId);
  snprintf(lpTemp, cbTemp, "%s", canFirst);
  FILE *f = fopen(lpTemp, "wbx");
  for (ULONG k = 1; f == NULL && errno == EEXIST && k <= MAX_FRESH_NAMES; k++) {
    snprintf(lpTemp, cbTemp, TEMPLATE_FRESH_FORMAT, gpVeltaData, (unsigned long)dwTemplateId, (unsigned long)k);
    f = fopen(lpTemp, "wbx");
  }
  if (f != NULL && strcmp(lpTemp, canFirst) != 0) {
    snprintf(canMsg, sizeof canMsg, "%s is not ours; the template is written through %s.", canFirst, lpTemp);
    LogWrite1(canMsg, 2);
  }
  return f;
}

/*
** One template into canPath: refused when a file of that name exists and
** cannot be replaced (read-only or in use), as the open of it would fail;
** written whole into a temporary file, flushed, then put in place.  Every
** failure is logged at level 0; the target is untouched by all of them but
** a failed rename, after which the temporary file holds the template.
*/
static BYTE WriteTemplate(ULONG dwTemplateId, const char *lpName, const char *canPath, const BYTE *pData,
                          ULONG dwSize) {
  char canTemp[CCHMAXTEXT + 16];
  char canMsg[CCHLOGLINE];
  if (!IsPlainName(lpName)) {
    LogPath("Failed to open template %s.", canPath);
    return FALSE;
  }
  const BYTE bExists = DoesFileExist(canPath);
  if (bExists) {
    FILE *fProbe = fopen(canPath, "r+b");
    if (fProbe == NULL) {
      LogPath("Failed to open template %s.", canPath);
      return FALSE;
    }
    fclose(fProbe);
  }
  FILE *fTemplate = CreateTemporary(dwTemplateId, canTemp, sizeof canTemp);
  if (fTemplate == NULL) {
    LogPath("Failed to open template %s.", canPath);
    return FALSE;
  }
  if (bExists) _copyperm(canPath, canTemp); /* a template keeps its mode; the default serves too */

  BYTE bWritten = WritePieces(fTemplate, pData, dwSize);
  if (bWritten) bWritten = fflush(fTemplate) == 0 && fsync(fileno(fTemplate)) == 0;
  if (fclose(fTemplate) != 0) bWritten = FALSE;
  if (!bWritten) {
    remove(canTemp);
    LogPath("Failed to write template %s.", canPath);
    return FALSE;
  }

  if (bExists && remove(canPath) == -1) {
    remove(canTemp);
    LogPath("Failed to open template %s.", canPath);
    return FALSE;
  }
  if (rename(canTemp, canPath) != 0) {
    /* When an old template was removed, the new one waits under the
       temporary name; when none was, the temporary file is of no use. */
    if (!bExists) remove(canTemp);
    snprintf(canMsg, sizeof canMsg, "Failed to rename temp file %s to %s.", canTemp, canPath);
    LogWrite1(canMsg, 0);
    return FALSE;
  }
  if (_syncdir(gpVeltaData) != 0) LogWrite1("Failed to flush the data directory to disk.", 1);
  return TRUE;
}

static LONG WriteTemplates(LONG iNumTemplates) {
  ULONG dwTemplateId = FIRST_TEMPLATE;
  LONG iTemplateCount = 0;
  char canTemplate[CCHMAXTEXT], canPath[CCHMAXTEXT], canMsg[CCHLOGLINE];

  ggSend(ghProgress1, GG_SETRANGE, (ULONG)iNumTemplates);
  ggSend(ghProgress1, GG_SETPOSITION, 0);

  for (;;) {
    if (WinLoadString(ghab, NULLHANDLE, dwTemplateId, CCHMAXTEXT, canTemplate) == 0) return 1;

    snprintf(canMsg, sizeof canMsg, "%s %s", gpStrings[MSG_CURRENT_FILE] != NULL ? gpStrings[MSG_CURRENT_FILE] : "",
             canTemplate);
    WinSetDlgItemText(ghWnd, IDC_FILELABEL, canMsg);
    snprintf(canMsg, sizeof canMsg, "Upgrading %s...", canTemplate);
    LogWrite1(canMsg, 1);
    CheckMsgQueue();

    ULONG dwResSize = 0;
    PVOID pRes = FindAndLoadRes(dwTemplateId, RES_TEMPLATE, &dwResSize);
    if (pRes == NULL) {
      snprintf(canMsg, sizeof canMsg, "Failed to load template resource %s.(%lu)", canTemplate,
               (unsigned long)dwTemplateId);
      LogWrite1(canMsg, 0);
      return 0;
    }
    PVOID hTemplateRes = NULL;
    ULONG dwTemplateSize = 0;
    const BYTE bDecompressed = Decompress(pRes, dwResSize, &hTemplateRes, &dwTemplateSize);
    DosFreeResource(pRes);
    if (!bDecompressed || hTemplateRes == NULL) {
      MemUnlock(hTemplateRes, dwTemplateSize);
      MemFree(hTemplateRes);
      return 0;
    }

    /* The path must fit its buffer whole: a cut one would name another file. */
    const int iLen = snprintf(canPath, sizeof canPath, "%s\\%s", gpVeltaData != NULL ? gpVeltaData : "", canTemplate);
    BYTE bDone = FALSE;
    if (iLen <= 0 || iLen >= CCHMAXTEXT || gpVeltaData == NULL)
      LogPath("Failed to open template %s.", canPath);
    else
      bDone = WriteTemplate(dwTemplateId, canTemplate, canPath, (const BYTE *)hTemplateRes, dwTemplateSize);
    MemUnlock(hTemplateRes, dwTemplateSize);
    MemFree(hTemplateRes);
    if (!bDone) return 0;

    dwTemplateId++;
    iTemplateCount++;
    LogWrite1("OK", 1);
    ggSend(ghProgress1, GG_SETPOSITION, (ULONG)iTemplateCount);
  }
}

LONG UpgradeTemplateFiles(LONG iNumTemplates) {
  /* Whether another process runs a template: at most one look at the
     machine's processes for all of them, as verification has for the files. */
  DosSnapshotInUse();
  const LONG iRtn = WriteTemplates(iNumTemplates);
  DosReleaseInUse();
  return iRtn;
}
