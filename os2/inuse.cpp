/*
** Which files other processes run.  Where the kernel refuses writers to a
** file that a process executes (ETXTBSY, asked once per process of our
** own image: WriteDenial), the file itself answers: the rules' open for
** writing, or a check's open of the file for writing, fails with ETXTBSY
** while any process runs it, in any PID namespace, and no process need be
** looked at.  Where it does not, or where that open fails otherwise (a
** file we may not write, a read-only filesystem, an immutable file), or
** for our own image (which we run ourselves), "runs" takes a look at every
** process of the machine (a status query of each /proc/PID/exe).  For
** those the layer keeps an index of the running images, (device, inode)
** pairs taken in one such look, while a batch of changes is under way:
** from DosSnapshotInUse to DosReleaseInUse.  The look itself is taken when
** the first check of the batch needs it, so a batch that changes no
** existing file, or whose files the kernel answers for, costs none.  Every
** such check in between consults the index, so that a batch costs at most
** one look however many files it touches.  Outside a batch each check
** looks for itself, stopping at the first process that runs the file.  A
** whole look made for another purpose inside a batch that has none yet
** (the search for a loaded module, which stats every process's executable
** on its way) is offered to the batch and serves as its look
** (OfferRunningImages).
**
** A look reads one entry per process, which the kernel answers slowly
** (each is a walk through the process's own tables), so the processes are
** handed out, a few at a time, to whichever of a few threads is free on a
** machine with many of them (EachProcess), threads that stay parked
** between looks, since starting one costs as much as its share;
** module.cpp's search of the mapped files uses the same.
*/
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "os2/internal.h"

namespace os2 {
namespace {

using Image = std::pair<dev_t, ino_t>;

struct InUseIndex {
  bool held = false;
  bool taken = false;         // the look of the batch is in the index
  std::vector<Image> images;  // sorted
  uint64_t looks = 0;         // looks at the machine's processes so far
};

InUseIndex& Index() {
  static InUseIndex index;
  return index;
}

// The processes of the machine but this one, by number, in /proc's order.
std::vector<long> OtherProcesses(DIR* proc) {
  std::vector<long> pids;
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(proc)) {
    if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    pids.push_back(pid);
  }
  return pids;
}

constexpr std::size_t kProcessesPerThread = 48;  // fewer are not worth a thread
// Positions are handed out a few at a time, to whichever thread is free:
// the processes' tables differ a hundredfold in size, and fixed shares
// leave the threads that drew the large ones working while the others wait.
constexpr std::size_t kProcessesPerClaim = 8;

struct Share {
  const std::vector<long>* pids;
  std::size_t thread;
  int procFd;
  const ProcessVisitor* visit;
  std::atomic<std::size_t>* next;   // first position not yet handed out (past every thread's own first claim)
  std::atomic<std::size_t>* first;  // lowest position whose visit said stop
};

// Each thread's first claim is its own (thread t: the t-th group of
// positions), so that every thread of the look has a part however late it
// wakes; the rest go to whichever asks first.  Every position below the
// stop finally found is visited: a claim is worked through in order, and a
// thread leaves it early only past a stop already found, which only ever
// moves down.
void VisitShare(const Share& s) {
  const std::vector<long>& pids = *s.pids;
  for (std::size_t from = s.thread * kProcessesPerClaim; from < pids.size();
       from = s.next->fetch_add(kProcessesPerClaim, std::memory_order_relaxed)) {
    const std::size_t to = std::min(pids.size(), from + kProcessesPerClaim);
    for (std::size_t i = from; i < to; ++i) {
      // A position after a stop already found cannot change the answer.
      if (i > s.first->load(std::memory_order_relaxed)) return;
      if ((*s.visit)(pids[i], s.procFd, s.thread)) {
        std::size_t seen = s.first->load();
        while (i < seen && !s.first->compare_exchange_weak(seen, i)) {
        }
        return;
      }
    }
  }
}

// Helper threads kept for the looks of the whole run: starting and ending
// a thread costs more than the share of processes it would visit, so the
// helpers of the first look stay, parked, for the next.  Each round hands
// out shares; helper t (1-based) takes share t when the round has that
// many.  The pool is never destroyed (its helpers may be parked in it as
// the process exits), and a child of fork, which has none of the helpers,
// starts a pool of its own.
struct Helper {
  struct Pool* pool;
  std::size_t index;
  uint64_t seen;  // the last round before the helper's first
};

struct Pool {
  std::mutex lock;
  std::condition_variable go, done;
  uint64_t round = 0;
  const std::vector<Share>* shares = nullptr;  // this round's; share 0 is the caller's
  std::size_t busy = 0;                        // helpers still at work in this round
  std::size_t helpers = 0;                     // started so far
  std::deque<Helper> records;                  // what each helper was started with
  pid_t owner = 0;
};

void* RunHelper(void* arg) {
  const Helper me = *static_cast<const Helper*>(arg);
  Pool& pool = *me.pool;
  uint64_t seen = me.seen;
  std::unique_lock<std::mutex> hold(pool.lock);
  while (true) {
    pool.go.wait(hold, [&] { return pool.round != seen; });
    seen = pool.round;
    const std::vector<Share>* shares = pool.shares;
    if (!shares || me.index >= shares->size()) continue;
    hold.unlock();
    VisitShare((*shares)[me.index]);
    hold.lock();
    if (--pool.busy == 0) pool.done.notify_one();
  }
  return nullptr;
}

Pool& ThePool() {
  static Pool* pool = nullptr;  // never destroyed: see Pool
  // A child of fork leaves its parent's pool as it is: the parent's helpers
  // are not here, and one of them may have held its lock.
  if (!pool || pool->owner != ::getpid()) {
    pool = new Pool;
    pool->owner = ::getpid();
  }
  return *pool;
}

// Runs the shares, share 0 on the calling thread, the others on helpers
// (started as needed; a share without one runs here after share 0).
void RunShares(const std::vector<Share>& shares) {
  Pool& pool = ThePool();
  const std::size_t wanted = shares.size() - 1;
  if (pool.helpers < wanted) {
    // The helpers take no signals: a request to stop the program is the
    // main thread's to see, and a must-complete section blocks it there.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    while (pool.helpers < wanted) {
      pthread_t id;
      pool.records.push_back(Helper{&pool, pool.helpers + 1, pool.round});
      if (::pthread_create(&id, nullptr, RunHelper, &pool.records.back()) != 0) {
        pool.records.pop_back();
        break;
      }
      ::pthread_detach(id);
      ++pool.helpers;
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  const std::size_t helped = std::min(wanted, pool.helpers);
  if (helped > 0) {
    std::lock_guard<std::mutex> hold(pool.lock);
    pool.shares = &shares;
    pool.busy = helped;
    ++pool.round;
  }
  // Helpers beyond the shares of this round wake and go back to sleep.
  if (helped > 0) pool.go.notify_all();
  VisitShare(shares[0]);
  for (std::size_t t = helped + 1; t < shares.size(); ++t) VisitShare(shares[t]);  // no helper for these
  if (helped > 0) {
    std::unique_lock<std::mutex> hold(pool.lock);
    pool.done.wait(hold, [&] { return pool.busy == 0; });
    pool.shares = nullptr;
  }
}

}  // namespace

namespace {

std::size_t ThreadsFor(std::size_t processes) {
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  std::size_t threads = std::min<std::size_t>(kProcessThreads, cores > 0 ? std::size_t(cores) : 1);
  return std::min(threads, std::max<std::size_t>(1, processes / kProcessesPerThread));
}

}  // namespace

std::optional<long> EachProcess(const ProcessVisitor& visit) {
  // One descriptor of /proc lists the processes and then serves their visits.
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return std::nullopt;
  const std::vector<long> pids = OtherProcesses(proc.get());
  const std::size_t threads = ThreadsFor(pids.size());
  std::atomic<std::size_t> next{threads * kProcessesPerClaim}, first{pids.size()};
  std::vector<Share> shares(threads);
  for (std::size_t t = 0; t < threads; ++t) shares[t] = Share{&pids, t, ::dirfd(proc.get()), &visit, &next, &first};
  RunShares(shares);
  const std::size_t at = first.load();
  if (at < pids.size()) return pids[at];
  return std::nullopt;
}

namespace {

// The executables of every other process, sorted, without repeats.
// Kernel threads and processes that are gone or not ours to see have no
// executable to show and are passed over.
std::vector<Image> RunningImages() {
  ++Index().looks;
  std::vector<std::vector<Image>> found(kProcessThreads);
  EachProcess([&](long pid, int procFd, std::size_t thread) {
    char link[32];
    std::snprintf(link, sizeof link, "%ld/exe", pid);
    struct stat exe;
    if (::fstatat(procFd, link, &exe, 0) == 0) found[thread].push_back(Image{exe.st_dev, exe.st_ino});
    return false;
  });
  std::vector<Image> images;
  for (auto& part : found) images.insert(images.end(), part.begin(), part.end());
  std::sort(images.begin(), images.end());
  images.erase(std::unique(images.begin(), images.end()), images.end());
  return images;
}

}  // namespace

bool ExecutedByOther(const struct stat& st) {
  const Image file{st.st_dev, st.st_ino};
  InUseIndex& index = Index();
  if (index.held) {
    if (!index.taken) {
      index.images = RunningImages();
      index.taken = true;
    }
    return std::binary_search(index.images.begin(), index.images.end(), file);
  }
  ++index.looks;
  return EachProcess([&](long pid, int procFd, std::size_t) {
           char link[32];
           std::snprintf(link, sizeof link, "%ld/exe", pid);
           struct stat exe;
           return ::fstatat(procFd, link, &exe, 0) == 0 && Image{exe.st_dev, exe.st_ino} == file;
         })
      .has_value();
}

void OfferRunningImages(std::vector<Image> images) {
  InUseIndex& index = Index();
  if (!index.held || index.taken) return;
  std::sort(images.begin(), images.end());
  images.erase(std::unique(images.begin(), images.end()), images.end());
  index.images = std::move(images);
  index.taken = true;
}

uint64_t InUseLooks() { return Index().looks; }

namespace {

// Whether the kernel refuses a writer to a file that a process executes,
// found once by opening our own running image for writing: ETXTBSY says
// it does.  An open that succeeds (a kernel that lets writers in), or one
// refused for another reason (a file we may not write, a read-only
// filesystem, no /proc), leaves it unknown, and every check looks.
// OS2_INUSE=look has the layer look as if it were unknown (=kernel, the
// default, asks the kernel).
struct WriteDenial {
  bool enforced = false;
  Image self{};  // our own image, which refuses writers because we run it
};

WriteDenial ProbeWriteDenial() {
  WriteDenial denial;
  if (const char* setting = std::getenv("OS2_INUSE")) {
    if (std::strcmp(setting, "look") == 0) return denial;
    if (std::strcmp(setting, "kernel") != 0) {
      std::fprintf(stderr, "OS2_INUSE: \"%s\" is neither look nor kernel\n", setting);
      std::exit(2);
    }
  }
  struct stat self;
  if (::stat("/proc/self/exe", &self) != 0) return denial;
  const int fd = ::open("/proc/self/exe", O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    ::close(fd);
    return denial;
  }
  if (errno != ETXTBSY) return denial;
  denial.enforced = true;
  denial.self = Image{self.st_dev, self.st_ino};
  return denial;
}

const WriteDenial& Denial() {
  static const WriteDenial denial = ProbeWriteDenial();
  return denial;
}

std::atomic<bool> gLookInstead{false};  // JudgeRunningByLooks (helpers opening ahead read it)

}  // namespace

bool WriteOpenAnswersRunning(const struct stat& st) {
  if (!S_ISREG(st.st_mode) || gLookInstead) return false;
  const WriteDenial& denial = Denial();
  return denial.enforced && Image{st.st_dev, st.st_ino} != denial.self;
}

bool FilesAnswerRunning() { return !gLookInstead && Denial().enforced; }

bool KernelRefusesRunningWriters() { return Denial().enforced; }

void JudgeRunningByLooks(bool looks) {
  EndAheadForChange();  // helpers read the setting
  gLookInstead = looks;
}

}  // namespace os2

APIRET DosSnapshotInUse(void) {
  auto& index = os2::Index();
  index.images.clear();
  index.taken = false;
  index.held = true;
  return NO_ERROR;
}

APIRET DosReleaseInUse(void) {
  auto& index = os2::Index();
  index.held = false;
  index.taken = false;
  index.images.clear();
  return NO_ERROR;
}
