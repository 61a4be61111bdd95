// stepwright-build: runs one subcommand, named by the first argument. Each
// command lives in its own file and reads its own arguments (builder/cli.h).
#include <cstdio>
#include <span>
#include <string_view>

#include "builder/check_command.h"
#include "builder/cli.h"
#include "builder/delta_commands.h"
#include "builder/writer/commands.h"
#include "builder/make_package_command.h"

namespace {

// Runs the command whose name equals the first argument and returns that command's result as the
// exit status. One table serves both the lookup in main and the list that Usage prints, so a new
// row makes a command runnable and documented at once. Help and version requests are tested before
// the table, so a row named "help" would never be reached.
struct Command {
  std::string_view name;
  int (*run)(std::span<char* const> args);
  std::string_view arguments;
  std::string_view what;
};

constexpr Command kCommands[] = {
    {"diff", builder::RunDiff, "OLD NEW DELTA", "file entry and compressed delta of one file"},
    {"apply", builder::RunApply, "OLD DELTA NEW", "rebuild the new file, checked against size and CRC-32"},
    {"revert", builder::RunRevert, "NEW DELTA OLD", "rebuild the old file, checked likewise"},
    {"implode", builder::RunImplode, "IN OUT", "compressed-resource layout: stated size, implode stream"},
    {"explode", builder::RunExplode, "IN OUT", "the reverse of implode"},
    {"inspect", builder::RunInspect, "PACKAGE", "resources, version record, file entries, templates, strings"},
    {"package", builder::RunPackage, "OPTIONS -o FILE", "the upgrade program from two release trees (package --help)"},
    {"check", builder::RunCheck, "PACKAGE DIR", "what the package would do to the installation in DIR"},
};

// The caller picks the stream: stdout when help was asked for, stderr after a usage error, which
// keeps the text out of redirected output.
void Usage(std::FILE* to) {
  std::fprintf(to, "usage: stepwright-build COMMAND [OPTIONS] ARGUMENTS...\n\ncommands:\n");
  // Each text is passed as a length and a pointer, since a string_view need not end in a null. The
  // widths only pad: "diff" gets four blanks to fill eight columns, and a longer text would push
  // the columns after it to the right.
  for (const Command& c : kCommands)
    std::fprintf(to, "  %-8.*s %-16.*s %.*s\n", int(c.name.size()), c.name.data(), int(c.arguments.size()),
                 c.arguments.data(), int(c.what.size()), c.what.data());
  std::fprintf(to, "\nEvery command takes -q/--quiet (no progress and no summary line; errors still shown)\n"
                   "and -h/--help, and one that writes a file -f/--force (replace an existing output).\n"
                   "Outputs are written to a temporary file and take their name only when complete.\n"
                   "Exit status: 0 success, 1 failure, 2 usage error.\n"
                   "\n  stepwright-build --help | -h       this help\n"
                   "  stepwright-build --version | -V    the version\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    builder::Error("no command given");
    Usage(stderr);
    return builder::kExitUsage;
  }
  const std::string_view first = argv[1];
  if (first == "--help" || first == "-h" || first == "help") {
    Usage(stdout);
    return builder::kExitOk;
  }
  if (first == "--version" || first == "-V") {
    std::printf("stepwright-build %.*s\n", int(builder::ProgramVersion().size()), builder::ProgramVersion().data());
    return builder::kExitOk;
  }
  // Drops the program and command names: "diff a b d" has argc 5 and leaves three operands. With
  // argc 2 the span is empty, and the command itself deals with that.
  const std::span<char* const> args(argv + 2, argv + argc);
  for (const Command& c : kCommands)
    if (c.name == first) return c.run(args);
  builder::Error("unknown command '%s'", argv[1]);
  Usage(stderr);
  return builder::kExitUsage;
}
