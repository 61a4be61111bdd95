/*
** Builder subcommands over single files and packages: implode and explode
** over the compressed-resource layout (stated size, then one stream), and
** inspect, which lists a package's resources and decodes its records.
** Each takes the arguments after the subcommand's name and returns the
** process's exit code (0 ok, 1 failure, 2 usage).
*/
#pragma once

#include <span>

namespace builder {

int RunImplode(std::span<char* const> args);
int RunExplode(std::span<char* const> args);
int RunInspect(std::span<char* const> args);

}  // namespace builder
