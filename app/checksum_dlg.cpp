/*
** The package integrity check (dialog 401).  The program carries its
** package in its own file, so before anything reads it the dialog adds up
** every byte of the file and compares the sum with the one stored when the
** package was built.  The container keeps that stored sum in the last four
** bytes of the file (its archive comment); the sum covers every other byte.
** The gauge gets its range, a position at every hundredth of the file and
** the full size at the end.  Nothing here is logged: start-up ends the
** program when the dialog's result is not 1.
*/
#include <cstring>

#include "app/upvelta.h"
#include "os2/os2.h"
#include "shell/gauge.h"
#include "shell/globals.h"
#include "shell/ids.h"
#include "shell/utils.h"

#define WM_CHECKSUM (WM_USER + 1)
#define CKSM_STORED 4 /* bytes of the stored sum, last in the file */
/* Read size: below malloc's threshold for a mapping of its own, whose pages
   would all be faulted in afresh; the gauge steps do not depend on it. */
#define CKSM_BLOCK (64 * 1024)

/*
** The sum of the bytes, modulo 2^32.  With SSE2 (every x86-64) sixteen at a
** time: PSADBW adds each half of a 16-byte block into a 64-bit lane, so the
** loop runs at the speed of memory.  Elsewhere eight at a time: a 64-bit
** word's even and odd bytes are added into four 16-bit lanes, which hold
** the sum of up to 128 words (2 x 255 each) before the lanes are added up.
*/
#if defined(__SSE2__)
#include <emmintrin.h>

static ULONG SumBytes(const BYTE *pBytes, size_t nCount) {
  const __m128i xZero = _mm_setzero_si128();
  __m128i xSum0 = xZero, xSum1 = xZero;
  size_t i = 0;
  for (; i + 32 <= nCount; i += 32) {
    const __m128i xA = _mm_loadu_si128((const __m128i *)(pBytes + i));
    const __m128i xB = _mm_loadu_si128((const __m128i *)(pBytes + i + 16));
    xSum0 = _mm_add_epi64(xSum0, _mm_sad_epu8(xA, xZero));
    xSum1 = _mm_add_epi64(xSum1, _mm_sad_epu8(xB, xZero));
  }
  const __m128i xSum = _mm_add_epi64(xSum0, xSum1);
  ULONG dwSum = (ULONG)_mm_cvtsi128_si32(xSum) + (ULONG)_mm_cvtsi128_si32(_mm_unpackhi_epi64(xSum, xSum));
  for (; i < nCount; i++) dwSum += pBytes[i];
  return dwSum;
}
#else
#define SUM_WORDS 128 /* words summed in 16-bit lanes before they could overflow */

static ULONG FoldLanes(uint64_t qwLanes) {
  return (ULONG)(qwLanes & 0xFFFF) + (ULONG)((qwLanes >> 16) & 0xFFFF) + (ULONG)((qwLanes >> 32) & 0xFFFF) +
         (ULONG)(qwLanes >> 48);
}

static uint64_t AddLanes(const BYTE *pBytes, size_t nWords) {
  const uint64_t qwLow = 0x00FF00FF00FF00FFull;
  uint64_t qwLanes = 0;
  for (size_t i = 0; i < nWords; i++) {
    uint64_t qwWord;
    memcpy(&qwWord, pBytes + 8 * i, sizeof qwWord);
    qwLanes += (qwWord & qwLow) + ((qwWord >> 8) & qwLow);
  }
  return qwLanes;
}

static ULONG SumBytes(const BYTE *pBytes, size_t nCount) {
  ULONG dwSum = 0;
  for (; nCount >= 8 * SUM_WORDS; pBytes += 8 * SUM_WORDS, nCount -= 8 * SUM_WORDS)
    dwSum += FoldLanes(AddLanes(pBytes, SUM_WORDS));
  dwSum += FoldLanes(AddLanes(pBytes, nCount / 8));
  pBytes += nCount / 8 * 8;
  for (size_t i = 0; i < nCount % 8; i++) dwSum += pBytes[i];
  return dwSum;
}
#endif

static void ShowOpenFailure(void) {
  WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, gpStrings[MSG_CANNOT_VERIFY], gpStrings[MSG_CAPTION], 0, MB_OK | MB_ERROR);
}

BOOL GetModuleChecksum(HWND hDlg, HWND hProgress) {
  ULONG dwCalculated = 0;
  ULONG dwExtracted = 0;
  HMODULE hMod = NULLHANDLE;
  char canModule[CCHMAXTEXT] = "";
  (void)hDlg;

  if (DosQueryModuleHandle(gcanModuleName, &hMod) != NO_ERROR ||
      DosQueryModuleName(hMod, sizeof(canModule), canModule) != NO_ERROR) {
    ShowOpenFailure();
    return FALSE;
  }
  FILE *fModule = fopen(canModule, "rb");
  if (fModule == NULL) {
    ShowOpenFailure();
    return FALSE;
  }

  fseek(fModule, 0, SEEK_END);
  long lEnd = ftell(fModule);
  /* A file that cannot hold a stored sum, or that the 32-bit size cannot
     describe, cannot pass. */
  if (lEnd < CKSM_STORED || (unsigned long)lEnd > 0xFFFFFFFFul) {
    fclose(fModule);
    return FALSE;
  }
  ULONG dwFileSize = (ULONG)lEnd;
  BYTE abStored[CKSM_STORED] = {};
  fseek(fModule, (long)(dwFileSize - CKSM_STORED), SEEK_SET);
  if (fread(abStored, 1, CKSM_STORED, fModule) != CKSM_STORED) {
    fclose(fModule);
    return FALSE;
  }
  dwExtracted =
      (ULONG)abStored[0] | ((ULONG)abStored[1] << 8) | ((ULONG)abStored[2] << 16) | ((ULONG)abStored[3] << 24);
  rewind(fModule);

  /* Any program file is far above 100 bytes; a smaller one steps by 1. */
  ULONG dwTick = dwFileSize / 100;
  if (dwTick == 0) dwTick = 1;
  WinSendMsg(hProgress, WM_COMMAND, MPFROMSHORT(GG_SETRANGE), MPFROMLONG(dwFileSize));

  BYTE *pBlock = (BYTE *)malloc(CKSM_BLOCK);
  if (pBlock == NULL) {
    fclose(fModule);
    return FALSE;
  }
  ULONG dwPos = 0;
  ULONG dwNextTick = 0;
  while (dwPos < dwFileSize) {
    size_t nRead = fread(pBlock, 1, CKSM_BLOCK, fModule);
    if (nRead == 0) break; /* a short file sums what it has, and fails */
    dwCalculated += SumBytes(pBlock, nRead);
    ULONG dwEnd = dwPos + (ULONG)nRead;
    /* The positions a byte-at-a-time pass reports: every multiple of the
       tick below the file's size. */
    while (dwNextTick < dwEnd) {
      WinSendMsg(hProgress, WM_COMMAND, MPFROMSHORT(GG_SETPOSITION), MPFROMLONG(dwNextTick));
      if (dwNextTick > 0xFFFFFFFFu - dwTick) {
        dwNextTick = dwFileSize;
        break;
      }
      dwNextTick += dwTick;
    }
    dwPos = dwEnd;
  }
  free(pBlock);
  WinSendMsg(hProgress, WM_COMMAND, MPFROMSHORT(GG_SETPOSITION), MPFROMLONG(dwFileSize));
  fclose(fModule);

  /* The stored bytes were added with the rest; take them out again. */
  for (int i = 0; i < CKSM_STORED; i++) dwCalculated -= abStored[i];
  return dwPos == dwFileSize && dwCalculated == dwExtracted;
}

MRESULT ChecksumDlgProc(HWND hDlg, ULONG ulMsg, MPARAM mp1, MPARAM mp2) {
  switch (ulMsg) {
    case WM_INITDLG:
      WinSetDlgItemText(hDlg, IDC_CHECKMSG, gpStrings[MSG_VERIFYING]);
      hTotalGauge = ggReplaceWithGauge(hDlg, IDC_CHECKGAUGE);
      WinShowWindow(hTotalGauge, TRUE);
      CenterWindow(hDlg);
      WinPostMsg(hDlg, WM_CHECKSUM, MPVOID, MPVOID);
      return MRFROMLONG(FALSE);

    case WM_CHECKSUM:
      if (GetModuleChecksum(hDlg, hTotalGauge)) {
        WinDismissDlg(hDlg, 1);
        return MRFROMLONG(TRUE);
      }
      /* The failure text first, then the gauge goes and uncovers Cancel. */
      WinSetDlgItemText(hDlg, IDC_CHECKMSG, gpStrings[MSG_INTEGRITY_FAILED]);
      WinShowWindow(hTotalGauge, FALSE);
      WinShowWindow(WinWindowFromID(hDlg, IDC_CHECKMSG), TRUE);
      return MRFROMLONG(FALSE);

    case WM_COMMAND:
      if (SHORT1FROMMP(mp1) == IDC_CHECKCANCEL) {
        WinDismissDlg(hDlg, 0);
        return MRFROMLONG(0);
      }
      break;
  }
  return WinDefDlgProc(hDlg, ulMsg, mp1, mp2);
}
