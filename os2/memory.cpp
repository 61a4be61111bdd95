/*
** Memory objects: reserved in one piece with an access, committed later.
** Reserved pages are inaccessible until committed, as on the platform, so
** a use of uncommitted memory faults instead of passing unnoticed.
*/
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "os2/internal.h"

namespace {

struct Object {
  std::size_t size;
  int access;  // host protection the object was reserved with
};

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
  Objects()[uintptr_t(p)] = Object{size, HostAccess(flag)};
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
    ::madvise(reinterpret_cast<void*>(first), len, MADV_DONTNEED);
    prot = PROT_NONE;
  } else if (flag & PAG_DEFAULT) {
    prot = it->second.access;
  } else {
    prot = HostAccess(flag);
  }
  if (::mprotect(reinterpret_cast<void*>(first), len, prot) != 0) return ERROR_NOT_ENOUGH_MEMORY;
  return NO_ERROR;
}

APIRET DosFreeMem(PVOID pb) {
  auto& objects = Objects();
  auto it = objects.find(uintptr_t(pb));
  if (it == objects.end()) return ERROR_INVALID_PARAMETER;
  ::munmap(pb, it->second.size);
  objects.erase(it);
  return NO_ERROR;
}
