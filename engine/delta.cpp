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
** cannot reach (4 GB of zeros, say) writes nothing.  A work buffer that
** cannot be had fails the file the same way.  After a refusal the gauge is
** not set to full.
**
** The checksum of what is written is counted as it is written, over the
** very bytes handed to the temporary stream; with every write taken whole
** and the stream flushed, it is the checksum of the temporary file, which
** the caller then need not read back (GetWrittenChecksum).
*/

#define GAUGE_UNIT_SHIFT 10
#define GAUGE_UNIT (1UL << GAUGE_UNIT_SHIFT)
#define COPY_BLOCK (256 * 1024) /* current-copy bytes moved per stream call */

/* The gauge counts in KB for files above 1 KB, else in bytes. */
static ULONG GaugeUnits(ULONG dwFileSize) {
  return dwFileSize > GAUGE_UNIT ? dwFileSize >> GAUGE_UNIT_SHIFT : dwFileSize;
}

/*
** One application of a stream: the two streams (fTmp null for the dry run,
** which writes nothing and only follows the records), whether there is a
** current copy and how many of its bytes the stream may take, the size of
** the file produced, and the current copy's bytes taken so far; for the
** writing run a work buffer of COPY_BLOCK bytes, the checksum register
** over every byte written and whether every write took all of its bytes.
*/
typedef struct _APPLY {
  FILE *fSrc;
  FILE *fTmp;
  BYTE bSource;
  ULONG dwSourceSize;
  ULONG dwFileSize;
  ULONG dwSourceTaken;
  PBYTE pBlock;
  ULONG dwRegister;
  BYTE bWrittenWhole;
  ULONG dwUnstarted; /* bytes written since the file's writing to the disk was last started */
  PBYTE pHeld;       /* the current copy read whole (else NULL: read from fSrc), used up in place */
  ULONG dwHeldSize;
  ULONG dwHeldPos;
} APPLY;

/* The current copy, read whole by the pre-check where it fits (most files
   do): the check sums it there and the rebuild works on it there, in
   place, and needs no work buffer, so that the file is read once and its
   bytes are not copied.  The buffer comes from the heap, the size that the
   verification's reads and the previous file's buffer had: one they gave
   back, its pages already in memory. */
#define SOURCE_HELD (256 * 1024)

/* The next dwCount bytes of the current copy, as fread would give them:
   the number had, and where they are (the held copy's own bytes, which
   are read once and may be changed in place, or the work buffer). */
static size_t ReadSource(APPLY *pA, ULONG dwCount, PBYTE *ppBytes) {
  if (pA->pHeld == NULL) {
    *ppBytes = pA->pBlock;
    return pA->fSrc != NULL ? fread(pA->pBlock, 1, dwCount, pA->fSrc) : 0;
  }
  const ULONG dwLeft = pA->dwHeldSize - pA->dwHeldPos;
  const ULONG dwTaken = dwCount < dwLeft ? dwCount : dwLeft;
  *ppBytes = pA->pHeld + pA->dwHeldPos;
  pA->dwHeldPos += dwTaken;
  return dwTaken;
}

/* What the last application wrote: its checksum, and whether that is the
   temporary file's (every write whole, the stream flushed). */
static ULONG gdwWrittenCksm;
static BYTE gbWrittenProven;

BYTE GetWrittenChecksum(PULONG pdwCksm) {
  *pdwCksm = gdwWrittenCksm;
  return gbWrittenProven;
}

/* A large file's writing to the disk is started every this many bytes, so
   that the disk takes the first of them while the rest are written and the
   flush after the last file finds less to wait for. */
#define START_WRITING_EVERY (8 * 1024 * 1024)

/* Writes dwCount bytes to the temporary stream and counts them into the
   checksum, a piece at a time: each piece is counted while it is in the
   cache, and goes to the file in a write of its own. */
static void WriteOut(APPLY *pA, const BYTE *pBuff, ULONG dwCount) {
  while (dwCount > 0) {
    ULONG dwPiece = dwCount < COPY_BLOCK ? dwCount : COPY_BLOCK;
    pA->dwRegister = UpdateChecksum(pA->dwRegister, pBuff, dwPiece);
    if (fwrite(pBuff, 1, dwPiece, pA->fTmp) != dwPiece) pA->bWrittenWhole = FALSE;
    pBuff += dwPiece;
    dwCount -= dwPiece;
    pA->dwUnstarted += dwPiece;
    if (pA->dwUnstarted >= START_WRITING_EVERY) {
      pA->dwUnstarted = 0;
      if (fflush(pA->fTmp) != 0) pA->bWrittenWhole = FALSE;
      _syncstart(fileno(pA->fTmp)); /* only a head start: the flush reports */
    }
  }
}

/* pDst[i] ^= pSrc[i] for i below dwCount, 32 bytes at a time (the
   installer is built for size, and its compiler would not widen the loop
   itself), then a word, then a byte at a time. */
typedef uint64_t XORLANES __attribute__((vector_size(32)));

static void XorInto(PBYTE pDst, const BYTE *pSrc, ULONG dwCount) {
  ULONG i = 0;
  for (; i + sizeof(XORLANES) <= dwCount; i += sizeof(XORLANES)) {
    XORLANES vDst, vSrc;
    memcpy(&vDst, pDst + i, sizeof vDst);
    memcpy(&vSrc, pSrc + i, sizeof vSrc);
    vDst ^= vSrc;
    memcpy(pDst + i, &vDst, sizeof vDst);
  }
  for (; i + sizeof(uint64_t) <= dwCount; i += sizeof(uint64_t)) {
    uint64_t qwDst, qwSrc;
    memcpy(&qwDst, pDst + i, sizeof qwDst);
    memcpy(&qwSrc, pSrc + i, sizeof qwSrc);
    qwDst ^= qwSrc;
    memcpy(pDst + i, &qwDst, sizeof qwDst);
  }
  for (; i < dwCount; i++) pDst[i] ^= pSrc[i];
}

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
  ULONG dwDstPos = *pdwDstPos;

  if (dwTarget < dwDstPos || dwTarget > pA->dwFileSize) return FALSE;
  if (dwTarget > dwDstPos && !pA->bSource) return FALSE;
  if (!TakeSource(pA, dwTarget - dwDstPos)) return FALSE;
  if (pA->fTmp == NULL) {
    *pdwDstPos = dwTarget;
    return TRUE;
  }

  while (dwDstPos < dwTarget) {
    ULONG dwChunk = dwTarget - dwDstPos;
    if (dwChunk > COPY_BLOCK) dwChunk = COPY_BLOCK;
    PBYTE pBytes;
    size_t nRead = ReadSource(pA, dwChunk, &pBytes);
    /* The held copy holds all that the stream may take. */
    if (nRead < dwChunk && pA->pHeld != NULL) return FALSE;
    if (nRead < dwChunk) memset(pBytes + nRead, 0, dwChunk - nRead);
    WriteOut(pA, pBytes, dwChunk);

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
** file (zeros when there is none), XORs the payload into them over the
** shorter side and writes dwWriteSize bytes of the result; a tail that
** only the written side has is the payload's own bytes, written from the
** stream as they lie.  The payload, max(dwReadSize, dwWriteSize) bytes,
** has been checked to lie in the stream.  The current file's bytes pass
** through the work buffer (or are XORed where the held copy has them) in
** pieces of at most COPY_BLOCK bytes, so that a record as long as the file
** costs no copy of its payload.
*/
static BYTE ApplyRecord(APPLY *pA, const BYTE *lpPayload, ULONG dwReadSize, ULONG dwWriteSize) {
  FILE *fSrc = pA->fSrc;
  ULONG dwResultSize = dwReadSize < dwWriteSize ? dwReadSize : dwWriteSize;
  ULONG dwDone;

  if (!TakeSource(pA, dwReadSize)) return FALSE;
  if (pA->fTmp == NULL) return TRUE;

  for (dwDone = 0; dwDone < dwReadSize;) {
    ULONG dwPiece = dwReadSize - dwDone < COPY_BLOCK ? dwReadSize - dwDone : COPY_BLOCK;
    ULONG dwXor = dwResultSize > dwDone ? dwResultSize - dwDone : 0;
    size_t nRead = 0;
    PBYTE pSrc = pA->pBlock;
    if (dwXor > dwPiece) dwXor = dwPiece;

    /* Old bytes the current file does not have count as zeros; the held
       copy holds all that the stream may take. */
    if (fSrc != NULL) nRead = ReadSource(pA, dwPiece, &pSrc);
    if (nRead < dwXor && pA->pHeld != NULL) return FALSE;
    if (nRead < dwXor) memset(pSrc + nRead, 0, dwXor - nRead);
    /* Within the stretch read, exactly the XORed bytes are written. */
    XorInto(pSrc, lpPayload + dwDone, dwXor);
    WriteOut(pA, pSrc, dwXor);
    dwDone += dwPiece;
  }
  if (dwWriteSize > dwReadSize) WriteOut(pA, lpPayload + dwReadSize, dwWriteSize - dwReadSize);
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

/* Pre-check under operation 1: is fSrc the copy the entry expects?  A
   copy that fits is read whole into pHold and judged there (pA then takes
   its bytes from there); a larger one, or one whose reading fails, is
   judged through the stream, which is left at its start. */
static BYTE SourceMatches(APPLY *pA, FILE *fSrc, PBYTE pHold, ULONG dwSize, ULONG dwCksm) {
  if (pHold != NULL) {
    rewind(fSrc);
    const size_t nRead = fread(pHold, 1, SOURCE_HELD, fSrc);
    if (nRead < SOURCE_HELD && feof(fSrc) && !ferror(fSrc)) {
      pA->pHeld = pHold;
      pA->dwHeldSize = (ULONG)nRead;
      return nRead == dwSize && ~UpdateChecksum(0xFFFFFFFFu, pHold, (ULONG)nRead) == dwCksm;
    }
  }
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

  gdwWrittenCksm = 0;
  gbWrittenProven = FALSE;
  a.pHeld = NULL;
  a.dwHeldSize = a.dwHeldPos = 0;
  /* Only a copy that can be held takes a buffer for it: else the stream's
     check and the work buffer take one each, in turn. */
  PBYTE pHold = NULL;
  if (pFE->dwOperand == OP_UPGRADE && fSrc != NULL && dwSourceSize < SOURCE_HELD) {
    pHold = (PBYTE)malloc(SOURCE_HELD);
    if (pHold == NULL) return FALSE;
  }
  if (pFE->dwOperand == OP_UPGRADE && !SourceMatches(&a, fSrc, pHold, dwSourceSize, dwSourceCksm)) {
    free(pHold);
    return FALSE;
  }
  /* A copy the check did not hold gives its buffer back now. */
  if (a.pHeld == NULL) {
    free(pHold);
    pHold = NULL;
  }

  /* Without the pre-check the current copy is as long as it is. */
  a.fSrc = NULL;
  a.fTmp = NULL;
  a.bSource = fSrc != NULL;
  a.dwSourceSize = pFE->dwOperand == OP_UPGRADE || fSrc == NULL ? dwSourceSize : GetFileSize2(fSrc);
  a.dwFileSize = dwFileSize;
  a.dwSourceTaken = 0;
  a.pBlock = NULL;
  a.dwRegister = 0xFFFFFFFFu;
  a.bWrittenWhole = TRUE;
  a.dwUnstarted = 0;
  if (!(bForwards ? Forwards(&a, lpDeltaRes, dwDeltaSize, pFE) : Backwards(&a, lpDeltaRes, dwDeltaSize, pFE))) {
    free(pHold);
    return FALSE;
  }

  /* The held copy is its own work buffer. */
  if (a.pHeld == NULL) {
    a.pBlock = (PBYTE)malloc(COPY_BLOCK);
    if (a.pBlock == NULL) return FALSE;
  }
  ggSend(ghProgress1, GG_SETRANGE, GaugeUnits(dwFileSize));
  ggSend(ghProgress1, GG_SETPOSITION, 0);
  a.fSrc = fSrc;
  a.fTmp = fTmp;
  a.dwSourceTaken = 0;
  bRtn = bForwards ? Forwards(&a, lpDeltaRes, dwDeltaSize, pFE) : Backwards(&a, lpDeltaRes, dwDeltaSize, pFE);
  free(a.pBlock);
  /* The stream stands where reading it would have left it: where the
     pre-check's read left it when the rebuild took the whole copy. */
  if (a.pHeld != NULL && a.dwHeldPos != a.dwHeldSize) fseek(fSrc, (long)a.dwHeldPos, SEEK_SET);
  free(pHold);
  if (bRtn) ggSend(ghProgress1, GG_SETPOSITION, GaugeUnits(dwFileSize));
  /* Pushed out of the stream's buffer now, so that a write refused at the
     end is known here. */
  if (bRtn && fflush(fTmp) != 0) a.bWrittenWhole = FALSE;
  gdwWrittenCksm = ~a.dwRegister;
  gbWrittenProven = bRtn && a.bWrittenWhole;
  return bRtn;
}

BYTE UpgradeFile(FILE *fSrc, FILE *fTmp, PBYTE lpDeltaRes, ULONG dwDeltaSize, FILEENTRY *pFE) {
  return Rebuild(fSrc, fTmp, lpDeltaRes, dwDeltaSize, pFE, TRUE);
}

BYTE RevertFile(FILE *fSrc, FILE *fTmp, PBYTE lpDeltaRes, ULONG dwDeltaSize, FILEENTRY *pFE) {
  return Rebuild(fSrc, fTmp, lpDeltaRes, dwDeltaSize, pFE, FALSE);
}
