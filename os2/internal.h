/*
** What the layer's own files share: guest paths resolved onto the host and
** the file rules (read-only, in use) that the C library and the Control
** Program calls both apply.
*/
#pragma once

#define OS2_NO_CRT_NAMES
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os2/doscalls.h"
#include "os2/layer.h"

namespace os2 {

struct Resolved {
  unsigned drive = 0;              // 1 = A
  std::vector<std::string> parts;  // components below the drive's root, as found on disk
  std::string host;                // the host path
};

// Resolves a guest path; empty when its drive is not mapped or it is empty.
std::optional<Resolved> Resolve(std::string_view guest);

// Makes a resolved directory the current directory of its drive.
void SetDriveDirectory(const Resolved& dir);
unsigned CurrentDrive();
void SetCurrentDrive(unsigned drive);
// That drive's current directory, components joined by '\', no leading one.
std::string DriveDirectory(unsigned drive);
// Bit n set for each mapped drive n + 1.
uint32_t DriveMap();

// A file without any write bit: the platform's read-only attribute.
inline bool IsReadOnly(const struct stat& st) { return S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0; }
// Another process holds a lock on the file or executes it.
bool InUseByOtherProcess(const std::string& host, const struct stat& st);

// errno for refusing to change a file, 0 when the rules allow it.
int ChangeRefusal(const std::string& host);

}  // namespace os2
