// Installation discovery on scratch drives: the program search, the
// settings file and its reader, and the running product.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "env/discover.h"
#include "os2/layer.h"
#include "os2/tests/testdir.h"
#include "os2/os2.h"
#include "os2/tests/holder.h"
#include "shell/globals.h"

namespace {

using os2test::ScratchDir;
namespace fs = std::filesystem;

// Runs the discovery functions against two scratch directories that stand in for drives C and D,
// so each search sees only files the test has written. SetUp builds the drives and makes C:\CUR
// current. A test then writes files, sets PATH where the search depends on it, and calls
// FindVeltaProgram or FindVeltaData, which leave their results in the globals gpVeltaProgram and
// gpVeltaData. Those buffers are allocated anew by every call, so Forget has to run between two
// calls of the same function. The last test needs a second process, because the running product is
// recognised by its loaded module.
class Discovery : public ::testing::Test {
 protected:
  // The drive letters must be mapped before a Dos call names them. Disk 3 is C, counting from A as
  // 1.
  void SetUp() override {
    fs::create_directories(dir / "c/CUR");
    fs::create_directories(dir / "d/TOOLS");
    os2::ConfigureDrives("C=" + (dir / "c") + ";D=" + (dir / "d"));
    ASSERT_EQ(DosSetDefaultDisk(3), NO_ERROR);
    ASSERT_EQ(DosSetCurrentDir("C:\\CUR"), NO_ERROR);
    ASSERT_EQ(DosSetCurrentDir("D:\\TOOLS"), NO_ERROR);  // D's own; C stays current
  }
  // The process leaves the scratch tree for the directory it started in, and the drive mapping
  // stops pointing into that tree.
  void TearDown() override {
    Forget();
    fs::current_path(start);
    os2::ConfigureDrives("C=/");
  }
  // The Find functions overwrite the globals without freeing them, so a second call would leak the
  // first buffer. Setting them to null lets TearDown call this again after a test already has, and
  // makes a later check for non-null prove a new allocation.
  void Forget() {
    std::free(gpVeltaProgram);
    std::free(gpVeltaData);
    gpVeltaProgram = gpVeltaData = nullptr;
  }
  static void SetPath(const std::optional<std::string>& path) { os2test::SetEnv("PATH", path); }
  ScratchDir dir;
  os2test::SavedEnv savedPath{"PATH"};
  // Taken when the fixture is constructed, before SetUp changes the current directory.
  fs::path start = fs::current_path();
};

TEST_F(Discovery, TheProgramDirectoryIsWhereTheSearchFindsTheExecutable) {
  // As an entry this is 3 + 120 + 1 + 120 + 1 + 5 = 250 characters, short enough for the search to
  // try it. With a backslash and the nine characters of VELTA.EXE the candidate reaches 260, which
  // TakeIfFile refuses, so the search must go on to C:\B.
  const std::string deep = "c/" + std::string(120, 'L') + "/" + std::string(120, 'M') + "/" +
                           std::string(5, 'N');  // 250 characters as an entry
  struct Case {
    const char* what;
    std::vector<std::string> files;  // under the scratch directory
    std::optional<std::string> path;
    BOOL found;
    std::string program;
  } cases[] = {
      {"current directory before PATH", {"c/CUR/VELTA.EXE", "c/VELTA/VELTA.EXE"}, "C:\\VELTA", TRUE, "C:\\CUR"},
      {"found in lower case, returned in upper case", {"c/Velta/velta.exe"}, "C:\\NONE;c:\\velta", TRUE, "C:\\VELTA"},
      {"entry with a trailing backslash", {"c/Velta/VELTA.EXE"}, "C:\\Velta\\", TRUE, "C:\\VELTA"},
      {"entry with a trailing slash", {"c/Velta/VELTA.EXE"}, "C:/Velta/", TRUE, "C:/VELTA"},
      {"a doubled backslash leaves one, then goes", {"c/Velta/VELTA.EXE"}, "C:\\Velta\\\\", TRUE, "C:\\VELTA"},
      {"a drive's root", {"c/VELTA.EXE"}, "C:\\", TRUE, "C:"},
      {"a bare drive: its current directory", {"d/TOOLS/VELTA.EXE"}, "D:", TRUE, "D:"},
      {"empty entries list nothing", {"c/Velta/VELTA.EXE"}, ";;C:\\Velta;", TRUE, "C:\\VELTA"},
      {"a directory of that name is no file", {"c/A/VELTA.EXE/x", "c/B/VELTA.EXE"}, "C:\\A;C:\\B", TRUE, "C:\\B"},
      {"a path beyond 255 characters is no result",
       {deep + "/VELTA.EXE", "c/B/VELTA.EXE"},
       "C:\\" + deep.substr(2) + ";C:\\B",
       TRUE,
       "C:\\B"},
      {"found nowhere", {"c/Velta/OTHER.EXE"}, "C:\\Velta;D:\\TOOLS", FALSE, ""},
      {"no PATH at all", {"c/Velta/VELTA.EXE"}, std::nullopt, FALSE, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& f : c.files) dir.Write(f, "exe");
    SetPath(c.path);
    EXPECT_EQ(FindVeltaProgram(), c.found);
    ASSERT_NE(gpVeltaProgram, nullptr);  // allocated whether or not found
    EXPECT_EQ(std::string(gpVeltaProgram), c.program);
    Forget();
    // Each case must start with no executable left from the one before. CUR and TOOLS stay because
    // they are the drives' current directories, so the files inside them are removed singly below.
    for (const char* drive : {"c", "d"})
      for (const auto& entry : fs::directory_iterator(dir / drive))
        if (entry.path().filename() != "CUR" && entry.path().filename() != "TOOLS") fs::remove_all(entry.path());
    (fs::remove)(dir / "c/CUR/VELTA.EXE");
    (fs::remove)(dir / "d/TOOLS/VELTA.EXE");
  }
}

// A current directory too long for a path buffer cannot hold a result; it
// must not stand in for the drive's root either.
TEST_F(Discovery, ACurrentDirectoryBeyondTheBufferIsNotTheRoot) {
  const std::string deep = std::string(130, 'P') + "/" + std::string(130, 'Q');  // "C:\" and 261 characters
  fs::create_directories(dir / ("c/" + deep));
  // Both files in C's root are decoys: finding either would mean that the overlong current
  // directory had been read as the root.
  dir.Write("c/VELTA.EXE", "exe");
  dir.Write("c/VELTA.INI", "Directory=C:\\ROOT\n");
  dir.Write("d/TOOLS/VELTA.EXE", "exe");
  ASSERT_EQ(DosSetCurrentDir(("C:\\" + std::string(130, 'P') + "\\" + std::string(130, 'Q')).c_str()), NO_ERROR);
  SetPath("D:\\TOOLS");
  EXPECT_TRUE(FindVeltaProgram());
  EXPECT_STREQ(gpVeltaProgram, "D:\\TOOLS");
  // Without PATH only the fallback C:\OS2\VELTA.INI is left, which does not exist here, so the
  // default text stays in the buffer.
  SetPath(std::nullopt);
  EXPECT_FALSE(FindVeltaData());
  EXPECT_STREQ(gpVeltaData, "NULL");
  Forget();

  // The root itself is searched as a current directory like any other.
  ASSERT_EQ(DosSetCurrentDir("C:\\"), NO_ERROR);
  EXPECT_TRUE(FindVeltaProgram());
  // C:\VELTA.EXE loses its nine-character name and then the backslash, which leaves the drive
  // alone.
  EXPECT_STREQ(gpVeltaProgram, "C:");
  EXPECT_TRUE(FindVeltaData());
  EXPECT_STREQ(gpVeltaData, "C:\\ROOT");
}

// The value is put in upper case and loses one trailing backslash before it is compared with NULL,
// so any spelling of that word counts as not found. An empty value differs from NULL and therefore
// counts as found.
TEST_F(Discovery, TheDataDirectoryComesFromTheSettingsFile) {
  struct Case {
    const char* what;
    std::string contents;
    BOOL found;
    std::string data;
  } cases[] = {
      {"value with a trailing backslash", "[Velta]\nDirectory=d:\\Velta\\Data\\\n", TRUE, "D:\\VELTA\\DATA"},
      {"NULL in lower case", "[Velta]\nDirectory=null\n", FALSE, "NULL"},
      {"NULL in mixed case with a backslash", "Directory=NuLl\\\n", FALSE, "NULL"},
      {"empty value", "[Velta]\nDirectory=\nOther=1\n", TRUE, ""},
      {"the key alone", "Directory\n", TRUE, ""},
      {"two sections: the first line wins", "[Other]\nDirectory=C:\\FIRST\n[Velta]\nDirectory=C:\\SECOND\n", TRUE,
       "C:\\FIRST"},
      {"last line without a line end", "[Velta]\nDirectory=C:\\LAST", TRUE, "C:\\LAST"},
      {"a line end of carriage return and line feed", "[Velta]\r\nDirectory=C:\\CRLF\r\n", TRUE, "C:\\CRLF"},
      {"no trimming: the separator is the blank", "Directory = C:\\X\n", TRUE, "= C:\\X"},
      {"a longer key matches by its start", "DirectoryX=C:\\X\n", TRUE, "=C:\\X"},
      {"the key's case counts", "directory=C:\\X\n", FALSE, "NULL"},
      {"no such key", "[Velta]\nPath=C:\\X\n", FALSE, "NULL"},
  };
  // No clean-up of files is needed: each case overwrites the settings file, and the current
  // directory is searched before PATH.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir.Write("c/CUR/VELTA.INI", c.contents);
    EXPECT_EQ(FindVeltaData(), c.found);
    ASSERT_NE(gpVeltaData, nullptr);
    EXPECT_EQ(std::string(gpVeltaData), c.data);
    Forget();
  }
}

TEST_F(Discovery, TheSettingsFileIsSearchedThenTakenFromTheSystemDirectory) {
  SetPath("C:\\NONE;D:\\TOOLS");
  dir.Write("c/OS2/VELTA.INI", "Directory=C:\\FROMOS2\n");
  dir.Write("d/TOOLS/VELTA.INI", "Directory=D:\\FROMPATH\n");
  EXPECT_TRUE(FindVeltaData());
  EXPECT_STREQ(gpVeltaData, "D:\\FROMPATH");
  Forget();

  (fs::remove)(dir / "d/TOOLS/VELTA.INI");
  // With no file found by the search, the path in C:\OS2 is used without a check that it exists;
  // the reader's open decides.
  EXPECT_TRUE(FindVeltaData());
  EXPECT_STREQ(gpVeltaData, "C:\\FROMOS2");
  Forget();

  // A read-only settings file cannot be opened for update: the default.
  fs::permissions(dir / "c/OS2/VELTA.INI", fs::perms::owner_read | fs::perms::group_read);
  EXPECT_FALSE(FindVeltaData());
  EXPECT_STREQ(gpVeltaData, "NULL");
  Forget();

  (fs::remove)(dir / "c/OS2/VELTA.INI");
  EXPECT_FALSE(FindVeltaData());
  EXPECT_STREQ(gpVeltaData, "NULL");
}

// Upper case and the removal of the backslash are FindVeltaData's work; the reader itself returns
// the text unchanged.
TEST_F(Discovery, TheReaderKeepsTheValueAsWrittenAndWithinTheBuffer) {
  dir.Write("c/CUR/VELTA.INI", "Directory=c:\\Mixed Case\\\n");
  char value[257];
  GetPrivateProfileString("Velta", "Directory", "NULL", value, sizeof value, "VELTA.INI");
  EXPECT_STREQ(value, "c:\\Mixed Case\\");
  // Six bytes hold five characters and the terminator.
  char small[6];
  GetPrivateProfileString("Velta", "Directory", "NULL", small, sizeof small, "VELTA.INI");
  EXPECT_STREQ(small, "c:\\Mi");
  GetPrivateProfileString("Velta", "Missing", "default", value, sizeof value, "VELTA.INI");
  EXPECT_STREQ(value, "default");
}

// The state is tested before the deadline, so a state already reached returns at once and even a
// zero limit gets one look.
bool RunningWithin(bool wanted, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (IsVeltaRunning() != wanted) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(Discovery, TheProductRunsWhileAProcessMapsItsModule) {
  // On drive C: a module outside every drive is no installation's.
  dir.Write("c/ZIROVE.DLL", std::string(4096, 'z'));
  // The mapping is made in another process, which keeps it until Release. A failed open or mapping
  // makes the function return false.
  os2test::HolderProcess helper([&] {
    const int fd = ::open((dir / "c/ZIROVE.DLL").c_str(), O_RDONLY);
    void* map = fd < 0 ? MAP_FAILED : ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
    if (fd >= 0) ::close(fd);  // the mapping alone keeps the module loaded
    return map != MAP_FAILED;
  });
  // Without the mapping the checks below would say nothing, so the test stops here.
  ASSERT_TRUE(helper.held());
  EXPECT_TRUE(IsVeltaRunning());
  helper.Release();
  // Other tests of the machine may briefly run a module of that name too.
  EXPECT_TRUE(RunningWithin(false, std::chrono::seconds(5)));
}

}  // namespace
