/*
** Builder subcommands over single files and packages: implode and explode
** over the compressed-resource layout (stated size, then one stream), and
** inspect, which lists a package's resources and decodes its records.
** Each takes the arguments after the subcommand's name and returns the
** process's exit code (0 ok, 1 failure, 2 usage).
*/
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

namespace builder {

int RunImplode(std::span<char* const> args);
int RunExplode(std::span<char* const> args);
int RunInspect(std::span<char* const> args);

// The report of `inspect` on a whole file image, written to `out`; returns
// the number of problems found (0 for a sound package). Reads nothing but
// the image and holds no decoded resource in memory.
int InspectImage(std::span<const uint8_t> image, std::FILE* out);

}  // namespace builder
