/*
** Control Program services: module resources, memory objects, file moves,
** file-system information, module handles and names, current drive and
** directory.  Paths are guest paths ("C:\VELTA\VELTA.EXE", "DATA\X.DAT");
** the drive table (layer.h) maps them onto the host.
*/
#pragma once

#include "os2/os2def.h"

/* Result codes.  The numbers follow the customary DOS/OS/2 values. */
#define NO_ERROR 0
#define ERROR_INVALID_FUNCTION 1
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_INVALID_DRIVE 15
#define ERROR_CURRENT_DIRECTORY 16
#define ERROR_NOT_SAME_DEVICE 17
#define ERROR_WRITE_FAULT 29
#define ERROR_READ_FAULT 30
#define ERROR_SHARING_VIOLATION 32
#define ERROR_HANDLE_DISK_FULL 39
#define ERROR_FILE_EXISTS 80
#define ERROR_INVALID_PARAMETER 87
#define ERROR_BUFFER_OVERFLOW 111
#define ERROR_INVALID_NAME 123
#define ERROR_MOD_NOT_FOUND 126
#define ERROR_FILENAME_EXCED_RANGE 206
#define ERROR_ALREADY_RESET 300
#define ERROR_RESOURCE_NOT_FOUND 1814

/* Memory flags. */
#define PAG_READ 0x0001
#define PAG_WRITE 0x0002
#define PAG_EXECUTE 0x0004
#define PAG_GUARD 0x0008
#define PAG_COMMIT 0x0010
#define PAG_DECOMMIT 0x0020
#define OBJ_TILE 0x0040
#define PAG_DEFAULT 0x0400

/* Resource types. */
#define RT_POINTER 1
#define RT_BITMAP 2
#define RT_MENU 3
#define RT_DIALOG 4
#define RT_STRING 5
#define RT_RCDATA 9

/* File-system information. */
#define FSIL_ALLOC 1

#pragma pack(push, 1)
typedef struct _FSALLOCATE { /* 18 bytes, as the platform lays it out */
  ULONG idFileSystem;
  ULONG cSectorUnit; /* sectors per allocation unit */
  ULONG cUnit;       /* allocation units in all */
  ULONG cUnitAvail;  /* allocation units free */
  USHORT cbSector;   /* bytes per sector */
} FSALLOCATE, *PFSALLOCATE;
#pragma pack(pop)
static_assert(sizeof(FSALLOCATE) == 18, "FSALLOCATE is 18 bytes");

APIRET DosGetResource(HMODULE hmod, ULONG idType, ULONG idName, PPVOID ppb);
APIRET DosQueryResourceSize(HMODULE hmod, ULONG idType, ULONG idName, PULONG pcb);
APIRET DosFreeResource(PVOID pb);

APIRET DosAllocMem(PPVOID ppb, ULONG cb, ULONG flag);
APIRET DosSetMem(PVOID pb, ULONG cb, ULONG flag);
APIRET DosFreeMem(PVOID pb);

APIRET DosMove(PCSZ pszOld, PCSZ pszNew);
/* Between the two, a request to end the process (hang-up, interrupt, quit,
   terminate) waits; it acts when the outermost exit is reached.  The
   nesting after the call is stored when the pointer is not null. */
APIRET DosEnterMustComplete(PULONG pulNesting);
APIRET DosExitMustComplete(PULONG pulNesting);
/* From DosCatchEndRequests(TRUE) on, a hang-up, interrupt or terminate
   request is recorded instead of ending the process, until
   DosCatchEndRequests(FALSE) gives the signals back their earlier
   handling.  DosQueryEndRequest returns the first request recorded (its
   signal number), 0 while none came. */
APIRET DosCatchEndRequests(BOOL fCatch);
ULONG DosQueryEndRequest(void);
APIRET DosQueryFSInfo(ULONG disknum, ULONG infolevel, PVOID pBuf, ULONG cbBuf);

/* The in-use index, this layer's own service: a file that another process
   runs is in use.  Where the kernel refuses writers to a running file, the
   file itself answers, when it is opened for writing; elsewhere, and for a
   file the layer may not open so, finding out takes one look at every
   process.  After DosSnapshotInUse the first check that needs that look
   takes it and keeps what it saw; until DosReleaseInUse those checks judge
   "runs" by it, so that a batch of changes costs at most one look whatever
   the number of files.  Called again it looks anew at the next such check.
   Without an index each such check looks for itself.  Locks are always
   checked on the file itself. */
APIRET DosSnapshotInUse(void);
APIRET DosReleaseInUse(void);

APIRET DosQueryModuleHandle(PCSZ pszModname, PHMODULE phmod);
APIRET DosQueryModuleName(HMODULE hmod, ULONG cbName, PCHAR pch);

APIRET DosSetCurrentDir(PCSZ pszDir);
APIRET DosSetDefaultDisk(ULONG disknum);
APIRET DosQueryCurrentDisk(PULONG pdisknum, PULONG plogical);
APIRET DosQueryCurrentDir(ULONG disknum, PBYTE pBuf, PULONG pcbBuf);
