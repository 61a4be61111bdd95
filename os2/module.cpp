/*
** Module handles and names.  The program's own module is its executable,
** or the file that the OS2_MODULE setting (or a test) makes stand for it.
** Another module name is a module loaded by any process of the machine: an
** executable or a mapped library found through /proc, its base name matched
** without case and without extension, as the platform matches module names.
*/
#include <dirent.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "os2/internal.h"

namespace {

constexpr HMODULE kOwnModule = 1;

std::optional<std::string>& OverrideModule() {
  static std::optional<std::string> path = [] () -> std::optional<std::string> {
    const char* setting = std::getenv("OS2_MODULE");
    if (!setting || !*setting) return std::nullopt;
    std::string p(setting);
    if (p[0] != '/') {  // a guest path or one relative to the host's directory
      if (auto host = os2::HostPath(p)) p = *host;
    }
    return p;
  }();
  return path;
}

// The program's own executable, which stays the same while the process lives.
const std::string& Executable() {
  static const std::string path = [] {
    std::string buf(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    buf.resize(n > 0 ? std::size_t(n) : 0);
    return buf;
  }();
  return path;
}

// Base name without directory (either separator) and without extension.
std::string ModuleStem(std::string_view name) {
  const auto slash = name.find_last_of("/\\:");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  const auto dot = name.find('.');
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  return std::string(name);
}

bool SameStem(std::string_view a, std::string_view b) {
  const std::string sa = ModuleStem(a), sb = ModuleStem(b);
  return !sa.empty() && ::strcasecmp(sa.c_str(), sb.c_str()) == 0;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

struct ForeignModules {
  std::map<HMODULE, std::string> paths;
  HMODULE next = 100;
};

ForeignModules& Foreign() {
  static ForeignModules modules;
  return modules;
}

// A module of that name, lying on one of the drives, mapped or run by
// another process, as a host path. A module outside every drive belongs to
// no installation this program could see (another checkout's stand-in, a
// second machine's tree); with the default table, C covers every path.
bool IsModuleOnADrive(std::string_view path, std::string_view name) {
  return SameStem(path, name) && os2::OnSomeDrive(path);
}

std::optional<std::string> FindLoadedModule(std::string_view name) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  const pid_t self = ::getpid();
  std::optional<std::string> found;
  while (!found) {
    dirent* e = ::readdir(proc);
    if (!e) break;
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    const std::string dir = "/proc/" + std::string(e->d_name);
    std::string exe(4096, '\0');
    const ssize_t n = ::readlink((dir + "/exe").c_str(), exe.data(), exe.size() - 1);
    if (n > 0) {
      exe.resize(std::size_t(n));
      if (IsModuleOnADrive(exe, name)) {
        found = exe;
        break;
      }
    }
    FILE* maps = ::fopen((dir + "/maps").c_str(), "re");
    char* buf = nullptr;
    std::size_t cap = 0;
    ssize_t len;
    while (maps && (len = ::getline(&buf, &cap, maps)) > 0) {
      std::string_view line(buf, std::size_t(len));
      if (line.back() == '\n') line.remove_suffix(1);
      const auto path = line.find('/');
      if (path != std::string_view::npos && IsModuleOnADrive(line.substr(path), name)) {
        found = std::string(line.substr(path));
        break;
      }
    }
    std::free(buf);
    if (maps) ::fclose(maps);
  }
  ::closedir(proc);
  return found;
}

}  // namespace

namespace os2 {

std::string OwnModuleFile() {
  if (OverrideModule()) return *OverrideModule();
  return Executable();
}

void SetOwnModuleFile(std::string_view host) { OverrideModule() = std::string(host); }

}  // namespace os2

APIRET DosQueryModuleHandle(PCSZ pszModname, PHMODULE phmod) {
  if (!pszModname || !phmod || !*pszModname) return ERROR_INVALID_PARAMETER;
  const std::string own = os2::OwnModuleFile();
  // The program's own module: named by its path (as argv[0] gives it) or by
  // the name of its executable.
  bool isOwn = SameStem(pszModname, own) || SameStem(pszModname, Executable());
  if (!isOwn) {
    if (auto host = os2::HostPath(pszModname)) isOwn = SameFile(*host, own) || SameFile(*host, Executable());
  }
  if (isOwn) {
    *phmod = kOwnModule;
    return NO_ERROR;
  }
  auto path = FindLoadedModule(pszModname);
  if (!path) return ERROR_MOD_NOT_FOUND;
  auto& foreign = Foreign();
  for (const auto& [handle, known] : foreign.paths)
    if (known == *path) {
      *phmod = handle;
      return NO_ERROR;
    }
  const HMODULE handle = foreign.next++;
  foreign.paths[handle] = *path;
  *phmod = handle;
  return NO_ERROR;
}

APIRET DosQueryModuleName(HMODULE hmod, ULONG cbName, PCHAR pch) {
  if (!pch) return ERROR_INVALID_PARAMETER;
  std::string host;
  if (hmod == kOwnModule || hmod == NULLHANDLE) {
    host = os2::OwnModuleFile();
  } else {
    auto it = Foreign().paths.find(hmod);
    if (it == Foreign().paths.end()) return ERROR_INVALID_HANDLE;
    host = it->second;
  }
  const std::string guest = os2::GuestPath(host);
  if (guest.size() + 1 > cbName) return ERROR_BUFFER_OVERFLOW;
  std::memcpy(pch, guest.c_str(), guest.size() + 1);
  return NO_ERROR;
}
