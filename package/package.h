/*
** The package: which resource holds what, the packed records of the
** version resource and the file entries, access to the resources, and the
** decompression of the compressed ones into memory blocks.
*/
#pragma once

#include <cstddef>

#include "os2/os2def.h"

/* Kinds of FindAndLoadRes. */
#define RES_VERSION 1
#define RES_FILEENTRY 2
#define RES_DELTA 3
#define RES_TEMPLATE 4

#define RESID_VERSION 1
#define RESID_FILEENTRY_BASE 1000 /* file entry of file n: RT_RCDATA, 1000 + n */
#define RESTYPE_DELTA_BASE 1000   /* delta of file n: type 1000 + n ... */
#define RESID_DELTA 1026          /* ... id 1026 */
#define RESID_TEMPLATE 1027       /* template t: type t, id 1027 */
#define FIRST_TEMPLATE 101
#define MAX_FILEENTRIES 255

/* File operations. */
#define OP_UPGRADE 1
#define OP_REPLACE 2
#define OP_WITHDRAW 4

#define CCHLABEL 30 /* label field: text, bars up to 29 characters, NUL */

/* The package header, at offset 0 of the version resource (84 bytes). */
#pragma pack(push, 1)
typedef struct _VERSIONENTRY {
  char canOldVersion[CCHLABEL];
  char canNewVersion[CCHLABEL];
  uint32_t dwOldInitCksm;    /* sum of dwOldSize */
  uint32_t dwNewInitCksm;    /* sum of dwNewSize */
  uint32_t dwOldVersionCksm; /* sum of ~dwOldCksm */
  uint32_t dwNewVersionCksm; /* sum of ~dwNewCksm */
  uint32_t dwNumFileEntry;
  uint32_t dwNeededDiskSpace; /* KB */
} VERSIONENTRY;
#pragma pack(pop)
static_assert(sizeof(VERSIONENTRY) == 84, "VERSIONENTRY is 84 bytes");
#define ITEM_LIST_OFFSET sizeof(VERSIONENTRY) /* the file list follows the header */

/* Head of one item of the file list; the name and its NUL follow. */
typedef struct _VERSIONITEM {
  uint32_t dwNameLen;
  uint32_t dwOperand;
  uint32_t dwFileEntry;
} VERSIONITEM;
static_assert(sizeof(VERSIONITEM) == 12, "VERSIONITEM is 12 bytes");

/* The per-file record, after the name's NUL in a file-entry resource. */
typedef struct _FILEENTRY {
  uint32_t dwOperand;
  uint32_t dwOldSize;
  uint32_t dwNewSize;
  uint32_t dwOldCksm;
  uint32_t dwNewCksm;
  uint32_t dwOldDate; /* time_t seconds, signed */
  uint32_t dwNewDate;
  uint32_t dwTotalDeltas;
} FILEENTRY;
static_assert(sizeof(FILEENTRY) == 32, "FILEENTRY is 32 bytes");

/* Resource access. */
PVOID FindAndLoadRes(ULONG dwNum, LONG iType, PULONG pdwSize);
void StripString(char *pTarget);

/* The item at *pdwCursor of a version resource of dwResSize bytes: its head
   copied into *pItem, the cursor moved past its name's NUL, and the name
   returned; NULL, with nothing moved, when the head or the name runs past
   the resource. */
const char *ReadVersionItem(const BYTE *lpRes, ULONG dwResSize, ULONG *pdwCursor, VERSIONITEM *pItem);
/* The name that opens a file-entry resource of dwSize bytes, with the record
   after its NUL copied into *pFE; NULL, with nothing copied, when the name or
   the record runs past the resource. */
const char *ReadFileEntry(const void *lpRes, ULONG dwSize, FILEENTRY *pFE);

/*
** The package's records held against each other before anything acts on
** them (check.cpp): the item list (numbers, bare and distinct names,
** operations), each file entry and delta resource against its item, the
** template table (a bare name for each template resource and the other way
** round), the stated sizes against what their resources can hold and the
** room the package asks for, the release totals against the entries.
** FALSE after a log line saying what is wrong; the caller shows the
** package's error box.  A missing version resource is FALSE without a line.
*/
BYTE CheckPackage(void);
#define MAX_PACKAGE_TEMPLATES 4096
/* An implode stream yields at most MAX_EXPANSION bytes per byte: no match
   is longer than 518 bytes, and none costs fewer than 24 bits (172.7 bytes
   per byte). */
#define MAX_EXPANSION 174
/* Whether a compressed resource of dwResSize bytes can decode to dwStated. */
BYTE StatedSizeFits(ULONG dwStated, ULONG dwResSize);

/* Decompression. */
typedef struct _EXPPARAM {
  PBYTE pSrc;
  PBYTE pDst;
  ULONG dwSrcOffset;
  ULONG dwDstOffset;
  ULONG dwCompressedSize;
  ULONG dwUnCompressedSize;
  BYTE bOverflow; /* the decoder handed over more than the block holds */
} EXPPARAM;

BYTE Decompress(PVOID pInBuff, ULONG dwInBuffSize, PVOID *phOutBuff, PULONG pdwOutSize);
/* The same, into the caller's block *phBlock of *pdwBlockSize committed
   bytes (NULL and 0 at first), replaced by a larger one when the stream
   does not fit; the block stays the caller's (MemFree) on every path.
   *phStream is the decoded stream of *pdwOutSize bytes (the block; bytes
   not decoded are zeros), or NULL when there is none to hand over. */
BYTE DecompressInto(PVOID pInBuff, ULONG dwInBuffSize, PVOID *phBlock, PULONG pdwBlockSize, PVOID *phStream,
                    PULONG pdwOutSize);
unsigned ReadData(char *pBuff, unsigned *pnSize, void *pParam);
void WriteData(char *pBuff, unsigned *pnSize, void *pParam);

PVOID MemAlloc(ULONG dwSize);
PVOID MemLock(PVOID hMem, ULONG dwSize);
void MemUnlock(PVOID hMem, ULONG dwSize);
void MemFree(PVOID hMem);
void Memcopy(PVOID pDst, const void *pSrc, LONG iSize);
