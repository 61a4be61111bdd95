/*
** Files the builder reads and writes for the user, handled so that nothing
** the user gave is ever lost.
**
** Offers
**   - InputFile: an input opened for reading that must be a regular file (a
**     directory, a device or a pipe is refused by name, before any read);
**     its identity (device and inode) and size, and its whole contents.
**     ReadInput opens one and reads it whole at once, for a command that
**     wants nothing of it before its bytes.
**   - OutputFile: an output that takes its name only when complete.  Before
**     any work it refuses an output that is one of the inputs (the same
**     path, or the same file by another path or a link), an existing output
**     without force, a link, a directory or any other non-regular file in
**     the output's place, and a missing or unwritable directory (the
**     temporary file is created at once, so that this is known before a
**     long diff).  The bytes go to a temporary file in the output's
**     directory: an unnamed one (O_TMPFILE) where the file system has them,
**     so that a crash leaves nothing behind, else a new name opened
**     exclusively, never through a link, and removed on failure or on
**     SIGINT, SIGTERM or SIGHUP.  Commit flushes it to the disk and gives
**     it the output's name (without force, never over a file that appeared
**     meanwhile), then flushes the directory.  An OutputFile destroyed
**     without Commit removes its temporary file and leaves the target as
**     it was.
**
** Errors come back as the full message text (path and the system's
** reason), for the caller to print with Error.
*/
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace builder {

// A stdio stream that closes itself.
struct StreamCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using StreamPtr = std::unique_ptr<FILE, StreamCloser>;

struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  std::string path;  // as the user named it
};

class InputFile {
 public:
  static std::optional<InputFile> Open(const std::string& path, std::string& error);
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  ~InputFile();

  const std::string& Path() const { return path_; }
  uint64_t Size() const { return uint64_t(stat_.st_size); }
  int64_t ModificationTime() const { return int64_t(stat_.st_mtime); }
  FileId Id() const { return {stat_.st_dev, stat_.st_ino, path_}; }

  // The whole file from its start; empty with `error` set on a read error.
  std::optional<std::vector<uint8_t>> ReadAll(std::string& error) const;
  // A stream of its own, at the file's start, for the installer's code.
  StreamPtr OpenStream(std::string& error) const;

 private:
  InputFile() = default;
  int fd_ = -1;
  std::string path_;
  struct stat stat_ {};
};

// An input and all of its bytes.
struct WholeInput {
  InputFile file;
  std::vector<uint8_t> bytes;
};

// InputFile::Open, then ReadAll; `error` is the message of the one that
// failed. A command that writes an output from its inputs opens them, creates
// the output against them and only then reads: a refused output costs no read.
std::optional<WholeInput> ReadInput(const std::string& path, std::string& error);

struct OutputOptions {
  bool force = false;
  // Off: always a named temporary file (the tests use it to prove that
  // path on file systems that have unnamed ones).
  bool unnamed_temporary = true;
  // Permissions of a new file, less the umask (0777 for a program); a
  // replaced file keeps its own.
  mode_t mode = 0666;
};

class OutputFile {
 public:
  static std::optional<OutputFile> Create(const std::string& path, std::span<const FileId> inputs,
                                          OutputOptions options, std::string& error);
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile();

  const std::string& Path() const { return path_; }
  // Open for reading and writing, at its start, empty.
  FILE* Stream() const { return stream_; }
  bool Write(std::span<const uint8_t> bytes);
  // Access and modification time the finished file gets at Commit.
  void SetTimes(int64_t seconds);
  // Name of the temporary file while it has one (empty for an unnamed one).

  // Flushes, gives the file its name; empty on success, else the message.
  // After a failed commit the target is as it was.
  std::string Commit();

 private:
  OutputFile() = default;
  void Discard();

  std::string path_;
  std::string directory_;
  std::string temp_name_;  // full path of a named temporary
  int dir_fd_ = -1;
  FILE* stream_ = nullptr;
  bool unnamed_ = false;
  bool force_ = false;
  bool committed_ = false;
  std::optional<int64_t> times_;
};

}  // namespace builder
