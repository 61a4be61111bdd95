/*
** stepwright-rc: compiles a resource script into a resource container, a
** stored ZIP with one entry "TYPE/ID" per resource (container/zipstore.h),
** ready to be merged into a package.
**
**   stepwright-rc [-o OUT] SCRIPT.rc     (OUT defaults to SCRIPT.res)
**   stepwright-rc --list SCRIPT.rc       prints each resource and its size
**   stepwright-rc --attach PROGRAM RES   appends the container RES to the
**                                        executable PROGRAM, in place of any
**                                        container it already carries
*/
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "container/zipwriter.h"
#include "tools/rc/rcompile.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: stepwright-rc [-o OUT] SCRIPT.rc\n       stepwright-rc --list SCRIPT.rc\n"
                       "       stepwright-rc --attach PROGRAM RES\n");
  return 2;
}

// The program's own bytes followed by the resources, offsets counted from
// the start of the file as the program's loader reads them.  Written
// beside the program and renamed over it once complete, with its mode.
int Attach(const std::string& program, const std::string& res) {
  auto image = container::ReadWholeFile(program);
  const auto resources = container::ReadWholeFile(res);
  if (!image || !resources) {
    std::fprintf(stderr, "stepwright-rc: cannot read %s\n", !image ? program.c_str() : res.c_str());
    return 1;
  }
  const auto reader = container::ZipReader::Open(*resources);
  if (!reader) {
    std::fprintf(stderr, "stepwright-rc: %s holds no resources\n", res.c_str());
    return 1;
  }
  if (const auto carried = container::ZipReader::Open(*image)) image->resize(carried->ArchiveOffset());
  container::ZipWriter zip(std::move(*image));
  for (const auto& [name, bytes] : reader->Entries()) zip.Add(name, bytes);
  struct stat st;
  const std::string tmp = program + ".attach";
  if (::stat(program.c_str(), &st) != 0 || !zip.WriteFile(tmp) || ::chmod(tmp.c_str(), st.st_mode & 07777) != 0) {
    std::remove(tmp.c_str());
    std::fprintf(stderr, "stepwright-rc: cannot write %s\n", tmp.c_str());
    return 1;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, program, ec);
  if (ec) {
    std::remove(tmp.c_str());
    std::fprintf(stderr, "stepwright-rc: cannot replace %s: %s\n", program.c_str(), ec.message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--attach") return argc == 4 ? Attach(argv[2], argv[3]) : Usage();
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
