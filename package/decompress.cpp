/*
** Decompression of delta and template resources.  A compressed resource is
** a 4-byte little-endian stated size followed by one implode stream;
** Decompress decodes it straight into a memory block of exactly the stated
** size.  The block is the caller's on every
** path, also after a failure, and is released with MemUnlock and MemFree.
** DecompressInto decodes into a block that the caller keeps from one
** resource to the next, grown when a stream does not fit.
*/
#include <cstring>

#include "dcl/dcl.h"
#include "env/log.h"
#include "os2/os2.h"
#include "package/package.h"

/* The stated size of a compressed resource, when it can hold one that a
   stream of its size can reach; logged and FALSE otherwise. */
static BYTE StatedSizeOf(PVOID pInBuff, ULONG dwInBuffSize, PULONG pdwStated) {
  /* Too short to hold the size field: a damaged resource, not a short read. */
  if (dwInBuffSize < 4) {
    LogWrite1("Failed to decompress buffer.", 0);
    return FALSE;
  }
  Memcopy(pdwStated, pInBuff, 4);
  /* No stream of this size decodes to more than this; nothing is reserved
     for a size no stream here can reach. */
  if (!StatedSizeFits(*pdwStated, dwInBuffSize)) {
    LogWrite1("Failed to decompress buffer.", 0);
    return FALSE;
  }
  return TRUE;
}

/* Decodes the stream after the size field into pOutput, dwStatedSize bytes
   of committed memory; FALSE (logged) unless it decodes to exactly that. */
static BYTE DecodeInto(PVOID pInBuff, ULONG dwInBuffSize, PBYTE pOutput, ULONG dwStatedSize, size_t *pnWritten) {
  /* The whole stream lies in memory, so it is decoded in one piece straight
     into the block: no work area, no input pieces, no output copied out of
     a window.  Decoding stops where the stream would run past the block. */
  *pnWritten = 0;
  const dcl::Result rc = dcl::ExplodeInto({(PBYTE)pInBuff + 4, dwInBuffSize - 4}, {pOutput, dwStatedSize}, *pnWritten);
  /* A stream that does not decode to exactly the stated size is damaged,
     whether it ends early or runs on past the block. */
  if (rc != dcl::Result::Ok || *pnWritten != dwStatedSize) {
    LogWrite1("Failed to decompress buffer.", 0);
    return FALSE;
  }
  return TRUE;
}

BYTE Decompress(PVOID pInBuff, ULONG dwInBuffSize, PVOID *phOutBuff, PULONG pdwOutSize) {
  if (pInBuff == NULL) return FALSE;
  ULONG dwStatedSize = 0;
  if (!StatedSizeOf(pInBuff, dwInBuffSize, &dwStatedSize)) {
    if (dwInBuffSize >= 4 && pdwOutSize != NULL) *pdwOutSize = dwStatedSize;
    *phOutBuff = NULL;
    return FALSE;
  }
  if (pdwOutSize != NULL) *pdwOutSize = dwStatedSize;

  *phOutBuff = MemAlloc(dwStatedSize);
  PBYTE pOutput = (PBYTE)MemLock(*phOutBuff, dwStatedSize);
  if (pOutput == NULL) {
    LogWrite1("Failed to decompress buffer.", 0);
    return FALSE;
  }
  size_t nWritten = 0;
  const BYTE bRtn = DecodeInto(pInBuff, dwInBuffSize, pOutput, dwStatedSize, &nWritten);
  MemUnlock(*phOutBuff, dwStatedSize);
  return bRtn;
}

BYTE DecompressInto(PVOID pInBuff, ULONG dwInBuffSize, PVOID *phBlock, PULONG pdwBlockSize, PVOID *phStream,
                    PULONG pdwOutSize) {
  *phStream = NULL;
  *pdwOutSize = 0;
  if (pInBuff == NULL) return FALSE;
  ULONG dwStatedSize = 0;
  if (!StatedSizeOf(pInBuff, dwInBuffSize, &dwStatedSize)) return FALSE;
  if (*phBlock == NULL || *pdwBlockSize < dwStatedSize) {
    /* Grown in steps of 64 KB, so that a few larger streams do not each
       take a block of their own. */
    MemFree(*phBlock);
    *pdwBlockSize = 0;
    const ULONG dwGrown = dwStatedSize <= 0xFFFF0000u ? (dwStatedSize + 0xFFFFu) & ~0xFFFFu : dwStatedSize;
    *phBlock = MemAlloc(dwGrown);
    if (MemLock(*phBlock, dwGrown) == NULL) {
      MemFree(*phBlock);
      *phBlock = NULL;
      LogWrite1("Failed to decompress buffer.", 0);
      return FALSE;
    }
    *pdwBlockSize = dwGrown;
  }
  PBYTE pOutput = (PBYTE)*phBlock;
  size_t nWritten = 0;
  const BYTE bRtn = DecodeInto(pInBuff, dwInBuffSize, pOutput, dwStatedSize, &nWritten);
  /* What was not decoded reads as zeros, as in a new block: nothing of an
     earlier stream stands in for it. */
  if (nWritten < dwStatedSize) memset(pOutput + nWritten, 0, dwStatedSize - nWritten);
  *phStream = *phBlock;
  *pdwOutSize = dwStatedSize;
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
