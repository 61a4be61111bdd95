// The layer's streams, short writes through the fault seam, the sync calls
// and the copying of permissions onto a new file.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "os2/internal.h"
#include "os2/crt.h"
#include "os2/tests/testdir.h"

extern char** environ;

namespace {

using os2test::ScratchDir;

class SyncAndPerms : public os2test::ScratchDriveTest {};

// A stream the layer hands out answers every call as the C library's own
// stream over the same descriptor (fdopen) does: the same counts, bytes,
// positions, end and error flags, and the same file in the end, whatever
// its mode and buffering, and also when the file grows under it.
TEST_F(SyncAndPerms, StreamsAnswerAsTheLibrarysOwnOverTheSameFile) {
  std::mt19937 random(25);
  auto text = [&](std::size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = random() % 8 == 0 ? '\n' : char('a' + random() % 26);
    return out;
  };
  const std::string initial = text(6000);
  struct Mode {
    const char* mode;
    int flags;
  } modes[] = {{"rb", O_RDONLY},
               {"r+b", O_RDWR},
               {"wb", O_WRONLY | O_CREAT | O_TRUNC},
               {"w+b", O_RDWR | O_CREAT | O_TRUNC},
               {"ab", O_WRONLY | O_CREAT | O_APPEND},
               {"a+b", O_RDWR | O_CREAT | O_APPEND}};
  const int bufferings[] = {-1, _IONBF, 16, 100000};  // -1: the stream's own
  for (const Mode& m : modes) {
    for (const int buffering : bufferings) {
      SCOPED_TRACE(std::string(m.mode) + " buffering " + std::to_string(buffering));
      dir.Write("L.BIN", initial);
      dir.Write("H.BIN", initial);
      FILE* ours = Os2_fopen("C:\\L.BIN", m.mode);
      FILE* theirs = ::fdopen(::open((dir / "H.BIN").c_str(), m.flags | O_CLOEXEC, 0666), m.mode);
      ASSERT_TRUE(ours && theirs);
      std::vector<char> ourBuffer(100000), theirBuffer(100000);
      if (buffering != -1) {
        const int kind = buffering == _IONBF ? _IONBF : _IOFBF;
        const std::size_t size = buffering == _IONBF ? 0 : std::size_t(buffering);
        ASSERT_EQ(setvbuf(ours, kind == _IONBF ? nullptr : ourBuffer.data(), kind, size), 0);
        ASSERT_EQ(setvbuf(theirs, kind == _IONBF ? nullptr : theirBuffer.data(), kind, size), 0);
      }
      bool writing = false;  // a change of direction takes a seek, as C asks
      auto turn = [&](bool toWriting) {
        if (toWriting != writing) {
          EXPECT_EQ(fseek(ours, 0, SEEK_CUR), fseek(theirs, 0, SEEK_CUR));
        }
        writing = toWriting;
      };
      const std::size_t sizes[] = {1, 7, 100, 5000, 9000, 70000};
      for (int step = 0; step < 300; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const std::size_t n = sizes[random() % std::size(sizes)];
        const unsigned op = random() % 8;
        switch (op) {
          case 0:
          case 1: {
            turn(false);
            std::string a(n, '\0'), b(n, '\0');
            const size_t got = Os2_fread(a.data(), 1, n, ours);
            ASSERT_EQ(got, (std::fread)(b.data(), 1, n, theirs));
            EXPECT_EQ(a.substr(0, got), b.substr(0, got));
            break;
          }
          case 2: {
            turn(true);
            const std::string data = text(n);
            EXPECT_EQ(Os2_fwrite(data.data(), 1, n, ours), (std::fwrite)(data.data(), 1, n, theirs));
            break;
          }
          case 3: {
            const int whence = int(random() % 3);
            const long offset = whence == SEEK_SET ? long(random() % 9000) : long(random() % 200) - 100;
            EXPECT_EQ(fseek(ours, offset, whence), fseek(theirs, offset, whence));
            writing = false;
            break;
          }
          case 4: EXPECT_EQ(ftell(ours), ftell(theirs)); break;
          case 5: {
            turn(false);
            const int c = fgetc(ours);
            ASSERT_EQ(c, fgetc(theirs));
            if (c != EOF && random() % 2) {
              EXPECT_EQ(ungetc(c, ours), ungetc(c, theirs));
            }
            break;
          }
          case 6: {
            turn(false);
            char a[64], b[64];
            const bool gotOurs = fgets(a, sizeof a, ours) != nullptr;
            ASSERT_EQ(gotOurs, fgets(b, sizeof b, theirs) != nullptr);
            if (gotOurs) {
              EXPECT_STREQ(a, b);
            }
            break;
          }
          case 7: {  // someone else adds to both files
            EXPECT_EQ(fflush(ours), fflush(theirs));
            const std::string more = text(random() % 3000);
            for (const char* name : {"L.BIN", "H.BIN"})
              std::ofstream(dir / name, std::ios::binary | std::ios::app) << more;
            break;
          }
        }
        ASSERT_EQ(feof(ours), feof(theirs));
        ASSERT_EQ(ferror(ours), ferror(theirs));
      }
      struct stat open, named;  // fileno is the file's descriptor
      ASSERT_EQ(::fstat(fileno(ours), &open), 0);
      ASSERT_EQ(::stat((dir / "L.BIN").c_str(), &named), 0);
      EXPECT_EQ(open.st_ino, named.st_ino);
      EXPECT_EQ(Os2_fclose(ours), (std::fclose)(theirs));
      EXPECT_EQ(dir.Read("L.BIN"), dir.Read("H.BIN"));
    }
  }
}

// Where a short read of a file is not known to be its end (a file system
// off the list, as /proc's files answer a page or so at a time), the stream
// reads on to the read that finds the end.
TEST_F(SyncAndPerms, AStreamReadsOnAfterAShortReadWhereThatIsNoEnd) {
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<char> buffer(1 << 20);
  const ssize_t first = ::read(fd, buffer.data(), buffer.size());
  const bool more = first > 0 && ::read(fd, buffer.data(), buffer.size()) > 0;
  ::close(fd);
  if (!more) GTEST_SKIP() << "/proc/self/maps answers in one read here";
  os2::ConfigureDrives("C=/proc/self");
  FILE* f = Os2_fopen("C:\\maps", "rb");
  ASSERT_NE(f, nullptr);
  setvbuf(f, nullptr, _IONBF, 0);
  const size_t got = Os2_fread(buffer.data(), 1, buffer.size(), f);
  EXPECT_GT(got, size_t(first));
  EXPECT_TRUE(feof(f));
  EXPECT_EQ(buffer[got - 1], '\n');
  Os2_fclose(f);
}

TEST_F(SyncAndPerms, TheNthWriteStoresItsFirstBytesAndFails) {
  FILE* f = Os2_fopen("C:\\OUT.BIN", "wb");
  ASSERT_NE(f, nullptr);
  os2::ShortWriteNth(2, 3, ENOSPC);
  EXPECT_EQ(Os2_fwrite("abcd", 1, 4, f), 4u);
  errno = 0;
  EXPECT_EQ(Os2_fwrite("efghij", 1, 6, f), 3u);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(Os2_fwrite("kl", 1, 2, f), 2u);  // only the armed write falls short
  // Items count whole: 3 bytes of 2-byte items are one item.
  os2::ShortWriteNth(1, 3, EIO);
  EXPECT_EQ(Os2_fwrite("mnop", 2, 2, f), 1u);
  os2::ShortWriteNth(1, 2, 0);
  EXPECT_EQ(Os2_fputs("qrs", f), EOF);
  os2::ShortWriteNth(1, 1, 0);
  EXPECT_EQ(Os2_fprintf(f, "%d", 42), -1);
  Os2_fclose(f);
  EXPECT_EQ(dir.Read("OUT.BIN"), "abcdefgklmnoqr4");
}

// Runs one test of this binary in a child with the environment given; its
// exit status, or -1.
int RunChildTest(const std::string& test, std::vector<std::string> env) {
  std::string filter = "--gtest_filter=SyncAndPerms." + test;
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), filter.data(), nullptr};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int status = 0;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0 ||
      ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

// What a stream still holds when the process ends without closing it is
// written out, as the C library does for its own streams.
TEST_F(SyncAndPerms, AStreamLeftOpenIsWrittenOutAtTheExit) {
  if (const char* child = ::getenv("SYNC_TEST_CHILD")) {
    os2::ConfigureDrives("C=/");
    FILE* f = Os2_fopen(child, "wb");
    std::exit(f && Os2_fputs("held in the buffer", f) >= 0 ? 0 : 1);
  }
  // (Memory freed in the child is overwritten at once: a buffer gone
  // before the stream is written out shows.)
  EXPECT_EQ(RunChildTest("AStreamLeftOpenIsWrittenOutAtTheExit",
                         {"SYNC_TEST_CHILD=" + dir / "LEFT.TXT", "MALLOC_PERTURB_=165"}),
            0);
  EXPECT_EQ(dir.Read("LEFT.TXT"), "held in the buffer");
}

// The whole-process form, in a child that runs one test of this binary.
TEST_F(SyncAndPerms, ShortWriteArmedByTheSetting) {
  if (const char* child = ::getenv("SYNC_TEST_CHILD")) {
    os2::ConfigureDrives("C=/");  // the parent's host path, as a path of drive C
    FILE* f = Os2_fopen(child, "wb");
    ASSERT_NE(f, nullptr);
    Os2_fwrite("12345", 1, 5, f);
    errno = 0;
    const size_t n = Os2_fwrite("67890", 1, 5, f);
    const int e = errno;
    Os2_fclose(f);
    std::exit(n == 2 && e == EIO ? 0 : 1);
  }
  EXPECT_EQ(RunChildTest("ShortWriteArmedByTheSetting",
                         {"OS2_FAULT=write:2:short:2:EIO", "SYNC_TEST_CHILD=" + dir / "CHILD.BIN"}),
            0);
  EXPECT_EQ(dir.Read("CHILD.BIN"), "1234567");
}

TEST_F(SyncAndPerms, SyncCallsPassTheSeam) {
  dir.Write("SUB/A.TXT", "a");
  FILE* f = Os2_fopen("C:\\SUB\\A.TXT", "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Os2_fsync(fileno(f)), 0);
  EXPECT_EQ(Os2_syncdir("C:\\SUB"), 0);
  EXPECT_NE(Os2_syncdir("C:\\NONE"), 0);
  EXPECT_EQ(os2::CallCount(os2::Op::Sync), 3u);
  os2::FailNth(os2::Op::Sync, 1, EIO);
  errno = 0;
  EXPECT_EQ(Os2_fsync(fileno(f)), -1);
  EXPECT_EQ(errno, EIO);
  os2::FailNth(os2::Op::Sync, 1, EIO);
  EXPECT_EQ(Os2_syncdir("C:\\SUB"), -1);
  Os2_fclose(f);
}

// Several files flushed at once: each file's own answer, the seam seeing
// every file's flush in file order (the n-th fails, the others are still
// flushed), and the first failure in file order as the call's error, also
// when a later file's failure comes from the seam and an earlier one's from
// the disk.
TEST_F(SyncAndPerms, FilesFlushedAtOnceAnswerEachInTheirOrder) {
  std::vector<FILE*> files;
  std::vector<int> fds;
  for (int i = 0; i < 9; ++i) {
    const std::string name = "F" + std::to_string(i) + ".BIN";
    FILE* f = Os2_fopen(("C:\\" + name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(Os2_fwrite(name.data(), 1, name.size(), f), name.size());
    ASSERT_EQ(fflush(f), 0);
    files.push_back(f);
    fds.push_back(fileno(f));
  }
  const unsigned count = unsigned(fds.size());
  std::vector<int> errors(count, -1);
  EXPECT_EQ(Os2_fsyncall(fds.data(), errors.data(), 0), 0);
  EXPECT_EQ(os2::CallCount(os2::Op::Sync), 0u);
  EXPECT_EQ(Os2_fsyncall(fds.data(), errors.data(), count), 0);
  EXPECT_EQ(errors, std::vector<int>(count, 0));
  EXPECT_EQ(os2::CallCount(os2::Op::Sync), count);

  for (unsigned failing = 1; failing <= count; ++failing) {
    SCOPED_TRACE(failing);
    os2::ResetFaults();
    os2::FailNth(os2::Op::Sync, failing, ENOSPC);
    errno = 0;
    EXPECT_EQ(Os2_fsyncall(fds.data(), errors.data(), count), -1);
    EXPECT_EQ(errno, ENOSPC);
    std::vector<int> expected(count, 0);
    expected[failing - 1] = ENOSPC;
    EXPECT_EQ(errors, expected);
    EXPECT_EQ(os2::CallCount(os2::Op::Sync), count);
  }

  // A file the disk refuses (a descriptor not open: EBADF) before and
  // after one the seam fails.
  std::vector<int> mixed = fds;
  const int closed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(closed, 0);
  ::close(closed);
  mixed[2] = closed;
  os2::ResetFaults();
  os2::FailNth(os2::Op::Sync, 6, EIO);
  EXPECT_EQ(Os2_fsyncall(mixed.data(), errors.data(), count), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(errors[2], EBADF);
  EXPECT_EQ(errors[5], EIO);
  mixed = fds;
  mixed[7] = closed;
  os2::ResetFaults();
  os2::FailNth(os2::Op::Sync, 4, EIO);
  EXPECT_EQ(Os2_fsyncall(mixed.data(), errors.data(), count), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(errors[3], EIO);
  EXPECT_EQ(errors[7], EBADF);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), 0), std::ptrdiff_t(count) - 2);
  for (FILE* f : files) EXPECT_EQ(Os2_fclose(f), 0);
}

TEST_F(SyncAndPerms, ANewFileTakesTheModeAndOwnerOfTheFileItReplaces) {
  dir.Write("OLD.EXE", "old");
  dir.Write("NEW.TMP", "new");
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((dir / "OLD.EXE").c_str(), 1234, 5678), 0);
  }
  ASSERT_EQ(::chmod((dir / "OLD.EXE").c_str(), 04751), 0);
  ASSERT_EQ(Os2_copyperm("C:\\OLD.EXE", "C:\\NEW.TMP"), 0);
  struct stat st;
  ASSERT_EQ(::stat((dir / "NEW.TMP").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04751u);
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  EXPECT_NE(Os2_copyperm("C:\\MISSING", "C:\\NEW.TMP"), 0);
  os2::FailNth(os2::Op::Attrib, 1, EIO);
  EXPECT_NE(Os2_copyperm("C:\\OLD.EXE", "C:\\NEW.TMP"), 0);
}

// Like every other change, the copied mode stays beneath the drive: a link
// on the way out of it is refused, and a link in the new file's place is
// not followed.
TEST_F(SyncAndPerms, PermissionsAreNotCopiedThroughALinkThatLeavesTheDrive) {
  ScratchDir outside;
  outside.Write("NEW.TMP", "theirs");
  ASSERT_EQ(::chmod((outside / "NEW.TMP").c_str(), 0644), 0);
  dir.Write("OLD.EXE", "old");
  ASSERT_EQ(::chmod((dir / "OLD.EXE").c_str(), 04751), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "ESC").c_str()), 0);
  const std::string up = "../" + outside.path().filename().string();
  ASSERT_EQ(::symlink(up.c_str(), (dir / "REL").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "NEW.TMP").c_str(), (dir / "LEAF.TMP").c_str()), 0);
  for (const char* to : {"C:\\ESC\\NEW.TMP", "C:\\REL\\NEW.TMP"}) {
    errno = 0;
    EXPECT_EQ(Os2_copyperm("C:\\OLD.EXE", to), -1) << to;
    EXPECT_EQ(errno, EACCES) << to;
  }
  EXPECT_EQ(Os2_copyperm("C:\\OLD.EXE", "C:\\LEAF.TMP"), -1);
  struct stat st;
  ASSERT_EQ(::stat((outside / "NEW.TMP").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
