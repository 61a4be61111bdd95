/*
** Installation discovery: whether the product is running, where its
** program and data directories are, and the reader of its settings file.
** FindVeltaProgram and FindVeltaData allocate their 257-byte buffers
** (gpVeltaProgram, gpVeltaData) whether or not they find the directory.
*/
#pragma once

#include "os2/os2def.h"

BOOL IsVeltaRunning(void);
BOOL FindVeltaProgram(void);
BOOL FindVeltaData(void);
void GetPrivateProfileString(const char *pSec, const char *pTarget, const char *pDef, char *pRtn, ULONG wLen,
                             const char *pFile);
