/*
** The builder's per-file delta commands.  A delta file is what the package
** carries for one file: the 32-byte file entry (operation 1, sizes, CRC-32s,
** dates, record count), then the compressed resource (4-byte stated size,
** one implode stream of the delta stream).
**   diff OLD NEW DELTA    makes it, after checking that the stream rebuilds
**                         both files exactly;
**   apply OLD DELTA NEW   rebuilds the new file with the installer's own
**                         UpgradeFile and checks its size and CRC-32;
**   revert NEW DELTA OLD  the same backwards, with RevertFile.
** Each takes the arguments after its name and returns the exit code
** (0 ok, 1 failure, 2 usage).
*/
#pragma once

#include <span>

namespace builder {

int RunDiff(std::span<char* const> args);
int RunApply(std::span<char* const> args);
int RunRevert(std::span<char* const> args);

}  // namespace builder
