/*
** What the layer's own files share: guest paths resolved onto the host,
** the file rules (read-only, in use) that the C library and the Control
** Program calls both apply, the walk that keeps changes beneath a drive's
** root, and the settings that stand in for the host's free space and clock.
*/
#pragma once

#define OS2_NO_CRT_NAMES
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utime.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os2/doscalls.h"
#include "os2/layer.h"

namespace os2 {

// A file descriptor that closes itself.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The directories a drive holds open: dirs[0] is the drive's root, dirs[i]
// the i-th directory down to the drive's current one (fewer when one on
// the way is a link or missing).  O_PATH descriptors taken one component
// at a time without following a link, so each names a real directory that
// lay beneath the root when it was taken.  A held descriptor stands for its
// path only while a status query of that path (the last component not
// followed) still shows its device and inode: a directory renamed, removed
// or replaced (by another, or by a link) since is walked anew from the
// root, and a held descriptor never leads a change through a link planted
// in its place.
struct HeldDirs {
  std::vector<UniqueFd> dirs;
  std::vector<std::pair<dev_t, ino_t>> ids;  // of each, as taken
  std::vector<std::string> host;             // each one's host path
};

struct Resolved {
  unsigned drive = 0;              // 1 = A
  std::vector<std::string> parts;  // components below the drive's root, as found on disk
  std::string host;                // the host path
  bool missing = false;            // nothing was there under that name as the path was resolved
  bool seen = false;               // it was there, with this status (a link not followed)
  struct stat st = {};
  // The status of the directory that holds the last component, when the
  // resolution asked it (the kept listing's check; links followed).
  bool dirSeen = false;
  struct stat dirSt = {};
  // The directories the drive holds: parts[0, depth) lead to
  // held->dirs[depth], where the walk of a change may start.
  std::shared_ptr<const HeldDirs> held;
  std::size_t depth = 0;

  // The last component lies in the held directory itself.
  bool InBase() const { return held && parts.size() == depth + 1; }
};

// Resolves a guest path; empty when its drive is not mapped or it is empty.
std::optional<Resolved> Resolve(std::string_view guest);
// The same path taken as given, without asking the disk: what Resolve
// gives when every component is there under its exact name.
std::optional<Resolved> ResolveAsGiven(std::string_view guest);
// Drops the drive's held directories when they are still `stale`: the next
// path takes them anew.
void ForgetHeld(unsigned drive, const HeldDirs* stale);
// The drive table as it stands (the current drive's directories held
// first), for resolving names as given on another thread: a copy that
// never changes, while the table itself may.
class DriveView;
std::shared_ptr<const DriveView> ViewDrives();
// What ResolveAsGiven gave when the view was taken.
std::optional<Resolved> ResolveAsGivenIn(const DriveView& view, std::string_view guest);

// ---- Opens done ahead (ahead.cpp) ----------------------------------------

// Whether a batch of opens ahead is under way (_fopenahead).
extern std::atomic<bool> gAheadUnderWay;
// Ends the batch under way: waits for the helpers, closes what was not
// taken.  Called before any change of our own to a name, a file or a held
// directory, so that nothing opened or read before it is handed out after.
void EndAhead();
inline void EndAheadForChange() {
  if (gAheadUnderWay.load(std::memory_order_relaxed)) EndAhead();
}
// The stream of the next announced entry, when path and mode are its name
// and the batch's mode and a helper has finished opening it (the caller
// never waits for one); null otherwise, and the caller opens it the
// ordinary way.
FILE* TakeOpenedAhead(const char* path, const char* mode);
// The bytes a helper read from the start of a file it opened, handed to
// the stream that the caller's reads take them from first.  end: the read
// asked for more than it got (on a file where that is the end: see
// NonblockChangesNothing).
struct ReadAhead {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
  std::size_t at = 0;  // taken by the stream's reads so far
  bool end = false;
};
// The host's form of an fopen mode ('t' and the layer's 'o' left out).
std::string HostMode(const char* mode);

// One change the layer makes to an entry of a directory (dirFd, an O_PATH
// descriptor is enough): made before the change, Done after it succeeded.
// When the listing kept for lookups without case is of that directory and
// was current just before, it takes the change (a name removed, a name
// added) and the directory's new times, instead of being read again.
class OwnEntryChange {
 public:
  // dirSt: the directory's status, when the caller has just asked it.
  explicit OwnEntryChange(int dirFd, const struct stat* dirSt = nullptr);
  void Done(const std::string* removed, const std::string* added);

 private:
  int dirFd_;
  bool current_ = false;
};
// The names of a resolved directory ("." and ".." among them), from the
// listing kept for lookups without case while the directory's times show
// it current, else read anew (and kept); empty with errno set when it
// cannot be listed.
std::optional<std::vector<std::string>> DirectoryNames(const Resolved& dir);
// How many times a directory's listing has been read (for tests).
std::size_t DirectoryListingsRead();
// While set, the last component of a path is taken as given: a name that
// differs only in case is another file (directories are still found
// without case).
void SetExactNames(bool exact);

// Makes a resolved directory the current directory of its drive.
void SetDriveDirectory(const Resolved& dir);
unsigned CurrentDrive();
void SetCurrentDrive(unsigned drive);
// That drive's current directory, components joined by '\', no leading one.
std::string DriveDirectory(unsigned drive);
// Bit n set for each mapped drive n + 1.
uint32_t DriveMap();

// A file without any write bit: the platform's read-only attribute.
inline bool IsReadOnly(const struct stat& st) { return S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0; }
// A file without any read bit cannot be opened for reading, also by root.
inline bool IsUnreadable(const struct stat& st) { return S_ISREG(st.st_mode) && (st.st_mode & 0444) == 0; }
// Another process holds a lock on the entry of the directory, or executes
// it; st is the entry's own status (a link is not followed).
bool InUseByOtherProcessAt(int dir, const std::string& name, const struct stat& st);
// Another process holds a record lock or a whole-file lock on the file
// open on fd.
bool LockedByOtherFd(int fd, const struct stat& st);
// A file opened with O_NONBLOCK (so that the open never waits) blocks again
// once it is known (st: its status): the flag is cleared with the other
// status flags given, unless the file is a regular file on a filesystem
// where the flag changes nothing.
void EndNonblock(int fd, const struct stat& st, int statusFlags);
// Whether the filesystem of the file open on fd (its device dev) is one of
// those where O_NONBLOCK means nothing to a regular file (files.cpp).  A
// read of a regular file there that gives fewer bytes than asked has met
// the file's end.
bool NonblockChangesNothing(int fd, dev_t dev);
// The stream the layer hands out over a descriptor it opened (st: the
// file's status; hostMode as fopen takes it): a stream of the C library
// that reads and writes the descriptor itself, its number what fileno
// answers, made without asking the descriptor's flags.  Takes the
// descriptor; null with error set on failure.
FILE* StreamOver(UniqueFd fd, const struct stat& st, const char* hostMode, int& error,
                 std::unique_ptr<ReadAhead> ahead = nullptr);
// Another process runs the file (inuse.cpp): by the index while a batch
// holds one (DosSnapshotInUse), else by a look at every process.
bool ExecutedByOther(const struct stat& st);
// The kernel refuses writers to a file any process runs (ETXTBSY) and st is
// a regular file other than our own image: an open of it for writing
// answers whether another process runs it, in place of ExecutedByOther.
bool WriteOpenAnswersRunning(const struct stat& st);
// Whether regular files answer for themselves whether another process runs
// them (WriteOpenAnswersRunning, but for our own image); asked once.
bool FilesAnswerRunning();
// Starts a detached thread on a stack of `stack` bytes running run(arg);
// false when it cannot be started.
bool StartDetachedThread(void* (*run)(void*), void* arg, std::size_t stack);
// While a batch holds an index and has no look in it yet, a whole look at the
// machine's processes made for another purpose (module.cpp) becomes its look.
void OfferRunningImages(std::vector<std::pair<dev_t, ino_t>> images);
// Calls visit(pid, procFd, thread) for every other process of the machine
// (procFd: /proc, thread: which of at most kProcessThreads runs the call),
// the processes shared out among threads when there are many; a visit may
// run beside others and must touch only its thread's state.  Returns the
// first process in /proc's order whose visit returned true (visits after it
// may be skipped), as a walk in that order on one thread would.
constexpr std::size_t kProcessThreads = 16;
using ProcessVisitor = std::function<bool(long pid, int procFd, std::size_t thread)>;
std::optional<long> EachProcess(const ProcessVisitor& visit);
// errno for refusing to change that entry (read-only, in use), 0 when the
// rules allow it.
int ChangeRefusalAt(int dir, const std::string& name, const struct stat& st);

// ---- Changes beneath the drive's root (beneath.cpp) ----------------------

// Where a change lands: the directory that holds the entry, reached from
// the drive's root without leaving it, and the entry's name there.
// A directory descriptor that is either the walk's own or one the drive
// holds (kept alive by `keep`).
class DirRef {
 public:
  DirRef() = default;
  explicit DirRef(UniqueFd own) : own_(std::move(own)), fd_(own_.get()) {}
  DirRef(int held, std::shared_ptr<const HeldDirs> keep) : fd_(held), keep_(std::move(keep)) {}
  int get() const { return fd_; }

 private:
  UniqueFd own_;
  int fd_ = -1;
  std::shared_ptr<const HeldDirs> keep_;
};

struct Beneath {
  DirRef dir;           // an O_PATH descriptor of the directory
  std::string name;     // the entry, which may not exist yet
  bool shared = false;  // others may write the directory (sticky or world-writable)
  bool exists = false;  // the entry was there during the walk, with this status (a link not followed)
  struct stat st = {};
  struct stat dirSt = {};  // the directory's status as the walk arrived
};

enum class LastLink {
  Follow,  // the entry itself may be a link to follow (open, chmod, utime)
  Keep,    // the entry is the link itself (remove, rename, mkdir)
};

// Walks a resolved path from its drive's root one component at a time.  A
// link is followed only while its target stays beneath the root, and never
// when it lies in a shared directory.  On refusal the errno value: EACCES
// for a path that leaves the drive, for a link in a shared directory and
// for the drive's root itself; the host's own for anything else.
// heldSt: the status of the held directory the walk starts from, asked
// earlier in the same call (one status query stands for the call).
std::optional<Beneath> WalkBeneath(const Resolved& path, LastLink last, int& error,
                                   const struct stat* heldSt = nullptr);
// The status of the held directory where the path's walk may start, asked
// now (or the one the resolution asked just now), and whether it still
// shows the directory held.
bool AskHeldStart(const Resolved& path, struct stat& st);
bool HeldStartStands(const Resolved& path, const struct stat& st);
// heldSt, asked for the path as given, when the resolved path starts from
// the same held directory; else null.
inline const struct stat* SameHeldStart(const Resolved& resolved, const std::optional<Resolved>& given,
                                        const std::optional<struct stat>& heldSt) {
  return heldSt && given && given->held == resolved.held && given->depth == resolved.depth ? &*heldSt : nullptr;
}
// Whether others may write the directory.
bool IsSharedDirectory(const struct stat& st);

// The changing operations over the walk; each returns 0 or an errno value
// (the open: the stream, or null with error set).  The file rules apply:
// read-only and in-use files are refused, a directory is never opened as a
// file, a file without read bits is not opened for reading, and what is
// written in a shared directory must be a regular file of one name.
FILE* OpenBeneath(const Resolved& path, const char* mode, const char* hostMode, int& error,
                  const struct stat* heldSt = nullptr);
// The open for update of a file that must be there ("r+"), tried first on
// the name as given (ResolveAsGiven) in the held directory it lies in: one
// status query of that directory, the open, and the status of what opened,
// which the file rules then judge as OpenBeneath judges a walked one.
// Null with error 0 when the name as given did not open so (missing, a
// link, a directory, a path outside the held directories): the resolution
// and OpenBeneath decide, given heldSt (set when the directory was asked).
FILE* OpenBeneathAsGiven(const Resolved& given, const char* mode, const char* hostMode, int& error,
                         std::optional<struct stat>& heldSt);
// The same open on a helper thread, ahead of the caller: what
// OpenBeneathAsGiven would open, checked as it checks it (the file rules,
// another process's locks), but without touching what the layer shares:
// empty wherever that call would forget a held directory, look at the
// processes, or refuse (the caller's own call then decides).  The
// descriptor and the status of what opened, ready for StreamOver.
struct OpenedAhead {
  UniqueFd fd;
  struct stat st;
};
std::optional<OpenedAhead> OpenBeneathAhead(const Resolved& given, const char* mode);
int RemoveBeneath(const Resolved& path);
int MoveBeneath(const Resolved& from, const Resolved& to);  // never replaces
// Moves a regular file over `to`, which may exist but must then be a
// regular file that the rules let us change (not read-only, not in use).
int ReplaceBeneath(const Resolved& from, const Resolved& to);
// A second name for a regular file; never replaces.
int LinkBeneath(const Resolved& from, const Resolved& to);
int MakeDirectoryBeneath(const Resolved& path);
int SetReadOnlyBeneath(const Resolved& path, bool readOnly);
int SetTimesBeneath(const Resolved& path, const struct utimbuf* times);  // null: now
// Gives the file the permission bits of `like`, and for root its owner and group.
int CopyPermBeneath(const Resolved& path, const struct stat& like, const struct stat* heldSt = nullptr);
// The same on the name as given, as OpenBeneathAsGiven tries it: empty when
// it did not open so (then CopyPermBeneath decides, given heldSt).
std::optional<int> CopyPermBeneathAsGiven(const Resolved& given, const struct stat& like,
                                          std::optional<struct stat>& heldSt);

// ---- Settings that stand in for the host (settings.cpp) ------------------

// Free space that OS2_FREE states for a drive (1 = A), in KB.
std::optional<uint64_t> StatedFreeSpace(unsigned drive);
// The time that OS2_CLOCK states; empty when the host's clock counts.
std::optional<std::time_t> StatedClock();

}  // namespace os2
