/*
** The platform's file rules over the host, and the Control Program's file
** calls: moving a file, file-system information, current drive and
** directory.  A read-only file is one without write bits; a file is in use
** while another process holds a lock on it or runs it (the kernel's refusal
** of writers to a running file where it has one, else a look: inuse.cpp).
** Both hold for root too, since the layer checks them itself rather than
** leaving them to the host's permission checks.  Free space comes from
** OS2_FREE where it names the drive, else from the host.
*/
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "os2/internal.h"

namespace os2 {
namespace {

bool LockedByOther(int dir, const std::string& name) {
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  const bool locked = ::fstat(fd, &st) == 0 && LockedByOtherFd(fd, st);
  ::close(fd);
  return locked;
}

// Our own threads' probes of one file take turns: one's flock, held for a
// moment, would refuse another's as if a process held the file.  Probes of
// different files never meet, so the turns are kept per file (by its
// inode, in one of a few locks) rather than one for all: verification's
// helpers probe a file each while the caller probes another.
constexpr std::size_t kProbeLocks = 64;
std::mutex gLockProbes[kProbeLocks];

std::mutex& ProbeLockOf(const struct stat& st) {
  return gLockProbes[(std::size_t(st.st_ino) ^ std::size_t(st.st_dev) * 31) % kProbeLocks];
}

}  // namespace

bool LockedByOtherFd(int fd, const struct stat& st) {
  bool locked = false;
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  // A record lock of another process shows here; our own never conflict.
  if (::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK && probe.l_pid != ::getpid()) locked = true;
  // A whole-file lock (flock) held elsewhere refuses ours; this layer takes none.
  if (!locked) {
    std::lock_guard<std::mutex> hold(ProbeLockOf(st));
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::flock(fd, LOCK_UN);
    else if (errno == EWOULDBLOCK)
      locked = true;
  }
  return locked;
}

// Filesystems whose regular files read and write alike with or without
// O_NONBLOCK (the flag means nothing to them).  Elsewhere (a network or
// user-space filesystem, a store that moves files offline) it may: a read
// could answer EAGAIN, so the flag is cleared there as before.
bool NonblockChangesNothing(int fd, dev_t dev) {
  // Helper threads open files too (ahead.cpp), also as the process exits:
  // never destroyed.
  static std::mutex lock;
  static auto* known = new std::vector<std::pair<dev_t, bool>>;  // per device, asked once
  std::lock_guard<std::mutex> hold(lock);
  for (const auto& [d, harmless] : *known)
    if (d == dev) return harmless;
  struct statfs fs;
  bool harmless = false;
  if (::fstatfs(fd, &fs) == 0) {
    switch (static_cast<unsigned long>(fs.f_type)) {
      case 0xEF53:      // ext2, ext3, ext4
      case 0x58465342:  // xfs
      case 0x9123683E:  // btrfs
      case 0x01021994:  // tmpfs
      case 0xF2F52010:  // f2fs
        harmless = true;
        break;
      default: break;
    }
  }
  known->emplace_back(dev, harmless);
  return harmless;
}

void EndNonblock(int fd, const struct stat& st, int statusFlags) {
  if (!S_ISREG(st.st_mode) || !NonblockChangesNothing(fd, st.st_dev)) ::fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK);
}

bool InUseByOtherProcessAt(int dir, const std::string& name, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return false;
  if (WriteOpenAnswersRunning(st)) {
    // Opened for writing (nothing truncated, closed at once), the file
    // itself says whether a process runs it, and its locks are asked on
    // the same descriptor.  Refused otherwise (EACCES of a file we may not
    // write, EROFS, EPERM of an immutable file), it is asked as below.
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (fd >= 0) {
      struct stat opened;  // the file the name holds now, whose probe lock is taken
      const bool locked = ::fstat(fd, &opened) == 0 && LockedByOtherFd(fd, opened);
      ::close(fd);
      return locked;
    }
    if (errno == ETXTBSY) return true;
  }
  return LockedByOther(dir, name) || ExecutedByOther(st);
}

int ChangeRefusalAt(int dir, const std::string& name, const struct stat& st) {
  if (IsReadOnly(st)) return EACCES;
  if (InUseByOtherProcessAt(dir, name, st)) return EBUSY;
  return 0;
}

}  // namespace os2

using os2::ApiretFromErrno;
using os2::CheckFault;
using os2::Op;

namespace {

// The requests to end the process that a must-complete section holds back,
// and the mask they had before the outermost entry.
ULONG gMustCompleteNesting = 0;
sigset_t gMaskBeforeMustComplete;

sigset_t EndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&set, sig);
  return set;
}

}  // namespace

APIRET DosEnterMustComplete(PULONG pulNesting) {
  if (gMustCompleteNesting == 0) {
    const sigset_t ending = EndingSignals();
    if (::sigprocmask(SIG_BLOCK, &ending, &gMaskBeforeMustComplete) != 0) return ApiretFromErrno(errno);
  }
  ++gMustCompleteNesting;
  if (pulNesting) *pulNesting = gMustCompleteNesting;
  return NO_ERROR;
}

APIRET DosExitMustComplete(PULONG pulNesting) {
  if (gMustCompleteNesting == 0) return ERROR_ALREADY_RESET;
  // A request that came meanwhile acts as the mask is restored.
  if (--gMustCompleteNesting == 0) ::sigprocmask(SIG_SETMASK, &gMaskBeforeMustComplete, nullptr);
  if (pulNesting) *pulNesting = gMustCompleteNesting;
  return NO_ERROR;
}

APIRET DosMove(PCSZ pszOld, PCSZ pszNew) {
  if (!pszOld || !pszNew) return ERROR_INVALID_PARAMETER;
  if (int e = CheckFault(Op::Rename, pszOld, pszNew)) return ApiretFromErrno(e);
  auto from = os2::Resolve(pszOld);
  auto to = os2::Resolve(pszNew);
  if (!from || !to) return ERROR_PATH_NOT_FOUND;
  switch (const int e = os2::MoveBeneath(*from, *to)) {
    case 0: return NO_ERROR;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EBUSY: return ERROR_SHARING_VIOLATION;
    default: return ApiretFromErrno(e);
  }
}

APIRET DosQueryFSInfo(ULONG disknum, ULONG infolevel, PVOID pBuf, ULONG cbBuf) {
  if (infolevel != FSIL_ALLOC || !pBuf) return ERROR_INVALID_PARAMETER;
  if (cbBuf < sizeof(FSALLOCATE)) return ERROR_BUFFER_OVERFLOW;
  const unsigned drive = disknum == 0 ? os2::CurrentDrive() : disknum;
  auto root = os2::DriveRoot(drive);
  if (!root) return ERROR_INVALID_DRIVE;
  constexpr unsigned kSector = 512;
  FSALLOCATE info = {};
  info.idFileSystem = 0;
  info.cbSector = kSector;
  auto clamp = [](unsigned long long v) { return ULONG(v > UINT32_MAX ? UINT32_MAX : v); };
  if (auto kb = os2::StatedFreeSpace(drive)) {
    // Units of 1 KB (two sectors), grown when the count would not fit 32
    // bits; the drive is as large as its free space.
    const uint64_t scale = *kb <= UINT32_MAX ? 1 : (*kb + UINT32_MAX - 1) / UINT32_MAX;
    info.cSectorUnit = ULONG(2 * scale);
    info.cUnitAvail = clamp(*kb / scale);
    info.cUnit = info.cUnitAvail;
  } else {
    struct statvfs vfs;
    if (::statvfs(root->c_str(), &vfs) != 0) return ApiretFromErrno(errno);
    const unsigned long unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    info.cSectorUnit = ULONG(unit >= kSector ? unit / kSector : 1);
    info.cUnit = clamp(vfs.f_blocks);
    info.cUnitAvail = clamp(vfs.f_bavail);
  }
  std::memcpy(pBuf, &info, sizeof info);
  return NO_ERROR;
}

APIRET DosSetCurrentDir(PCSZ pszDir) {
  if (!pszDir) return ERROR_INVALID_PARAMETER;
  if (int e = CheckFault(Op::SetDir, pszDir)) return ApiretFromErrno(e);
  auto dir = os2::Resolve(pszDir);
  if (!dir) return ERROR_PATH_NOT_FOUND;
  struct stat st;
  if (::stat(dir->host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  if (::access(dir->host.c_str(), X_OK) != 0) return ERROR_ACCESS_DENIED;
  os2::SetDriveDirectory(*dir);
  return NO_ERROR;
}

APIRET DosSetDefaultDisk(ULONG disknum) {
  if (!os2::DriveRoot(disknum)) return ERROR_INVALID_DRIVE;
  os2::SetCurrentDrive(disknum);
  return NO_ERROR;
}

APIRET DosQueryCurrentDisk(PULONG pdisknum, PULONG plogical) {
  if (pdisknum) *pdisknum = os2::CurrentDrive();
  if (plogical) *plogical = os2::DriveMap();
  return NO_ERROR;
}

APIRET DosQueryCurrentDir(ULONG disknum, PBYTE pBuf, PULONG pcbBuf) {
  if (!pcbBuf) return ERROR_INVALID_PARAMETER;
  const unsigned drive = disknum == 0 ? os2::CurrentDrive() : disknum;
  if (!os2::DriveRoot(drive)) return ERROR_INVALID_DRIVE;
  const std::string dir = os2::DriveDirectory(drive);
  if (!pBuf || *pcbBuf < dir.size() + 1) {
    *pcbBuf = ULONG(dir.size() + 1);
    return ERROR_BUFFER_OVERFLOW;
  }
  std::memcpy(pBuf, dir.c_str(), dir.size() + 1);
  return NO_ERROR;
}
