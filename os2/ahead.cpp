/*
** Opens done ahead.  A caller that is about to open a list of files for
** update, one after another, announces them (_fopenahead); a few parked
** helper threads then open each as the caller's own open would (the name
** as given in the held directory it lies in, the file rules, another
** process's locks) and read its first bytes, at most a few files and a
** bounded number of bytes ahead of the caller.  The caller's opens stay
** where they are and pass the fault seam on its own thread, in order, as
** before; one whose name and mode are the next announced ones takes what
** its helper opened, and anything else (another name, a file the helper
** left alone or found refused) is opened the ordinary way.
**
** A helper never changes what the layer shares: whatever would (forgetting
** a held directory that no longer stands, a look at the processes, a
** listing read for a name without case) leaves that file to the caller.
** Names are resolved through a copy of the drive table taken at the
** announcement.  Any change of our own to a name, a file or a held
** directory ends the batch first (EndAhead: the helpers' work in hand
** finished, whatever was not taken closed), so that nothing opened or read
** before it is handed out after it.
*/
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "os2/internal.h"
#include "os2/crt.h"

namespace os2 {

std::atomic<bool> gAheadUnderWay{false};

namespace {

constexpr std::size_t kAheadHelpers = 4;
constexpr std::size_t kAheadStack = 64 * 1024;
constexpr std::size_t kAheadFiles = 8;             // entries opened beyond the caller's, at most
constexpr std::size_t kAheadWhole = 256 * 1024;    // a file up to this size is read whole, a larger one so far
constexpr std::size_t kAheadBytes = 1024 * 1024;   // read ahead and not taken, at most

struct Entry {
  std::string name;  // as announced
  bool done = false;
  // What the helper opened: nothing when the caller's own open is to do it.
  std::optional<OpenedAhead> opened;
  std::unique_ptr<ReadAhead> read;
};

// The batch under way and the helpers that work on it.  Never destroyed
// (helpers may be parked in it as the process exits); a child of fork,
// which has none of the helpers, starts one of its own.
struct Batch {
  std::mutex lock;
  std::condition_variable work, finished;
  pid_t owner = 0;
  bool started = false;
  bool open = false;
  std::string mode, hostMode;
  std::shared_ptr<const DriveView> drives;
  std::deque<Entry> entries;  // a reference to one stays valid as more are announced
  std::size_t taken = 0;      // entries the caller has reached
  std::size_t claimed = 0;    // entries handed to helpers (or passed by the caller)
  std::size_t working = 0;    // helpers at work on one
  std::size_t bytes = 0;      // read ahead and not taken
};

bool Claimable(const Batch& b) {
  return b.open && b.claimed < b.entries.size() && b.claimed < b.taken + kAheadFiles;
}

// The first bytes of the file opened on fd (size: its status'), as much of
// them as the batch's budget still allows; empty when none are read.
std::unique_ptr<ReadAhead> ReadFirstBytes(Batch& b, int fd, off_t size) {
  // One byte more than a whole file: the read's coming up short says it
  // has met the end.
  const std::size_t want = size >= 0 && std::size_t(size) < kAheadWhole ? std::size_t(size) + 1 : kAheadWhole;
  {
    std::lock_guard<std::mutex> hold(b.lock);
    if (b.bytes + want > kAheadBytes) return nullptr;
    b.bytes += want;
  }
  auto ahead = std::make_unique<ReadAhead>();
  ahead->bytes = std::unique_ptr<char[]>(new char[want]);
  const ssize_t got = ::read(fd, ahead->bytes.get(), want);
  std::lock_guard<std::mutex> hold(b.lock);
  b.bytes -= want;
  if (got < 0) {
    // The caller's read meets the error itself; nothing was taken from the file.
    return nullptr;
  }
  ahead->size = std::size_t(got);
  ahead->end = std::size_t(got) < want;
  b.bytes += ahead->size;
  return ahead;
}

void WorkOn(Batch& b, Entry& entry) {
  auto given = ResolveAsGivenIn(*b.drives, entry.name);
  if (!given) return;
  auto opened = OpenBeneathAhead(*given, b.mode.c_str());
  if (!opened) return;
  entry.read = ReadFirstBytes(b, opened->fd.get(), opened->st.st_size);
  entry.opened = std::move(opened);
}

void* RunAheadHelper(void* arg) {
  Batch& b = *static_cast<Batch*>(arg);
  std::unique_lock<std::mutex> hold(b.lock);
  while (true) {
    b.work.wait(hold, [&] { return Claimable(b); });
    Entry& entry = b.entries[b.claimed++];
    ++b.working;
    hold.unlock();
    WorkOn(b, entry);
    hold.lock();
    entry.done = true;
    --b.working;
    b.finished.notify_all();
  }
  return nullptr;
}

bool StartAheadHelper(Batch& b, void* (*run)(void*)) {
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, kAheadStack);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t id;
  const bool started = ::pthread_create(&id, &attr, run, &b) == 0;
  ::pthread_attr_destroy(&attr);
  return started;
}

// The first helper starts the others (with its mask, which takes no
// signals), so that the caller waits for one thread's start only.
void* RunFirstAheadHelper(void* arg) {
  for (std::size_t n = 1; n < kAheadHelpers && StartAheadHelper(*static_cast<Batch*>(arg), RunAheadHelper); ++n) {
  }
  return RunAheadHelper(arg);
}

Batch& TheBatch() {
  static Batch* batch = nullptr;  // never destroyed: see Batch
  if (!batch || batch->owner != ::getpid()) {
    batch = new Batch;
    batch->owner = ::getpid();
    gAheadUnderWay = false;
  }
  return *batch;
}

// Starts the helpers at the first batch; they take no signals (a request
// to stop the program is the caller's thread's to see).
void StartHelpers(Batch& b) {
  if (b.started) return;
  b.started = true;
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  StartAheadHelper(b, RunFirstAheadHelper);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Only an open for update of a file that must be there is done ahead.
bool DoneAhead(const char* mode) {
  return mode && mode[0] == 'r' && std::strchr(mode, '+') != nullptr && std::strchr(mode, 'x') == nullptr;
}

}  // namespace

void EndAhead() {
  Batch& b = TheBatch();
  std::deque<Entry> left;
  {
    std::unique_lock<std::mutex> hold(b.lock);
    if (!b.open) return;
    b.open = false;
    gAheadUnderWay = false;
    b.finished.wait(hold, [&] { return b.working == 0; });
    left.swap(b.entries);
    b.drives.reset();
    b.taken = b.claimed = b.bytes = 0;
  }
  // Descriptors and bytes not taken go with `left`.
}

FILE* TakeOpenedAhead(const char* path, const char* mode) {
  if (!gAheadUnderWay.load(std::memory_order_relaxed) || !path) return nullptr;
  Batch& b = TheBatch();
  std::unique_lock<std::mutex> hold(b.lock);
  if (!b.open || b.taken >= b.entries.size() || b.mode != mode || b.entries[b.taken].name != path) return nullptr;
  const std::size_t at = b.taken++;
  Entry& entry = b.entries[at];
  std::optional<OpenedAhead> opened;
  std::unique_ptr<ReadAhead> read;
  if (at >= b.claimed) {
    b.claimed = at + 1;  // no helper has it yet: the caller does not wait for one
  } else {
    b.finished.wait(hold, [&] { return entry.done; });
    opened = std::move(entry.opened);
    read = std::move(entry.read);
    if (read) b.bytes -= read->size;
  }
  if (b.taken == b.entries.size() && b.working == 0) {
    // Every announced name reached: the batch is over.
    b.open = false;
    gAheadUnderWay = false;
    b.entries.clear();
    b.drives.reset();
    b.taken = b.claimed = b.bytes = 0;
  } else {
    b.work.notify_one();  // the window moved on by one
  }
  const std::string hostMode = b.hostMode;
  hold.unlock();
  if (!opened) return nullptr;
  int error = 0;
  FILE* f = StreamOver(std::move(opened->fd), opened->st, hostMode.c_str(), error, std::move(read));
  return f;  // null: the ordinary open tries
}

}  // namespace os2

void Os2_fopenahead(const char* const* names, unsigned count, const char* mode) {
  using namespace os2;
  if (!names || count == 0 || !DoneAhead(mode)) return;
  // Where a file does not answer itself whether another process runs it,
  // the caller's look decides: nothing is to be done ahead.
  if (!FilesAnswerRunning()) return;
  Batch& b = TheBatch();
  std::unique_lock<std::mutex> hold(b.lock);
  if (b.open && b.mode != mode) {
    hold.unlock();
    EndAhead();
    hold.lock();
  }
  if (!b.open) {
    b.mode = mode;
    b.hostMode = HostMode(mode);
    b.drives = ViewDrives();
    b.open = true;
    gAheadUnderWay = true;
  }
  for (unsigned i = 0; i < count; ++i) b.entries.emplace_back().name = names[i] ? names[i] : "";
  StartHelpers(b);
  hold.unlock();
  b.work.notify_all();
}

void Os2_endahead(void) { os2::EndAhead(); }
