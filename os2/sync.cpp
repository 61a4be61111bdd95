/*
** Durability and permissions for files the program replaces: flushing an
** open file or a directory's entries to the disk, and giving a new file
** the permission bits (and, for root, the owner) of the file it stands in
** for.  All three pass the fault seam; starting a flush early does not.
*/
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "os2/internal.h"
#include "os2/crt.h"

using os2::CheckFault;
using os2::Op;

int Os2_fsync(int fd) {
  if (int e = CheckFault(Op::Sync)) {
    errno = e;
    return -1;
  }
  return ::fsync(fd);
}

// Only a head start for the fsync that follows, which reports any failure:
// no fault is armed here.
int Os2_syncstart(int fd) { return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

int Os2_syncdir(const char* path) {
  if (int e = CheckFault(Op::Sync)) {
    errno = e;
    return -1;
  }
  auto r = path ? os2::Resolve(path) : std::nullopt;
  if (!r) {
    errno = ENOENT;
    return -1;
  }
  const int fd = ::open(r->host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int rc = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return rc;
}

int Os2_copyperm(const char* from, const char* to) {
  if (int e = CheckFault(Op::Attrib)) {
    errno = e;
    return -1;
  }
  auto src = from ? os2::Resolve(from) : std::nullopt;
  auto dst = to ? os2::Resolve(to) : std::nullopt;
  if (!src || !dst) {
    errno = ENOENT;
    return -1;
  }
  struct stat st;
  if (::stat(src->host.c_str(), &st) != 0) return -1;
  if (const int e = os2::CopyPermBeneath(*dst, st)) {
    errno = e;
    return -1;
  }
  return 0;
}
