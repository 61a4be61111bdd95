/*
** Basic types of the OS/2 personality layer.  The application modules are
** written against these names; every 32-bit type is exactly 32 bits, since
** the package's packed records depend on it.  Handles are 32-bit numbers;
** message parameters are pointer-sized so that they can carry addresses.
*/
#pragma once

#include <cstdint>

typedef uint32_t ULONG;
typedef ULONG* PULONG;
typedef int32_t LONG;
typedef LONG* PLONG;
typedef uint16_t USHORT;
typedef USHORT* PUSHORT;
typedef int16_t SHORT;
typedef uint8_t UCHAR;
typedef uint8_t BYTE;
typedef BYTE* PBYTE;
typedef char CHAR;
typedef char* PCHAR;
typedef char* PSZ;
typedef const char* PCSZ;
typedef void VOID;
typedef void* PVOID;
typedef PVOID* PPVOID;

typedef ULONG BOOL; /* the platform's boolean: 32 bits */
typedef BOOL* PBOOL;
typedef ULONG APIRET; /* result of a Control Program call: 0 is success */

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef ULONG LHANDLE;
typedef LHANDLE HAB;
typedef LHANDLE HMQ;
typedef LHANDLE HWND;
typedef LHANDLE HPS;
typedef LHANDLE HMODULE;
typedef LHANDLE HPOINTER;
typedef HMODULE* PHMODULE;
typedef HWND* PHWND;

#define NULLHANDLE ((LHANDLE)0)

typedef PVOID MPARAM;
typedef PVOID MRESULT;

/* Message-parameter packing. */
#define MPVOID ((MPARAM)0)
#define MPFROMP(p) ((MPARAM)(p))
#define MPFROMLONG(l) ((MPARAM)(uintptr_t)(ULONG)(l))
#define MPFROMSHORT(s) ((MPARAM)(uintptr_t)(USHORT)(s))
#define MPFROM2SHORT(s1, s2) ((MPARAM)(uintptr_t)(((ULONG)(USHORT)(s1)) | ((ULONG)(USHORT)(s2) << 16)))
#define PVOIDFROMMP(mp) ((PVOID)(mp))
#define LONGFROMMP(mp) ((ULONG)(uintptr_t)(mp))
#define SHORT1FROMMP(mp) ((USHORT)(uintptr_t)(mp))
#define SHORT2FROMMP(mp) ((USHORT)((uintptr_t)(mp) >> 16))
#define MRFROMLONG(l) ((MRESULT)(uintptr_t)(ULONG)(l))
#define LONGFROMMR(mr) ((ULONG)(uintptr_t)(mr))
#define MRFROMP(p) ((MRESULT)(p))

typedef struct _POINTL {
  LONG x;
  LONG y;
} POINTL, *PPOINTL;

typedef struct _RECTL {
  LONG xLeft;
  LONG yBottom;
  LONG xRight;
  LONG yTop;
} RECTL, *PRECTL;
