/*
** Module handles and names.  The program's own module is its executable,
** or the file that the OS2_MODULE setting (or a test) makes stand for it.
** Another module name is a module loaded by any process of the machine: an
** executable or a mapped library found through /proc, its base name matched
** without case and without extension, as the platform matches module names.
*/
#include <fcntl.h>
#include <strings.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>
#include <optional>

#include "os2/internal.h"

namespace {

constexpr HMODULE kOwnModule = 1;

std::optional<std::string>& OverrideModule() {
  static std::optional<std::string> path = []() -> std::optional<std::string> {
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

// Whether the path's stem is the stem given, without case; no allocation,
// as it runs for every line of every process's table of mappings.
bool HasStem(std::string_view path, std::string_view stem) {
  const auto slash = path.find_last_of("/\\:");
  if (slash != std::string_view::npos) path = path.substr(slash + 1);
  const auto dot = path.find('.');
  if (dot != std::string_view::npos) path = path.substr(0, dot);
  return !stem.empty() && path.size() == stem.size() && ::strncasecmp(path.data(), stem.data(), stem.size()) == 0;
}

// Where the table surely ends: the kernel lists the mappings by address
// and ends with the gate area (x86-64's fixed page above every user
// mapping) where there is one, so a table whose last line is that page's
// needs no further read to learn that nothing follows.  A table without it
// (another machine, a kernel without the page) is read to its end.
#if defined(__x86_64__)
constexpr std::string_view kGateAreaLine = "ffffffffff600000-";
#endif

bool EndsWithGateArea(std::string_view maps) {
#if defined(__x86_64__)
  if (maps.empty() || maps.back() != '\n') return false;  // a line may be cut short
  const auto start = maps.substr(0, maps.size() - 1).rfind('\n');
  return maps.substr(start == std::string_view::npos ? 0 : start + 1).starts_with(kGateAreaLine);
#else
  (void)maps;
  return false;
#endif
}

// A process's table of mappings, whole: read in large pieces (each read
// has the kernel format what fits), into a buffer kept for the next one.
std::string_view ReadMaps(int procFd, long pid, std::string& buf) {
  char name[32];
  std::snprintf(name, sizeof name, "%ld/maps", pid);
  const int fd = ::openat(procFd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  if (buf.size() < 64 * 1024) buf.resize(64 * 1024);
  std::size_t have = 0;
  while (true) {
    if (have == buf.size()) buf.resize(buf.size() * 2);
    const ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
    if (n <= 0) break;
    have += std::size_t(n);
    if (EndsWithGateArea(std::string_view(buf.data(), have))) break;
  }
  ::close(fd);
  return std::string_view(buf.data(), have);
}

// Reads the number at the start of text in the base given, and moves past it.
bool TakeNumber(std::string_view& text, unsigned base, unsigned long long& value) {
  std::size_t at = 0;
  value = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = unsigned(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = unsigned(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = unsigned(c - 'A' + 10);
    } else {
      break;
    }
    value = value * base + digit;
  }
  text.remove_prefix(at);
  return at > 0;
}

// The device and inode a line of a table of mappings names ("start-end
// perms offset MAJ:MIN inode path"), as the kernel prints them.
bool LineNamesFile(std::string_view line, dev_t dev, ino_t ino) {
  std::size_t at = 0;
  for (int field = 0; field < 3; ++field) {  // past the range, perms, offset
    at = line.find(' ', at);
    if (at == std::string_view::npos) return false;
    ++at;
  }
  line.remove_prefix(at);
  unsigned long long major = 0, minor = 0, inode = 0;
  if (!TakeNumber(line, 16, major) || line.empty() || line[0] != ':') return false;
  line.remove_prefix(1);
  if (!TakeNumber(line, 16, minor) || line.empty() || line[0] != ' ') return false;
  line.remove_prefix(1);
  return TakeNumber(line, 10, inode) && inode == ino && major == ::major(dev) && minor == ::minor(dev);
}

struct MapsVerdict {
  std::optional<std::string> module;  // the mapped file that is the module, as a host path
  bool exeMapped = false;             // the executable's own mapping is in the table
};

// The first mapped file of the table that is the module (the executable's
// own mapping first, as the executable is asked first), and whether the
// table maps the executable (exe: its device and inode).
MapsVerdict MappedModule(std::string_view maps, std::string_view stem, std::string_view name, const struct stat& exe) {
  MapsVerdict verdict;
  bool moduleIsExe = false;
  while (!maps.empty()) {
    const auto eol = maps.find('\n');
    std::string_view line = maps.substr(0, eol);
    maps = eol == std::string_view::npos ? std::string_view() : maps.substr(eol + 1);
    const auto path = line.find('/');
    if (path == std::string_view::npos) continue;
    const std::string_view file = line.substr(path);
    const bool named = HasStem(file, stem);
    // Whether the line is the executable's matters only until its first
    // line is seen, and after that for a line of the module's name once a
    // module is found (the executable's own mapping is preferred).
    const bool isExe = (!verdict.exeMapped || (named && verdict.module)) &&
                       LineNamesFile(line.substr(0, path), exe.st_dev, exe.st_ino);
    verdict.exeMapped = verdict.exeMapped || isExe;
    if ((!verdict.module || (isExe && !moduleIsExe)) && named && IsModuleOnADrive(file, name)) {
      verdict.module = std::string(file);
      moduleIsExe = isExe;
    }
    if (verdict.module && moduleIsExe) break;
  }
  return verdict;
}

// A process runs or maps the module when its executable or a file of its
// table of mappings is the module.  Every visible process's table is read
// anyway (a module is found in a library as often as in an executable), and
// the table shows the executable's own mapping under the very name its
// /proc link gives (both come from the one open file of the exec), so the
// link is read only when the table has no line of the executable's device
// and inode (an executable unmapped since, or a file system whose numbers
// the table prints otherwise).  The status of the link, asked first, is
// both the test that the process is ours to see (a kernel thread, another
// user's process without the right to look: its mappings are empty or
// closed to us as its executable is) and the running image that the in-use
// index of a batch under way takes from this look: a search that finds no
// module has seen every process, and its images are what a look of the
// index's own, made at this moment, would have found.
std::optional<std::string> FindLoadedModule(std::string_view name) {
  const std::string stem = ModuleStem(name);
  if (stem.empty()) return std::nullopt;
  struct Found {
    long pid = 0;
    std::string path;
    std::string buf;  // this thread's maps buffer
    std::vector<std::pair<dev_t, ino_t>> images;
  };
  std::vector<Found> found(os2::kProcessThreads);
  const auto pid = os2::EachProcess([&](long pid, int procFd, std::size_t thread) {
    Found& mine = found[thread];
    char link[32];
    std::snprintf(link, sizeof link, "%ld/exe", pid);
    struct stat exe;
    if (::fstatat(procFd, link, &exe, 0) != 0) return false;
    mine.images.emplace_back(exe.st_dev, exe.st_ino);
    MapsVerdict verdict = MappedModule(ReadMaps(procFd, pid, mine.buf), stem, name, exe);
    if (!verdict.module && !verdict.exeMapped) {
      char image[4096];
      const ssize_t n = ::readlinkat(procFd, link, image, sizeof image - 1);
      if (n > 0 && IsModuleOnADrive(std::string_view(image, std::size_t(n)), name))
        verdict.module = std::string(image, std::size_t(n));
    }
    if (!verdict.module) return false;
    mine.pid = pid;
    mine.path = std::move(*verdict.module);
    return true;
  });
  if (!pid) {
    std::vector<std::pair<dev_t, ino_t>> images;
    for (Found& f : found) images.insert(images.end(), f.images.begin(), f.images.end());
    os2::OfferRunningImages(std::move(images));
    return std::nullopt;
  }
  for (const Found& f : found)
    if (f.pid == *pid) return f.path;
  return std::nullopt;
}

}  // namespace

namespace os2 {

const std::string& OwnModuleFile() {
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
