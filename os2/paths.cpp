/*
** Drives and paths.  A drive table maps letters to host directories; each
** drive keeps its own current directory; guest paths take either separator
** and find existing components without regard to case when the exact name
** is missing, as names on the platform's file systems are found.  New names
** are created as given.
*/
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "os2/internal.h"

namespace os2 {
namespace {

struct Drive {
  std::string root;                      // host directory, no trailing '/' except for "/"
  std::vector<std::string> cwd;          // current directory below the root
  std::shared_ptr<const HeldDirs> held;  // taken when first needed (Hold)
};

struct DriveTable {
  std::array<std::optional<Drive>, 26> drives;
  unsigned current = 3;  // C
};

std::string Join(const std::string& root, const std::vector<std::string>& parts, std::size_t count) {
  std::string out = root;
  for (std::size_t i = 0; i < count; ++i) {
    if (out.empty() || out.back() != '/') out += '/';
    out += parts[i];
  }
  return out;
}

// Appends the path's components to `parts`, each cut straight from the path.
void SplitInto(std::string_view path, bool slashOnly, std::vector<std::string>& parts) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && (slashOnly || path[i] != '\\')) continue;
    if (i > start) parts.emplace_back(path.substr(start, i - start));
    start = i + 1;
  }
}

std::vector<std::string> Split(std::string_view path, bool slashOnly) {
  std::vector<std::string> parts;
  SplitInto(path, slashOnly, parts);
  return parts;
}

// "." and ".." resolved; ".." at the root stays at the root.  In place: a
// name is resolved on every call into the layer.
void NormaliseInPlace(std::vector<std::string>& parts) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == ".") continue;
    if (parts[i] == "..") {
      if (kept > 0) --kept;
      continue;
    }
    if (kept != i) parts[kept] = std::move(parts[i]);
    ++kept;
  }
  parts.resize(kept);
}

std::vector<std::string> Normalise(std::vector<std::string> parts) {
  NormaliseInPlace(parts);
  return parts;
}

std::string HostCwd() {
  std::string buf(4096, '\0');
  if (!::getcwd(buf.data(), buf.size())) return "/";
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

// The drive whose root holds the host path, longest root first.
std::optional<std::pair<unsigned, std::vector<std::string>>> DriveOf(const DriveTable& t, const std::string& host) {
  const auto hostParts = Normalise(Split(host, true));
  std::optional<std::pair<unsigned, std::vector<std::string>>> best;
  std::size_t bestLen = 0;
  for (unsigned i = 0; i < 26; ++i) {
    if (!t.drives[i]) continue;
    const auto rootParts = Split(t.drives[i]->root, true);
    if (rootParts.size() > hostParts.size()) continue;
    if (!std::equal(rootParts.begin(), rootParts.end(), hostParts.begin())) continue;
    if (best && rootParts.size() < bestLen) continue;
    bestLen = rootParts.size();
    best = std::make_pair(i + 1, std::vector<std::string>(hostParts.begin() + long(rootParts.size()), hostParts.end()));
  }
  return best;
}

DriveTable Parse(std::string_view table) {
  DriveTable t;
  std::size_t at = 0;
  while (at <= table.size()) {
    std::size_t end = table.find(';', at);
    if (end == std::string_view::npos) end = table.size();
    std::string_view item = table.substr(at, end - at);
    at = end + 1;
    if (item.size() < 3 || item[1] != '=' || !std::isalpha(static_cast<unsigned char>(item[0]))) continue;
    const unsigned letter = unsigned(std::toupper(static_cast<unsigned char>(item[0])) - 'A');
    std::string root(item.substr(2));
    if (root.empty() || root[0] != '/') continue;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    t.drives[letter] = Drive{root, {}, nullptr};
  }
  if (!t.drives[2] && std::none_of(t.drives.begin(), t.drives.end(), [](const auto& d) { return d.has_value(); }))
    t.drives[2] = Drive{"/", {}, nullptr};
  // The current drive and directory follow the host's current directory.
  if (auto where = DriveOf(t, HostCwd())) {
    t.current = where->first;
    t.drives[where->first - 1]->cwd = where->second;
  } else {
    for (unsigned i = 0; i < 26; ++i)
      if (t.drives[i]) {
        t.current = i + 1;
        break;
      }
  }
  return t;
}

DriveTable& Table() {
  static DriveTable table = [] {
    const char* setting = std::getenv("OS2_DRIVES");
    return Parse(setting ? setting : "C=/");
  }();
  return table;
}

// Where a status query or a listing looks: a path relative to fd (a host
// path with AT_FDCWD); an empty path is fd itself.
struct Place {
  int fd = AT_FDCWD;
  std::string path;
};

Place Child(const Place& dir, const std::string& name) {
  if (dir.path.empty()) return {dir.fd, name};
  return {dir.fd, dir.path.back() == '/' ? dir.path + name : dir.path + '/' + name};
}

int StatAt(const Place& at, struct stat* st, bool follow) {
  if (at.path.empty()) return ::fstat(at.fd, st);
  return ::fstatat(at.fd, at.path.c_str(), st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
}

// The names of the directory last listed for a lookup without case, kept
// while the directory shows the same inode, modification and change times:
// every entry made, removed or renamed in it changes those.  An entry the
// layer itself makes, removes or moves there is written into the kept names
// (OwnEntryChange), which then stand for the directory's new times, so the
// program's own changes do not cost a fresh listing.  Finding a
// missing name (a temporary file not there, the log before its first
// line) then costs one status query instead of reading the directory.
struct Listing {
  bool valid = false;
  struct stat st = {};
  std::vector<std::string> names;
  // The names without case, ordered by that and then by their place in the
  // listing, so that of several names that differ only in case the first
  // listed is found, as a pass over the listing finds it.
  std::vector<std::pair<std::string, std::size_t>> folded;
};

std::string Fold(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

Listing& LastListing() {
  static Listing last;
  return last;
}

bool SameDirectoryState(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec && a.st_size == b.st_size;
}

// Orders the folded entries: by folded name, then by place in the listing.
bool FoldedBefore(const std::pair<std::string, std::size_t>& entry, std::pair<std::string_view, std::size_t> key) {
  const int order = std::string_view(entry.first).compare(key.first);
  return order < 0 || (order == 0 && entry.second < key.second);
}

// The first folded entry of that folded name at or after that place.
template <class AnyListing>
auto FoldedAt(AnyListing& last, std::string_view key, std::size_t place) {
  return std::lower_bound(last.folded.begin(), last.folded.end(), std::make_pair(key, place), FoldedBefore);
}

void Refold(Listing& last) {
  last.folded.clear();
  last.folded.reserve(last.names.size());
  for (std::size_t i = 0; i < last.names.size(); ++i) last.folded.emplace_back(Fold(last.names[i]), i);
  std::sort(last.folded.begin(), last.folded.end());
}

// The place of the name (exactly as on disk) in the listing, found through
// the folded entries; the listing's size when it is not there.
std::size_t PlaceOf(Listing& last, const std::string& name, const std::string& key) {
  for (auto it = FoldedAt(last, key, 0); it != last.folded.end() && it->first == key; ++it)
    if (last.names[it->second] == name) return it->second;
  return last.names.size();
}

// A name the layer itself removed: out of the listing and its folded
// entries, the places after it one less.
void Unlist(Listing& last, const std::string& name) {
  const std::string key = Fold(name);
  const std::size_t place = PlaceOf(last, name, key);
  if (place == last.names.size()) return;
  last.folded.erase(FoldedAt(last, key, place));
  last.names.erase(last.names.begin() + long(place));
  for (auto& entry : last.folded)
    if (entry.second > place) --entry.second;
}

// A name the layer itself made: listed last, its folded entry after every
// other of the same folded name.
void List(Listing& last, const std::string& name) {
  std::string key = Fold(name);
  if (PlaceOf(last, name, key) != last.names.size()) return;
  const std::size_t place = last.names.size();
  last.names.push_back(name);
  const auto at = FoldedAt(last, key, place);
  last.folded.emplace(at, std::move(key), place);
}

std::size_t gListingsRead = 0;

// The directory's names; dirSt receives its status (asked here).
const std::vector<std::string>* ListDirectory(const Place& dir, struct stat& dirSt) {
  Listing& last = LastListing();
  struct stat& st = dirSt;
  if (StatAt(dir, &st, true) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  if (last.valid && SameDirectoryState(last.st, st)) return &last.names;
  const int fd = ::openat(dir.fd, dir.path.empty() ? "." : dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return nullptr;
  }
  ++gListingsRead;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  // Asked again after the listing: a change made meanwhile is not trusted.
  struct stat after;
  const bool steady = ::fstat(fd, &after) == 0 && SameDirectoryState(st, after);
  ::closedir(d);
  if (steady) {
    last.valid = true;
    last.st = st;
    last.names = std::move(names);
    Refold(last);
    return &last.names;
  }
  last.valid = false;
  static std::vector<std::string> once;
  once = std::move(names);
  return &once;
}

// The name of an existing entry of the directory that matches without
// case, and whether there is one (with its status, a link not followed).
// knownMissing: the exact name is known not to be there; listed: the
// directory's listing, when the caller has it already.
std::string FindComponent(const Place& dir, const std::string& name, bool& exists, bool knownMissing,
                          const std::vector<std::string>* listed, struct stat& st) {
  exists = !knownMissing && StatAt(Child(dir, name), &st, false) == 0;
  if (exists) return name;
  struct stat dirSt;
  const std::vector<std::string>* names = listed ? listed : ListDirectory(dir, dirSt);
  if (!names) return name;
  const std::string* match = nullptr;
  const Listing& last = LastListing();
  if (names == &last.names) {
    const std::string key = Fold(name);
    auto it = FoldedAt(last, key, 0);
    if (it != last.folded.end() && it->first == key) match = &last.names[it->second];
  } else {
    for (const std::string& entry : *names)
      if (::strcasecmp(entry.c_str(), name.c_str()) == 0) {
        match = &entry;
        break;
      }
  }
  if (!match) return name;
  exists = StatAt(Child(dir, *match), &st, false) == 0;
  return exists ? *match : name;
}

// The directories the drive holds, taken when first needed: the root, then
// each directory down to the current one, each opened without following a
// link.  Empty when the root cannot be opened now.
std::shared_ptr<const HeldDirs> Hold(Drive& drive) {
  if (drive.held) return drive.held;
  auto held = std::make_shared<HeldDirs>();
  UniqueFd root(::open(drive.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!root || ::fstat(root.get(), &st) != 0) return nullptr;
  held->dirs.push_back(std::move(root));
  held->ids.emplace_back(st.st_dev, st.st_ino);
  for (const std::string& name : drive.cwd) {
    UniqueFd dir(::openat(held->dirs.back().get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A link or nothing: the paths below it are walked from the last one held.
    if (!dir || ::fstat(dir.get(), &st) != 0) break;
    held->dirs.push_back(std::move(dir));
    held->ids.emplace_back(st.st_dev, st.st_ino);
  }
  held->host.push_back(drive.root);
  for (std::size_t i = 1; i < held->dirs.size(); ++i) held->host.push_back(Join(drive.root, drive.cwd, i));
  drive.held = std::move(held);
  return drive.held;
}

// The path's components and where it starts, without asking the disk
// about the components themselves.  mayHold: the drive's directories are
// taken when it holds none yet (else the walk starts from the root).
std::optional<Resolved> Lexical(DriveTable& t, std::string_view guest, Drive*& driveOut, bool mayHold = true) {
  if (guest.empty()) return std::nullopt;
  // Made in place: the record is handed back without a move.
  std::optional<Resolved> out(std::in_place);
  Resolved& r = *out;
  r.drive = t.current;
  std::string_view rest = guest;
  if (guest.size() >= 2 && guest[1] == ':' && std::isalpha(static_cast<unsigned char>(guest[0]))) {
    r.drive = unsigned(std::toupper(static_cast<unsigned char>(guest[0])) - 'A' + 1);
    rest = guest.substr(2);
  }
  auto& drive = t.drives[r.drive - 1];
  if (!drive) return std::nullopt;
  std::vector<std::string>& parts = r.parts;
  const bool absolute = !rest.empty() && (rest[0] == '\\' || rest[0] == '/');
  if (!absolute) parts = drive->cwd;
  SplitInto(rest, false, parts);
  NormaliseInPlace(parts);
  // The walk of a change may start from the held directories as far as
  // the path shares them.
  r.held = mayHold ? Hold(*drive) : drive->held;
  if (r.held)
    while (r.depth + 1 < r.held->dirs.size() && r.depth < parts.size() && parts[r.depth] == drive->cwd[r.depth])
      ++r.depth;
  r.host = Join(drive->root, parts, parts.size());
  driveOut = &*drive;
  return out;
}

}  // namespace

std::size_t DirectoryListingsRead() { return gListingsRead; }

std::optional<std::vector<std::string>> DirectoryNames(const Resolved& dir) {
  struct stat st;
  const std::vector<std::string>* names = ListDirectory(Place{AT_FDCWD, dir.host}, st);
  if (!names) {
    if (errno == 0) errno = ENOTDIR;
    return std::nullopt;
  }
  return *names;
}

OwnEntryChange::OwnEntryChange(int dirFd, const struct stat* dirSt) : dirFd_(dirFd) {
  const Listing& last = LastListing();
  struct stat st;
  current_ = last.valid && (dirSt ? (st = *dirSt, true) : ::fstat(dirFd_, &st) == 0) && SameDirectoryState(last.st, st);
}

void OwnEntryChange::Done(const std::string* removed, const std::string* added) {
  Listing& last = LastListing();
  struct stat st;
  if (!current_ || !last.valid || ::fstat(dirFd_, &st) != 0 || st.st_dev != last.st.st_dev ||
      st.st_ino != last.st.st_ino) {
    current_ = false;
    return;
  }
  current_ = false;
  if (removed) Unlist(last, *removed);
  if (added) List(last, *added);
  last.st = st;
}

static bool gExactNames = false;

void ConfigureDrives(std::string_view table) {
  EndAheadForChange();
  Table() = Parse(table);
}

void SetExactNames(bool exact) { gExactNames = exact; }

void ForgetHeld(unsigned drive, const HeldDirs* stale) {
  auto& d = Table().drives[drive - 1];
  if (d && d->held.get() == stale) d->held.reset();
}

std::optional<Resolved> ResolveAsGiven(std::string_view guest) {
  Drive* drive = nullptr;
  return Lexical(Table(), guest, drive);
}

// A copy of the drive table, which never changes: another thread resolves
// names through it while the table itself goes on.
class DriveView {
 public:
  explicit DriveView(const DriveTable& table) : table_(table) {}
  std::optional<Resolved> AsGiven(std::string_view guest) const {
    Drive* drive = nullptr;
    return Lexical(table_, guest, drive, false);
  }

 private:
  mutable DriveTable table_;  // Lexical only reads it when it may not hold
};

std::shared_ptr<const DriveView> ViewDrives() {
  DriveTable& t = Table();
  if (auto& drive = t.drives[t.current - 1]) (void)Hold(*drive);
  return std::make_shared<const DriveView>(t);
}

std::optional<Resolved> ResolveAsGivenIn(const DriveView& view, std::string_view guest) { return view.AsGiven(guest); }

std::optional<Resolved> Resolve(std::string_view guest) {
  Drive* drive = nullptr;
  auto lexical = Lexical(Table(), guest, drive);
  if (!lexical) return std::nullopt;
  Resolved& r = *lexical;
  std::vector<std::string>& parts = r.parts;
  // Status queries go by host path, so that a path means what the host
  // finds there now (a change's walk then starts from a held directory
  // only while that path still names it).
  auto placeOf = [&](std::size_t count) { return Place{AT_FDCWD, Join(drive->root, parts, count)}; };
  // Find each existing component; after the first missing one the rest is new.
  // When the path as given is there, or its directory is, every component
  // up to there exists under its exact name: one status query stands for a
  // query of each.
  bool exists = true;
  std::size_t exact = 0;
  bool lastMissing = false;  // the last component is not there under its exact name
  const std::vector<std::string>* parentNames = nullptr;
  struct stat stExact;
  // Lexical has joined the path as given: r.host is placeOf(parts.size()).
  if (!parts.empty() && ::fstatat(AT_FDCWD, r.host.c_str(), &stExact, AT_SYMLINK_NOFOLLOW) == 0) {
    exact = parts.size();
    r.seen = true;
    r.st = stExact;
  } else if (!parts.empty()) {
    lastMissing = errno == ENOENT;
    if (parts.size() > 1) {
      // A missing name is looked for in its directory's listing anyway;
      // the status query that checks the listing shows that the directory
      // is there (and serves the walk of a change as the directory's).
      const Place parent = placeOf(parts.size() - 1);
      if (lastMissing) parentNames = ListDirectory(parent, r.dirSt);
      r.dirSeen = parentNames != nullptr;
      if (parentNames || (!lastMissing && StatAt(parent, &stExact, false) == 0)) exact = parts.size() - 1;
    }
  }
  for (std::size_t i = exact; i < parts.size(); ++i) {
    if (!exists) break;
    const Place dir = placeOf(i);
    const bool atLast = i + 1 == parts.size() && i == exact;
    struct stat stFound;
    std::string found =
        FindComponent(dir, parts[i], exists, lastMissing && atLast, atLast ? parentNames : nullptr, stFound);
    // Taken exactly, a file's name is never another's that differs in
    // case; a directory is still found as the platform finds it.
    if (gExactNames && i + 1 == parts.size() && found != parts[i] && exists && !S_ISDIR(stFound.st_mode)) {
      struct stat followed;
      if (!(S_ISLNK(stFound.st_mode) && StatAt(Child(dir, found), &followed, true) == 0 && S_ISDIR(followed.st_mode))) {
        found = parts[i];
        exists = false;
      }
    }
    if (exists && i + 1 == parts.size()) {
      r.seen = true;
      r.st = stFound;
    }
    parts[i] = std::move(found);
  }
  if (exact < parts.size()) r.host = Join(drive->root, parts, parts.size());
  r.missing = lastMissing && !exists;
  return lexical;
}

std::optional<std::string> HostPath(std::string_view guest) {
  auto r = Resolve(guest);
  if (!r) return std::nullopt;
  return r->host;
}

std::string GuestPath(std::string_view host) {
  std::string path(host);
  if (path.empty() || path[0] != '/') path = HostCwd() + "/" + path;
  auto where = DriveOf(Table(), path);
  if (!where) return std::string(host);
  std::string out(1, char('A' + where->first - 1));
  out += ":\\";
  for (std::size_t i = 0; i < where->second.size(); ++i) {
    if (i) out += '\\';
    out += where->second[i];
  }
  return out;
}

bool OnSomeDrive(std::string_view host) { return DriveOf(Table(), std::string(host)).has_value(); }

std::optional<std::string> DriveRoot(unsigned drive) {
  if (drive < 1 || drive > 26 || !Table().drives[drive - 1]) return std::nullopt;
  return Table().drives[drive - 1]->root;
}

void SetDriveDirectory(const Resolved& dir) {
  EndAheadForChange();
  DriveTable& t = Table();
  auto& drive = *t.drives[dir.drive - 1];
  drive.cwd = dir.parts;
  // The new current directory is held from now on.
  drive.held.reset();
  (void)Hold(drive);
  // Keep the host's idea in step, for child processes and diagnostics.
  if (dir.drive == t.current) (void)!::chdir(dir.host.c_str());
}

unsigned CurrentDrive() { return Table().current; }

void SetCurrentDrive(unsigned drive) {
  EndAheadForChange();
  DriveTable& t = Table();
  t.current = drive;
  if (auto r = Resolve(std::string(1, char('A' + drive - 1)) + ":.")) (void)!::chdir(r->host.c_str());
}

std::string DriveDirectory(unsigned drive) {
  const auto& d = Table().drives[drive - 1];
  std::string out;
  if (!d) return out;
  for (std::size_t i = 0; i < d->cwd.size(); ++i) {
    if (i) out += '\\';
    out += d->cwd[i];
  }
  return out;
}

uint32_t DriveMap() {
  uint32_t map = 0;
  for (unsigned i = 0; i < 26; ++i)
    if (Table().drives[i]) map |= 1u << i;
  return map;
}

}  // namespace os2
