/*
** Durability and permissions for files the program replaces: flushing an
** open file, several at once, or a directory's entries to the disk, and
** giving a new file the permission bits (and, for root, the owner) of the
** file it stands in for.  All of them pass the fault seam; starting a
** flush early does not.
*/
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os2/internal.h"
#include "os2/crt.h"

using os2::CheckFault;
using os2::Op;

namespace {

// Makes a directory and the ones above it, as mkdir -p does.
void MakeDirectories(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    ::mkdir(path.substr(0, slash).c_str(), 0777);
  ::mkdir(path.c_str(), 0777);
}

bool WriteAll(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n <= 0) return false;
    bytes += n, size -= std::size_t(n);
  }
  return true;
}

// Copies a regular file's bytes and modification time; a file that cannot
// be read is left out, as it would be from the disk's picture.
void CopyFile(int fromDir, const char* name, int toDir) {
  const int in = ::openat(fromDir, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return;
  struct stat st;
  const int out = ::fstat(in, &st) == 0 && S_ISREG(st.st_mode)
                      ? ::openat(toDir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)
                      : -1;
  if (out >= 0) {
    char buffer[64 * 1024];
    ssize_t n;
    while ((n = ::read(in, buffer, sizeof buffer)) > 0)
      if (!WriteAll(out, buffer, std::size_t(n))) break;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);
    ::close(out);
  }
  ::close(in);
}

// The power-cut model: what a directory held when it was last flushed,
// files and all, in the next numbered snapshot (the file ".dir" names the
// directory).  Files the program writes there are flushed before their
// names are, so the copy is what the disk holds at that moment.  Plain
// system calls: the installer carries no file-system or stream library.
void Snapshot(const std::string& host) {
  const char* where = std::getenv("OS2_SYNC_SNAPSHOTS");
  if (!where || !*where) return;
  MakeDirectories(where);
  unsigned seq = 0;
  if (DIR* d = ::opendir(where)) {
    while (const dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++seq;
    ::closedir(d);
  }
  char name[16];
  std::snprintf(name, sizeof name, "%06u", seq);
  const std::string snap = std::string(where) + "/" + name;
  ::mkdir(snap.c_str(), 0777);
  const int to = ::open(snap.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (to < 0) return;
  if (DIR* d = ::opendir(host.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) CopyFile(::dirfd(d), e->d_name, to);
    }
    ::closedir(d);
  }
  const int named = ::openat(to, ".dir", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (named >= 0) {
    WriteAll(named, host.data(), host.size());
    ::close(named);
  }
  ::close(to);
}

// The files of one batch that are to reach the disk, handed out one at a
// time to whichever thread asks next.
struct FlushBatch {
  const int* fds;
  int* errors;
  const std::size_t* chosen;  // positions into fds, in file order
  std::size_t count;
  std::atomic<std::size_t> next{0};
};

void FlushShare(FlushBatch& batch) {
  for (std::size_t k = batch.next.fetch_add(1); k < batch.count; k = batch.next.fetch_add(1)) {
    const std::size_t i = batch.chosen[k];
    batch.errors[i] = ::fsync(batch.fds[i]) == 0 ? 0 : errno;
  }
}

// Threads that wait for the disk beside the caller, so that the file
// system takes the files' flushes into one commit of its journal.  They
// are started when a file's writing is first begun (a flush of it is to
// follow): the first by the caller, the others by that one, so that
// neither the caller's work nor the flush waits for a thread's start; they
// stay parked for every later batch.  The pool is never destroyed (its
// helpers may be parked in it as the process exits); a child of fork,
// which has none of them, starts a pool of its own.
constexpr std::size_t kFlushHelpers = 3;
constexpr std::size_t kFlushStack = 64 * 1024;

struct FlushPool {
  std::mutex lock;
  std::condition_variable go, left;
  uint64_t round = 0;
  FlushBatch* batch = nullptr;  // the batch being flushed, while new helpers may join it
  std::size_t inside = 0;       // helpers at work on it
  pid_t owner = 0;
};

void* RunFlushHelper(void* arg) {
  FlushPool& pool = *static_cast<FlushPool*>(arg);
  std::unique_lock<std::mutex> hold(pool.lock);
  uint64_t seen = 0;
  while (true) {
    pool.go.wait(hold, [&] { return pool.batch != nullptr && pool.round != seen; });
    seen = pool.round;
    FlushBatch* batch = pool.batch;
    ++pool.inside;
    hold.unlock();
    FlushShare(*batch);
    hold.lock();
    if (--pool.inside == 0) pool.left.notify_all();
  }
  return nullptr;
}

bool StartFlushHelper(FlushPool& pool, void* (*run)(void*)) {
  return os2::StartDetachedThread(run, &pool, kFlushStack);
}

// The first helper starts the others (with its mask, which takes no
// signals) and then works as they do.
void* RunFirstFlushHelper(void* arg) {
  FlushPool& pool = *static_cast<FlushPool*>(arg);
  for (std::size_t n = 1; n < kFlushHelpers && StartFlushHelper(pool, RunFlushHelper); ++n) {
  }
  return RunFlushHelper(arg);
}

// The pool of this process, its helpers started at the first call.
FlushPool& ThePool() {
  static FlushPool* pool = nullptr;  // never destroyed: see FlushPool
  // A child of fork leaves its parent's pool as it is: the parent's helpers
  // are not here, and one of them may have held its lock.
  if (!pool || pool->owner != ::getpid()) {
    pool = new FlushPool;
    pool->owner = ::getpid();
    // The helpers take no signals: a request to stop the program is the
    // main thread's to see.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    StartFlushHelper(*pool, RunFirstFlushHelper);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  return *pool;
}

}  // namespace

namespace os2 {

bool StartDetachedThread(void* (*run)(void*), void* arg, std::size_t stack) {
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, stack);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t id;
  const bool started = ::pthread_create(&id, &attr, run, arg) == 0;
  ::pthread_attr_destroy(&attr);
  return started;
}

}  // namespace os2

int Os2_fsyncall(const int* fds, int* errors, unsigned count) {
  // The seam sees each file's flush in file order on this thread, so that
  // the n-th is the same file on every run; a file it fails is not
  // flushed, the others are.
  std::vector<std::size_t> chosen;
  chosen.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    errors[i] = CheckFault(Op::Sync);
    if (errors[i] == 0) chosen.push_back(i);
  }
  FlushBatch batch{fds, errors, chosen.data(), chosen.size()};
  FlushPool* pool = chosen.size() > 1 ? &ThePool() : nullptr;
  if (pool) {
    // Whichever helpers wake while files are left take some; the batch is
    // closed to them before the call returns.
    {
      std::lock_guard<std::mutex> hold(pool->lock);
      pool->batch = &batch;
      ++pool->round;
    }
    pool->go.notify_all();
  }
  FlushShare(batch);
  if (pool) {
    std::unique_lock<std::mutex> hold(pool->lock);
    pool->batch = nullptr;
    pool->left.wait(hold, [&] { return pool->inside == 0; });
  }
  int first = 0;
  for (unsigned i = 0; i < count && first == 0; ++i) first = errors[i];
  if (first == 0) return 0;
  errno = first;
  return -1;
}

int Os2_fsync(int fd) {
  if (int e = CheckFault(Op::Sync)) {
    errno = e;
    return -1;
  }
  return ::fsync(fd);
}

// Only a head start for the fsync that follows, which reports any failure:
// no fault is armed here.  The helpers of a flush of several files at once
// start meanwhile.
int Os2_syncstart(int fd) {
  ThePool();
  return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

int Os2_syncdir(const char* path) {
  if (int e = CheckFault(Op::Sync, path)) {
    errno = e;
    return -1;
  }
  // The directory as given first; only a path that does not open so is
  // looked for without case.
  auto r = path ? os2::ResolveAsGiven(path) : std::nullopt;
  int fd = r ? ::open(r->host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (fd < 0 && r && (errno == ENOENT || errno == ENOTDIR)) {
    r = os2::Resolve(path);
    if (r) fd = ::open(r->host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (!r) {
    errno = ENOENT;
    return -1;
  }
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
  // Each name as given first: only one missing so is looked for without case.
  auto src = from ? os2::ResolveAsGiven(from) : std::nullopt;
  auto dst = to ? os2::ResolveAsGiven(to) : std::nullopt;
  if (!src || !dst) {
    errno = ENOENT;
    return -1;
  }
  struct stat st;
  if (::stat(src->host.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return -1;
    auto found = os2::Resolve(from);
    if (!found || ::stat(found->host.c_str(), &st) != 0) return -1;
  }
  auto answer = [](int e) {
    if (e == 0) return 0;
    errno = e;
    return -1;
  };
  std::optional<struct stat> heldSt;
  if (auto done = os2::CopyPermBeneathAsGiven(*dst, st, heldSt)) return answer(*done);
  auto found = os2::Resolve(to);
  if (!found) {
    errno = ENOENT;
    return -1;
  }
  return answer(os2::CopyPermBeneath(*found, st, os2::SameHeldStart(*found, dst, heldSt)));
}
