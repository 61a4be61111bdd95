/*
** Memory objects: reserved in one piece with an access, committed later.
** Reserved pages are inaccessible until committed, as on the platform, so
** a use of uncommitted memory faults instead of passing unnoticed.
**
** A large range committed for writing gets its pages from the kernel
** ahead of its writer: a helper thread asks for them a few megabytes at a
** time, from a megabyte past the range's start (which the writer reaches
** first), while the writer goes on.  Each page the writer then reaches is
** there, instead of a fault that stops it (a page costs the kernel about
** a microsecond, on a decode that fills a few hundred bytes per
** microsecond).  The helper stops, and is waited for, before the range is
** decommitted, protected anew or freed.
*/
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>

#include "os2/internal.h"

namespace {

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it and nothing is done ahead
#endif

constexpr std::size_t kPopulateFrom = 4u << 20;  // below this the writer's own faults cost little
constexpr std::size_t kWriterHead = 1u << 20;    // the writer is there before a helper would be
constexpr std::size_t kPopulateStep = 2u << 20;

// The pages of a range asked for by a helper.
struct Populating {
  uintptr_t from = 0;
  std::size_t length = 0;
  std::atomic<bool> stop{false};
  pthread_t thread{};
  pid_t owner = 0;  // a child of fork has no such helper to wait for
};

void* Populate(void* arg) {
  auto& p = *static_cast<Populating*>(arg);
  for (std::size_t done = 0; done < p.length && !p.stop.load(std::memory_order_relaxed); done += kPopulateStep) {
    const std::size_t piece = std::min(kPopulateStep, p.length - done);
    // Present pages, the writer's among them, are left as they are.
    if (::madvise(reinterpret_cast<void*>(p.from + done), piece, MADV_POPULATE_WRITE) != 0) break;
  }
  return nullptr;
}

struct Object {
  std::size_t size;
  int access;                              // host protection the object was reserved with
  std::unique_ptr<Populating> populating;  // a helper at work on its pages
};

void StopPopulating(Object& object) {
  if (!object.populating) return;
  if (object.populating->owner == ::getpid()) {
    object.populating->stop = true;
    ::pthread_join(object.populating->thread, nullptr);
  }
  object.populating.reset();
}

// Starts a helper on a committed writable range large enough to be worth it.
void PopulateAhead(Object& object, uintptr_t first, std::size_t length) {
  if (length < kPopulateFrom || object.populating) return;
  auto p = std::make_unique<Populating>();
  p->from = first + kWriterHead;
  p->length = length - kWriterHead;
  p->owner = ::getpid();
  // The helper takes no signals: they are the main thread's to see.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const bool started = ::pthread_create(&p->thread, nullptr, Populate, p.get()) == 0;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (started) object.populating = std::move(p);
}

std::map<uintptr_t, Object>& Objects() {
  static std::map<uintptr_t, Object> objects;
  return objects;
}

int HostAccess(ULONG flag) {
  int prot = PROT_NONE;
  if (flag & (PAG_READ | PAG_WRITE | PAG_EXECUTE)) prot |= PROT_READ;
  if (flag & PAG_WRITE) prot |= PROT_WRITE;
  if (flag & PAG_EXECUTE) prot |= PROT_EXEC;
  return prot;
}

std::size_t PageRound(std::size_t n) {
  const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

}  // namespace

using os2::CheckFault;
using os2::Op;

APIRET DosAllocMem(PPVOID ppb, ULONG cb, ULONG flag) {
  if (!ppb || cb == 0 || HostAccess(flag) == PROT_NONE) return ERROR_INVALID_PARAMETER;
  if (int e = CheckFault(Op::Alloc)) return os2::ApiretFromErrno(e);
  const std::size_t size = PageRound(cb);
  const int now = (flag & PAG_COMMIT) ? HostAccess(flag) : PROT_NONE;
  void* p = ::mmap(nullptr, size, now, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return ERROR_NOT_ENOUGH_MEMORY;
  Objects()[uintptr_t(p)] = Object{size, HostAccess(flag), nullptr};
  *ppb = p;
  return NO_ERROR;
}

APIRET DosSetMem(PVOID pb, ULONG cb, ULONG flag) {
  if (int e = CheckFault(Op::Commit)) return os2::ApiretFromErrno(e);
  auto& objects = Objects();
  const uintptr_t at = uintptr_t(pb);
  auto it = objects.upper_bound(at);
  if (it == objects.begin() || cb == 0) return ERROR_INVALID_PARAMETER;
  --it;
  const uintptr_t base = it->first;
  if (at + cb > base + it->second.size) return ERROR_INVALID_PARAMETER;
  // Whole pages from the one holding pb to the one holding its last byte.
  const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
  const uintptr_t first = at / page * page;
  const std::size_t len = PageRound(at + cb - first);
  int prot;
  if (flag & PAG_DECOMMIT) {
    prot = PROT_NONE;
  } else if (flag & PAG_DEFAULT) {
    prot = it->second.access;
  } else {
    prot = HostAccess(flag);
  }
  StopPopulating(it->second);
  if (flag & PAG_DECOMMIT) ::madvise(reinterpret_cast<void*>(first), len, MADV_DONTNEED);
  if (::mprotect(reinterpret_cast<void*>(first), len, prot) != 0) return ERROR_NOT_ENOUGH_MEMORY;
  if (prot & PROT_WRITE) PopulateAhead(it->second, first, len);
  return NO_ERROR;
}

APIRET DosFreeMem(PVOID pb) {
  auto& objects = Objects();
  auto it = objects.find(uintptr_t(pb));
  if (it == objects.end()) return ERROR_INVALID_PARAMETER;
  StopPopulating(it->second);
  ::munmap(pb, it->second.size);
  objects.erase(it);
  return NO_ERROR;
}
