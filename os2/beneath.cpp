/*
** Changes stay beneath the drive's root.  Whatever creates, truncates,
** writes, deletes, renames or re-stamps a file walks its path from the
** root's directory one component at a time, through descriptors, so that
** no link can carry the change outside the drive: a link whose target
** leaves the root (an absolute path elsewhere, or ".." above the root) is
** refused, whether or not its target exists.  In a directory that others
** may write (sticky or world-writable, as temporary directories are) no
** link is followed at all, as the kernel's protected_symlinks would have
** it.  Links inside the drive work as before, absolute ones included
** (which openat2's RESOLVE_BENEATH would refuse).  Reading is not walked.
** The walk starts from a directory the drive holds (its root, the
** directories down to its current one: HeldDirs) when the path passes
** through it and still names it, so that a name in the current directory
** costs no walk from the root.
*/
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "os2/internal.h"

namespace os2 {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel counts them

std::vector<std::string> Components(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (end > at) parts.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

bool SharedDirectory(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && IsSharedDirectory(st);
}

std::optional<std::string> ReadLink(int dir, const std::string& name) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
  if (n < 0 || std::size_t(n) >= target.size()) return std::nullopt;
  target.resize(std::size_t(n));
  return target;
}

// The components of an absolute link target below the drive's root, when
// the target names the root as configured or as the host resolves it.
std::optional<std::vector<std::string>> BelowRoot(const std::string& target, const std::string& root) {
  const auto parts = Components(target);
  std::vector<std::vector<std::string>> roots = {Components(root)};
  if (char* real = ::realpath(root.c_str(), nullptr)) {
    roots.push_back(Components(real));
    std::free(real);
  }
  for (const auto& r : roots) {
    if (r.size() > parts.size()) continue;
    bool prefix = true;
    for (std::size_t i = 0; i < r.size() && prefix; ++i) prefix = parts[i] == r[i];
    if (prefix) return std::vector<std::string>(parts.begin() + long(r.size()), parts.end());
  }
  return std::nullopt;
}

}  // namespace

bool IsSharedDirectory(const struct stat& st) { return S_ISDIR(st.st_mode) && (st.st_mode & (S_ISVTX | S_IWOTH)) != 0; }

bool AskHeldStart(const Resolved& path, struct stat& st) {
  if (!path.held) return false;
  if (path.InBase() && path.dirSeen) {
    st = path.dirSt;
    return true;
  }
  const HeldDirs& held = *path.held;
  const std::size_t depth = path.depth;
  return (depth == 0 ? ::stat(held.host[0].c_str(), &st) : ::lstat(held.host[depth].c_str(), &st)) == 0;
}

bool HeldStartStands(const Resolved& path, const struct stat& st) {
  return path.held && std::make_pair(st.st_dev, st.st_ino) == path.held->ids[path.depth];
}

std::optional<Beneath> WalkBeneath(const Resolved& path, LastLink last, int& error, const struct stat* heldSt) {
  const auto root = DriveRoot(path.drive);
  if (!root) {
    error = ENOENT;
    return std::nullopt;
  }
  // The walk starts from the deepest directory the drive holds that the
  // path passes through, when its path still names it (the status query
  // that shows so is also the directory's for the shared check), else from
  // the root opened now.
  DirRef rootDir;
  std::vector<DirRef> below;  // the directories walked into, outermost first
  std::size_t from = 0;       // the components walked from the start
  bool baseKnown = false;     // baseSt is the held start's status
  struct stat baseSt = {};
  if (path.held) {
    const HeldDirs& held = *path.held;
    const std::size_t depth = path.depth;
    if (heldSt) {
      baseSt = *heldSt;
      baseKnown = true;
    } else {
      baseKnown = AskHeldStart(path, baseSt);
    }
    if (baseKnown && HeldStartStands(path, baseSt)) {
      rootDir = DirRef(held.dirs[0].get(), path.held);
      for (std::size_t i = 1; i <= depth; ++i) below.emplace_back(held.dirs[i].get(), path.held);
      from = depth;
    } else {
      baseKnown = false;
      ForgetHeld(path.drive, path.held.get());
    }
  }
  if (rootDir.get() < 0) {
    UniqueFd opened(::open(root->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!opened) {
      error = errno;
      return std::nullopt;
    }
    rootDir = DirRef(std::move(opened));
  }
  const int base = below.empty() ? rootDir.get() : below.back().get();
  auto here = [&] { return below.empty() ? rootDir.get() : below.back().get(); };
  // The directory walked into last is handed on as it is, not copied.  The
  // status the resolution took of the held directory just now serves for
  // its shared check.
  auto arrive = [&](std::string name, const struct stat* st) -> std::optional<Beneath> {
    DirRef dir = below.empty() ? std::move(rootDir) : std::move(below.back());
    struct stat dirSt;
    if (baseKnown && dir.get() == base)
      dirSt = baseSt;
    else if (::fstat(dir.get(), &dirSt) != 0)
      dirSt = {};
    Beneath at{std::move(dir), std::move(name), IsSharedDirectory(dirSt)};
    at.dirSt = dirSt;
    if (st) at.exists = true, at.st = *st;
    return at;
  };

  std::deque<std::string> todo(path.parts.begin() + long(from), path.parts.end());
  // A name that lies in the held directory itself was just asked by the
  // resolution (through a path that names that directory, without
  // following the name if it is a link): that answer stands for the walk's
  // own query.
  bool resolvedHere = baseKnown && path.InBase() && (path.seen || path.missing);
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (below.empty()) {  // above the root
        error = EACCES;
        return std::nullopt;
      }
      below.pop_back();
      continue;
    }
    const bool isLast = todo.empty();
    // A directory on the way is opened straight away; only what does not
    // open as one (a link, a file, nothing) is looked at more closely.
    if (!isLast) {
      UniqueFd dir(::openat(here(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (dir) {
        below.emplace_back(std::move(dir));
        continue;
      }
    }
    struct stat st;
    if (resolvedHere && isLast) {
      resolvedHere = false;
      if (path.missing) return arrive(std::move(name), nullptr);  // a new name
      st = path.st;
    } else if (::fstatat(here(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT && isLast) return arrive(std::move(name), nullptr);  // a new name
      error = errno;
      return std::nullopt;
    }
    if (S_ISLNK(st.st_mode) && (!isLast || last == LastLink::Follow)) {
      if (SharedDirectory(here())) {
        error = EACCES;
        return std::nullopt;
      }
      if (++links > kMaxLinks) {
        error = ELOOP;
        return std::nullopt;
      }
      const auto target = ReadLink(here(), name);
      if (!target) {
        error = EACCES;
        return std::nullopt;
      }
      std::vector<std::string> next;
      if (!target->empty() && (*target)[0] == '/') {
        auto rest = BelowRoot(*target, *root);
        if (!rest) {  // somewhere else on the host
          error = EACCES;
          return std::nullopt;
        }
        below.clear();
        next = std::move(*rest);
      } else {
        next = Components(*target);
      }
      todo.insert(todo.begin(), next.begin(), next.end());
      continue;
    }
    if (isLast) return arrive(std::move(name), &st);
    UniqueFd dir(::openat(here(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
      error = errno;
      return std::nullopt;
    }
    below.emplace_back(std::move(dir));
  }
  // The walk ended on a directory without naming an entry in it: the
  // drive's root, or a link's target ending in "." or "..".
  error = EACCES;
  return std::nullopt;
}

// ---- The changing operations over the walk ------------------------------

namespace {

struct OpenMode {
  int flags = 0;
  bool reads = false;
  bool truncates = false;
  bool mustExist = false;
  bool own = false;  // 'o': a file of one name, reached through no link
};

OpenMode ParseMode(const char* mode) {
  OpenMode m;
  const bool plus = std::strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'r': m.flags = O_RDWR, m.reads = true, m.mustExist = true; break;  // "r+": only update comes here
    case 'w': m.flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT, m.truncates = true; break;
    case 'a': m.flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: m.flags = -1;
  }
  if (plus) m.reads = true;
  if (std::strchr(mode, 'x')) m.flags |= O_EXCL;
  if (std::strchr(mode, 'o')) m.own = true;
  return m;
}

// What a shared directory accepts as a file to write: a regular file that
// no other name shares, so that nothing planted there is written through.
bool FitForSharedWrite(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

}  // namespace

namespace {

// Why an existing file (its status st) is not opened so: EEXIST, EACCES or
// EBUSY; 0 when it may be.  askRunning: whether another process runs it is
// asked here too (else the caller has it answered by the open itself).
int RefusalToOpen(const OpenMode& m, const struct stat& st, bool oneName, bool askRunning = true) {
  if ((m.flags & O_EXCL) != 0) return EEXIST;
  // Only a regular file is written: a FIFO, socket or device is not.
  if (!S_ISREG(st.st_mode) || (oneName && !FitForSharedWrite(st)) || (m.reads && IsUnreadable(st))) return EACCES;
  // Read-only or run by another process; a lock is asked of the file
  // once it is open, on the same descriptor.  Where the kernel refuses
  // writers to a running file, the open itself answers "runs".
  if (IsReadOnly(st)) return EACCES;
  if (askRunning && !WriteOpenAnswersRunning(st) && ExecutedByOther(st)) return EBUSY;
  return 0;
}

// The stream over a file just opened and checked (st its status): a lock
// of another process on a file that was there refuses it, and only then is
// it emptied for 'w' (one that was not there and is empty, as a file this
// open made is, has nothing to empty).
// (PrepareOpened: all of it but the stream; 0 or the errno.)
int PrepareOpened(int fd, const struct stat& st, const OpenMode& m, bool existed) {
  if (existed && LockedByOtherFd(fd, st)) return EBUSY;
  // Of the flags opened with, F_SETFL takes only the status flags.
  EndNonblock(fd, st, m.flags);
  const bool emptyNew = !existed && st.st_size == 0;
  if (m.truncates && !emptyNew && ::ftruncate(fd, 0) != 0) return errno;
  return 0;
}

FILE* StreamOfOpened(UniqueFd fd, const struct stat& st, const OpenMode& m, bool existed, const char* hostMode,
                     int& error) {
  error = PrepareOpened(fd.get(), st, m, existed);
  if (error != 0) return nullptr;
  return StreamOver(std::move(fd), st, hostMode, error);
}

constexpr int kOpenFlags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

}  // namespace

FILE* OpenBeneath(const Resolved& path, const char* mode, const char* hostMode, int& error, const struct stat* heldSt) {
  const OpenMode m = ParseMode(mode);
  if (m.flags == -1) {
    error = EINVAL;
    return nullptr;
  }
  // A file made new ('x') or one of our own ('o') is the name itself: a
  // link planted there, dangling or not, is never followed to create or
  // write its target.
  const bool strict = m.own || (m.flags & O_EXCL) != 0;
  auto at = WalkBeneath(path, strict ? LastLink::Keep : LastLink::Follow, error, heldSt);
  if (!at) return nullptr;
  const bool oneName = at->shared || m.own;
  struct stat st = at->st;
  const bool existed = at->exists;
  if (existed) {
    if (int refusal = RefusalToOpen(m, st, oneName)) {
      error = refusal;
      return nullptr;
    }
  } else if (m.mustExist) {
    error = ENOENT;
    return nullptr;
  }
  // No O_TRUNC yet: nothing is emptied before the file opened is known to
  // be the one checked.  O_NONBLOCK keeps a planted FIFO from hanging us.
  std::optional<OwnEntryChange> creation;
  if (!existed && (m.flags & O_CREAT) != 0) creation.emplace(at->dir.get(), &at->dirSt);
  UniqueFd fd(::openat(at->dir.get(), at->name.c_str(), m.flags | kOpenFlags, 0666));
  if (!fd) {
    error = errno == EISDIR || errno == ELOOP ? EACCES : errno;
    // A file another process runs: ETXTBSY from the kernel; an open
    // refused otherwise is judged as where the kernel does not answer.
    if (existed && WriteOpenAnswersRunning(st) && (error == ETXTBSY || ExecutedByOther(st))) error = EBUSY;
    return nullptr;
  }
  if (creation) creation->Done(nullptr, &at->name);
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (oneName && !FitForSharedWrite(st))) {
    error = EACCES;
    return nullptr;
  }
  return StreamOfOpened(std::move(fd), st, m, existed, hostMode, error);
}

FILE* OpenBeneathAsGiven(const Resolved& given, const char* mode, const char* hostMode, int& error,
                         std::optional<struct stat>& heldSt) {
  heldSt.reset();
  error = 0;
  const OpenMode m = ParseMode(mode);
  if (m.flags == -1 || !m.mustExist || (m.flags & O_CREAT) != 0 || !given.InBase()) return nullptr;
  struct stat baseSt;
  if (!AskHeldStart(given, baseSt)) return nullptr;
  if (!HeldStartStands(given, baseSt)) {
    ForgetHeld(given.drive, given.held.get());
    return nullptr;
  }
  heldSt = baseSt;
  // The name as given, never through a link: whatever does not open so
  // (missing, a link, a directory, refused) is left to the resolution and
  // the walk, which answer as they always have.
  const std::string& name = given.parts.back();
  UniqueFd fd(::openat(given.held->dirs[given.depth].get(), name.c_str(), m.flags | kOpenFlags));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0) return nullptr;
  // Opened: its status decides as the walk's would have before the open.
  error = RefusalToOpen(m, st, IsSharedDirectory(baseSt) || m.own);
  if (error != 0) return nullptr;
  return StreamOfOpened(std::move(fd), st, m, true, hostMode, error);
}

std::optional<OpenedAhead> OpenBeneathAhead(const Resolved& given, const char* mode) {
  const OpenMode m = ParseMode(mode);
  if (m.flags == -1 || !m.mustExist || (m.flags & O_CREAT) != 0 || !given.InBase()) return std::nullopt;
  // A held directory that no longer stands is for the caller to forget.
  struct stat baseSt;
  if (!AskHeldStart(given, baseSt) || !HeldStartStands(given, baseSt)) return std::nullopt;
  UniqueFd fd(::openat(given.held->dirs[given.depth].get(), given.parts.back().c_str(), m.flags | kOpenFlags));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0) return std::nullopt;
  // Only the file itself is asked whether another process runs it: a look
  // at the processes is the caller's (it keeps the batch's index).
  if (!WriteOpenAnswersRunning(st)) return std::nullopt;
  if (RefusalToOpen(m, st, IsSharedDirectory(baseSt) || m.own, false) != 0) return std::nullopt;
  if (PrepareOpened(fd.get(), st, m, true) != 0) return std::nullopt;
  return OpenedAhead{std::move(fd), st};
}

int RemoveBeneath(const Resolved& path) {
  int error = 0;
  auto at = WalkBeneath(path, LastLink::Keep, error);
  if (!at) return error;
  if (!at->exists) return ENOENT;
  const struct stat& st = at->st;
  if (int refusal = ChangeRefusalAt(at->dir.get(), at->name, st)) return refusal;
  // As the C library's remove: a file, a link, or an empty directory.
  const int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
  OwnEntryChange removal(at->dir.get(), &at->dirSt);
  if (::unlinkat(at->dir.get(), at->name.c_str(), flags) != 0) return errno;
  removal.Done(&at->name, nullptr);
  return 0;
}

// Both ends of a move or a link, each walked beneath its drive, and what
// stands at the source (not followed).
struct BothEnds {
  Beneath source;
  Beneath target;
  struct stat st;
};

std::optional<BothEnds> WalkBothEnds(const Resolved& from, const Resolved& to, int& error) {
  // Both ends start from the same held directory (a move within the
  // program directory): one status query of its path stands for both walks.
  struct stat heldSt;
  const bool oneStart = from.held && from.held == to.held && from.depth == to.depth &&
                        (to.InBase() && to.dirSeen ? (heldSt = to.dirSt, true) : AskHeldStart(from, heldSt));
  auto source = WalkBeneath(from, LastLink::Keep, error, oneStart ? &heldSt : nullptr);
  if (!source) return std::nullopt;
  auto target = WalkBeneath(to, LastLink::Keep, error, oneStart ? &heldSt : nullptr);
  if (!target) return std::nullopt;
  if (!source->exists) {
    error = ENOENT;
    return std::nullopt;
  }
  const struct stat st = source->st;
  return BothEnds{std::move(*source), std::move(*target), st};
}

namespace {

// Gives the source's entry the target's name (flags as renameat2 takes
// them) and writes the change into the listings kept of both directories.
// sourceStays: the target is another name of the source's file, which the
// host's rename leaves as it is, both names there.
int RenameEntry(const Beneath& source, const Beneath& target, unsigned flags, bool sourceStays = false) {
  const std::string* leaves = sourceStays ? nullptr : &source.name;
  const bool sameDir = source.dir.get() == target.dir.get();
  OwnEntryChange leaving(source.dir.get(), &source.dirSt);
  if (sameDir) {  // one directory: one change of its listing
    if (::renameat2(source.dir.get(), source.name.c_str(), target.dir.get(), target.name.c_str(), flags) != 0)
      return errno;
    leaving.Done(leaves, &target.name);
    return 0;
  }
  OwnEntryChange arriving(target.dir.get(), &target.dirSt);
  if (::renameat2(source.dir.get(), source.name.c_str(), target.dir.get(), target.name.c_str(), flags) != 0)
    return errno;
  leaving.Done(leaves, nullptr);
  arriving.Done(nullptr, &target.name);
  return 0;
}

}  // namespace

int MoveBeneath(const Resolved& from, const Resolved& to) {
  int error = 0;
  auto ends = WalkBothEnds(from, to, error);
  if (!ends) return error;
  const Beneath& source = ends->source;
  const Beneath& target = ends->target;
  struct stat& st = ends->st;
  if (InUseByOtherProcessAt(source.dir.get(), source.name, st)) return EBUSY;
  // A move never replaces what is already there.
  return RenameEntry(source, target, RENAME_NOREPLACE);
}

int ReplaceBeneath(const Resolved& from, const Resolved& to) {
  int error = 0;
  auto ends = WalkBothEnds(from, to, error);
  if (!ends) return error;
  const Beneath& source = ends->source;
  const Beneath& target = ends->target;
  struct stat& st = ends->st;
  if (!S_ISREG(st.st_mode)) return EACCES;
  if (InUseByOtherProcessAt(source.dir.get(), source.name, st)) return EBUSY;
  // What is replaced must be a file the rules let us change: not a
  // directory or anything else, not read-only, not in use.
  // (The walk has just asked what stands at the target, not following a link.)
  bool sameFile = false;
  if (target.exists) {
    const struct stat& targetSt = target.st;
    if (!S_ISREG(targetSt.st_mode)) return EACCES;
    if (int refusal = ChangeRefusalAt(target.dir.get(), target.name, targetSt)) return refusal;
    sameFile = targetSt.st_dev == st.st_dev && targetSt.st_ino == st.st_ino;
  }
  return RenameEntry(source, target, 0, sameFile);
}

int LinkBeneath(const Resolved& from, const Resolved& to) {
  int error = 0;
  auto ends = WalkBothEnds(from, to, error);
  if (!ends) return error;
  const Beneath& source = ends->source;
  const Beneath& target = ends->target;
  struct stat& st = ends->st;
  // A second name for a regular file; in a shared directory none at all
  // (what is written there must have one name).
  if (!S_ISREG(st.st_mode) || source.shared || target.shared) return EACCES;
  OwnEntryChange arriving(target.dir.get(), &target.dirSt);
  if (::linkat(source.dir.get(), source.name.c_str(), target.dir.get(), target.name.c_str(), 0) != 0) return errno;
  arriving.Done(nullptr, &target.name);
  return 0;
}

int MakeDirectoryBeneath(const Resolved& path) {
  int error = 0;
  auto at = WalkBeneath(path, LastLink::Keep, error);
  if (!at) return error;
  OwnEntryChange arriving(at->dir.get(), &at->dirSt);
  if (::mkdirat(at->dir.get(), at->name.c_str(), 0777) != 0) return errno;
  arriving.Done(nullptr, &at->name);
  return 0;
}

int SetReadOnlyBeneath(const Resolved& path, bool readOnly) {
  int error = 0;
  auto at = WalkBeneath(path, LastLink::Follow, error);
  if (!at) return error;
  if (!at->exists) return ENOENT;
  mode_t bits = at->st.st_mode & 07777;
  if (readOnly)
    bits &= ~mode_t(0222);
  else
    bits |= S_IWUSR;
  return ::fchmodat(at->dir.get(), at->name.c_str(), bits, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int SetTimesBeneath(const Resolved& path, const struct utimbuf* times) {
  int error = 0;
  auto at = WalkBeneath(path, LastLink::Follow, error);
  if (!at) return error;
  struct timespec ts[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  if (times) {
    ts[0] = {times->actime, 0};
    ts[1] = {times->modtime, 0};
  }
  return ::utimensat(at->dir.get(), at->name.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

namespace {

// Gives the file open on fd (in a directory others may write when shared)
// the permission bits of `like`, and for root its owner and group.
int CopyPermTo(int fd, bool shared, const struct stat& like) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  if (shared && !FitForSharedWrite(st)) return EACCES;
  // Owner first: a change of owner clears the set-id bits that fchmod then sets.
  static const bool root = ::geteuid() == 0;
  if (root && ::fchown(fd, like.st_uid, like.st_gid) != 0) return errno;
  return ::fchmod(fd, like.st_mode & 07777) == 0 ? 0 : errno;
}

constexpr int kPermFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

}  // namespace

int CopyPermBeneath(const Resolved& path, const struct stat& like, const struct stat* heldSt) {
  int error = 0;
  // The new file itself, never what a link in its place would point at.
  auto at = WalkBeneath(path, LastLink::Keep, error, heldSt);
  if (!at) return error;
  UniqueFd fd(::openat(at->dir.get(), at->name.c_str(), kPermFlags));
  if (!fd) return errno;
  return CopyPermTo(fd.get(), at->shared, like);
}

std::optional<int> CopyPermBeneathAsGiven(const Resolved& given, const struct stat& like,
                                          std::optional<struct stat>& heldSt) {
  heldSt.reset();
  struct stat baseSt;
  if (!given.InBase() || !AskHeldStart(given, baseSt)) return std::nullopt;
  if (!HeldStartStands(given, baseSt)) {
    ForgetHeld(given.drive, given.held.get());
    return std::nullopt;
  }
  heldSt = baseSt;
  UniqueFd fd(::openat(given.held->dirs[given.depth].get(), given.parts.back().c_str(), kPermFlags));
  if (!fd) return std::nullopt;  // missing, a link, refused: the resolution and the walk answer
  return CopyPermTo(fd.get(), IsSharedDirectory(baseSt), like);
}

}  // namespace os2
