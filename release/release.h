/*
** File checksums and sizes: the standard CRC-32 of a stream's whole
** contents and the two size queries.  Identification and verification of
** the installed release build on these.
*/
#pragma once

#include <cstdio>

#include "os2/os2def.h"

ULONG GetFileChecksum(FILE *fFile);
ULONG GetFileSize2(FILE *fFile);
ULONG GetFileSize3(const char *lpFile);
