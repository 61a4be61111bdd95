/*
** The C library over guest paths.  Each call passes the fault seam, maps
** its paths through the drive table and applies the platform's file rules
** before the host does the work; whatever changes a file goes through the
** walk beneath the drive's root (beneath.cpp).  Streams are the host's own
** FILE objects over the layer's descriptors (StreamOver); text mode writes
** the host's line ends.
*/
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "os2/internal.h"
#include "os2/crt.h"

using os2::CheckFault;
using os2::Op;

// ---- The layer's streams ----------------------------------------------------

namespace os2 {
namespace {

// A stream is the C library's own FILE over functions that read, write,
// seek and close the descriptor (fopencookie), so that making one asks the
// descriptor nothing (fdopen asks its flags).  Its fileno is the
// descriptor's.  Each stream the layer made is known by its descriptor's
// number, with whether a short read of it is the file's end.
struct LayerStream {
  FILE* file = nullptr;
  bool endAtShortRead = false;
  // The stream's buffer, when the layer gives it one (freed at the close).
  std::unique_ptr<char[]> buffer;
  // The answer of the descriptor's first read, made ahead on a helper
  // thread (_fopenahead): the stream's reads take it before the descriptor,
  // which stands past it.  Dropped once taken.
  std::unique_ptr<ReadAhead> ahead;
};

std::mutex gStreamsLock;

// The layer's streams by descriptor.  Never destroyed: the C library writes
// out what streams still hold at the process's exit, after static objects
// are gone, and their buffers must still be there then.
std::vector<LayerStream>& Streams() {
  static auto* streams = new std::vector<LayerStream>;
  return *streams;
}

int FdOf(void* cookie) { return int(reinterpret_cast<intptr_t>(cookie)) - 1; }

// Up to count bytes of what was read ahead for the stream on fd (empty
// when nothing is left of it).  end: the bytes were the last of a read that
// got fewer than it asked, as the read of the file made now would give them.
std::optional<std::size_t> TakeReadAhead(int fd, char* out, std::size_t count, bool& end) {
  end = false;
  std::unique_ptr<ReadAhead> used;  // freed outside the lock
  std::lock_guard<std::mutex> hold(gStreamsLock);
  std::vector<LayerStream>& streams = Streams();
  if (fd < 0 || std::size_t(fd) >= streams.size() || !streams[std::size_t(fd)].ahead) return std::nullopt;
  std::unique_ptr<ReadAhead>& ahead = streams[std::size_t(fd)].ahead;
  const std::size_t n = std::min(count, ahead->size - ahead->at);
  std::memcpy(out, ahead->bytes.get() + ahead->at, n);
  ahead->at += n;
  if (ahead->at == ahead->size) {
    end = ahead->end && n < count;
    used = std::move(ahead);
  }
  return n;
}

// Before the stream on fd writes or seeks: the descriptor is put back
// where its reads stand, before the bytes read ahead that they have not
// taken, which are dropped.  False when that seek fails.
bool SettleReadAhead(int fd) {
  std::unique_ptr<ReadAhead> ahead;
  {
    std::lock_guard<std::mutex> hold(gStreamsLock);
    std::vector<LayerStream>& streams = Streams();
    if (fd < 0 || std::size_t(fd) >= streams.size() || !streams[std::size_t(fd)].ahead) return true;
    ahead = std::move(streams[std::size_t(fd)].ahead);
  }
  const std::size_t unread = ahead->size - ahead->at;
  return unread == 0 || ::lseek64(fd, -off64_t(unread), SEEK_CUR) >= 0;
}

ssize_t StreamRead(void* cookie, char* buf, size_t size) {
  const int fd = FdOf(cookie);
  bool end = false;
  if (auto taken = TakeReadAhead(fd, buf, size, end)) return ssize_t(*taken);
  return ::read(fd, buf, size);
}

// Everything or as much as went before an error, as the C library's own
// file streams write (a count short of the size marks the error).
ssize_t StreamWrite(void* cookie, const char* buf, size_t size) {
  // Bytes reaching a file: nothing opened or read ahead before is used.
  EndAheadForChange();
  if (!SettleReadAhead(FdOf(cookie))) return 0;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(FdOf(cookie), buf + done, size - done);
    if (n < 0) break;
    done += size_t(n);
  }
  return ssize_t(done);
}

int StreamSeek(void* cookie, off64_t* offset, int whence) {
  if (!SettleReadAhead(FdOf(cookie))) return -1;
  const off64_t at = ::lseek64(FdOf(cookie), *offset, whence);
  if (at < 0) return -1;
  *offset = at;
  return 0;
}

int StreamClose(void* cookie) {
  // Called once the stream has written what it held: its buffer may go.
  const int fd = FdOf(cookie);
  {
    std::lock_guard<std::mutex> hold(gStreamsLock);
    if (std::size_t(fd) < Streams().size()) Streams()[std::size_t(fd)] = {};
  }
  return ::close(fd);
}

// For a stream the layer made: whether a short read of it is the file's end.
std::optional<bool> EndAtShortReadOf(FILE* f) {
  const int fd = f->_fileno;
  std::lock_guard<std::mutex> hold(gStreamsLock);
  const std::vector<LayerStream>& streams = Streams();
  if (fd < 0 || std::size_t(fd) >= streams.size() || streams[std::size_t(fd)].file != f) return std::nullopt;
  return streams[std::size_t(fd)].endAtShortRead;
}

// The most a single read returns on Linux; a read of more may be short
// without meeting the end.
constexpr std::size_t kMostReadAtOnce = 0x7ffff000;

// fread over a layer stream, as the C library's file streams read: what the
// buffer holds, then whole buffers' worth straight from the descriptor into
// the caller's memory (leaving the buffer empty), then the rest through the
// buffer.  Where a short read of the file is its end, the read that would
// only find the end is not made.  Anything but a plain read (data written
// and not yet flushed, characters pushed back, less than a buffer) is the C
// library's own.
size_t ReadLayerStream(void* buf, size_t size, size_t n, FILE* f, bool endAtShortRead) {
  if (size == 0 || n == 0) return 0;
  if (n > SIZE_MAX / size) return std::fread(buf, size, n, f);
  const std::size_t wanted = size * n;
  ::flockfile(f);
  // (A stream without a buffer yet takes the C library's default at its
  // first use.)
  const std::size_t block = f->_IO_buf_base ? std::size_t(f->_IO_buf_end - f->_IO_buf_base) : BUFSIZ;
  const std::size_t held = std::size_t(f->_IO_read_end - f->_IO_read_ptr);
  if (f->_IO_write_ptr > f->_IO_write_base || f->_IO_save_base != nullptr || held >= wanted || wanted - held < block) {
    const size_t got = std::fread(buf, size, n, f);
    ::funlockfile(f);
    return got;
  }
  char* out = static_cast<char*>(buf);
  if (held > 0) std::memcpy(out, f->_IO_read_ptr, held);
  std::size_t done = held;
  f->_IO_read_base = f->_IO_read_ptr = f->_IO_read_end = f->_IO_buf_base;
  f->_IO_write_base = f->_IO_write_ptr = f->_IO_write_end = f->_IO_buf_base;
  f->_offset = -1;  // not known: the stream asks the descriptor
  bool stopped = false;
  while (done < wanted && !stopped) {
    const std::size_t want = wanted - done;
    const std::size_t count = block >= 128 ? want - want % block : want;  // whole buffers
    if (count == 0) break;
    // What was read ahead answers first, as (part of) this read.
    bool endAhead = false;
    const auto taken = TakeReadAhead(f->_fileno, out + done, count, endAhead);
    if (taken && *taken > 0 && *taken < count && !endAhead) {
      done += *taken;  // the rest from the descriptor
      continue;
    }
    const ssize_t got = taken ? ssize_t(*taken) : ::read(f->_fileno, out + done, count);
    if (got <= 0) {
      f->_flags |= got == 0 ? _IO_EOF_SEEN : _IO_ERR_SEEN;
      stopped = true;
    } else {
      done += std::size_t(got);
      if (std::size_t(got) < count && count <= kMostReadAtOnce && endAtShortRead) {
        f->_flags |= _IO_EOF_SEEN;
        stopped = true;
      }
    }
  }
  if (!stopped && done < wanted) done += std::fread(out + done, 1, wanted - done, f);
  ::funlockfile(f);
  return done == wanted ? n : done / size;
}

}  // namespace

FILE* StreamOver(UniqueFd fd, const struct stat& st, const char* hostMode, int& error,
                 std::unique_ptr<ReadAhead> ahead) {
  const cookie_io_functions_t io = {StreamRead, StreamWrite, StreamSeek, StreamClose};
  FILE* f = ::fopencookie(reinterpret_cast<void*>(intptr_t(fd.get()) + 1), hostMode, io);
  if (!f) {
    error = errno;
    return nullptr;
  }
  const int number = fd.release();
  f->_fileno = number;
  LayerStream stream{f, S_ISREG(st.st_mode) && NonblockChangesNothing(number, st.st_dev), nullptr, std::move(ahead)};
  // The buffer a file stream of the C library would size from the file's
  // status: its block size where that is below the default.
  if (st.st_blksize > 0 && st.st_blksize < BUFSIZ) {
    stream.buffer = std::make_unique_for_overwrite<char[]>(std::size_t(st.st_blksize));
    ::setvbuf(f, stream.buffer.get(), _IOFBF, std::size_t(st.st_blksize));
  }
  std::lock_guard<std::mutex> hold(gStreamsLock);
  std::vector<LayerStream>& streams = Streams();
  if (streams.size() <= std::size_t(number)) streams.resize(std::size_t(number) + 1);
  streams[std::size_t(number)] = std::move(stream);
  return f;
}

// The host's fopen takes the same modes; 't' (text) is its default anyway,
// and 'o' (our own file) is the layer's.
std::string HostMode(const char* mode) {
  std::string m;
  for (const char* c = mode; *c; ++c)
    if (*c != 't' && *c != 'o') m += *c;
  return m;
}

}  // namespace os2

namespace {

using os2::HostMode;

bool WantsChange(const char* mode) { return std::strpbrk(mode, "wa+") != nullptr; }

// Passes the fault seam and resolves the path: empty, with errno set, when
// either refuses.
std::optional<os2::Resolved> Enter(Op op, const char* path) {
  if (int e = CheckFault(op, path)) {
    errno = e;
    return std::nullopt;
  }
  auto r = path ? os2::Resolve(path) : std::nullopt;
  if (!r) errno = ENOENT;
  return r;
}

// Reading goes where the host's path leads, links and all, but only to a
// regular file with read bits: a directory, FIFO, socket or device is not
// a file to read.  The open itself does not wait (a FIFO without a writer
// would hold it for ever); the descriptor blocks again once it is known to
// be a file (EndNonblock).  Empty with errno set on failure.
FILE* OpenForReading(const os2::Resolved& r, const std::string& hostMode) {
  os2::UniqueFd fd(::open(r.host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return nullptr;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || os2::IsUnreadable(st)) {
    errno = EACCES;
    return nullptr;
  }
  os2::EndNonblock(fd.get(), st, 0);  // no other status flag was set
  int error = 0;
  FILE* f = os2::StreamOver(std::move(fd), st, hostMode.c_str(), error);
  if (!f) errno = error;
  return f;
}

// 0 and -1 as the C library answers, with errno set from the layer's error.
int Answer(int error) {
  if (error == 0) return 0;
  errno = error;
  return -1;
}

}  // namespace

FILE* Os2_fopen(const char* path, const char* mode) {
  if (!mode) {
    errno = EINVAL;
    return nullptr;
  }
  if (!WantsChange(mode)) {
    if (int e = CheckFault(Op::Open, path)) {
      errno = e;
      return nullptr;
    }
    // The name as given, when it is there, is what the resolution would
    // find: only a name missing so is looked for without case.
    auto given = path ? os2::ResolveAsGiven(path) : std::nullopt;
    if (!given) {
      errno = ENOENT;
      return nullptr;
    }
    if (FILE* f = OpenForReading(*given, HostMode(mode))) return f;
    if (errno != ENOENT && errno != ENOTDIR) return nullptr;
    auto r = os2::Resolve(path);
    if (!r) {
      errno = ENOENT;
      return nullptr;
    }
    if (r->missing) {
      errno = ENOENT;
      return nullptr;
    }
    return OpenForReading(*r, HostMode(mode));
  }
  if (int e = CheckFault(Op::Open, path)) {
    errno = e;
    return nullptr;
  }
  if (mode[0] == 'r') {
    // Opened ahead on a helper thread, when this is the next announced name.
    if (FILE* f = os2::TakeOpenedAhead(path, mode)) return f;
  } else {
    os2::EndAheadForChange();  // a file made or emptied
  }
  const std::string hostMode = HostMode(mode);
  int error = 0;
  // A file that must be there ("r+") is opened by its name as given first:
  // only a name that does not open so is resolved and walked.
  std::optional<struct stat> heldSt;
  auto given = path && mode[0] == 'r' ? os2::ResolveAsGiven(path) : std::nullopt;
  if (given) {
    if (FILE* f = os2::OpenBeneathAsGiven(*given, mode, hostMode.c_str(), error, heldSt)) return f;
    if (error != 0) {
      errno = error;
      return nullptr;
    }
  }
  auto r = path ? os2::Resolve(path) : std::nullopt;
  if (!r) {
    errno = ENOENT;
    return nullptr;
  }
  FILE* f = os2::OpenBeneath(*r, mode, hostMode.c_str(), error, os2::SameHeldStart(*r, given, heldSt));
  if (!f) errno = error;
  return f;
}

int Os2_fclose(FILE* f) {
  const int e = CheckFault(Op::Close);
  const int rc = std::fclose(f);
  if (e) {
    errno = e;
    return EOF;
  }
  return rc;
}

size_t Os2_fread(void* buf, size_t size, size_t n, FILE* f) {
  if (int e = CheckFault(Op::Read)) {
    errno = e;
    return 0;
  }
  if (auto endAtShortRead = os2::EndAtShortReadOf(f)) return os2::ReadLayerStream(buf, size, n, f, *endAtShortRead);
  return std::fread(buf, size, n, f);
}

size_t Os2_fwrite(const void* buf, size_t size, size_t n, FILE* f) {
  uint64_t stored = 0;
  const uint64_t wanted = uint64_t(size) * n;
  if (int e = os2::CheckWriteFault(wanted, &stored)) {
    // A short write keeps its first bytes and counts only whole items.
    if (stored) std::fwrite(buf, 1, size_t(stored), f);
    errno = e;
    return size ? size_t(stored / size) : 0;
  }
  return std::fwrite(buf, size, n, f);
}

int Os2_fputs(const char* s, FILE* f) {
  uint64_t stored = 0;
  if (int e = os2::CheckWriteFault(std::strlen(s), &stored)) {
    if (stored) std::fwrite(s, 1, size_t(stored), f);
    errno = e;
    return EOF;
  }
  return std::fputs(s, f);
}

int Os2_fprintf(FILE* f, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char* text = nullptr;
  const int len = ::vasprintf(&text, fmt, args);
  va_end(args);
  if (len < 0) return -1;
  uint64_t stored = 0;
  int rc = len;
  if (int e = os2::CheckWriteFault(uint64_t(len), &stored)) {
    if (stored) std::fwrite(text, 1, size_t(stored), f);
    errno = e;
    rc = -1;
  } else if (std::fwrite(text, 1, size_t(len), f) != size_t(len)) {
    rc = -1;
  }
  std::free(text);
  return rc;
}

int Os2_remove(const char* path) {
  auto r = Enter(Op::Remove, path);
  if (!r) return -1;
  return Answer(os2::RemoveBeneath(*r));
}

int Os2_rename(const char* oldpath, const char* newpath) {
  if (int e = CheckFault(Op::Rename, oldpath, newpath)) {
    errno = e;
    return -1;
  }
  auto from = oldpath ? os2::Resolve(oldpath) : std::nullopt;
  auto to = newpath ? os2::Resolve(newpath) : std::nullopt;
  if (!from || !to) {
    errno = ENOENT;
    return -1;
  }
  return Answer(os2::MoveBeneath(*from, *to));
}

int Os2_chmod(const char* path, int mode) {
  auto r = Enter(Op::Attrib, path);
  if (!r) return -1;
  // The platform knows one attribute here: read-only, or not.
  return Answer(os2::SetReadOnlyBeneath(*r, (mode & S_IWRITE) == 0));
}

int Os2_utime(const char* path, const struct utimbuf* times) {
  auto r = Enter(Op::Attrib, path);
  if (!r) return -1;
  return Answer(os2::SetTimesBeneath(*r, times));
}

int Os2_mkdir(const char* path) {
  auto r = Enter(Op::MkDir, path);
  if (!r) return -1;
  return Answer(os2::MakeDirectoryBeneath(*r));
}

int Os2_chdir(const char* path) {
  const APIRET rc = DosSetCurrentDir(path);
  if (rc == NO_ERROR) return 0;
  errno = rc == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
  return -1;
}

int Os2_stat(const char* path, struct stat* buf) {
  auto r = Enter(Op::Stat, path);
  if (!r) return -1;
  // The resolution has just asked: a name found missing, or an entry that
  // is no link, whose status is the answer.
  if (r->missing) {
    errno = ENOENT;
    return -1;
  }
  if (r->seen && !S_ISLNK(r->st.st_mode)) {
    if (buf) *buf = r->st;
    return 0;
  }
  return ::stat(r->host.c_str(), buf);
}

int Os2_dirnames(const char* path, int (*visit)(const char* name, void* context), void* context) {
  auto r = Enter(Op::Stat, path);
  if (!r) return -1;
  if (r->missing) {
    errno = ENOENT;
    return -1;
  }
  errno = 0;
  auto names = os2::DirectoryNames(*r);
  if (!names) return -1;
  for (const std::string& name : *names)
    if (visit(name.c_str(), context) != 0) break;
  return 0;
}

char* Os2_getenv(const char* name) {
  char* value = std::getenv(name);
  if (!value || value[0] != '/') return value;
  const std::string_view key(name);
  if (key != "PATH" && key != "TEMP") return value;
  // Host form (slash-rooted, colon-separated) is shown in guest form.
  static std::map<std::string, std::pair<std::string, std::string>> cache;  // name -> (host, guest)
  auto& slot = cache[name];
  if (slot.first != value) {
    slot.first = value;
    std::string guest;
    if (key == "PATH") {
      std::string_view all(value);
      while (true) {
        const auto colon = all.find(':');
        if (!guest.empty()) guest += ';';
        guest += os2::GuestPath(all.substr(0, colon));
        if (colon == std::string_view::npos) break;
        all = all.substr(colon + 1);
      }
    } else {
      guest = os2::GuestPath(value);
    }
    slot.second = guest;
  }
  return slot.second.data();
}

char* Os2_getcwd(char* buf, size_t size) {
  const unsigned drive = os2::CurrentDrive();
  std::string cwd = std::string(1, char('A' + drive - 1)) + ":\\" + os2::DriveDirectory(drive);
  if (!buf || size < cwd.size() + 1) {
    errno = ERANGE;
    return nullptr;
  }
  std::memcpy(buf, cwd.c_str(), cwd.size() + 1);
  return buf;
}

char* Os2_strupr(char* s) {
  // The C locale's upper case: letters a to z.
  for (char* c = s; c && *c; ++c)
    if (*c >= 'a' && *c <= 'z') *c = char(*c - 'a' + 'A');
  return s;
}

int Os2_strnicmp(const char* a, const char* b, size_t n) {
  // Compared as unsigned bytes, letters A to Z as their lower case.
  auto lower = [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? u - 'A' + 'a' : int(u);
  };
  for (size_t i = 0; i < n; ++i) {
    const int d = lower(a[i]) - lower(b[i]);
    if (d != 0 || a[i] == '\0') return d;
  }
  return 0;
}

int Os2_stricmp(const char* a, const char* b) { return Os2_strnicmp(a, b, SIZE_MAX); }

void Os2_searchenv(const char* name, const char* envvar, char* pathname) {
  constexpr size_t kMax = 256;
  pathname[0] = '\0';
  if (!name || !*name) return;
  auto tryDir = [&](const std::string& dir) {
    std::string candidate = dir.empty() ? std::string(name) : dir + "\\" + name;
    auto r = os2::Resolve(candidate);
    struct stat st;
    if (!r || ::stat(r->host.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    const std::string guest = os2::GuestPath(r->host);
    if (guest.size() >= kMax) return false;
    std::memcpy(pathname, guest.c_str(), guest.size() + 1);
    return true;
  };
  // The current directory first, then each directory of the variable.
  if (tryDir("")) return;
  const char* list = envvar ? Os2_getenv(envvar) : nullptr;
  if (!list) return;
  std::string_view all(list);
  while (!all.empty()) {
    const auto semi = all.find(';');
    const std::string dir(all.substr(0, semi));
    if (!dir.empty() && tryDir(dir)) return;
    if (semi == std::string_view::npos) break;
    all = all.substr(semi + 1);
  }
}

void* Os2_calloc(size_t n, size_t size) {
  if (int e = CheckFault(Op::Alloc)) {
    errno = e;
    return nullptr;
  }
  return std::calloc(n, size);
}

void* Os2_malloc(size_t size) {
  if (int e = CheckFault(Op::Alloc)) {
    errno = e;
    return nullptr;
  }
  return std::malloc(size);
}

int Os2_getdrive(void) { return int(os2::CurrentDrive()); }
