/*
** The fault seam.  Every file, directory and memory operation of the layer
** counts itself here first; a test arms the n-th call of a kind to fail
** with an error or to end the process on the spot, then runs the code and
** looks at what it left behind (countdown fault injection: arm n, run,
** check, n + 1, until the call is never reached).
**
** OS2_FAULT arms faults for a whole process: "write:3:ENOSPC,rename:1:crash";
** "rename@PIC.BMP:1:crash" counts only the calls on a file of that name
** (its last component, without regard to case).  A setting that names an
** operation, a count, an error or an action the seam does not know ends the
** process at its first call with a message and status 2, so that a test
** never runs unarmed by mistake.
*/
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include <strings.h>

#include "os2/internal.h"

namespace os2 {
namespace {

constexpr std::array<std::string_view, size_t(Op::Count)> kNames = {"open",   "read",   "write",  "close", "remove",
                                                                    "rename", "mkdir",  "setdir", "stat",  "attrib",
                                                                    "alloc",  "commit", "sync",   "link"};

struct Armed {
  uint64_t nth = 0;  // 0: not armed
  int error = 0;
  bool crash = false;
  int signal = 0;     // raised before the operation, which then goes ahead
  std::string file;   // when set, only calls on a file of this name count
  uint64_t seen = 0;  // calls on that file so far
};

// A write that stores part of what it was given, then fails.
struct ShortWrite {
  uint64_t nth = 0;  // 0: not armed
  uint64_t stored = 0;
  int error = 0;
};

struct Seam {
  std::array<uint64_t, size_t(Op::Count)> calls{};
  std::array<Armed, size_t(Op::Count)> armed{};
  ShortWrite shortWrite;
};

int ErrnoByName(std::string_view name) {
  struct Named {
    std::string_view name;
    int value;
  };
  static constexpr Named kErrnos[] = {{"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EACCES", EACCES}, {"ENOENT", ENOENT},
                                      {"ENOMEM", ENOMEM}, {"EBUSY", EBUSY},   {"EEXIST", EEXIST}, {"EROFS", EROFS},
                                      {"EMFILE", EMFILE}, {"EPERM", EPERM}};
  for (const auto& e : kErrnos)
    if (e.name == name) return e.value;
  return 0;
}

[[noreturn]] void RefuseSetting(std::string_view item, const char* why) {
  std::fprintf(stderr, "OS2_FAULT: %s in \"%.*s\"\n", why, int(item.size()), item.data());
  std::fflush(stderr);
  ::_exit(2);
}

// A count of 1 or more, all digits.
uint64_t CountOf(std::string_view item, std::string_view text) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string_view::npos)
    RefuseSetting(item, "no count");
  const uint64_t n = std::strtoull(std::string(text).c_str(), nullptr, 10);
  if (n == 0) RefuseSetting(item, "no count");
  return n;
}

void ArmFromSetting(Seam& seam) {
  const char* setting = std::getenv("OS2_FAULT");
  if (!setting) return;
  std::string_view all(setting);
  while (!all.empty()) {
    const auto comma = all.find(',');
    std::string_view item = all.substr(0, comma);
    all = comma == std::string_view::npos ? std::string_view() : all.substr(comma + 1);
    const auto c1 = item.find(':');
    const auto c2 = c1 == std::string_view::npos ? c1 : item.find(':', c1 + 1);
    if (c2 == std::string_view::npos) RefuseSetting(item, "not op:n:what");
    std::string_view op = item.substr(0, c1), file;
    if (const auto at = op.find('@'); at != std::string_view::npos) {
      file = op.substr(at + 1);
      op = op.substr(0, at);
      if (file.empty()) RefuseSetting(item, "no file name after @");
    }
    const uint64_t nth = CountOf(item, item.substr(c1 + 1, c2 - c1 - 1));
    const std::string_view what = item.substr(c2 + 1);
    if (op == "write" && what.substr(0, 6) == "short:" && file.empty()) {
      const std::string_view rest = what.substr(6);
      const auto c3 = rest.find(':');
      const uint64_t stored = rest.substr(0, c3) == "0" ? 0 : CountOf(item, rest.substr(0, c3));
      const int error = c3 == std::string_view::npos ? ENOSPC : ErrnoByName(rest.substr(c3 + 1));
      if (error == 0) RefuseSetting(item, "unknown error");
      seam.shortWrite = ShortWrite{nth, stored, error};
      continue;
    }
    size_t i = 0;
    while (i < kNames.size() && kNames[i] != op) ++i;
    if (i == kNames.size()) RefuseSetting(item, "unknown operation");
    Armed a;
    if (what == "crash") {
      a.crash = true;
    } else if (what == "SIGTERM" || what == "SIGHUP" || what == "SIGINT") {
      a.signal = what == "SIGTERM" ? SIGTERM : what == "SIGHUP" ? SIGHUP : SIGINT;
    } else if ((a.error = ErrnoByName(what)) == 0) {
      RefuseSetting(item, "unknown error or action");
    }
    a.nth = nth;
    a.file = std::string(file);
    seam.armed[i] = a;
  }
}

// The last component of a guest or host path.
std::string_view LastName(std::string_view path) {
  const auto cut = path.find_last_of("\\/:");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

Seam& TheSeam() {
  static Seam seam = [] {
    Seam s;
    ArmFromSetting(s);
    return s;
  }();
  return seam;
}

}  // namespace

std::string_view OpName(Op op) { return kNames[size_t(op)]; }

void FailNth(Op op, uint64_t nth, int error) {
  Armed a;
  a.nth = TheSeam().calls[size_t(op)] + nth;
  a.error = error;
  TheSeam().armed[size_t(op)] = a;
}

void FailNthOn(Op op, std::string_view file, uint64_t nth, int error) {
  Armed a;
  a.nth = nth;
  a.error = error;
  a.file = std::string(file);
  TheSeam().armed[size_t(op)] = a;
}

void CrashAtNthOn(Op op, std::string_view file, uint64_t nth) {
  Armed a;
  a.nth = nth;
  a.crash = true;
  a.file = std::string(file);
  TheSeam().armed[size_t(op)] = a;
}

void CrashAtNth(Op op, uint64_t nth) {
  Armed a;
  a.nth = TheSeam().calls[size_t(op)] + nth;
  a.crash = true;
  TheSeam().armed[size_t(op)] = a;
}

void ShortWriteNth(uint64_t nth, uint64_t stored, int error) {
  TheSeam().shortWrite = ShortWrite{TheSeam().calls[size_t(Op::Write)] + nth, stored, error ? error : ENOSPC};
}

void ResetFaults() { TheSeam() = Seam{}; }

uint64_t CallCount(Op op) { return TheSeam().calls[size_t(op)]; }

// The kinds of call that change names, files or directories: a batch of
// opens done ahead ends before one goes on (ahead.cpp).
constexpr bool ChangesFiles(Op op) {
  switch (op) {
    case Op::Write:
    case Op::Remove:
    case Op::Rename:
    case Op::MkDir:
    case Op::SetDir:
    case Op::Attrib:
    case Op::Link: return true;
    default: return false;
  }
}

int CheckFault(Op op, const char* path, const char* other) {
  if (ChangesFiles(op)) EndAheadForChange();
  Seam& seam = TheSeam();
  uint64_t n = ++seam.calls[size_t(op)];
  Armed& a = seam.armed[size_t(op)];
  if (a.nth == 0) return 0;
  if (!a.file.empty()) {
    auto names = [&](const char* p) {
      const std::string_view name = p ? LastName(p) : std::string_view();
      return name.size() == a.file.size() && ::strncasecmp(name.data(), a.file.data(), name.size()) == 0;
    };
    if (!names(path) && !names(other)) return 0;
    n = ++a.seen;
  }
  if (n != a.nth) return 0;
  if (a.crash) ::_exit(kCrashStatus);  // no atexit, no stdio flush: as if the power went
  if (a.signal) {                      // as if someone ended the process there
    const int sig = a.signal;
    a = Armed{};
    ::raise(sig);
    return 0;
  }
  const int error = a.error ? a.error : EIO;
  a = Armed{};
  return error;
}

int CheckWriteFault(uint64_t wanted, uint64_t* stored) {
  *stored = 0;
  if (int e = CheckFault(Op::Write)) return e;
  Seam& seam = TheSeam();
  ShortWrite& s = seam.shortWrite;
  if (s.nth == 0 || seam.calls[size_t(Op::Write)] != s.nth) return 0;
  *stored = s.stored < wanted ? s.stored : wanted;
  const int error = s.error;
  s = ShortWrite{};
  return error;
}

uint32_t ApiretFromErrno(int error) {
  switch (error) {
    case 0: return NO_ERROR;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case EEXIST: return ERROR_ACCESS_DENIED;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC: return ERROR_HANDLE_DISK_FULL;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    default: return ERROR_WRITE_FAULT;
  }
}

}  // namespace os2
