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
#include <functional>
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

// The processes of the machine but this one, by number, in /proc's order,
// handed to the visiting threads as the listing goes: on a machine with
// many processes the kernel takes as long to list them (an entry of its
// own made for each) as a good part of their visits, which need not wait
// for the end of the list.  One thread lists (Append, Publish, Finish); any
// thread reads a position once WaitFor says it is there.  The positions
// live in blocks that never move, so a reader never sees one half-written.
class ProcessList {
 public:
  ProcessList() : blocks_(std::make_unique<std::unique_ptr<long[]>[]>(kMaxBlocks)) {}

  long At(std::size_t i) const { return blocks_[i / kBlock][i % kBlock]; }

  // The listing thread alone, between its publications.
  bool Append(long pid) {
    if (appended_ == kMaxBlocks * kBlock) return false;
    auto& block = blocks_[appended_ / kBlock];
    if (!block) block = std::make_unique<long[]>(kBlock);
    block[appended_ % kBlock] = pid;
    ++appended_;
    return true;
  }
  void Publish() {
    if (appended_ == listed_.load(std::memory_order_relaxed)) return;
    {
      std::lock_guard<std::mutex> hold(lock_);
      listed_.store(appended_, std::memory_order_release);
    }
    more_.notify_all();
  }
  void Finish() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      listed_.store(appended_, std::memory_order_release);
      finished_ = true;
    }
    more_.notify_all();
  }
  std::size_t Listed() const { return listed_.load(std::memory_order_acquire); }

  // Whether position i is listed, waiting while the listing may still
  // reach it.
  bool WaitFor(std::size_t i) {
    if (i < listed_.load(std::memory_order_acquire)) return true;
    std::unique_lock<std::mutex> hold(lock_);
    more_.wait(hold, [&] { return i < listed_.load(std::memory_order_relaxed) || finished_; });
    return i < listed_.load(std::memory_order_relaxed);
  }

 private:
  static constexpr std::size_t kBlock = 1024;
  static constexpr std::size_t kMaxBlocks = 4096;  // 4 Mi processes, the kernel's limit
  std::unique_ptr<std::unique_ptr<long[]>[]> blocks_;
  std::size_t appended_ = 0;
  std::atomic<std::size_t> listed_{0};
  std::mutex lock_;
  std::condition_variable more_;
  bool finished_ = false;
};

// Lists /proc into `list`, a few hundred entries per call so that the
// visits start after the first, and stops early once a visit has found
// what the walk looks for (`stop`: a position below everything not yet
// listed), since nothing listed later can change the answer.
void ListOtherProcesses(int procFd, ProcessList& list, const std::atomic<std::size_t>& stop) {
  const pid_t self = ::getpid();
  alignas(8) char buf[4096];
  while (stop.load(std::memory_order_relaxed) >= list.Listed()) {
    const ssize_t n = ::getdents64(procFd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
      at += e->d_reclen;
      if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
      if (!list.Append(pid)) break;
    }
    list.Publish();
  }
  list.Finish();
}

constexpr std::size_t kProcessesPerThread = 48;  // fewer are not worth a thread
// Positions are handed out a few at a time, to whichever thread is free:
// the processes' tables differ a hundredfold in size, and fixed shares
// leave the threads that drew the large ones working while the others wait.
constexpr std::size_t kProcessesPerClaim = 8;

struct Share {
  ProcessList* pids;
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
  ProcessList& pids = *s.pids;
  for (std::size_t from = s.thread * kProcessesPerClaim;;
       from = s.next->fetch_add(kProcessesPerClaim, std::memory_order_relaxed)) {
    for (std::size_t i = from; i < from + kProcessesPerClaim; ++i) {
      // A position after a stop already found cannot change the answer.
      if (i > s.first->load(std::memory_order_relaxed)) return;
      if (!pids.WaitFor(i)) return;  // the list ended before it
      if ((*s.visit)(pids.At(i), s.procFd, s.thread)) {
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
  uint64_t seen;           // the last round before the helper's first
  std::size_t startsUpTo;  // helpers index + 1 to this one it starts first
};

struct Pool {
  std::mutex lock;
  std::condition_variable go, done;
  uint64_t round = 0;
  const std::vector<Share>* shares = nullptr;  // this round's; share 0 is the caller's
  std::size_t busy = 0;                        // shares of this round not yet visited
  std::size_t helpers = 0;                     // started so far: helpers 1 to this one
  std::deque<Helper> records;                  // what each helper was started with
  pid_t owner = 0;
};

void* RunHelper(void* arg);

// Starts helper `index` for the round under way (its share is counted in
// `busy`); the threads that start helpers take no signals, so neither do
// the helpers.
bool StartHelper(Pool& pool, std::size_t index, std::size_t startsUpTo) {
  Helper* record;
  {
    std::lock_guard<std::mutex> hold(pool.lock);
    record = &pool.records.emplace_back(Helper{&pool, index, pool.round - 1, startsUpTo});
  }
  pthread_t id;
  if (::pthread_create(&id, nullptr, RunHelper, record) != 0) return false;
  ::pthread_detach(id);
  std::lock_guard<std::mutex> hold(pool.lock);
  ++pool.helpers;
  return true;
}

// Visits shares from..to of the round under way here, for want of helpers.
void VisitUnhelped(Pool& pool, std::size_t from, std::size_t to) {
  const std::vector<Share>* shares;
  {
    std::lock_guard<std::mutex> hold(pool.lock);
    shares = pool.shares;
  }
  for (std::size_t t = from; t <= to; ++t) VisitShare((*shares)[t]);
  std::lock_guard<std::mutex> hold(pool.lock);
  pool.busy -= to - from + 1;
  if (pool.busy == 0) pool.done.notify_one();
}

void* RunHelper(void* arg) {
  const Helper me = *static_cast<const Helper*>(arg);
  Pool& pool = *me.pool;
  // The first helper of a look starts the others, while the caller lists
  // the processes: a start costs the starting thread tens of microseconds.
  for (std::size_t next = me.index + 1; next <= me.startsUpTo; ++next) {
    if (!StartHelper(pool, next, 0)) {
      VisitUnhelped(pool, next, me.startsUpTo);
      break;
    }
  }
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

// Runs the shares, share 0 on the calling thread after `first` (which
// lists what the shares visit), the others on helpers: those parked from
// an earlier look, and, when more are wanted, one started here that starts
// the rest.  A share whose helper cannot be started is visited by the
// thread that tried.
void RunShares(const std::vector<Share>& shares, const std::function<void()>& first) {
  Pool& pool = ThePool();
  const std::size_t wanted = shares.size() - 1;
  std::size_t parked;
  {
    std::lock_guard<std::mutex> hold(pool.lock);
    parked = pool.helpers;
    pool.shares = &shares;
    pool.busy = wanted;
    ++pool.round;
  }
  // Helpers beyond the shares of this round wake and go back to sleep.
  if (parked > 0 && wanted > 0) pool.go.notify_all();
  bool unhelped = false;
  if (parked < wanted) {
    // The helpers take no signals: a request to stop the program is the
    // main thread's to see, and a must-complete section blocks it there.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    unhelped = !StartHelper(pool, parked + 1, wanted);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  first();
  VisitShare(shares[0]);
  if (unhelped) VisitUnhelped(pool, parked + 1, wanted);
  std::unique_lock<std::mutex> hold(pool.lock);
  pool.done.wait(hold, [&] { return pool.busy == 0; });
  pool.shares = nullptr;
}

}  // namespace

namespace {

std::size_t ThreadsFor(std::size_t processes) {
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  std::size_t threads = std::min<std::size_t>(kProcessThreads, cores > 0 ? std::size_t(cores) : 1);
  return std::min(threads, std::max<std::size_t>(1, processes / kProcessesPerThread));
}

// How many processes /proc is about to list, before it lists them: its
// link count is the machine's processes and its own few subdirectories
// (all of the machine's, where this one sees only a PID namespace's).
std::size_t ProcessesAbout(int procFd) {
  struct stat st;
  return ::fstat(procFd, &st) == 0 ? std::size_t(st.st_nlink) : 0;
}

}  // namespace

std::optional<long> EachProcess(const ProcessVisitor& visit) {
  // One descriptor of /proc lists the processes and then serves their visits.
  const UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return std::nullopt;
  ProcessList pids;
  const std::size_t threads = ThreadsFor(ProcessesAbout(proc.get()));
  std::atomic<std::size_t> next{threads * kProcessesPerClaim}, first{SIZE_MAX};
  std::vector<Share> shares(threads);
  for (std::size_t t = 0; t < threads; ++t) shares[t] = Share{&pids, t, proc.get(), &visit, &next, &first};
  RunShares(shares, [&] { ListOtherProcesses(proc.get(), pids, first); });
  const std::size_t at = first.load();
  if (at < pids.Listed()) return pids.At(at);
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
