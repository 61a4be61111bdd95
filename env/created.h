/*
** When the package was made, for line 3 of the log.  The builder stamps
** every package with the text "hh:mm:ss Mmm dd yyyy" in the resource
** RT_RCDATA 2, so that two packages made from the same installer program
** can be told apart.  A program without that resource (the bare installer,
** or a damaged stamp) gives the time at which it was itself built.
*/
#pragma once

#define RESID_CREATED 2 /* RT_RCDATA: the package's creation time as text */
#define CCHCREATED 20   /* "13:05:09 Feb  7 2026", without a NUL */

/* The time and date, joined by a blank; a static buffer. */
const char *PackageCreated(void);
