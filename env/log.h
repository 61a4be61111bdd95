/*
** The upgrade log: a working log in the temporary directory during the
** run, appended to UPGRADE.LOG in the program directory at shut-down.
*/
#pragma once

#include <cstdio>

#include "os2/os2def.h"

/* The working log's path, once LogInit has made it. */
extern char gcanLogFile[256];

BYTE LogInit(void);
void LogWrite1(const char *lpMsg, LONG iLevel);
/* Two lines at once, each as LogWrite1 writes it (an empty or null text
   writes none), on the disk together: for a step whose lines have nothing
   between them that could stop the program. */
void LogWrite1Lines(const char *lpFirst, LONG iFirst, const char *lpSecond, LONG iSecond);
/* Lines that may reach the disk later: those of a step that changes
   nothing, held back and written, whole and in order, with the next line
   that is written or at LogWriteHeld.  A program that ends in between
   loses them, and only them. */
void LogHold1Lines(const char *lpFirst, LONG iFirst, const char *lpSecond, LONG iSecond);
/* The held lines on the disk now. */
void LogWriteHeld(void);
void LogWrite2(ULONG nStringId, LONG iLevel);
/* Copies the rest of one stream to another in large blocks, bytes as they
   are; FALSE when a read fails or a write does not take its block whole. */
BYTE LogCopyRest(FILE *fFrom, FILE *fTo);
void LogClose(void);
