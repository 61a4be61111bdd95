/*
** Opens done ahead.  A caller that is about to open a list of files for
** update, one after another, announces them (_fopenahead); a few helper
** threads then open each as the caller's own open would (the name as given
** in the held directory it lies in, the file rules, another process's
** locks) and read its first bytes, at most a bounded number of files and
** bytes ahead of the caller.  The caller's opens stay where they are and
** pass the fault seam on its own thread, in order, as before; one whose
** name and mode are the next announced ones takes what its helper opened,
** and anything else (another name, a file the helper left alone, found
** refused or has not finished) is opened the ordinary way.  The caller
** never waits for a helper's answer: one held up (its processor taken away for a
** while, as happens on a virtual machine) holds up nothing but itself.
**
** A helper never changes what the layer shares: whatever would (forgetting
** a held directory that no longer stands, a look at the processes, a
** listing read for a name without case) leaves that file to the caller.
** Names are resolved through a copy of the drive table taken at the
** announcement.  Any change of our own to a name, a file or a held
** directory ends the batch first (EndAhead): what was opened ahead and not
** taken is closed, a helper still opening a file is waited for (it closes
** what it opened), and nothing opened or read before the change is handed
** out after it.
*/
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <mutex>

#include "os2/internal.h"
#include "os2/crt.h"

namespace os2 {

std::atomic<bool> gAheadUnderWay{false};

namespace {

constexpr std::size_t kAheadHelpers = 4;
constexpr std::size_t kAheadStack = 64 * 1024;
constexpr std::size_t kAheadFiles = 64;           // entries opened beyond the caller's, at most
constexpr std::size_t kAheadWhole = 256 * 1024;   // a file up to this size is read whole, a larger one so far
constexpr std::size_t kAheadBytes = 1024 * 1024;  // read ahead and not taken, at most
constexpr std::size_t kBlock = 64;                // entries are kept in blocks of this many
constexpr std::size_t kMostBlocks = 1024;         // names past these are not announced
// A parked thread can take a millisecond or more to run again once woken
// (on a virtual machine, its processor may have to be given back first),
// so a helper out of work while a batch is under way keeps looking for a
// while before it parks.  Without a batch it parks at once: its looking
// would take processors that the caller's own work needs.
constexpr long kAheadSpinNs = 2'000'000;

enum EntryState : int {
  kWaiting,  // for a helper
  kWorking,  // a helper has it
  kDone,     // the helper's answer is there
  kPassed,   // the caller came first, or the batch ended: a helper's answer is dropped
};

struct Entry {
  std::string name;  // as announced
  std::atomic<int> state{kWaiting};
  // What the helper opened: nothing when the caller's own open is to do it.
  std::optional<OpenedAhead> opened;
  std::unique_ptr<ReadAhead> read;
};

// One batch: its names and what the helpers made of them.  Shared by the
// caller and the helpers at work on it; the last to let go of it closes
// what is left in it.
struct Run {
  std::string mode, hostMode;
  std::shared_ptr<const DriveView> drives;
  std::array<std::unique_ptr<Entry[]>, kMostBlocks> blocks;  // never moved while helpers read them
  std::atomic<bool> open{true};
  std::atomic<std::size_t> announced{0};  // entries the helpers may see
  std::atomic<std::size_t> taken{0};      // entries the caller has reached
  std::atomic<std::size_t> next{0};       // the next entry a helper may claim
  std::atomic<std::size_t> bytes{0};      // read ahead and not taken
  std::atomic<std::size_t> inflight{0};   // entries a helper is opening
  std::atomic<bool> closing{false};       // the caller waits for them

  Entry& At(std::size_t i) { return blocks[i / kBlock][i % kBlock]; }
  bool Claimable() const {
    const std::size_t i = next.load(std::memory_order_relaxed);
    return open.load(std::memory_order_relaxed) && i < announced.load(std::memory_order_relaxed) &&
           i < taken.load(std::memory_order_relaxed) + kAheadFiles;
  }
};

// The helpers and the batch under way.  The caller's side (announcing,
// taking, ending) holds `lock`; the helpers take none.  Never destroyed
// (helpers may be parked in it as the process exits); a child of fork,
// which has none of the helpers, starts one of its own.
struct Pool {
  std::mutex lock;
  bool started = false;
  std::shared_ptr<Run> run;                // the caller's
  std::atomic<std::shared_ptr<Run>> work;  // the helpers' (the same, while open)
  std::atomic<uint32_t> signal{0};         // moved on when there may be work; helpers wait on it
  std::atomic<std::size_t> parked{0};      // helpers waiting on `signal` (woken only then)
  std::atomic<std::size_t> busy{0};        // helpers holding a batch
  bool enabled = true;                     // EnableOpensAhead
  uint64_t taken = 0;                      // OpensTakenAhead
};

// The first bytes of the file opened on fd (size: its status'), as much of
// them as the batch's budget still allows; empty when none are read.
std::unique_ptr<ReadAhead> ReadFirstBytes(Run& run, int fd, off_t size) {
  // One byte more than a whole file: the read's coming up short says it
  // has met the end.
  const std::size_t want = size >= 0 && std::size_t(size) < kAheadWhole ? std::size_t(size) + 1 : kAheadWhole;
  std::size_t held = run.bytes.load();
  do {
    if (held + want > kAheadBytes) return nullptr;
  } while (!run.bytes.compare_exchange_weak(held, held + want));
  auto ahead = std::make_unique<ReadAhead>();
  ahead->bytes = std::unique_ptr<char[]>(new char[want]);
  const ssize_t got = ::read(fd, ahead->bytes.get(), want);
  // The caller's read meets an error itself; nothing was taken from the file.
  const std::size_t kept = got < 0 ? 0 : std::size_t(got);
  run.bytes -= want - kept;
  if (got < 0) return nullptr;
  ahead->size = kept;
  ahead->end = kept < want;
  return ahead;
}

void WorkOn(Run& run, Entry& entry) {
  auto given = ResolveAsGivenIn(*run.drives, entry.name);
  if (!given) return;
  auto opened = OpenBeneathAhead(*given, run.mode.c_str());
  if (!opened) return;
  entry.read = ReadFirstBytes(run, opened->fd.get(), opened->st.st_size);
  entry.opened = std::move(opened);
}

// Claims and works on the batch's entries while it is open and has some
// within the window.
void WorkWhileThere(Run& run) {
  while (run.Claimable()) {
    std::size_t i = run.next.load();
    if (!run.next.compare_exchange_weak(i, i + 1)) continue;
    if (i >= run.announced.load()) break;
    Entry& entry = run.At(i);
    int waiting = kWaiting;
    run.inflight.fetch_add(1);  // before the claim: an end that finds none finds no claim to come
    if (!entry.state.compare_exchange_strong(waiting, kWorking)) {  // the caller passed it
      if (run.inflight.fetch_sub(1) == 1 && run.closing.load()) run.inflight.notify_all();
      continue;
    }
    WorkOn(run, entry);
    int working = kWorking;
    if (!entry.state.compare_exchange_strong(working, kDone)) {
      // The caller went past meanwhile and opened the file itself, or the
      // batch ended: what was opened is closed here.
      if (entry.read) run.bytes -= entry.read->size;
      entry.read.reset();
      entry.opened.reset();
    }
    if (run.inflight.fetch_sub(1) == 1 && run.closing.load()) run.inflight.notify_all();
  }
}

long NowNs() {
  struct timespec t;
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1'000'000'000L + t.tv_nsec;
}

// Whether work came (or the signal moved) while the helper looked.  A
// helper looks at the signal alone (the caller moves it when there is new
// work) and at whether a batch is under way: it holds no batch while it
// looks, since a batch's hold keeps its copy of the drive table, and with
// it directory descriptors, alive past its end, and asking the batch's
// shared pointer at every turn would contend with the caller's own loads.
bool SpinForWork(Pool& pool, uint32_t seen) {
  const long until = NowNs() + kAheadSpinNs;
  while (pool.signal.load(std::memory_order_relaxed) == seen) {
    if (!gAheadUnderWay.load(std::memory_order_relaxed) || NowNs() >= until) return false;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return true;
}

void* RunAheadHelper(void* arg) {
  Pool& pool = *static_cast<Pool*>(arg);
  while (true) {
    const uint32_t seen = pool.signal.load();
    pool.busy.fetch_add(1);
    if (std::shared_ptr<Run> run = pool.work.load()) WorkWhileThere(*run);
    if (pool.busy.fetch_sub(1) == 1) pool.busy.notify_all();  // an end waits for no hold on its batch
    if (SpinForWork(pool, seen)) continue;
    // Counted in before the value is asked again: a wake given after it
    // finds the helper counted, one given before it has moved the value.
    pool.parked.fetch_add(1);
    pool.signal.wait(seen);
    pool.parked.fetch_sub(1);
  }
  return nullptr;
}

bool StartAheadHelper(Pool& pool, void* (*run)(void*)) { return StartDetachedThread(run, &pool, kAheadStack); }

// The first helper starts the others (with its mask, which takes no
// signals), so that the caller waits for one thread's start only.
void* RunFirstAheadHelper(void* arg) {
  for (std::size_t n = 1; n < kAheadHelpers && StartAheadHelper(*static_cast<Pool*>(arg), RunAheadHelper); ++n) {
  }
  return RunAheadHelper(arg);
}

Pool* gPool = nullptr;  // never destroyed: see Pool

// A child of fork leaves its parent's pool as it is: the parent's helpers
// are not here, and one of them may have held its lock.
void ForgetPoolInChild() {
  gPool = nullptr;
  gAheadUnderWay = false;
}

Pool& ThePool() {
  if (!gPool) {
    gPool = new Pool;
    static const bool registered = ::pthread_atfork(nullptr, nullptr, ForgetPoolInChild) == 0;
    (void)registered;
  }
  return *gPool;
}

// Starts the helpers at the first call; they take no signals (a request
// to stop the program is the caller's thread's to see).
void StartHelpers(Pool& pool) {
  if (pool.started) return;
  pool.started = true;
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  StartAheadHelper(pool, RunFirstAheadHelper);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void WakeHelpers(Pool& pool) {
  pool.signal.fetch_add(1);
  if (pool.parked.load() != 0) pool.signal.notify_all();
}

// Only an open for update of a file that must be there is done ahead.
bool DoneAhead(const char* mode) {
  return mode && mode[0] == 'r' && std::strchr(mode, '+') != nullptr && std::strchr(mode, 'x') == nullptr;
}

// Ends the batch (the caller holds the pool's lock): every entry is passed,
// what was opened and not taken closed now, and a helper still opening one
// is waited for (it closes what it opened), so that no descriptor of the
// batch stays open (one open for writing would keep others from running the
// file) and no probe of it comes after.  The batch itself goes with the
// last hold on it.
void CloseRun(Pool& pool) {
  std::shared_ptr<Run> run = std::move(pool.run);
  pool.work.store(nullptr);
  gAheadUnderWay = false;
  run->open = false;
  const std::size_t announced = run->announced.load();
  for (std::size_t i = 0; i < announced; ++i) {
    Entry& entry = run->At(i);
    if (entry.state.exchange(kPassed) != kDone) continue;
    entry.read.reset();
    entry.opened.reset();
  }
  run->closing = true;  // (before the count is asked: see WorkWhileThere)
  for (std::size_t n = run->inflight.load(); n != 0; n = run->inflight.load()) run->inflight.wait(n);
  // A helper that took the batch just before it closed lets go of it at
  // once; its hold keeps the batch's copy of the drive table, and with it
  // directory descriptors, alive.
  for (std::size_t n = pool.busy.load(); n != 0; n = pool.busy.load()) pool.busy.wait(n);
}

}  // namespace

void EndAhead() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> hold(pool.lock);
  if (pool.run) CloseRun(pool);
}

FILE* TakeOpenedAhead(const char* path, const char* mode) {
  if (!gAheadUnderWay.load(std::memory_order_relaxed) || !path) return nullptr;
  Pool& pool = ThePool();
  std::unique_lock<std::mutex> hold(pool.lock);
  if (!pool.run) return nullptr;
  Run& run = *pool.run;
  const std::size_t at = run.taken.load();
  if (at >= run.announced.load() || run.mode != mode || run.At(at).name != path) return nullptr;
  Entry& entry = run.At(at);
  std::optional<OpenedAhead> opened;
  std::unique_ptr<ReadAhead> read;
  // What a helper has not finished the caller opens itself.
  if (entry.state.exchange(kPassed) == kDone) {
    opened = std::move(entry.opened);
    read = std::move(entry.read);
    if (read) run.bytes -= read->size;
  }
  run.taken = at + 1;
  const std::string hostMode = run.hostMode;
  if (at + 1 == run.announced.load()) {
    CloseRun(pool);  // every announced name reached
  } else if (run.next.load() <= at + 1 + kAheadFiles / 2) {
    // Helpers that stopped at the window's end go on once half of it is
    // free (each wake costs the caller a call, and the woken some time).
    WakeHelpers(pool);
  }
  if (opened) ++pool.taken;
  hold.unlock();
  if (!opened) return nullptr;
  int error = 0;
  return StreamOver(std::move(opened->fd), opened->st, hostMode.c_str(), error, std::move(read));
  // (null: the ordinary open tries)
}

void EnableOpensAhead(bool on) {
  EndAhead();
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> hold(pool.lock);
  pool.enabled = on;
}

void WaitForOpensAhead() {
  Pool& pool = ThePool();
  for (int i = 0; i < 100'000; ++i) {
    const std::shared_ptr<Run> run = pool.work.load();
    if ((!run || !run->Claimable()) && pool.busy.load() == 0) return;
    ::usleep(100);
  }
}

uint64_t OpensTakenAhead() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> hold(pool.lock);
  return pool.taken;
}

}  // namespace os2

void Os2_fopenahead(const char* const* names, unsigned count, const char* mode) {
  using namespace os2;
  if (!DoneAhead(mode)) return;
  // Where a file does not answer itself whether another process runs it,
  // the caller's look decides: nothing is to be done ahead.
  if (!FilesAnswerRunning()) return;
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> hold(pool.lock);
  if (!pool.enabled) return;
  StartHelpers(pool);
  if (!names || count == 0) return;  // names to come: the helpers get ready
  if (pool.run && pool.run->mode != mode) CloseRun(pool);
  if (!pool.run) {
    auto run = std::make_shared<Run>();
    run->mode = mode;
    run->hostMode = HostMode(mode);
    run->drives = ViewDrives();
    pool.run = run;
  }
  Run& run = *pool.run;
  std::size_t n = run.announced.load();
  for (unsigned i = 0; i < count && n < kBlock * kMostBlocks; ++i, ++n) {
    std::unique_ptr<Entry[]>& block = run.blocks[n / kBlock];
    if (!block) block = std::make_unique<Entry[]>(kBlock);
    block[n % kBlock].name = names[i] ? names[i] : "";
  }
  run.announced = n;
  pool.work.store(pool.run);
  gAheadUnderWay = true;
  WakeHelpers(pool);
}

void Os2_endahead(void) { os2::EndAhead(); }
