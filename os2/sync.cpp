/*
** Durability and permissions for files the program replaces: flushing an
** open file or a directory's entries to the disk, and giving a new file
** the permission bits (and, for root, the owner) of the file it stands in
** for.  All three pass the fault seam; starting a flush early does not.
*/
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "os2/internal.h"
#include "os2/crt.h"

using os2::CheckFault;
using os2::Op;

namespace {

// The power-cut model: what a directory held when it was last flushed,
// files and all, in the next numbered snapshot (the file ".dir" names the
// directory).  Files the program writes there are flushed before their
// names are, so the copy is what the disk holds at that moment.
void Snapshot(const std::string& host) {
  const char* where = std::getenv("OS2_SYNC_SNAPSHOTS");
  if (!where || !*where) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(where, ec);
  unsigned seq = 0;
  for (const auto& e : fs::directory_iterator(where, ec)) (void)e, ++seq;
  char name[16];
  std::snprintf(name, sizeof name, "%06u", seq);
  const fs::path snap = fs::path(where) / name;
  fs::create_directories(snap, ec);
  for (const auto& e : fs::directory_iterator(host, ec))
    if (e.is_regular_file(ec)) {
      const fs::path to = snap / e.path().filename();
      if (fs::copy_file(e.path(), to, ec)) fs::last_write_time(to, fs::last_write_time(e.path(), ec), ec);
    }
  std::ofstream(snap / ".dir") << host;
}

}  // namespace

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
  if (int e = CheckFault(Op::Sync, path)) {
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
  if (rc == 0) Snapshot(r->host);
  errno = saved;
  return rc;
}

int Os2_copyperm(const char* from, const char* to) {
  if (int e = CheckFault(Op::Attrib, to)) {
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
