/*
** File checksums and sizes.  The checksum is the standard CRC-32 of a
** stream's whole contents (reflected polynomial 0xEDB88320, register
** starting at all ones, final complement), read in 256 KB blocks; the
** register update is libdeflate's, which takes a running value the same way.
** Identification, verification and the upgrade run judge files by it.
*/
#include <libdeflate.h>

#include <cstring>

#include "env/log.h"
#include "release/release.h"
#include "os2/os2.h"

/* Large reads: each goes straight from the file into the buffer, also for
   a stream the rebuild has given a 256 KB buffer of its own (a smaller
   read would be copied through that buffer first). */
#define CKSM_BUFSIZE (256 * 1024)

ULONG UpdateChecksum(ULONG dwRegister, const void *pBuff, ULONG dwCount) {
  /* libdeflate works on the complemented value, as zlib's crc32 does. */
  return ~ULONG(libdeflate_crc32(~dwRegister, pBuff, dwCount));
}

ULONG GetFileChecksum(FILE *fFile) {
  ULONG dwRegister = 0xFFFFFFFFu;
  if (fFile == NULL) return ~dwRegister;

  rewind(fFile);
  BYTE *pBuff = (BYTE *)malloc(CKSM_BUFSIZE); /* only the bytes read are used */
  if (pBuff == NULL) {
    char canMsg[256];
    snprintf(canMsg, sizeof canMsg, "Failed to alloc memory on line %d in %s", 597, "utils");
    LogWrite1(canMsg, 0);
    return 0;
  }
  while (!feof(fFile)) {
    size_t nRead = fread(pBuff, 1, CKSM_BUFSIZE, fFile);
    if (nRead == 0) break; /* end of file, or a read error: judged like the end */
    dwRegister = UpdateChecksum(dwRegister, pBuff, ULONG(nRead));
  }
  free(pBuff);
  rewind(fFile);
  return ~dwRegister;
}

ULONG GetFileSize2(FILE *fFile) {
  if (fFile == NULL) return 0;
  fseek(fFile, 0, SEEK_END);
  long lPos = ftell(fFile);
  rewind(fFile);
  return lPos < 0 ? 0 : ULONG(lPos);
}

ULONG GetFileSize3(const char *lpFile) {
  FILE *fFile = fopen(lpFile, "r");
  if (fFile == NULL) return 0;
  struct stat st;
  int iRtn = fstat(fileno(fFile), &st);
  fclose(fFile);
  return iRtn == 0 ? ULONG(st.st_size) : 0;
}
