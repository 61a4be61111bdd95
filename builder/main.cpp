// stepwright-build: runs one subcommand, named by the first argument. Each
// command lives in its own file and reads its own arguments.
#include <cstdio>
#include <span>
#include <string_view>

#include "builder/delta_commands.h"
#include "builder/package/commands.h"

namespace {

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
};

int Usage() {
  std::fprintf(stderr, "usage:\n");
  for (const Command& c : kCommands)
    std::fprintf(stderr, "  stepwright-build %-8.*s %-16.*s %.*s\n", int(c.name.size()), c.name.data(),
                 int(c.arguments.size()), c.arguments.data(), int(c.what.size()), c.what.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::span<char* const> args(argv + 2, argv + argc);
  for (const Command& c : kCommands)
    if (c.name == argv[1]) return c.run(args);
  std::fprintf(stderr, "stepwright-build: unknown command '%s'\n", argv[1]);
  return Usage();
}
