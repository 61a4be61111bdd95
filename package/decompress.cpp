/*
** Decompression of delta and template resources.  A compressed resource is
** a 4-byte little-endian stated size followed by one implode stream;
** Decompress decodes it straight into a memory block of exactly the stated
** size.  The block is the caller's on every
** path, also after a failure, and is released with MemUnlock and MemFree.
*/
#include <cstring>

#include "dcl/dcl.h"
#include "env/log.h"
#include "os2/os2.h"
#include "package/package.h"

BYTE Decompress(PVOID pInBuff, ULONG dwInBuffSize, PVOID *phOutBuff, PULONG pdwOutSize) {
  BYTE bRtn = TRUE;
  if (pInBuff == NULL) return FALSE;
  /* Too short to hold the size field: a damaged resource, not a short read. */
  if (dwInBuffSize < 4) {
    *phOutBuff = NULL;
    LogWrite1("Failed to decompress buffer.", 0);
    return FALSE;
  }

  ULONG dwStatedSize = 0;
  Memcopy(&dwStatedSize, pInBuff, 4);
  if (pdwOutSize != NULL) *pdwOutSize = dwStatedSize;
  PBYTE pInput = (PBYTE)pInBuff + 4;
  /* No stream of this size decodes to more than this; nothing is reserved
     for a size no stream here can reach. */
  if (!StatedSizeFits(dwStatedSize, dwInBuffSize)) {
    *phOutBuff = NULL;
    LogWrite1("Failed to decompress buffer.", 0);
    return FALSE;
  }
  dwInBuffSize -= 4;

  *phOutBuff = MemAlloc(dwStatedSize);
  PBYTE pOutput = (PBYTE)MemLock(*phOutBuff, dwStatedSize);
  if (pOutput == NULL) {
    LogWrite1("Failed to decompress buffer.", 0);
    return FALSE;
  }

  /* The whole stream lies in memory, so it is decoded in one piece straight
     into the block: no work area, no input pieces, no output copied out of
     a window.  Decoding stops where the stream would run past the block. */
  size_t nWritten = 0;
  const dcl::Result rc = dcl::ExplodeInto({pInput, dwInBuffSize}, {pOutput, dwStatedSize}, nWritten);
  MemUnlock(*phOutBuff, dwStatedSize);

  /* A stream that does not decode to exactly the stated size is damaged,
     whether it ends early or runs on past the block. */
  if (rc != dcl::Result::Ok || nWritten != dwStatedSize) {
    bRtn = FALSE;
    LogWrite1("Failed to decompress buffer.", 0);
  }
  return bRtn;
}

/* The decoder's callbacks in the library's shape, over an EXPPARAM: kept for
   a caller that decodes through explode_sys. */
unsigned ReadData(char *pBuff, unsigned *pnSize, void *pParam) {
  EXPPARAM *pEP = (EXPPARAM *)pParam;
  /* A stream that has run past its block is refused as it decodes: no
     more input, and the decoder stops where it stands. */
  if (pEP->dwCompressedSize == 0 || pEP->bOverflow) return 0;
  if (pEP->dwCompressedSize < *pnSize) *pnSize = pEP->dwCompressedSize;
  Memcopy(pBuff, pEP->pSrc + pEP->dwSrcOffset, (LONG)*pnSize);
  pEP->dwSrcOffset += *pnSize;
  pEP->dwCompressedSize -= *pnSize;
  return *pnSize;
}

void WriteData(char *pBuff, unsigned *pnSize, void *pParam) {
  EXPPARAM *pEP = (EXPPARAM *)pParam;
  ULONG dwRoom = pEP->dwUnCompressedSize - pEP->dwDstOffset;
  ULONG dwCopy = *pnSize;
  if (dwCopy > dwRoom) {
    dwCopy = dwRoom;
    pEP->bOverflow = TRUE;
  }
  Memcopy(pEP->pDst + pEP->dwDstOffset, pBuff, (LONG)dwCopy);
  pEP->dwDstOffset += dwCopy;
}

/* A memory object: reserved with write access and nothing committed; an
   empty block still gets a page, so that every block has an address. */
PVOID MemAlloc(ULONG dwSize) {
  PVOID hMem = NULL;
  if (DosAllocMem(&hMem, dwSize ? dwSize : 1, PAG_WRITE) != NO_ERROR) return NULL;
  return hMem;
}

PVOID MemLock(PVOID hMem, ULONG dwSize) {
  if (hMem == NULL) return NULL;
  if (DosSetMem(hMem, dwSize ? dwSize : 1, PAG_COMMIT | PAG_DEFAULT) != NO_ERROR) return NULL;
  return hMem;
}

void MemUnlock(PVOID hMem, ULONG dwSize) {
  (void)hMem; /* blocks stay committed until freed; nothing to do here */
  (void)dwSize;
}

void MemFree(PVOID hMem) {
  if (hMem != NULL) DosFreeMem(hMem);
}

void Memcopy(PVOID pDst, const void *pSrc, LONG iSize) {
  if (iSize <= 0) return;
  memcpy(pDst, pSrc, (size_t)iSize); /* the blocks never overlap */
}
