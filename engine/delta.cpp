/*
** Delta application.  UpgradeFile rebuilds a file of the new release from
** its old copy; RevertFile runs backwards over the same stream and rebuilds
** the old release's file from the new one.  Both read the current copy once
** from front to back, write the result once from front to back and move the
** current-file gauge.  Neither knows file names, backups or the final
** checksum: the upgrade run opens the streams, decompresses the stream,
** closes the streams and judges the result.
*/
#include <bit>
#include <cstdlib>
#include <cstring>

#include "engine/velta.h"
#include "release/release.h"
#include "os2/os2.h"
#include "shell/gauge.h"
#include "shell/globals.h"

static_assert(std::endian::native == std::endian::little, "delta heads are little-endian and copied out as they lie");

/*
** Format notes.
**
** A decompressed delta stream is dwTotalDeltas records back to back, with
** no header, trailer or terminating record.  A record is a DELTAENTRY head
** and L = max(dwSrcSize, dwDstSize) payload bytes.  Payload byte i below
** m = min(dwSrcSize, dwDstSize) is old[dwSrcOffset + i] XOR
** new[dwDstOffset + i]; bytes m to L - 1 are the longer side's own bytes.
** Forwards the new stretch is payload XOR old stretch plus the new-only
** tail; backwards the old stretch is payload XOR new stretch plus the
** old-only tail.
**
** Records ascend on both sides and do not overlap; two may touch.  The
** bytes outside them are equal in both files, have the same length on
** both sides and are copied from the current file.
**
** End markers.  A stretch at the end of one file with no counterpart in
** the other (that file has already ended) carries offset 0 and size 0 on
** the side where it has no place:
**   - removal from the end of the old file: dwDstOffset = dwDstSize = 0.
**     Forwards, the next-record step takes such a head as the end of the
**     list: its offset becomes S and the old file is copied up to S; the
**     removed bytes are never read.  Backwards it is an ordinary record
**     that writes the removed bytes back.
**   - addition at the end of the new file: dwSrcOffset = dwSrcSize = 0.
**     Backwards this ends the list in the same way, as the first head or
**     as a later one; forwards it is an ordinary record.
**
** The first head.  No next-record step has looked at it, so forwards a
** first head with dwDstOffset = dwDstSize = 0 is read by its dwSrcOffset:
**   - 0: a removal at the very start; nothing is copied and the record
**     step skips its old bytes;
**   - S (the new size): the new file is the old one's beginning; the copy
**     step copies it, the record step does not run and the list ends.
** Backwards a first head with dwSrcOffset = dwSrcSize = 0 is the end
** marker, so a stream that adds bytes at offset 0 of a non-empty old file
** does not revert; builders express that addition otherwise.  A stream of
** one all-zero record is a file without changes.
**
** Beyond what the format itself promises, the stream's length is known
** here, and a stream is refused (FALSE, the run stops) when a head or a
** payload would run past its end, when a record lies before the position
** already reached (backwards it would never be applied and the loop would
** not end) or past the end of the file produced, and when unchanged bytes
** are to be copied while there is no current copy.  Before anything is
** written, a dry run follows the records without reading or writing: the
** stream must produce exactly the file's stated size and take no more of
** the current copy than it holds, so a stream that states a size it
** cannot reach (4 GB of zeros, say) writes nothing.  A record buffer that
** cannot be had fails the file the same way.  After a refusal the gauge is
** not set to full.
*/

#define GAUGE_UNIT_SHIFT 10
#define GAUGE_UNIT (1UL << GAUGE_UNIT_SHIFT)
#define COPY_BLOCK 65536 /* unchanged bytes moved per stream call */

/* The gauge counts in KB for files above 1 KB, else in bytes. */
static ULONG GaugeUnits(ULONG dwFileSize) {
  return dwFileSize > GAUGE_UNIT ? dwFileSize >> GAUGE_UNIT_SHIFT : dwFileSize;
}

/*
** One application of a stream: the two streams (fTmp null for the dry run,
** which writes nothing and only follows the records), whether there is a
** current copy and how many of its bytes the stream may take, the size of
** the file produced, and the current copy's bytes taken so far.
*/
typedef struct _APPLY {
  FILE *fSrc;
  FILE *fTmp;
  BYTE bSource;
  ULONG dwSourceSize;
  ULONG dwFileSize;
  ULONG dwSourceTaken;
} APPLY;

/* Counts dwCount more bytes of the current copy; FALSE past its end, where
   a rebuild would only write zeros. */
static BYTE TakeSource(APPLY *pA, ULONG dwCount) {
  if (!pA->bSource) return TRUE;
  if (pA->dwSourceSize - pA->dwSourceTaken < dwCount) return FALSE;
  pA->dwSourceTaken += dwCount;
  return TRUE;
}

/* Copies the head at *pdwCursor into *pDE and moves the cursor past it. */
static BYTE ReadHead(PBYTE lpDeltaRes, ULONG dwDeltaSize, PULONG pdwCursor, DELTAENTRY *pDE) {
  if (dwDeltaSize - *pdwCursor < sizeof(DELTAENTRY)) return FALSE;
  memcpy(pDE, lpDeltaRes + *pdwCursor, sizeof(DELTAENTRY));
  *pdwCursor += sizeof(DELTAENTRY);
  return TRUE;
}

/*
** Copy step: the current file's unchanged bytes up to dwTarget, in blocks.
** Every 1024-byte boundary the position passes sends the gauge its
** position in KB, in order, as a byte-by-byte copy would.  Bytes the
** current file does not have are written as zeros; the final checksum
** rejects such a result.
*/
static BYTE CopyUnchanged(APPLY *pA, ULONG dwTarget, PULONG pdwDstPos) {
  static BYTE abBlock[COPY_BLOCK];
  ULONG dwDstPos = *pdwDstPos;
  FILE *fSrc = pA->fSrc;
  FILE *fTmp = pA->fTmp;

  if (dwTarget < dwDstPos || dwTarget > pA->dwFileSize) return FALSE;
  if (dwTarget > dwDstPos && !pA->bSource) return FALSE;
  if (!TakeSource(pA, dwTarget - dwDstPos)) return FALSE;
  if (fTmp == NULL) {
    *pdwDstPos = dwTarget;
    return TRUE;
  }

  while (dwDstPos < dwTarget) {
    ULONG dwChunk = dwTarget - dwDstPos;
    if (dwChunk > COPY_BLOCK) dwChunk = COPY_BLOCK;
    size_t nRead = fread(abBlock, 1, dwChunk, fSrc);
    if (nRead < dwChunk) memset(abBlock + nRead, 0, dwChunk - nRead);
    fwrite(abBlock, 1, dwChunk, fTmp);

    ULONG dwUnit = (dwDstPos >> GAUGE_UNIT_SHIFT) + 1;
    ULONG dwLastUnit = (dwDstPos + dwChunk) >> GAUGE_UNIT_SHIFT;
    dwDstPos += dwChunk;
    for (; dwUnit <= dwLastUnit; dwUnit++) ggSend(ghProgress1, GG_SETPOSITION, dwUnit);
  }
  *pdwDstPos = dwDstPos;
  return TRUE;
}

/*
** Record step, either direction: reads dwReadSize bytes of the current
** file (zeros when there is none), XORs them into the payload over the
** shorter side and writes dwWriteSize bytes of the result.  The payload,
** max(dwReadSize, dwWriteSize) bytes, has been checked to lie in the
** stream.  The record is worked through in pieces of at most COPY_BLOCK
** bytes, so that a record as long as the file costs two small buffers
** beside the stream rather than another copy of its payload.
*/
static BYTE ApplyRecord(APPLY *pA, const BYTE *lpPayload, ULONG dwReadSize, ULONG dwWriteSize) {
  FILE *fSrc = pA->fSrc;
  FILE *fTmp = pA->fTmp;
  ULONG dwPayloadSize = dwReadSize > dwWriteSize ? dwReadSize : dwWriteSize;
  ULONG dwResultSize = dwReadSize < dwWriteSize ? dwReadSize : dwWriteSize;
  ULONG dwBlock = dwPayloadSize < COPY_BLOCK ? dwPayloadSize : COPY_BLOCK;
  ULONG dwDone;
  PBYTE pSrc;
  PBYTE pResult;
  ULONG i;

  if (!TakeSource(pA, dwReadSize)) return FALSE;
  if (fTmp == NULL) return TRUE;

  pSrc = (PBYTE)calloc(dwBlock ? dwBlock : 1, 1);
  if (pSrc == NULL) return FALSE;
  pResult = (PBYTE)calloc(dwBlock ? dwBlock : 1, 1);
  if (pResult == NULL) {
    free(pSrc);
    return FALSE;
  }

  for (dwDone = 0; dwDone < dwPayloadSize; dwDone += dwBlock) {
    ULONG dwPiece = dwPayloadSize - dwDone < dwBlock ? dwPayloadSize - dwDone : dwBlock;
    ULONG dwRead = dwReadSize > dwDone ? dwReadSize - dwDone : 0;
    ULONG dwWrite = dwWriteSize > dwDone ? dwWriteSize - dwDone : 0;
    ULONG dwXor = dwResultSize > dwDone ? dwResultSize - dwDone : 0;
    size_t nRead = 0;
    if (dwRead > dwPiece) dwRead = dwPiece;
    if (dwWrite > dwPiece) dwWrite = dwPiece;
    if (dwXor > dwPiece) dwXor = dwPiece;

    /* Old bytes the current file does not have count as zeros. */
    if (fSrc != NULL && dwRead) nRead = fread(pSrc, 1, dwRead, fSrc);
    memset(pSrc + nRead, 0, dwBlock - nRead);
    memcpy(pResult, lpPayload + dwDone, dwPiece);
    for (i = 0; i + sizeof(uint64_t) <= dwXor; i += sizeof(uint64_t)) {
      uint64_t qwResult, qwSrc;
      memcpy(&qwResult, pResult + i, sizeof qwResult);
      memcpy(&qwSrc, pSrc + i, sizeof qwSrc);
      qwResult ^= qwSrc;
      memcpy(pResult + i, &qwResult, sizeof qwResult);
    }
    for (; i < dwXor; i++) pResult[i] ^= pSrc[i];
    if (dwWrite) fwrite(pResult, 1, dwWrite, fTmp);
  }

  free(pSrc);
  free(pResult);
  return TRUE;
}

/* The payload of head *pDE at *pdwCursor, if the stream holds all of it. */
static const BYTE *TakePayload(PBYTE lpDeltaRes, ULONG dwDeltaSize, PULONG pdwCursor, const DELTAENTRY *pDE) {
  ULONG dwPayloadSize = pDE->dwSrcSize > pDE->dwDstSize ? pDE->dwSrcSize : pDE->dwDstSize;
  const BYTE *lpPayload = lpDeltaRes + *pdwCursor;

  if (dwDeltaSize - *pdwCursor < dwPayloadSize) return NULL;
  *pdwCursor += dwPayloadSize;
  return lpPayload;
}

/* Pre-check under operation 1: is fSrc the copy the entry expects? */
static BYTE SourceMatches(FILE *fSrc, ULONG dwSize, ULONG dwCksm) {
  ULONG dwActualSize = GetFileSize2(fSrc);
  ULONG dwActualCksm = GetFileChecksum(fSrc);
  return dwActualSize == dwSize && dwActualCksm == dwCksm;
}

static BYTE Forwards(APPLY *pA, PBYTE lpDeltaRes, ULONG dwDeltaSize, FILEENTRY *pFE) {
  DELTAENTRY de;
  BYTE bRtn = TRUE;
  BYTE bDone = FALSE;
  ULONG dwDeltaCount = 1;
  ULONG dwDstPos = 0;
  ULONG dwCursor = 0;
  ULONG dwFileSize = pA->dwFileSize;

  if (!ReadHead(lpDeltaRes, dwDeltaSize, &dwCursor, &de)) return FALSE;

  while (bRtn && dwDstPos < dwFileSize) {
    /* Copy step; a first head that removes bytes is read by its old offset. */
    ULONG dwTarget = (de.dwDstOffset == 0 && de.dwDstSize == 0) ? de.dwSrcOffset : de.dwDstOffset;
    if (!CopyUnchanged(pA, dwTarget, &dwDstPos)) {
      bRtn = FALSE;
      break;
    }

    /* Record step. */
    if (de.dwDstOffset == dwDstPos && !bDone) {
      const BYTE *lpPayload = TakePayload(lpDeltaRes, dwDeltaSize, &dwCursor, &de);
      if (lpPayload == NULL || !ApplyRecord(pA, lpPayload, de.dwSrcSize, de.dwDstSize)) {
        bRtn = FALSE;
        break;
      }
      dwDstPos += de.dwDstSize;
    }

    /* Next-record step, in every pass. */
    if (dwDeltaCount < pFE->dwTotalDeltas) {
      if (!ReadHead(lpDeltaRes, dwDeltaSize, &dwCursor, &de)) {
        bRtn = FALSE;
        break;
      }
      dwDeltaCount++;
      if (de.dwDstOffset == 0 && de.dwDstSize == 0) {
        bDone = TRUE;
        de.dwDstOffset = dwFileSize;
      }
    } else {
      de.dwDstOffset = dwFileSize;
      bDone = TRUE;
    }
  }

  /* A record that runs past the end would make the file too long. */
  return bRtn && dwDstPos == dwFileSize;
}

static BYTE Backwards(APPLY *pA, PBYTE lpDeltaRes, ULONG dwDeltaSize, FILEENTRY *pFE) {
  DELTAENTRY de;
  BYTE bRtn = TRUE;
  BYTE bDone = FALSE;
  ULONG dwDeltaCount = 1;
  ULONG dwDstPos = 0;
  ULONG dwCursor = 0;
  ULONG dwFileSize = pA->dwFileSize;

  if (!ReadHead(lpDeltaRes, dwDeltaSize, &dwCursor, &de)) return FALSE;

  while (bRtn && dwDstPos < dwFileSize) {
    /* Copy step. */
    if (!CopyUnchanged(pA, de.dwSrcOffset, &dwDstPos)) {
      bRtn = FALSE;
      break;
    }

    /* End marker: the rest of the old file is the rest of the current one. */
    if (de.dwSrcOffset == 0 && de.dwSrcSize == 0) {
      bDone = TRUE;
      de.dwSrcOffset = dwFileSize;
      continue;
    }

    /* Record step, then the next-record step. */
    if (de.dwSrcOffset == dwDstPos && !bDone) {
      const BYTE *lpPayload = TakePayload(lpDeltaRes, dwDeltaSize, &dwCursor, &de);
      if (lpPayload == NULL || !ApplyRecord(pA, lpPayload, de.dwDstSize, de.dwSrcSize)) {
        bRtn = FALSE;
        break;
      }
      dwDstPos += de.dwSrcSize;

      if (dwDeltaCount < pFE->dwTotalDeltas) {
        if (!ReadHead(lpDeltaRes, dwDeltaSize, &dwCursor, &de)) {
          bRtn = FALSE;
          break;
        }
        dwDeltaCount++;
        if (de.dwSrcOffset == 0 && de.dwSrcSize == 0) {
          bDone = TRUE;
          de.dwSrcOffset = dwFileSize;
        }
      } else {
        de.dwSrcOffset = dwFileSize;
        bDone = TRUE;
      }
    }
  }

  return bRtn && dwDstPos == dwFileSize;
}

/*
** Either direction: the pre-check under operation 1, then a dry run of the
** records, which must produce exactly the file's size from no more of the
** current copy than it has; only then is anything written.
*/
static BYTE Rebuild(FILE *fSrc, FILE *fTmp, PBYTE lpDeltaRes, ULONG dwDeltaSize, FILEENTRY *pFE, BYTE bForwards) {
  const ULONG dwSourceSize = bForwards ? pFE->dwOldSize : pFE->dwNewSize;
  const ULONG dwSourceCksm = bForwards ? pFE->dwOldCksm : pFE->dwNewCksm;
  const ULONG dwFileSize = bForwards ? pFE->dwNewSize : pFE->dwOldSize;
  APPLY a;
  BYTE bRtn;

  if (pFE->dwOperand == OP_UPGRADE && !SourceMatches(fSrc, dwSourceSize, dwSourceCksm)) return FALSE;

  /* Without the pre-check the current copy is as long as it is. */
  a.fSrc = NULL;
  a.fTmp = NULL;
  a.bSource = fSrc != NULL;
  a.dwSourceSize = pFE->dwOperand == OP_UPGRADE || fSrc == NULL ? dwSourceSize : GetFileSize2(fSrc);
  a.dwFileSize = dwFileSize;
  a.dwSourceTaken = 0;
  if (!(bForwards ? Forwards(&a, lpDeltaRes, dwDeltaSize, pFE) : Backwards(&a, lpDeltaRes, dwDeltaSize, pFE)))
    return FALSE;

  ggSend(ghProgress1, GG_SETRANGE, GaugeUnits(dwFileSize));
  ggSend(ghProgress1, GG_SETPOSITION, 0);
  a.fSrc = fSrc;
  a.fTmp = fTmp;
  a.dwSourceTaken = 0;
  bRtn = bForwards ? Forwards(&a, lpDeltaRes, dwDeltaSize, pFE) : Backwards(&a, lpDeltaRes, dwDeltaSize, pFE);
  if (bRtn) ggSend(ghProgress1, GG_SETPOSITION, GaugeUnits(dwFileSize));
  return bRtn;
}

BYTE UpgradeFile(FILE *fSrc, FILE *fTmp, PBYTE lpDeltaRes, ULONG dwDeltaSize, FILEENTRY *pFE) {
  return Rebuild(fSrc, fTmp, lpDeltaRes, dwDeltaSize, pFE, TRUE);
}

BYTE RevertFile(FILE *fSrc, FILE *fTmp, PBYTE lpDeltaRes, ULONG dwDeltaSize, FILEENTRY *pFE) {
  return Rebuild(fSrc, fTmp, lpDeltaRes, dwDeltaSize, pFE, FALSE);
}
