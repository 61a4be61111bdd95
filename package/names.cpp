/* Bare names of the package's files and templates: see names.h. */
#include "package/names.h"

#include <cstring>

// Checks a bare name and returns the first fault found as a phrase callers put into their refusal
// message, or NULL for none.
const char *PackageNameFault(const char *lpName) {
  const size_t nLen = strlen(lpName);
  if (nLen == 0) return "it is empty";
  if (nLen > MAX_PACKAGE_NAME) return "it is longer than 248 characters";
  if (strcmp(lpName, ".") == 0 || strcmp(lpName, "..") == 0) return "it names a directory";
  // Read as unsigned, since bytes from 0x80 up would be negative in a signed char and fall below
  // 0x20.
  for (const unsigned char *p = (const unsigned char *)lpName; *p != '\0'; p++) {
    if (*p == '\\' || *p == '/') return "it holds a path separator";
    if (*p == ':') return "it holds a drive";
    if (*p < 0x20 || *p == 0x7F) return "it holds a control character";
  }
  return NULL;
}
