/*
** File checksums and sizes.  The checksum is the standard CRC-32 of a
** stream's whole contents (reflected polynomial 0xEDB88320, register
** starting at all ones, final complement), read in 256 KB blocks; the
** register update folds 64 bytes at a time where the processor can, and is
** libdeflate's elsewhere, which takes a running value the same way.
** Identification, verification and the upgrade run judge files by it.
*/
#include <libdeflate.h>

#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define CKSM_FOLDING 1
#endif

#include "env/log.h"
#include "release/release.h"
#include "os2/os2.h"

/* Large reads: each goes straight from the file into the buffer, also for
   a stream the rebuild has given a 256 KB buffer of its own (a smaller
   read would be copied through that buffer first). */
#define CKSM_BUFSIZE (256 * 1024)

/* libdeflate works on the complemented value, as zlib's crc32 does. */
static ULONG TableCrc(ULONG dwRegister, const void *pBuff, size_t nCount) {
  return ~ULONG(libdeflate_crc32(~dwRegister, pBuff, nCount));
}

#ifdef CKSM_FOLDING

/*
** Folding with carry-less multiplication, 64 bytes to an instruction, where
** the processor has it for 512-bit registers (the libdeflate at hand folds
** 16 bytes at a time).  The checksum is linear: a 128-bit lane of the
** message moved n bits further along it keeps its remainder when its two
** halves are multiplied by x^(n+32) and x^(n-32) mod P (bit-reflected,
** shifted left by one), so four registers of four lanes each fold the
** message 256 bytes at a time, then fold into one another and into one
** lane, whose 16 bytes the table finishes.  The register's value goes into
** the first four bytes.
*/
static constexpr uint64_t FoldFactor(unsigned nBits) {
  uint64_t qwRem = 1;
  for (unsigned i = 0; i < nBits; i++) {
    qwRem <<= 1;
    if ((qwRem >> 32) & 1) qwRem ^= 0x104C11DB7ull;
  }
  uint64_t qwReflected = 0;
  for (unsigned i = 0; i < 32; i++)
    if ((qwRem >> i) & 1) qwReflected |= 1ull << (31 - i);
  return qwReflected << 1;
}

#define FOLD_TARGET __attribute__((target("avx512f,avx512vl,vpclmulqdq,pclmul")))
#define FOLD_MIN 256 /* bytes: four registers' worth */

FOLD_TARGET static inline __m512i Fold512(__m512i x, __m512i k, __m512i y) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00), _mm512_clmulepi64_epi128(x, k, 0x11), y, 0x96);
}

FOLD_TARGET static inline __m128i Fold128(__m128i x, __m128i k, __m128i y) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), y);
}

FOLD_TARGET static ULONG FoldCrc(ULONG dwRegister, const BYTE *p, size_t nCount) {
  const __m512i k2048 = _mm512_set_epi64(FoldFactor(2016), FoldFactor(2080), FoldFactor(2016), FoldFactor(2080),
                                         FoldFactor(2016), FoldFactor(2080), FoldFactor(2016), FoldFactor(2080));
  const __m512i k512 = _mm512_set_epi64(FoldFactor(480), FoldFactor(544), FoldFactor(480), FoldFactor(544),
                                        FoldFactor(480), FoldFactor(544), FoldFactor(480), FoldFactor(544));
  const __m128i k128 = _mm_set_epi64x(FoldFactor(96), FoldFactor(160));
  __m512i x0 = _mm512_loadu_si512(p);
  __m512i x1 = _mm512_loadu_si512(p + 64);
  __m512i x2 = _mm512_loadu_si512(p + 128);
  __m512i x3 = _mm512_loadu_si512(p + 192);
  x0 = _mm512_xor_si512(x0, _mm512_zextsi128_si512(_mm_cvtsi32_si128((int)dwRegister)));
  p += FOLD_MIN;
  nCount -= FOLD_MIN;
  for (; nCount >= FOLD_MIN; p += FOLD_MIN, nCount -= FOLD_MIN) {
    x0 = Fold512(x0, k2048, _mm512_loadu_si512(p));
    x1 = Fold512(x1, k2048, _mm512_loadu_si512(p + 64));
    x2 = Fold512(x2, k2048, _mm512_loadu_si512(p + 128));
    x3 = Fold512(x3, k2048, _mm512_loadu_si512(p + 192));
  }
  x1 = Fold512(x0, k512, x1);
  x2 = Fold512(x1, k512, x2);
  x3 = Fold512(x2, k512, x3);
  alignas(64) BYTE abLanes[64];
  _mm512_store_si512(abLanes, x3);
  __m128i v = _mm_load_si128((const __m128i *)abLanes);
  v = Fold128(v, k128, _mm_load_si128((const __m128i *)(abLanes + 16)));
  v = Fold128(v, k128, _mm_load_si128((const __m128i *)(abLanes + 32)));
  v = Fold128(v, k128, _mm_load_si128((const __m128i *)(abLanes + 48)));
  _mm_store_si128((__m128i *)abLanes, v);
  return TableCrc(TableCrc(0, abLanes, 16), p, nCount);
}

static BYTE CanFold(void) {
  static const BYTE bCan = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                           __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("pclmul");
  return bCan;
}
#endif

ULONG UpdateChecksum(ULONG dwRegister, const void *pBuff, ULONG dwCount) {
#ifdef CKSM_FOLDING
  if (dwCount >= FOLD_MIN && CanFold()) return FoldCrc(dwRegister, (const BYTE *)pBuff, dwCount);
#endif
  return TableCrc(dwRegister, pBuff, dwCount);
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

/* The same sum over a stream just opened (at its start, nothing read yet)
   that the caller closes next: nothing to rewind on either side, and the
   stream is read without a buffer of its own, so that each read goes
   straight from the file into the work buffer (no status query to size a
   stream buffer, and the end of the file costs the one read that finds
   it).  Whatever the file holds when it is read is summed: one that grew
   or shrank since its status was taken is judged by its real contents. */
ULONG GetFreshFileChecksum(FILE *fFile) {
  ULONG dwRegister = 0xFFFFFFFFu;
  if (fFile == NULL) return ~dwRegister;

  BYTE *pBuff = (BYTE *)malloc(CKSM_BUFSIZE);
  if (pBuff == NULL) {
    char canMsg[256];
    snprintf(canMsg, sizeof canMsg, "Failed to alloc memory on line %d in %s", 597, "utils");
    LogWrite1(canMsg, 0);
    return 0;
  }
  setvbuf(fFile, NULL, _IONBF, 0);
  for (;;) {
    size_t nRead = fread(pBuff, 1, CKSM_BUFSIZE, fFile);
    if (nRead == 0) break; /* end of file, or a read error: judged like the end */
    dwRegister = UpdateChecksum(dwRegister, pBuff, ULONG(nRead));
    if (nRead < CKSM_BUFSIZE) break; /* the stream has met its end or an error */
  }
  free(pBuff);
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
