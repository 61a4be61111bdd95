/*
** stepwright-rc: compiles a resource script into a resource container, a
** stored ZIP with one entry "TYPE/ID" per resource (container/zipstore.h),
** ready to be merged into a package.
**
**   stepwright-rc [-o OUT] SCRIPT.rc     (OUT defaults to SCRIPT.res)
**   stepwright-rc --list SCRIPT.rc       prints each resource and its size
*/
#include <cstdio>
#include <fstream>
#include <string>

#include "container/zipstore.h"
#include "tools/rc/rcompile.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: stepwright-rc [-o OUT] SCRIPT.rc\n       stepwright-rc --list SCRIPT.rc\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string input, output;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-o" && i + 1 < argc)
      output = argv[++i];
    else if (arg == "--list")
      list = true;
    else if (!arg.empty() && arg[0] != '-' && input.empty())
      input = arg;
    else
      return Usage();
  }
  if (input.empty()) return Usage();

  std::ifstream in(input, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "stepwright-rc: cannot read %s\n", input.c_str());
    return 1;
  }
  const std::string script{std::istreambuf_iterator<char>(in), {}};
  const std::filesystem::path path(input);
  const rc::Compiled compiled = rc::Compile(script, path.filename().string(), path.parent_path());
  if (!compiled.ok()) {
    std::fprintf(stderr, "%s\n", compiled.error.c_str());
    return 1;
  }
  if (list) {
    for (const auto& r : compiled.resources)
      std::printf("%s\t%zu bytes\n", container::ResourceName(r.type, r.id).c_str(), r.bytes.size());
    return 0;
  }
  if (output.empty()) output = std::filesystem::path(input).replace_extension(".res").string();
  container::ZipWriter zip;
  for (const auto& r : compiled.resources) zip.Add(r.type, r.id, r.bytes);
  if (!zip.WriteFile(output)) {
    std::fprintf(stderr, "stepwright-rc: cannot write %s\n", output.c_str());
    return 1;
  }
  return 0;
}
