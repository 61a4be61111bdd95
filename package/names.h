/*
** The names a package may give its files and templates: bare names of a
** file in the program or data directory.  The installer refuses any other
** name before it touches a file; the builder refuses to write one.
*/
#pragma once

/* Longest name: the backup name adds up to three digits and ".ZQV" to
   the name cut before its first dot, and must still fit 255 characters. */
#define MAX_PACKAGE_NAME 248

/* NULL when lpName is a bare name, else why it is not (a short text):
   empty, longer than MAX_PACKAGE_NAME, "." or "..", or holding a drive
   colon, a separator of either kind or a control character. */
const char *PackageNameFault(const char *lpName);
