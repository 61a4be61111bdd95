/*
** The C library over guest paths.  Each call passes the fault seam, maps
** its paths through the drive table and applies the platform's file rules
** before the host does the work; whatever changes a file goes through the
** walk beneath the drive's root (beneath.cpp).  Streams are the host's own
** FILE objects; text mode writes the host's line ends.
*/
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "os2/internal.h"
#include "os2/crt.h"

using os2::CheckFault;
using os2::Op;

namespace {

bool WantsChange(const char* mode) { return std::strpbrk(mode, "wa+") != nullptr; }

// The host's fopen takes the same modes; 't' (text) is its default anyway,
// and 'o' (our own file) is the layer's.
std::string HostMode(const char* mode) {
  std::string m;
  for (const char* c = mode; *c; ++c)
    if (*c != 't' && *c != 'o') m += *c;
  return m;
}

// Passes the fault seam and resolves the path: empty, with errno set, when
// either refuses.
std::optional<os2::Resolved> Enter(Op op, const char* path) {
  if (int e = CheckFault(op, path)) {
    errno = e;
    return std::nullopt;
  }
  auto r = path ? os2::Resolve(path) : std::nullopt;
  if (!r) errno = ENOENT;
  return r;
}

// Reading goes where the host's path leads, links and all, but only to a
// regular file with read bits: a directory, FIFO, socket or device is not
// a file to read.  The open itself does not wait (a FIFO without a writer
// would hold it for ever); the descriptor blocks again once it is known to
// be a file (EndNonblock).  Empty with errno set on failure.
FILE* OpenForReading(const os2::Resolved& r, const std::string& hostMode) {
  os2::UniqueFd fd(::open(r.host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return nullptr;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || os2::IsUnreadable(st)) {
    errno = EACCES;
    return nullptr;
  }
  os2::EndNonblock(fd.get(), st, 0);  // no other status flag was set
  FILE* f = ::fdopen(fd.get(), hostMode.c_str());
  if (!f) return nullptr;
  fd.release();
  return f;
}

// 0 and -1 as the C library answers, with errno set from the layer's error.
int Answer(int error) {
  if (error == 0) return 0;
  errno = error;
  return -1;
}

}  // namespace

FILE* Os2_fopen(const char* path, const char* mode) {
  if (!mode) {
    errno = EINVAL;
    return nullptr;
  }
  if (!WantsChange(mode)) {
    if (int e = CheckFault(Op::Open, path)) {
      errno = e;
      return nullptr;
    }
    // The name as given, when it is there, is what the resolution would
    // find: only a name missing so is looked for without case.
    auto given = path ? os2::ResolveAsGiven(path) : std::nullopt;
    if (!given) {
      errno = ENOENT;
      return nullptr;
    }
    if (FILE* f = OpenForReading(*given, HostMode(mode))) return f;
    if (errno != ENOENT && errno != ENOTDIR) return nullptr;
    auto r = os2::Resolve(path);
    if (!r) {
      errno = ENOENT;
      return nullptr;
    }
    if (r->missing) {
      errno = ENOENT;
      return nullptr;
    }
    return OpenForReading(*r, HostMode(mode));
  }
  auto r = Enter(Op::Open, path);
  if (!r) return nullptr;
  int error = 0;
  FILE* f = os2::OpenBeneath(*r, mode, HostMode(mode).c_str(), error);
  if (!f) errno = error;
  return f;
}

int Os2_fclose(FILE* f) {
  const int e = CheckFault(Op::Close);
  const int rc = std::fclose(f);
  if (e) {
    errno = e;
    return EOF;
  }
  return rc;
}

size_t Os2_fread(void* buf, size_t size, size_t n, FILE* f) {
  if (int e = CheckFault(Op::Read)) {
    errno = e;
    return 0;
  }
  return std::fread(buf, size, n, f);
}

size_t Os2_fwrite(const void* buf, size_t size, size_t n, FILE* f) {
  uint64_t stored = 0;
  const uint64_t wanted = uint64_t(size) * n;
  if (int e = os2::CheckWriteFault(wanted, &stored)) {
    // A short write keeps its first bytes and counts only whole items.
    if (stored) std::fwrite(buf, 1, size_t(stored), f);
    errno = e;
    return size ? size_t(stored / size) : 0;
  }
  return std::fwrite(buf, size, n, f);
}

int Os2_fputs(const char* s, FILE* f) {
  uint64_t stored = 0;
  if (int e = os2::CheckWriteFault(std::strlen(s), &stored)) {
    if (stored) std::fwrite(s, 1, size_t(stored), f);
    errno = e;
    return EOF;
  }
  return std::fputs(s, f);
}

int Os2_fprintf(FILE* f, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char* text = nullptr;
  const int len = ::vasprintf(&text, fmt, args);
  va_end(args);
  if (len < 0) return -1;
  uint64_t stored = 0;
  int rc = len;
  if (int e = os2::CheckWriteFault(uint64_t(len), &stored)) {
    if (stored) std::fwrite(text, 1, size_t(stored), f);
    errno = e;
    rc = -1;
  } else if (std::fwrite(text, 1, size_t(len), f) != size_t(len)) {
    rc = -1;
  }
  std::free(text);
  return rc;
}

int Os2_remove(const char* path) {
  auto r = Enter(Op::Remove, path);
  if (!r) return -1;
  return Answer(os2::RemoveBeneath(*r));
}

int Os2_rename(const char* oldpath, const char* newpath) {
  if (int e = CheckFault(Op::Rename, oldpath, newpath)) {
    errno = e;
    return -1;
  }
  auto from = oldpath ? os2::Resolve(oldpath) : std::nullopt;
  auto to = newpath ? os2::Resolve(newpath) : std::nullopt;
  if (!from || !to) {
    errno = ENOENT;
    return -1;
  }
  return Answer(os2::MoveBeneath(*from, *to));
}

int Os2_chmod(const char* path, int mode) {
  auto r = Enter(Op::Attrib, path);
  if (!r) return -1;
  // The platform knows one attribute here: read-only, or not.
  return Answer(os2::SetReadOnlyBeneath(*r, (mode & S_IWRITE) == 0));
}

int Os2_utime(const char* path, const struct utimbuf* times) {
  auto r = Enter(Op::Attrib, path);
  if (!r) return -1;
  return Answer(os2::SetTimesBeneath(*r, times));
}

int Os2_mkdir(const char* path) {
  auto r = Enter(Op::MkDir, path);
  if (!r) return -1;
  return Answer(os2::MakeDirectoryBeneath(*r));
}

int Os2_chdir(const char* path) {
  const APIRET rc = DosSetCurrentDir(path);
  if (rc == NO_ERROR) return 0;
  errno = rc == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
  return -1;
}

int Os2_stat(const char* path, struct stat* buf) {
  auto r = Enter(Op::Stat, path);
  if (!r) return -1;
  // The resolution has just asked: a name found missing, or an entry that
  // is no link, whose status is the answer.
  if (r->missing) {
    errno = ENOENT;
    return -1;
  }
  if (r->seen && !S_ISLNK(r->st.st_mode)) {
    if (buf) *buf = r->st;
    return 0;
  }
  return ::stat(r->host.c_str(), buf);
}

int Os2_dirnames(const char* path, int (*visit)(const char* name, void* context), void* context) {
  auto r = Enter(Op::Stat, path);
  if (!r) return -1;
  if (r->missing) {
    errno = ENOENT;
    return -1;
  }
  errno = 0;
  auto names = os2::DirectoryNames(*r);
  if (!names) return -1;
  for (const std::string& name : *names)
    if (visit(name.c_str(), context) != 0) break;
  return 0;
}

char* Os2_getenv(const char* name) {
  char* value = std::getenv(name);
  if (!value || value[0] != '/') return value;
  const std::string_view key(name);
  if (key != "PATH" && key != "TEMP") return value;
  // Host form (slash-rooted, colon-separated) is shown in guest form.
  static std::map<std::string, std::pair<std::string, std::string>> cache;  // name -> (host, guest)
  auto& slot = cache[name];
  if (slot.first != value) {
    slot.first = value;
    std::string guest;
    if (key == "PATH") {
      std::string_view all(value);
      while (true) {
        const auto colon = all.find(':');
        if (!guest.empty()) guest += ';';
        guest += os2::GuestPath(all.substr(0, colon));
        if (colon == std::string_view::npos) break;
        all = all.substr(colon + 1);
      }
    } else {
      guest = os2::GuestPath(value);
    }
    slot.second = guest;
  }
  return slot.second.data();
}

char* Os2_getcwd(char* buf, size_t size) {
  const unsigned drive = os2::CurrentDrive();
  std::string cwd = std::string(1, char('A' + drive - 1)) + ":\\" + os2::DriveDirectory(drive);
  if (!buf || size < cwd.size() + 1) {
    errno = ERANGE;
    return nullptr;
  }
  std::memcpy(buf, cwd.c_str(), cwd.size() + 1);
  return buf;
}

char* Os2_strupr(char* s) {
  // The C locale's upper case: letters a to z.
  for (char* c = s; c && *c; ++c)
    if (*c >= 'a' && *c <= 'z') *c = char(*c - 'a' + 'A');
  return s;
}

int Os2_strnicmp(const char* a, const char* b, size_t n) {
  // Compared as unsigned bytes, letters A to Z as their lower case.
  auto lower = [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? u - 'A' + 'a' : int(u);
  };
  for (size_t i = 0; i < n; ++i) {
    const int d = lower(a[i]) - lower(b[i]);
    if (d != 0 || a[i] == '\0') return d;
  }
  return 0;
}

int Os2_stricmp(const char* a, const char* b) { return Os2_strnicmp(a, b, SIZE_MAX); }

void Os2_searchenv(const char* name, const char* envvar, char* pathname) {
  constexpr size_t kMax = 256;
  pathname[0] = '\0';
  if (!name || !*name) return;
  auto tryDir = [&](const std::string& dir) {
    std::string candidate = dir.empty() ? std::string(name) : dir + "\\" + name;
    auto r = os2::Resolve(candidate);
    struct stat st;
    if (!r || ::stat(r->host.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    const std::string guest = os2::GuestPath(r->host);
    if (guest.size() >= kMax) return false;
    std::memcpy(pathname, guest.c_str(), guest.size() + 1);
    return true;
  };
  // The current directory first, then each directory of the variable.
  if (tryDir("")) return;
  const char* list = envvar ? Os2_getenv(envvar) : nullptr;
  if (!list) return;
  std::string_view all(list);
  while (!all.empty()) {
    const auto semi = all.find(';');
    const std::string dir(all.substr(0, semi));
    if (!dir.empty() && tryDir(dir)) return;
    if (semi == std::string_view::npos) break;
    all = all.substr(semi + 1);
  }
}

void* Os2_calloc(size_t n, size_t size) {
  if (int e = CheckFault(Op::Alloc)) {
    errno = e;
    return nullptr;
  }
  return std::calloc(n, size);
}

void* Os2_malloc(size_t size) {
  if (int e = CheckFault(Op::Alloc)) {
    errno = e;
    return nullptr;
  }
  return std::malloc(size);
}

int Os2_getdrive(void) { return int(os2::CurrentDrive()); }
