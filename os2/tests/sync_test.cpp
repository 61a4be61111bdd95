// Short writes through the fault seam, the sync calls and the copying of
// permissions onto a new file.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os2/internal.h"
#include "os2/crt.h"
#include "os2/tests/testdir.h"

extern char** environ;

namespace {

using os2test::ScratchDir;

class SyncAndPerms : public os2test::ScratchDriveTest {};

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
  const std::string target = dir / "CHILD.BIN";
  std::string filter = "--gtest_filter=SyncAndPerms.ShortWriteArmedByTheSetting";
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), filter.data(), nullptr};
  std::vector<std::string> env = {"OS2_FAULT=write:2:short:2:EIO", "SYNC_TEST_CHILD=" + target};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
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
