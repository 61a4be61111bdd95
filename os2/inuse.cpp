/*
** Which files other processes run.  Finding out means one look at every
** process of the machine (a status query of each /proc/PID/exe), so the
** layer keeps an index of the running images, (device, inode) pairs taken
** in one such look, while a batch of changes is under way: from
** DosSnapshotInUse to DosReleaseInUse.  The look itself is taken when the
** first check of the batch needs it, so a batch that changes no existing
** file costs none.  Every check of the file rules in between consults the
** index, so that a batch costs at most one look however many files it
** touches.  Outside a batch each check looks for itself, stopping at the
** first process that runs the file.
**
** A look reads one entry per process, which the kernel answers slowly
** (each is a walk through the process's own tables), so the processes are
** shared out among a few threads on a machine with many of them
** (EachProcess); module.cpp's search of the mapped files uses the same.
*/
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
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
std::vector<long> OtherProcesses() {
  std::vector<long> pids;
  DIR* proc = ::opendir("/proc");
  if (!proc) return pids;
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(proc)) {
    if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    pids.push_back(pid);
  }
  ::closedir(proc);
  return pids;
}

constexpr std::size_t kProcessesPerThread = 48;  // fewer are not worth a thread

struct Share {
  const std::vector<long>* pids;
  std::size_t thread, threads;
  int procFd;
  const ProcessVisitor* visit;
  std::atomic<std::size_t>* first;  // lowest position whose visit said stop
};

void VisitShare(const Share& s) {
  const std::vector<long>& pids = *s.pids;
  for (std::size_t i = s.thread; i < pids.size(); i += s.threads) {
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

void* RunShare(void* arg) {
  VisitShare(*static_cast<const Share*>(arg));
  return nullptr;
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
  const std::vector<long> pids = OtherProcesses();
  const std::size_t threads = ThreadsFor(pids.size());
  UniqueFd procFd(::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!procFd) return std::nullopt;
  std::atomic<std::size_t> first{pids.size()};
  std::vector<Share> shares(threads);
  for (std::size_t t = 0; t < threads; ++t) shares[t] = Share{&pids, t, threads, procFd.get(), &visit, &first};
  // The helpers take no signals: a request to stop the program is the main
  // thread's to see, and a must-complete section blocks it there.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  std::vector<pthread_t> helpers;
  std::vector<std::size_t> unstarted;
  for (std::size_t t = 1; t < threads; ++t) {
    pthread_t id;
    if (::pthread_create(&id, nullptr, RunShare, &shares[t]) == 0)
      helpers.push_back(id);
    else
      unstarted.push_back(t);  // done here instead
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  VisitShare(shares[0]);
  for (std::size_t t : unstarted) VisitShare(shares[t]);
  for (pthread_t id : helpers) ::pthread_join(id, nullptr);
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

uint64_t InUseLooks() { return Index().looks; }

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
