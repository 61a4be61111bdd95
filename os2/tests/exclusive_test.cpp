// What a run that changes an installation takes from the layer: the
// replacing move and its refusals, a second name, exact names, one process
// at a time on a directory, recorded requests to stop, and a fault setting
// that refuses what it does not know.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "os2/internal.h"
#include "os2/crt.h"
#include "os2/tests/holder.h"
#include "os2/tests/testdir.h"

// Each test works on a scratch directory reached as drive C: through the layer's calls, then
// checks both errno and what the host directory really holds. Where a rule concerns another
// process, a forked holder takes the lock. Where it concerns signals or the fault setting read
// from the environment, the check runs in a child, so the test process keeps its own state.
extern char** environ;

namespace {

// The fixture's name is also spelled out in the filter string of RunWithFault; renaming it means
// changing both.
class Exclusive : public os2test::ScratchDriveTest {};

TEST_F(Exclusive, AReplacingMoveRefusesWhatTheRulesProtect) {
  dir.Write("NEW.TMP", "new");
  dir.Write("OLD.DLL", "old");
  ASSERT_EQ(Os2_replace("C:\\NEW.TMP", "C:\\OLD.DLL"), 0);
  EXPECT_EQ(dir.Read("OLD.DLL"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "NEW.TMP"));

  struct Case {
    const char* name;
    std::function<void()> set;
    int error;
  } cases[] = {
      {"ReadOnly", [&] { ::chmod((dir / "OLD.DLL").c_str(), 0444); }, EACCES},
      {"Directory",
       [&] { std::filesystem::remove(dir / "OLD.DLL"), std::filesystem::create_directory(dir / "OLD.DLL"); }, EACCES},
  };
  // Each round rebuilds both files, since the move above used up NEW.TMP and a case may leave
  // OLD.DLL read-only or a directory. NEW.TMP must survive each refusal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / "OLD.DLL");
    dir.Write("OLD.DLL", "old");
    dir.Write("NEW.TMP", "new");
    c.set();
    errno = 0;
    EXPECT_EQ(Os2_replace("C:\\NEW.TMP", "C:\\OLD.DLL"), -1);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(dir.Read("NEW.TMP"), "new");
  }
  std::filesystem::remove_all(dir / "OLD.DLL");
  dir.Write("OLD.DLL", "old");
  // The descriptor is deliberately left open: the flock lasts as long as the child, which waits
  // until the holder is destroyed at the end of the test.
  os2test::HolderProcess holder([&] {
    const int fd = ::open((dir / "OLD.DLL").c_str(), O_RDONLY);
    return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
  });
  ASSERT_TRUE(holder.held());
  errno = 0;
  EXPECT_EQ(Os2_replace("C:\\NEW.TMP", "C:\\OLD.DLL"), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(dir.Read("OLD.DLL"), "old");
}

TEST_F(Exclusive, ASecondNameNeverReplaces) {
  dir.Write("A.DLL", "a");
  dir.Write("B.DLL", "b");
  ASSERT_EQ(Os2_link("C:\\A.DLL", "C:\\A2.DLL"), 0);
  EXPECT_EQ(dir.Read("A2.DLL"), "a");
  errno = 0;
  EXPECT_EQ(Os2_link("C:\\A.DLL", "C:\\B.DLL"), -1);
  EXPECT_EQ(errno, EEXIST);
  os2::FailNthOn(os2::Op::Link, "a.dll", 1, EPERM);  // aimed at a name, in any case
  // B.DLL does not match the aimed name, so this call neither fails nor uses up the count of 1;
  // the A.DLL call after it is the first match.
  EXPECT_EQ(Os2_link("C:\\B.DLL", "C:\\B2.DLL"), 0);
  EXPECT_EQ(Os2_link("C:\\A.DLL", "C:\\A3.DLL"), -1);
}

TEST_F(Exclusive, ExactNamesNeverTakeACaseTwin) {
  dir.Write("Sub/pic.bmp", "the user's");
  FILE* f = Os2_fopen("C:\\SUB\\PIC.BMP", "rb");  // found without case
  ASSERT_NE(f, nullptr);
  Os2_fclose(f);
  Os2_exactnames(1);
  EXPECT_EQ(Os2_fopen("C:\\SUB\\PIC.BMP", "rb"), nullptr);  // the directory still is
  // With exact names on, this creates a second file beside pic.bmp, and the remove below must take
  // that one only.
  f = Os2_fopen("C:\\SUB\\PIC.BMP", "wb");
  ASSERT_NE(f, nullptr);
  Os2_fclose(f);
  EXPECT_EQ(Os2_remove("C:\\SUB\\PIC.BMP"), 0);
  EXPECT_EQ(dir.Read("Sub/pic.bmp"), "the user's");
  Os2_exactnames(0);
}

TEST_F(Exclusive, ADirectoryIsLockedForOneProcess) {
  dir.Write("VELTA/VELTA.EXE", "x");
  const int mine = Os2_lockdir("C:\\VELTA");
  ASSERT_GE(mine, 0);
  const std::string host = dir / "VELTA";
  // Here held() means the child was refused the lock. LOCK_NB matters: a blocking flock would wait
  // on the parent, which is itself waiting for the child's answer.
  os2test::HolderProcess other([&] {
    const int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY);
    return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  });
  EXPECT_TRUE(other.held()) << "another process could take it";
  other.Release();
  Os2_unlockdir(mine);
  os2test::HolderProcess holder([&] {
    const int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY);
    return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
  });
  ASSERT_TRUE(holder.held());
  errno = 0;
  EXPECT_EQ(Os2_lockdir("C:\\VELTA"), -1);
  EXPECT_EQ(errno, EBUSY);
}

TEST_F(Exclusive, RequestsToStopAreRecordedWhileCaught) {
  // SIGTERM is raised before SIGHUP, and the query must still give SIGTERM: a later request does
  // not replace the first.
  EXPECT_EXIT(
      {
        DosCatchEndRequests(TRUE);
        ::raise(SIGTERM);
        ::raise(SIGHUP);
        const ULONG first = DosQueryEndRequest();
        DosCatchEndRequests(FALSE);
        std::exit(first == SIGTERM ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Once catching is off the signal must kill again; exit(0) is reached only if it was swallowed.
  EXPECT_EXIT(
      {
        DosCatchEndRequests(TRUE);
        DosCatchEndRequests(FALSE);
        ::raise(SIGTERM);
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

// The whole-process setting, in a child that makes one call of a kind.
int RunWithFault(const std::string& setting, bool* refused) {
  // Runs this same test binary again, filtered to the one test that looks for EXCLUSIVE_CHILD.
  std::string self = "/proc/self/exe", filter = "--gtest_filter=Exclusive.FaultSettingsThatAreNotKnownAreRefused";
  char* argv[] = {self.data(), filter.data(), nullptr};
  std::vector<std::string> env = {"OS2_FAULT=" + setting, "EXCLUSIVE_CHILD=1"};
  std::vector<char*> envp;
  // The pointers refer into the strings of env, which must not change until the spawn is done.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  *refused = WIFEXITED(status) && WEXITSTATUS(status) == 2;
  // Status 2 is a refused setting, 3 a fault that struck, 0 one that did not; -1 means no normal
  // exit.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Exclusive, FaultSettingsThatAreNotKnownAreRefused) {
  // This branch must come first, or the child would go on to spawn children of its own.
  if (::getenv("EXCLUSIVE_CHILD")) {  // one call of a kind, under the setting
    os2::ConfigureDrives("C=" + dir.path().string());
    // NONE does not exist, so the remove fails in any case; only EIO shows that the armed fault
    // caused it.
    std::exit(Os2_remove("C:\\NONE") == -1 && errno == EIO ? 3 : 0);
  }
  bool refused = false;
  // The last five each spoil one part of the accepted remove:1:EIO: a zero count, a count that is
  // no number, an unknown error, an empty name after the @, and no error at all.
  for (const char* bad :
       {"move:1:crash", "remove:0:EIO", "remove:x:EIO", "remove:1:EWHAT", "remove@:1:EIO", "remove:1"}) {
    SCOPED_TRACE(bad);
    RunWithFault(bad, &refused);
    EXPECT_TRUE(refused);
  }
  EXPECT_EQ(RunWithFault("remove:1:EIO", &refused), 3);
  EXPECT_EQ(RunWithFault("remove@NONE:1:EIO", &refused), 3);
  // The fault is aimed at OTHER, so removing NONE fails in its ordinary way and the child exits
  // with 0.
  EXPECT_EQ(RunWithFault("remove@OTHER:1:EIO", &refused), 0);
}

}  // namespace
