/*
** stepwright-build check: what a package would do to an installation,
** without changing anything.
**
**   check [--json] PACKAGE DIR
**
** DIR is the product's program directory, on a drive of the platform
** layer (OS2_DRIVES; by default the host's root is drive C), and OS2_FREE
** fakes its free space as it does for the installer.  The installer's own
** code decides (check_probe.h): the space test, the release it identifies
** and its verification; beside them every listed file as the run will meet
** it (old, new, neither or missing, with both checksums), the backups a
** revert needs and the temporary files the run writes.  The verdict: would
** upgrade, would revert, or would refuse, with every reason found.  A table
** for a person, or one JSON object (--json) for scripts.  Exit status 0
** when the package would run to its end, 1 when it would refuse.
*/
#pragma once

#include <span>

namespace builder {

int RunCheck(std::span<char* const> args);

}  // namespace builder
