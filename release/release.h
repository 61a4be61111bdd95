/*
** File checksums and sizes: the standard CRC-32 of a stream's whole
** contents and the two size queries.  Identification and verification of
** the installed release build on these.
*/
#pragma once

#include <cstdio>

#include "os2/os2def.h"

ULONG GetFileChecksum(FILE *fFile);
/* The same checksum of a stream just opened, nothing read from it yet, that
   the caller closes next: read from where it stands, not rewound. */
ULONG GetFreshFileChecksum(FILE *fFile);
/* The running register of that checksum over dwCount more bytes: no initial
   value and no final complement of its own (start at 0xFFFFFFFF, complement
   at the end). */
ULONG UpdateChecksum(ULONG dwRegister, const void *pBuff, ULONG dwCount);
ULONG GetFileSize2(FILE *fFile);
ULONG GetFileSize3(const char *lpFile);

/*
** Identification and verification of the installed release (identify.cpp).
** IdentifyVeltaVersion returns 0 (no version resource), 1 (neither release
** installed), 2 (old release: upgrade), 3 (new release: revert) or 5 (not
** enough free space); VerifyVeltaVersion and VerifyFiles return 2 when every
** file matches the release found.  lpVersionItems is the item list at
** ITEM_LIST_OFFSET of the version resource.
*/
LONG IdentifyVeltaVersion(char *lpSrc, char *lpDst);
LONG VerifyVeltaVersion(void);
/*
** A verification that passed leaves its look at the machine's processes
** held (gbVerifiedInUse): the run that follows judges the files it makes
** itself by it, as they were not there when it was taken.  Whoever does
** not go on to the run lets it go (ReleaseVerifiedInUse); the run takes
** it over.
*/
extern BYTE gbVerifiedInUse;
/* Set by the wizard when it verifies straight after an identification
   that passed: the package, the program's own module and the same for the
   whole process, was checked there, and VerifyVeltaVersion takes that
   check instead of making it again.  Verification clears it. */
extern BYTE gbPackageChecked;
void ReleaseVerifiedInUse(void);
LONG DetermineMode(PBYTE lpVersionItems, ULONG dwNumFiles);
LONG VerifyFiles(PBYTE lpVersionItems, ULONG dwNumFiles);
ULONG GetAvailableSpace(const char *lpDir);
/* The box that says the package has no version resource (message 29). */
void ShowNoVersionBox(void);
