/*
** What a run that changes an installation needs beyond the usual file
** calls: a move that replaces the file it lands on (so that a name is
** never missing between a delete and a rename), a second name for a file
** (so that a replaced file can come back), names taken exactly as given,
** one run at a time on a directory (an exclusive lock held until it is
** let go or the process ends), and requests to end the process that are
** recorded for the program to act on at a point of its choosing.
*/
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "os2/internal.h"
#include "os2/crt.h"

using os2::CheckFault;
using os2::Op;

namespace {

// Passes the seam and resolves both paths; errno set on refusal.
bool EnterTwo(Op op, const char* from, const char* to, std::optional<os2::Resolved>& a,
              std::optional<os2::Resolved>& b) {
  if (int e = CheckFault(op, from, to)) {
    errno = e;
    return false;
  }
  a = from ? os2::Resolve(from) : std::nullopt;
  b = to ? os2::Resolve(to) : std::nullopt;
  if (!a || !b) {
    errno = ENOENT;
    return false;
  }
  return true;
}

int Answer(int error) {
  if (error == 0) return 0;
  errno = error;
  return -1;
}

}  // namespace

int Os2_replace(const char* from, const char* to) {
  std::optional<os2::Resolved> a, b;
  if (!EnterTwo(Op::Rename, from, to, a, b)) return -1;
  return Answer(os2::ReplaceBeneath(*a, *b));
}

int Os2_link(const char* from, const char* to) {
  std::optional<os2::Resolved> a, b;
  if (!EnterTwo(Op::Link, from, to, a, b)) return -1;
  return Answer(os2::LinkBeneath(*a, *b));
}

void Os2_exactnames(int exact) {
  os2::EndAheadForChange();  // names announced are taken as they were given
  os2::SetExactNames(exact != 0);
}

int Os2_lockdir(const char* path) {
  os2::EndAheadForChange();
  auto r = path ? os2::Resolve(path) : std::nullopt;
  if (!r) {
    errno = ENOENT;
    return -1;
  }
  os2::UniqueFd fd(::open(r->host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return -1;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    errno = errno == EWOULDBLOCK ? EBUSY : errno;
    return -1;
  }
  return fd.release();
}

void Os2_unlockdir(int handle) {
  os2::EndAheadForChange();
  if (handle >= 0) ::close(handle);
}

// ---- Requests to end the process ------------------------------------------

namespace {

constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGTERM};
volatile sig_atomic_t gEndRequest = 0;
struct sigaction gBefore[NSIG];
bool gCatching = false;

void Record(int sig) {
  if (gEndRequest == 0) gEndRequest = sig;
}

}  // namespace

APIRET DosCatchEndRequests(BOOL fCatch) {
  if (bool(fCatch) == gCatching) return NO_ERROR;
  for (int sig : kEndingSignals) {
    if (fCatch) {
      struct sigaction sa {};
      sa.sa_handler = Record;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      if (::sigaction(sig, &sa, &gBefore[sig]) != 0) return os2::ApiretFromErrno(errno);
      // A signal the process was told to ignore stays ignored.
      if (gBefore[sig].sa_handler == SIG_IGN) ::sigaction(sig, &gBefore[sig], nullptr);
    } else {
      ::sigaction(sig, &gBefore[sig], nullptr);
    }
  }
  gCatching = fCatch;
  return NO_ERROR;
}

ULONG DosQueryEndRequest(void) { return ULONG(gEndRequest); }
