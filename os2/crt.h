/*
** The C library as the application modules see it: the usual names, taking
** guest paths ("C:\VELTA\X.EXE", "UPTMP001.TMP") and obeying the platform's
** file rules:
**   - a file without write bits is read-only: opening it for writing or
**     update, deleting it or renaming over it fails, also for root;
**     chmod(path, S_IWRITE) makes it writable again, chmod(path, S_IREAD)
**     read-only;
**   - a file that another process holds a lock on or executes is in use:
**     it cannot be opened for writing or update, deleted or renamed;
**   - rename never replaces an existing file;
**   - a directory is never opened as a file, in any mode (EACCES);
**   - a file without read bits cannot be opened for reading (EACCES);
**   - nothing is created, written, truncated, deleted, renamed or given
**     attributes through a path that leaves its drive's root, and in a
**     directory that others may write no link is followed for it (EACCES);
**   - only a regular file is opened, in any mode: a FIFO, socket or device
**     is refused (EACCES), and the open never waits for one;
**   - fopen's 'x' makes the file new: a name already there, a link
**     included, fails with EEXIST and is never followed; 'o' opens only a
**     file of one name reached through no link (a link or a hard link in
**     its place is refused, EACCES).
** strupr, stricmp and strnicmp are the platform's (letters a to z only, as
** in the C locale); time reads the layer's clock (OS2_CLOCK).
** Beyond the usual names: fsync(fileno(f)) and _syncdir(dir) make a file's
** contents or a directory's entries durable; _syncstart(fileno(f)) starts
** writing a file's data to the disk without waiting, so that a later fsync
** of it finds the work done; _fsyncall(fds, errors, n) flushes n open files
** at once, each counted by the fault seam as one fsync, in their order,
** and tells each file's answer; _copyperm(from, to) gives a
** new file the permission bits of another, and its owner and group when
** the program runs as root; _replace(from, to) moves a file over another
** (the rules above still refuse a read-only or in-use target, and a
** directory); _link(from, to) gives a file a second name; _exactnames(1)
** makes every later path's last component match only as given (a name
** that differs in case is another file); _lockdir(dir) takes the
** directory for this process alone until _unlockdir or the process's end;
** _dirnames(dir, visit, context) calls visit(name, context) for each name
** of the directory (exactly as on disk, "." and ".." among them; a nonzero
** answer stops it), from the listing the layer keeps for lookups without
** case while the directory shows no change since, so that one status query
** of the directory answers for every name it does not hold;
** _fopenahead(names, n, mode) has helper threads open the files named next
** and read their first bytes while the caller works, which its fopen calls
** then take in order (_endahead ends it).
** Every call passes the fault seam (layer.h).  Include this after any
** system header; it maps the names with function-like macros (the layer's
** own sources define OS2_NO_CRT_NAMES to see the host's).
*/
#pragma once

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>
#include <utime.h>

#ifndef S_IREAD
#define S_IREAD S_IRUSR
#endif
#ifndef S_IWRITE
#define S_IWRITE S_IWUSR
#endif

FILE* Os2_fopen(const char* path, const char* mode);
int Os2_fclose(FILE* f);
size_t Os2_fread(void* buf, size_t size, size_t n, FILE* f);
size_t Os2_fwrite(const void* buf, size_t size, size_t n, FILE* f);
int Os2_fputs(const char* s, FILE* f);
int Os2_fprintf(FILE* f, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int Os2_remove(const char* path);
int Os2_rename(const char* oldpath, const char* newpath);
int Os2_chmod(const char* path, int mode);
int Os2_utime(const char* path, const struct utimbuf* times);
int Os2_mkdir(const char* path);
int Os2_chdir(const char* path);
int Os2_stat(const char* path, struct stat* buf);
char* Os2_getenv(const char* name);
char* Os2_getcwd(char* buf, size_t size);
void Os2_searchenv(const char* name, const char* envvar, char* pathname);
void* Os2_calloc(size_t n, size_t size);
void* Os2_malloc(size_t size);
int Os2_getdrive(void);
char* Os2_strupr(char* s);
int Os2_stricmp(const char* a, const char* b);
int Os2_strnicmp(const char* a, const char* b, size_t n);
time_t Os2_time(time_t* t);
/* Durability and permissions (sync.cpp). */
int Os2_fsync(int fd);             /* an open file's data and dates to the disk */
int Os2_syncdir(const char* path); /* a directory's names made, removed or moved */
int Os2_syncstart(int fd);         /* the writing begun; no promise until fsync */
/* Flushes count open files at once (their waits for the disk overlap);
   errors[i] is file i's answer (0 or an errno).  0 when every file is on
   the disk, else -1 with errno the first failure's in file order. */
int Os2_fsyncall(const int* fds, int* errors, unsigned count);
int Os2_copyperm(const char* from, const char* to); /* permission bits; owner and group for root */
/* Announces the files about to be opened, in order, all in one mode (only
   an update mode, "r+...", is taken up): helper threads open them ahead and
   read their first bytes, and each fopen of the next announced name in
   that mode takes what was opened.  Results are those of the opens made
   one by one.  A further call adds names; _endahead ends the batch and
   closes whatever was not taken (any change of ours ends it too).  With no
   names it only has the helpers made ready for names to come. */
void Os2_fopenahead(const char* const* names, unsigned count, const char* mode);
void Os2_endahead(void);
/* Changing an installation (exclusive.cpp). */
int Os2_replace(const char* from, const char* to); /* a move over an existing file (not read-only, not in use) */
int Os2_link(const char* from, const char* to);    /* a second name for a file; never replaces */
void Os2_exactnames(int exact);                    /* nonzero: a file name is never matched without case */
int Os2_lockdir(const char* path);                 /* handle, or -1 (EBUSY: another process holds it) */
void Os2_unlockdir(int handle);
/* 0, or -1 with errno (no such directory, not a directory, not readable). */
int Os2_dirnames(const char* path, int (*visit)(const char* name, void* context), void* context);

#ifndef OS2_NO_CRT_NAMES
#define fopen(p, m) Os2_fopen(p, m)
#define fclose(f) Os2_fclose(f)
#define fread(b, s, n, f) Os2_fread(b, s, n, f)
#define fwrite(b, s, n, f) Os2_fwrite(b, s, n, f)
#define fputs(s, f) Os2_fputs(s, f)
#define fprintf(f, ...) Os2_fprintf(f, __VA_ARGS__)
#define remove(p) Os2_remove(p)
#define rename(a, b) Os2_rename(a, b)
#define chmod(p, m) Os2_chmod(p, m)
#define utime(p, t) Os2_utime(p, t)
#define mkdir(p) Os2_mkdir(p)
#define chdir(p) Os2_chdir(p)
#define stat(p, b) Os2_stat(p, b)
#define getenv(n) Os2_getenv(n)
#define getcwd(b, s) Os2_getcwd(b, s)
#define _searchenv(n, e, p) Os2_searchenv(n, e, p)
#define calloc(n, s) Os2_calloc(n, s)
#define malloc(s) Os2_malloc(s)
#define _getdrive() Os2_getdrive()
#define strupr(s) Os2_strupr(s)
#define stricmp(a, b) Os2_stricmp(a, b)
#define strnicmp(a, b, n) Os2_strnicmp(a, b, n)
#define time(t) Os2_time(t)
#define fsync(fd) Os2_fsync(fd)
#define _syncdir(p) Os2_syncdir(p)
#define _syncstart(fd) Os2_syncstart(fd)
#define _fsyncall(fds, errors, n) Os2_fsyncall(fds, errors, n)
#define _copyperm(a, b) Os2_copyperm(a, b)
#define _fopenahead(names, n, m) Os2_fopenahead(names, n, m)
#define _endahead() Os2_endahead()
#define _replace(a, b) Os2_replace(a, b)
#define _link(a, b) Os2_link(a, b)
#define _exactnames(on) Os2_exactnames(on)
#define _lockdir(p) Os2_lockdir(p)
#define _unlockdir(h) Os2_unlockdir(h)
#define _dirnames(p, v, c) Os2_dirnames(p, v, c)
#endif /* OS2_NO_CRT_NAMES */
