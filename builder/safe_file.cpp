/* Inputs that must be regular files and outputs that never destroy one: see safe_file.h. */
#include "builder/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <random>
#include <utility>

namespace builder {
namespace {

// Opens inputs and examines them through their own descriptor, and builds an output in a temporary
// file beside its target that gets the final name by a link or rename at the end. Create settles
// the refusals before work starts, the caller then fills the stream, and Commit puts the contents
// on disk before it names them; the destructor discards an output that was not committed. Named
// temporaries are shared with the signal handler through g_slots, so they are registered once
// created and unregistered once removed or renamed. Failures come back as text built from the
// errno of the failing call.
std::string Reason(int error) { return std::strerror(error); }

// ---- Named temporary files removed when the user interrupts ------------------
//
// A handler may run at any moment, so the names live in fixed buffers that a
// slot's flag publishes; the handler only unlinks and re-raises.

constexpr std::size_t kSlots = 8;
struct Slot {
  std::atomic<bool> used{false};
  // Holds a name of up to 4095 bytes and its terminating zero; RegisterTemporary turns longer ones
  // away.
  char path[4096];
};
std::array<Slot, kSlots> g_slots;
std::atomic<bool> g_handlers_installed{false};

// Restoring the default action before raising makes the process end by the signal itself, so a
// parent sees the true cause. The signal is blocked while its handler runs, so the raised one
// takes effect on return.
extern "C" void RemoveTemporariesAndDie(int sig) {
  for (Slot& s : g_slots)
    if (s.used.load()) ::unlink(s.path);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Returns the slot's index, or -1 when the name is too long or all eight slots are taken. Without
// a slot the handler does not know the file, and its removal is left to Discard.
int RegisterTemporary(const std::string& path) {
  if (path.size() >= sizeof(Slot::path)) return -1;
  // The exchange lets just the first registration install the handlers; a program that never needs
  // a named temporary keeps its signal actions unchanged.
  if (!g_handlers_installed.exchange(true)) {
    struct sigaction sa {};
    sa.sa_handler = RemoveTemporariesAndDie;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction old {};
      // A signal the caller ignores stays ignored (nohup).
      if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
      ::sigaction(sig, &sa, nullptr);
    }
  }
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (g_slots[i].used.load()) continue;
    // The name goes in before the flag turns true. Setting the flag first would let a signal in
    // between unlink a half-copied name.
    std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
    bool expected = false;
    if (g_slots[i].used.compare_exchange_strong(expected, true)) return int(i);
  }
  return -1;
}

// Frees the slot by its flag alone; the old bytes stay until the next registration overwrites
// them. A name that got no slot matches nothing and is ignored.
void UnregisterTemporary(const std::string& path) {
  for (Slot& s : g_slots)
    if (s.used.load() && path == s.path) s.used.store(false);
}

std::string RandomSuffix() {
  // Seeded once per process. The shift binds tighter than the xor, so the process id lands in the
  // upper 32 bits and the random device's value fills the lower ones.
  static std::mt19937_64 rng(std::random_device{}() ^ uint64_t(::getpid()) << 32);
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  // sizeof counts the terminating zero, so the divisor is 37 - 1 = 36 and the zero is never
  // picked.
  for (int i = 0; i < 8; ++i) s += kChars[rng() % (sizeof kChars - 1)];
  return s;
}

// At most 1 + 200 + 1 + 8 + 4 = 214 bytes, below the usual limit of 255 for one name.
std::string TemporaryBase(const std::string& base) {
  // A leading dot keeps it out of ordinary listings; the name stays within
  // the file system's limit whatever the output's length.
  return "." + base.substr(0, 200) + "." + RandomSuffix() + ".tmp";
}

// Links the unnamed file `fd` into `dir_fd` as `name`; fails with EEXIST
// when the name is taken, never replacing anything.
int LinkUnnamed(int fd, int dir_fd, const std::string& name) {
  if (::linkat(fd, "", dir_fd, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  // A taken name would fail the second way as well, so it is reported at once; other errors give
  // the /proc route its chance.
  if (errno == EEXIST) return EEXIST;
  // Without the capability AT_EMPTY_PATH needs, the descriptor's /proc link does it.
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  // AT_SYMLINK_FOLLOW links the file behind the /proc entry; without it the call would try to link
  // the symbolic link itself.
  if (::linkat(AT_FDCWD, proc.c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

}  // namespace

// ---- InputFile ----------------------------------------------------------------

std::optional<InputFile> InputFile::Open(const std::string& path, std::string& error) {
  // Owns the descriptor from the open onwards, so the early returns below close it through the
  // destructor.
  InputFile in;
  in.path_ = path;
  // Non-blocking, so that opening a pipe does not wait for a writer.
  in.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (in.fd_ < 0) {
    error = "cannot read " + path + ": " + Reason(errno);
    return std::nullopt;
  }
  // Asks the open descriptor and not the path, so the type, size and identity belong to the very
  // file that will be read, even if the path is renamed meanwhile.
  if (::fstat(in.fd_, &in.stat_) != 0) {
    error = "cannot read " + path + ": " + Reason(errno);
    return std::nullopt;
  }
  if (S_ISDIR(in.stat_.st_mode)) {
    error = path + " is a directory, not a file";
    return std::nullopt;
  }
  if (!S_ISREG(in.stat_.st_mode)) {
    error = path + " is not a regular file";
    return std::nullopt;
  }
  ::fcntl(in.fd_, F_SETFL, ::fcntl(in.fd_, F_GETFL) & ~O_NONBLOCK);
  return in;
}

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), stat_(other.stat_) {}

// Closes the descriptor held so far before taking the other's; the self-check keeps an object from
// closing the one it is about to keep.
InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    stat_ = other.stat_;
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads by explicit offset until pread returns 0, so neither the recorded size nor the position a
// stream left behind decides what is returned.
std::optional<std::vector<uint8_t>> InputFile::ReadAll(std::string& error) const {
  std::vector<uint8_t> bytes;
  std::size_t have = 0;
  // The size is known: one allocation, unless the file grows meanwhile.
  bytes.resize(std::size_t(stat_.st_size));
  for (;;) {
    // A full buffer does not prove the end of the file, and a read of 0 bytes would look like it,
    // so there must be room before each read. A 10-byte file fills its 10 bytes, grows to 10 +
    // 65536, reads 0 and is cut back to 10; above 256 KiB the step is a quarter of what was read.
    if (have == bytes.size()) bytes.resize(have + std::max<std::size_t>(have / 4, 1 << 16));
    const ssize_t n = ::pread(fd_, bytes.data() + have, bytes.size() - have, off_t(have));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = "cannot read " + path_ + ": " + Reason(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    have += std::size_t(n);
  }
  bytes.resize(have);
  return bytes;
}

StreamPtr InputFile::OpenStream(std::string& error) const {
  // The duplicate lets fclose close the stream while fd_ stays open. Both share one file offset,
  // hence the seek to the start.
  const int fd = ::dup(fd_);
  FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "rb");
  if (!f || std::fseek(f, 0, SEEK_SET) != 0) {
    error = "cannot read " + path_ + ": " + Reason(errno);
    // fclose also closes the duplicate, so it is closed by hand only when fdopen failed. The
    // message is built first, because these calls may change errno.
    if (f)
      std::fclose(f);
    else if (fd >= 0)
      ::close(fd);
    return nullptr;
  }
  return StreamPtr(f);
}

std::optional<WholeInput> ReadInput(const std::string& path, std::string& error) {
  auto in = InputFile::Open(path, error);
  if (!in) return std::nullopt;
  auto bytes = in->ReadAll(error);
  if (!bytes) return std::nullopt;
  return WholeInput{std::move(*in), std::move(*bytes)};
}

// ---- OutputFile ---------------------------------------------------------------

std::optional<OutputFile> OutputFile::Create(const std::string& path, std::span<const FileId> inputs,
                                             OutputOptions options, std::string& error) {
  // Checks run from the target's identity to its type, then force, then the directory, and the
  // temporary file comes last, so a refusal on the earlier grounds creates nothing.
  if (path.empty()) {
    error = "the output file has no name";
    return std::nullopt;
  }
  struct stat target {};
  // lstat describes a link itself, so even a dangling one counts as existing. A missing parent
  // directory also gives ENOENT; it passes here and is reported when the directory is opened.
  const bool exists = ::lstat(path.c_str(), &target) == 0;
  if (!exists && errno != ENOENT) {
    error = "cannot write " + path + ": " + Reason(errno);
    return std::nullopt;
  }
  // The output must not be an input, by any name.
  struct stat followed {};
  // stat follows links, so device and inode match for a hard link, a symbolic link or another
  // spelling such as "./old". This comes before the link and force checks: force cannot override
  // it, and a link to an input gets the more telling message.
  if (exists && ::stat(path.c_str(), &followed) == 0) {
    for (const FileId& in : inputs)
      if (in.device == followed.st_dev && in.inode == followed.st_ino) {
        error = in.path == path ? "the output " + path + " is also an input; write the result to another file"
                                : "the output " + path + " is the input " + in.path +
                                      " under another name; write the result to another file";
        return std::nullopt;
      }
  }
  if (exists) {
    if (S_ISLNK(target.st_mode)) {
      error = path + " is a symbolic link; name the file itself";
      return std::nullopt;
    }
    if (S_ISDIR(target.st_mode)) {
      error = path + " is a directory, not a file";
      return std::nullopt;
    }
    if (!S_ISREG(target.st_mode)) {
      error = path + " is not a regular file";
      return std::nullopt;
    }
    if (!options.force) {
      error = path + " exists; use -f to replace it";
      return std::nullopt;
    }
  }

  // From here an early return runs the destructor, which closes the directory and removes a named
  // temporary.
  OutputFile out;
  out.path_ = path;
  out.force_ = options.force;
  const std::size_t slash = path.find_last_of('/');
  // "out" gives ".", "/out" gives "/" and "a/b/out" gives "a/b"; the base is "out" each time.
  out.directory_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") {
    error = path + " names a directory, not a file";
    return std::nullopt;
  }
  out.dir_fd_ = ::open(out.directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (out.dir_fd_ < 0) {
    error = "cannot write " + path + ": directory " + out.directory_ + ": " + Reason(errno);
    return std::nullopt;
  }

  int fd = -1;
  if (options.unnamed_temporary) {
    fd = ::openat(out.dir_fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, options.mode);
    // These four errors mean that unnamed files may not be available here and lead to the named
    // way; others, such as a lack of permission, would stop that one too.
    if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
      error = "cannot write " + path + ": " + Reason(errno);
      return std::nullopt;
    }
    out.unnamed_ = fd >= 0;
  }
  if (fd < 0) {
    // Only a taken name is worth another try, with a fresh suffix.
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
      const std::string name = TemporaryBase(base);
      fd = ::openat(out.dir_fd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
      if (fd >= 0) {
        out.temp_name_ = out.directory_ + "/" + name;
        RegisterTemporary(out.temp_name_);
      } else if (errno != EEXIST) {
        error = "cannot write " + path + ": " + Reason(errno);
        return std::nullopt;
      }
    }
    if (fd < 0) {
      error = "cannot write " + path + ": no free temporary name in " + out.directory_;
      return std::nullopt;
    }
  }
  // A replaced file keeps its permissions.
  if (exists) ::fchmod(fd, target.st_mode & 07777);
  // fdopen does not truncate, and the file is new and empty anyway. Once it succeeds the stream
  // owns fd; until then fd must be closed by hand.
  out.stream_ = ::fdopen(fd, "w+b");
  if (!out.stream_) {
    error = "cannot write " + path + ": " + Reason(errno);
    ::close(fd);
    return std::nullopt;  // the destructor removes a named temporary
  }
  return out;
}

// The source is marked committed and loses its stream, directory and temporary name, so its
// destructor leaves the file to the new owner.
OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      directory_(std::move(other.directory_)),
      temp_name_(std::move(other.temp_name_)),
      dir_fd_(std::exchange(other.dir_fd_, -1)),
      stream_(std::exchange(other.stream_, nullptr)),
      unnamed_(other.unnamed_),
      force_(other.force_),
      committed_(std::exchange(other.committed_, true)),
      times_(other.times_) {
  other.temp_name_.clear();
}

OutputFile::~OutputFile() {
  if (!committed_) Discard();
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

// May run twice, by a failed Commit and then by the destructor: the first call empties both
// members. Closing is enough for an unnamed file, which has no link to keep it. A named one is
// unlinked before it is unregistered, so a signal in between still finds it.
void OutputFile::Discard() {
  if (stream_) std::fclose(std::exchange(stream_, nullptr));
  if (!temp_name_.empty()) {
    ::unlink(temp_name_.c_str());
    UnregisterTemporary(temp_name_);
    temp_name_.clear();
  }
}

// True means that stdio took the bytes, not that they reached the file; a full disk may show only
// at Commit's flush. An empty span succeeds.
bool OutputFile::Write(std::span<const uint8_t> bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), stream_) == bytes.size();
}

void OutputFile::SetTimes(int64_t seconds) { times_ = seconds; }

std::string OutputFile::Commit() {
  // Takes the error by value, since the cleanup in Discard may change errno.
  auto fail = [&](int e) {
    const std::string message = "cannot write " + path_ + ": " + Reason(e);
    Discard();
    return message;
  };
  // The flush precedes the times, as a later write would set a new modification time.
  if (std::fflush(stream_) != 0) return fail(errno);
  // Catches an earlier failed write whose result the caller did not look at; errno may be 0 by
  // now, and EIO keeps the message from reporting success.
  if (std::ferror(stream_)) return fail(errno ? errno : EIO);
  const int fd = ::fileno(stream_);
  if (times_) {
    const struct timespec times[2] = {{time_t(*times_), 0}, {time_t(*times_), 0}};
    if (::futimens(fd, times) != 0) return fail(errno);
  }
  // Contents go to disk before the name does, so a power loss does not leave the output's name on
  // unwritten data.
  if (::fsync(fd) != 0) return fail(errno);

  const std::size_t slash = path_.find_last_of('/');
  const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  if (unnamed_) {
    if (!force_) {
      if (int e = LinkUnnamed(fd, dir_fd_, base)) {
        if (e == EEXIST) {
          Discard();
          return path_ + " appeared while the work ran; use -f to replace it";
        }
        return fail(e);
      }
    } else {
      // A link cannot replace a file, so the forced way links under a temporary name and renames
      // that over the target in one step. Starting with EEXIST lets the loop begin; it is also
      // what remains after 100 taken names.
      std::string name;
      int e = EEXIST;
      for (int attempt = 0; e == EEXIST && attempt < 100; ++attempt) {
        name = TemporaryBase(base);
        e = LinkUnnamed(fd, dir_fd_, name);
      }
      if (e) return fail(e);
      if (::renameat(dir_fd_, name.c_str(), dir_fd_, base.c_str()) != 0) {
        const int saved = errno;
        ::unlinkat(dir_fd_, name.c_str(), 0);
        return fail(saved);
      }
    }
  } else {
    const std::string name = temp_name_.substr(temp_name_.find_last_of('/') + 1);
    int rc = 0;
    if (force_) {
      rc = ::renameat(dir_fd_, name.c_str(), dir_fd_, base.c_str());
    } else {
      rc = ::renameat2(dir_fd_, name.c_str(), dir_fd_, base.c_str(), RENAME_NOREPLACE);
      // EINVAL comes from a file system without the flag, ENOSYS from a kernel without the call.
      // The link gives the same EEXIST on a taken name, so one check below serves both ways.
      if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // No RENAME_NOREPLACE here: a hard link never replaces either.
        rc = ::linkat(dir_fd_, name.c_str(), dir_fd_, base.c_str(), 0);
        if (rc == 0) ::unlinkat(dir_fd_, name.c_str(), 0);
      }
    }
    if (rc != 0) {
      const int e = errno;
      if (e == EEXIST) {
        Discard();
        return path_ + " appeared while the work ran; use -f to replace it";
      }
      return fail(e);
    }
    // The temporary name no longer exists; forgetting it in both places keeps the handler and
    // Discard from unlinking it.
    UnregisterTemporary(temp_name_);
    temp_name_.clear();
  }
  // The new name must reach the disk too.
  ::fsync(dir_fd_);
  const bool closed = std::fclose(std::exchange(stream_, nullptr)) == 0;
  // Set whatever fclose returned: the output has its name already, and the destructor has just the
  // directory left to close.
  committed_ = true;
  if (!closed) return "cannot write " + path_ + ": " + Reason(errno);
  return {};
}

}  // namespace builder
