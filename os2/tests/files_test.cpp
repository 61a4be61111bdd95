// The platform's file rules, which must hold for root as for anyone.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "os2/internal.h"
#include "os2/crt.h"
#include "os2/tests/testdir.h"
#include "os2/tests/holder.h"

namespace {

class FileRules : public os2test::ScratchDriveTest {
 protected:
  void SetUp() override {
    dir.Write("PROG.EXE", "program");
    ScratchDriveTest::SetUp();
  }
  // What may be done to C:\PROG.EXE right now.
  struct Allowed {
    bool update, write, remove, rename;
  };
  Allowed Probe() {
    Allowed a{};
    if (FILE* f = Os2_fopen("C:\\PROG.EXE", "r+b")) a.update = true, Os2_fclose(f);
    if (FILE* f = Os2_fopen("C:\\PROG.EXE", "ab")) a.write = true, Os2_fclose(f);
    a.rename = Os2_rename("C:\\PROG.EXE", "C:\\MOVED.EXE") == 0;
    if (a.rename) Os2_rename("C:\\MOVED.EXE", "C:\\PROG.EXE");
    a.remove = Os2_remove("C:\\PROG.EXE") == 0;
    if (a.remove) dir.Write("PROG.EXE", "program");
    return a;
  }
};

TEST_F(FileRules, AReadOnlyFileCannotBeChangedOrDeletedUntilMadeWritable) {
  ASSERT_EQ(Os2_chmod("C:\\prog.exe", S_IREAD), 0);
  FILE* reader = Os2_fopen("C:\\PROG.EXE", "rb");
  ASSERT_TRUE(reader);
  Os2_fclose(reader);
  errno = 0;
  EXPECT_EQ(Os2_fopen("C:\\PROG.EXE", "r+b"), nullptr);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(Os2_fopen("C:\\PROG.EXE", "w"), nullptr);
  EXPECT_NE(Os2_remove("C:\\PROG.EXE"), 0);
  EXPECT_EQ(errno, EACCES);
  EXPECT_TRUE(std::filesystem::exists(dir / "PROG.EXE"));

  ASSERT_EQ(Os2_chmod("C:\\PROG.EXE", S_IWRITE), 0);
  const Allowed a = Probe();
  EXPECT_TRUE(a.update && a.write && a.remove && a.rename);
}

TEST_F(FileRules, ADirectoryIsNoFileInAnyMode) {
  dir.Write("SUB/INNER.TXT", "x");
  for (const char* mode : {"r", "rb", "rt", "r+", "r+b", "w", "wb", "w+", "a", "ab", "a+"}) {
    errno = 0;
    FILE* f = Os2_fopen("C:\\SUB", mode);
    EXPECT_EQ(f, nullptr) << mode;
    EXPECT_EQ(errno, EACCES) << mode;
    if (f) Os2_fclose(f);
  }
  EXPECT_EQ(dir.Read("SUB/INNER.TXT"), "x");
}

TEST_F(FileRules, AFileWithoutReadBitsCannotBeReadEvenByRoot) {
  std::filesystem::permissions(dir / "PROG.EXE", std::filesystem::perms::owner_write);
  for (const char* mode : {"r", "rb", "r+b", "a+", "w+"}) {
    errno = 0;
    EXPECT_EQ(Os2_fopen("C:\\PROG.EXE", mode), nullptr) << mode;
    EXPECT_EQ(errno, EACCES) << mode;
  }
  EXPECT_EQ(dir.Read("PROG.EXE"), "program");  // "w+" emptied nothing
  FILE* f = Os2_fopen("C:\\PROG.EXE", "ab");   // writing alone needs no read bit
  ASSERT_TRUE(f);
  Os2_fclose(f);
  std::filesystem::permissions(dir / "PROG.EXE", std::filesystem::perms::none);  // read-only as well
  EXPECT_EQ(Os2_fopen("C:\\PROG.EXE", "w"), nullptr);
  EXPECT_EQ(errno, EACCES);
}

TEST_F(FileRules, AFileLockedByAnotherProcessIsInUse) {
  for (const bool wholeFile : {false, true}) {
    SCOPED_TRACE(wholeFile ? "flock" : "record lock");
    os2test::HolderProcess holder([&] {
      const int fd = ::open((dir / "PROG.EXE").c_str(), O_RDWR);
      struct flock lk = {};
      lk.l_type = F_WRLCK;
      lk.l_whence = SEEK_SET;
      return wholeFile ? ::flock(fd, LOCK_EX) == 0 : ::fcntl(fd, F_SETLK, &lk) == 0;
    });
    ASSERT_TRUE(holder.held());
    const Allowed busy = Probe();
    EXPECT_FALSE(busy.update || busy.write || busy.remove || busy.rename);
    EXPECT_TRUE(Os2_fopen("C:\\PROG.EXE", "rb") != nullptr);  // reading is fine
    holder.Release();
    const Allowed freed = Probe();
    EXPECT_TRUE(freed.update && freed.write && freed.remove && freed.rename);
  }
}

// Our own threads' probes of one file take turns (a flock held for a
// moment by one would refuse another's), while probes of other files go on
// beside them: no probe of ours ever reads as another process's lock.
TEST_F(FileRules, OurOwnThreadsProbingAtOnceNeverSeeALock) {
  dir.Write("OTHER.DAT", "other");
  std::atomic<int> falseLocks{0};
  std::vector<std::thread> probers;
  for (int t = 0; t < 6; ++t)
    probers.emplace_back([&, t] {
      const std::string name = t % 3 == 2 ? "OTHER.DAT" : "PROG.EXE";
      for (int i = 0; i < 400; ++i) {
        const int fd = ::open((dir / name).c_str(), O_RDWR | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || ::fstat(fd, &st) != 0 || os2::LockedByOtherFd(fd, st)) ++falseLocks;
        if (fd >= 0) ::close(fd);
      }
    });
  for (std::thread& t : probers) t.join();
  EXPECT_EQ(falseLocks.load(), 0);
}

// Refused whichever way the layer learns it, nothing truncated; the
// kernel's way asks the file and looks at no process, the look's takes one
// for each check (a replace checks both its files).
TEST_F(FileRules, AFileAnotherProcessRunsIsInUse) {
  for (const os2test::InUseWay& way : os2test::kInUseWays) {
    if (!os2test::CanJudge(way)) continue;
    SCOPED_TRACE(way.name);
    os2test::JudgedBy judged(way);
    os2test::RunningCopy child(dir / "PROG.EXE");
    ASSERT_TRUE(child.running());
    const auto size = std::filesystem::file_size(dir / "PROG.EXE");
    dir.Write("NEW.TMP", "new");
    const uint64_t before = os2::InUseLooks();
    for (const char* mode : {"r+b", "ab", "a+b", "wb", "w+b"}) {
      errno = 0;
      EXPECT_EQ(Os2_fopen("C:\\PROG.EXE", mode), nullptr) << mode;
      EXPECT_EQ(errno, EBUSY) << mode;
    }
    EXPECT_EQ(Os2_remove("C:\\PROG.EXE"), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(Os2_rename("C:\\PROG.EXE", "C:\\OTHER.EXE"), -1);
    EXPECT_EQ(DosMove("C:\\PROG.EXE", "C:\\OTHER.EXE"), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(Os2_replace("C:\\NEW.TMP", "C:\\PROG.EXE"), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(os2::InUseLooks(), before + (way.looks ? 10 : 0));
    EXPECT_EQ(std::filesystem::file_size(dir / "PROG.EXE"), size);
    EXPECT_EQ(dir.Read("NEW.TMP"), "new");
    EXPECT_FALSE(std::filesystem::exists(dir / "OTHER.EXE"));
    child.Stop();
    EXPECT_EQ(Os2_replace("C:\\NEW.TMP", "C:\\PROG.EXE"), 0);
    EXPECT_EQ(dir.Read("PROG.EXE"), "new");
  }
}

// A process that starts running a file after the batch's look is missed by
// the look's index, which judges the batch as the machine was: a removal
// goes ahead.  The kernel's way refuses it, and an open for writing, as in
// use.
TEST_F(FileRules, AFileRunSinceTheBatchsLookIsRefusedByTheKernel) {
  for (const os2test::InUseWay& way : os2test::kInUseWays) {
    if (!os2test::CanJudge(way)) continue;
    SCOPED_TRACE(way.name);
    os2test::JudgedBy judged(way);
    ASSERT_EQ(DosSnapshotInUse(), NO_ERROR);
    dir.Write("EARLY.DLL", "x");
    ASSERT_EQ(Os2_remove("C:\\EARLY.DLL"), 0);  // the look's way takes the batch's look here
    os2test::RunningCopy later(dir / "LATER.EXE");
    ASSERT_TRUE(later.running());
    if (!way.looks) {
      EXPECT_EQ(Os2_fopen("C:\\LATER.EXE", "r+b"), nullptr);
      EXPECT_EQ(errno, EBUSY);
    }
    EXPECT_EQ(Os2_remove("C:\\LATER.EXE"), way.looks ? 0 : -1);
    ASSERT_EQ(DosReleaseInUse(), NO_ERROR);
  }
}

// A batch of changes looks at the machine's processes at most once,
// whatever the number of files, and refuses what another process runs as
// a single check does; looking again sees a process started since.  The
// kernel's way answers every one of these checks without a look.
TEST_F(FileRules, ABatchJudgesRunningFilesByOneLook) {
  for (const os2test::InUseWay& way : os2test::kInUseWays) {
    if (!os2test::CanJudge(way)) continue;
    SCOPED_TRACE(way.name);
    os2test::JudgedBy judged(way);
    const uint64_t look = way.looks ? 1 : 0;
    os2test::RunningCopy child(dir / "PROG.EXE");
    ASSERT_TRUE(child.running());
    for (int i = 0; i < 40; ++i) dir.Write("F" + std::to_string(i) + ".DLL", "x");
    const uint64_t before = os2::InUseLooks();
    ASSERT_EQ(DosSnapshotInUse(), NO_ERROR);
    for (int i = 0; i < 40; ++i) {
      FILE* f = Os2_fopen(("C:\\F" + std::to_string(i) + ".DLL").c_str(), "r+b");
      ASSERT_NE(f, nullptr) << i;
      Os2_fclose(f);
    }
    EXPECT_EQ(Os2_fopen("C:\\PROG.EXE", "r+b"), nullptr);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(DosMove("C:\\PROG.EXE", "C:\\OTHER.EXE"), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(os2::InUseLooks(), before + look);

    os2test::RunningCopy later(dir / "F7.DLL");
    ASSERT_TRUE(later.running());
    ASSERT_EQ(DosSnapshotInUse(), NO_ERROR);
    EXPECT_EQ(Os2_remove("C:\\F7.DLL"), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(os2::InUseLooks(), before + 2 * look);

    // A batch that changes no existing file needs no look.
    ASSERT_EQ(DosSnapshotInUse(), NO_ERROR);
    FILE* fresh = Os2_fopen("C:\\FRESH.TMP", "wbx");
    ASSERT_NE(fresh, nullptr);
    Os2_fclose(fresh);
    EXPECT_EQ(os2::InUseLooks(), before + 2 * look);
    ASSERT_EQ(Os2_remove("C:\\FRESH.TMP"), 0);  // the batch's look
    EXPECT_EQ(os2::InUseLooks(), before + 3 * look);

    // Without an index each check looks for itself.
    ASSERT_EQ(DosReleaseInUse(), NO_ERROR);
    child.Stop();
    EXPECT_EQ(Os2_remove("C:\\PROG.EXE"), 0);
    EXPECT_EQ(os2::InUseLooks(), before + 4 * look);
    dir.Write("PROG.EXE", "program");
  }
}

// A search for a loaded module sees every process's executable on its way
// and serves as the look of a batch that has none yet (start-up judges the
// settings file's open by it where the kernel does not); the next batch
// looks anew, so a file that a process starts running in between is
// refused there.
TEST_F(FileRules, AModuleSearchServesAsTheBatchsLook) {
  os2test::JudgedBy judged(os2test::kInUseWays[1]);
  os2test::RunningCopy child(dir / "PROG.EXE");
  ASSERT_TRUE(child.running());
  dir.Write("LATER.EXE", "x");
  const uint64_t before = os2::InUseLooks();
  HMODULE module = 0;
  ASSERT_EQ(DosSnapshotInUse(), NO_ERROR);
  ASSERT_EQ(DosQueryModuleHandle("NOSUCHMODULE", &module), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(Os2_fopen("C:\\PROG.EXE", "r+b"), nullptr);
  EXPECT_EQ(errno, EBUSY);
  FILE* f = Os2_fopen("C:\\LATER.EXE", "r+b");
  ASSERT_NE(f, nullptr);
  Os2_fclose(f);
  EXPECT_EQ(os2::InUseLooks(), before);
  ASSERT_EQ(DosReleaseInUse(), NO_ERROR);

  os2test::RunningCopy later(dir / "LATER.EXE");
  ASSERT_TRUE(later.running());
  ASSERT_EQ(DosSnapshotInUse(), NO_ERROR);
  EXPECT_EQ(Os2_fopen("C:\\LATER.EXE", "r+b"), nullptr);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(os2::InUseLooks(), before + 1);

  // A search that finds its module may stop before it has seen every
  // process: the batch then takes a look of its own.
  ASSERT_EQ(DosSnapshotInUse(), NO_ERROR);
  ASSERT_EQ(DosQueryModuleHandle("PROG", &module), NO_ERROR);
  EXPECT_EQ(Os2_remove("C:\\LATER.EXE"), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(os2::InUseLooks(), before + 2);
  ASSERT_EQ(DosReleaseInUse(), NO_ERROR);
}

// Where the kernel refuses the check's open for writing for a reason of its
// own (an immutable file, which not even root may write), that check looks
// at the processes instead: a running file is still in use, an idle one
// meets the host's own refusal.
TEST_F(FileRules, ACheckTheKernelCannotAnswerLooks) {
  if (!os2::KernelRefusesRunningWriters()) GTEST_SKIP() << "this kernel lets writers into running files";
  os2test::RunningCopy child(dir / "PROG.EXE");
  ASSERT_TRUE(child.running());
  dir.Write("IDLE.EXE", "x");
  // Immutable while the test runs; the flag needs root and a filesystem with it.
  struct Immutable {
    std::filesystem::path file;
    bool set = false;
    bool Flag(bool on) {
      const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      int flags = 0;
      bool done =
          fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
          (flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
      if (fd >= 0) ::close(fd);
      return done;
    }
    ~Immutable() {
      if (set) Flag(false);
    }
  } running{dir / "PROG.EXE"}, idle{dir / "IDLE.EXE"};
  running.set = running.Flag(true);
  idle.set = idle.Flag(true);
  if (!running.set || !idle.set) GTEST_SKIP() << "no immutable files here (root and a filesystem that has them)";
  const uint64_t before = os2::InUseLooks();
  EXPECT_EQ(Os2_remove("C:\\PROG.EXE"), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(Os2_fopen("C:\\PROG.EXE", "r+b"), nullptr);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(Os2_remove("C:\\IDLE.EXE"), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(Os2_fopen("C:\\IDLE.EXE", "r+b"), nullptr);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(os2::InUseLooks(), before + 4);
}

TEST_F(FileRules, MovesAndRenamesNeverReplaceAFile) {
  dir.Write("NEW.TMP", "new");
  EXPECT_EQ(DosMove("C:\\NEW.TMP", "C:\\PROG.EXE"), ERROR_ACCESS_DENIED);
  EXPECT_NE(Os2_rename("C:\\NEW.TMP", "C:\\PROG.EXE"), 0);
  EXPECT_EQ(dir.Read("PROG.EXE"), "program");
  EXPECT_EQ(DosMove("C:\\NEW.TMP", "C:\\PLACED.EXE"), NO_ERROR);
  EXPECT_EQ(dir.Read("PLACED.EXE"), "new");
  EXPECT_EQ(DosMove("C:\\GONE.TMP", "C:\\X"), ERROR_FILE_NOT_FOUND);
}

TEST_F(FileRules, TheNthCallOfAKindFailsWithTheArmedError) {
  os2::FailNth(os2::Op::Open, 2, ENOSPC);
  FILE* first = Os2_fopen("C:\\PROG.EXE", "rb");
  errno = 0;
  FILE* second = Os2_fopen("C:\\PROG.EXE", "rb");
  const int error = errno;
  FILE* third = Os2_fopen("C:\\PROG.EXE", "rb");
  EXPECT_TRUE(first && third);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(error, ENOSPC);
  for (FILE* f : {first, third})
    if (f) Os2_fclose(f);

  os2::FailNth(os2::Op::Rename, 1, EIO);
  EXPECT_EQ(DosMove("C:\\PROG.EXE", "C:\\P2.EXE"), ERROR_WRITE_FAULT);
  EXPECT_TRUE(std::filesystem::exists(dir / "PROG.EXE"));
  os2::FailNth(os2::Op::Alloc, 1, ENOMEM);
  EXPECT_EQ(Os2_calloc(1, 16), nullptr);
  void* p = Os2_calloc(1, 16);
  EXPECT_NE(p, nullptr);
  std::free(p);
}

TEST_F(FileRules, AnArmedCrashEndsTheProcessBeforeTheOperation) {
  EXPECT_EXIT(
      {
        os2::CrashAtNth(os2::Op::Remove, 2);
        Os2_remove("C:\\NOTHING");
        Os2_remove("C:\\PROG.EXE");
        std::exit(0);
      },
      ::testing::ExitedWithCode(os2::kCrashStatus), "");
  EXPECT_TRUE(std::filesystem::exists(dir / "PROG.EXE"));
}

}  // namespace
