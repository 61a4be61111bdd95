/*
** The fault seam.  Every file, directory and memory operation of the layer
** counts itself here first; a test arms the n-th call of a kind to fail
** with an error or to end the process on the spot, then runs the code and
** looks at what it left behind (countdown fault injection: arm n, run,
** check, n + 1, until the call is never reached).
**
** OS2_FAULT arms faults for a whole process: "write:3:ENOSPC,move:1:crash".
*/
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os2/internal.h"

namespace os2 {
namespace {

constexpr std::array<std::string_view, size_t(Op::Count)> kNames = {
    "open", "read", "write", "close", "remove", "rename", "mkdir", "setdir", "stat", "attrib", "alloc", "commit",
    "sync"};

struct Armed {
  uint64_t nth = 0;  // 0: not armed
  int error = 0;
  bool crash = false;
  int signal = 0;  // raised before the operation, which then goes ahead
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
  return std::atoi(std::string(name).c_str());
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
    if (c2 == std::string_view::npos) continue;
    const std::string_view op = item.substr(0, c1);
    const uint64_t nth = std::strtoull(std::string(item.substr(c1 + 1, c2 - c1 - 1)).c_str(), nullptr, 10);
    const std::string_view what = item.substr(c2 + 1);
    if (op == "write" && what.substr(0, 6) == "short:" && nth > 0) {
      const std::string_view rest = what.substr(6);
      const auto c3 = rest.find(':');
      const uint64_t stored = std::strtoull(std::string(rest.substr(0, c3)).c_str(), nullptr, 10);
      const int error = c3 == std::string_view::npos ? ENOSPC : ErrnoByName(rest.substr(c3 + 1));
      seam.shortWrite = ShortWrite{nth, stored, error};
      continue;
    }
    for (size_t i = 0; i < kNames.size(); ++i)
      if (kNames[i] == op && nth > 0)
        seam.armed[i] = what == "crash"     ? Armed{nth, 0, true}
                        : what == "SIGTERM" ? Armed{nth, 0, false, SIGTERM}
                        : what == "SIGHUP"  ? Armed{nth, 0, false, SIGHUP}
                                            : Armed{nth, ErrnoByName(what), false};
  }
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

void FailNth(Op op, uint64_t nth, int error) { TheSeam().armed[size_t(op)] = Armed{TheSeam().calls[size_t(op)] + nth, error, false}; }

void CrashAtNth(Op op, uint64_t nth) { TheSeam().armed[size_t(op)] = Armed{TheSeam().calls[size_t(op)] + nth, 0, true}; }

void ShortWriteNth(uint64_t nth, uint64_t stored, int error) {
  TheSeam().shortWrite = ShortWrite{TheSeam().calls[size_t(Op::Write)] + nth, stored, error ? error : ENOSPC};
}

void ResetFaults() { TheSeam() = Seam{}; }

uint64_t CallCount(Op op) { return TheSeam().calls[size_t(op)]; }

int CheckFault(Op op) {
  Seam& seam = TheSeam();
  const uint64_t n = ++seam.calls[size_t(op)];
  Armed& a = seam.armed[size_t(op)];
  if (a.nth == 0 || n != a.nth) return 0;
  if (a.crash) ::_exit(kCrashStatus);  // no atexit, no stdio flush: as if the power went
  if (a.signal) {  // as if someone ended the process there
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
