#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <regex>
#include <sstream>

#include "env/log.h"
#include "os2/layer.h"
#include "os2/tests/holder.h"
#include "os2/tests/testdir.h"
#include "release/release.h"
#include "os2/os2.h"
#include "shell/globals.h"

extern char gcanLogFile[CCHMAXTEXT];
extern FILE* gfLogFile;

namespace {

using os2test::ScratchDir;
namespace fs = std::filesystem;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class Log : public os2test::ScratchDriveTest {
 protected:
  void SetUp() override {
    ScratchDriveTest::SetUp();
    label = strdup("1.0 -> 2.0");
    gpStrings[0] = label;
    gpStrings[7] = text7;
  }
  void TearDown() override {
    if (gfLogFile) fclose(gfLogFile), gfLogFile = nullptr;
    gpStrings[0] = gpStrings[7] = nullptr;
    std::free(label);
    std::free(gpVeltaProgram);
    gpVeltaProgram = nullptr;
    ScratchDriveTest::TearDown();
  }
  void SetProgramDir(const char* dirName) {
    gpVeltaProgram = static_cast<char*>(calloc(257, 1));
    std::strcpy(gpVeltaProgram, dirName);
  }
  os2test::SavedEnv savedTemp{"TEMP"};
  char* label = nullptr;
  char text7[32] = "Unable to open log file";
};

TEST_F(Log, WorkingLogGoesWhereTempSaysAndItsDirectoryIsMade) {
  struct Case {
    std::optional<std::string> temp;
    std::string where;  // relative to drive C's root
  } cases[] = {
      {std::nullopt, "TEMP/UPGRADE.LOG"},
      {"C:\\WORK", "WORK/UPGRADE.LOG"},
      {"", "UPGRADE.LOG"},  // the root of the current drive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    os2test::SetEnv("TEMP", c.temp);
    ASSERT_TRUE(LogInit());
    LogWrite1("a line", 0);
    EXPECT_TRUE(std::filesystem::exists(dir / c.where));
    EXPECT_EQ(Lines(dir.Read(c.where)).back(), "a line");
    fclose(gfLogFile);
    gfLogFile = nullptr;
  }
}

TEST_F(Log, HeaderNamesTheProgramTheBuildAndTheStart) {
  ::setenv("TEMP", "C:\\", 1);
  ASSERT_EQ(DosSetCurrentDir("C:\\"), NO_ERROR);
  ASSERT_TRUE(LogInit());
  fflush(gfLogFile);
  const auto lines = Lines(dir.Read("UPGRADE.LOG"));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "Ostrel Stepwright v3.1 for OS2");
  EXPECT_FALSE(lines[1].empty());
  EXPECT_TRUE(std::regex_match(
      lines[2], std::regex(R"(Executable created \d\d:\d\d:\d\d [A-Z][a-z]{2} [ 1-3]\d \d{4} for 1\.0 -> 2\.0\.)")))
      << lines[2];
  EXPECT_TRUE(std::regex_match(
      lines[3], std::regex(R"(Upgrade started at \d\d:\d\d:\d\d [A-Z][a-z]{2} [ 1-3]\d \d{4} in C:\\\.)")))
      << lines[3];
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "");
}

TEST_F(Log, TheStartLineShowsTheDayTwoWideAfterTheMonth) {
  ::setenv("TEMP", "C:\\", 1);
  ASSERT_EQ(DosSetCurrentDir("C:\\"), NO_ERROR);
  struct Case {
    const char* clock;
    const char* line;
  } cases[] = {
      {"2026-03-05 14:07:09", "Upgrade started at 14:07:09 Mar  5 2026 in C:\\."},
      {"2025-12-25 09:30:00", "Upgrade started at 09:30:00 Dec 25 2025 in C:\\."},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(os2::ConfigureClock(c.clock));
    ASSERT_TRUE(LogInit());
    fflush(gfLogFile);
    EXPECT_EQ(Lines(dir.Read("UPGRADE.LOG"))[3], c.line);
    fclose(gfLogFile);
    gfLogFile = nullptr;
    (std::filesystem::remove)(dir / "UPGRADE.LOG");
  }
  os2::ConfigureClock("");
}

// Whatever stands under the working log's name in a TEMP that anyone may
// write is left as it is, and the run goes on with a fresh name of its own
// beside it, which its first body line names; the shut-down removes only
// that one.
TEST_F(Log, ANamePlantedInASharedTempIsLeftAndAFreshOneUsed) {
  ScratchDir outside;
  const fs::path temp = dir / "TEMP", planted = temp / "UPGRADE.LOG";
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::function<void()> check;  // the planted thing is as it was
  } cases[] = {
      {"a link to a file outside", [&] { fs::create_symlink(outside / "victim.txt", planted); },
       [&] { EXPECT_EQ(outside.Read("victim.txt"), "keep me"); }},
      {"a dangling link", [&] { fs::create_symlink(outside / "planted.txt", planted); },
       [&] { EXPECT_FALSE(fs::exists(outside / "planted.txt")); }},
      {"a hard link", [&] { fs::create_hard_link(outside / "victim.txt", planted); },
       [&] { EXPECT_EQ(outside.Read("victim.txt"), "keep me"); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(planted.c_str(), 0666), 0); }, [&] { EXPECT_TRUE(fs::is_fifo(planted)); }},
      {"a directory", [&] { fs::create_directory(planted); }, [&] { EXPECT_TRUE(fs::is_directory(planted)); }},
      {"another user's file",
       [&] {
         dir.Write("TEMP/UPGRADE.LOG", "theirs\n");
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
         }
       },
       [&] { EXPECT_EQ(dir.Read("TEMP/UPGRADE.LOG"), "theirs\n"); }},
  };
  ::setenv("TEMP", "C:\\TEMP", 1);
  fs::create_directories(dir / "VELTA");
  SetProgramDir("C:\\VELTA");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(temp);
    fs::create_directories(temp);
    fs::permissions(temp, fs::perms::all | fs::perms::sticky_bit);
    outside.Write("victim.txt", "keep me");
    c.plant();
    ASSERT_TRUE(LogInit());
    const std::string working = gcanLogFile;
    ASSERT_NE(working, "C:\\TEMP\\UPGRADE.LOG");
    std::string host = working.substr(3);
    std::replace(host.begin(), host.end(), '\\', '/');
    struct stat st;
    ASSERT_EQ(::lstat((dir / host).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    LogWrite1("this run", 0);
    LogClose();
    c.check();
    EXPECT_FALSE(fs::exists(dir / host));
    const auto history = Lines(dir.Read("VELTA/UPGRADE.LOG"));
    ASSERT_GE(history.size(), 2u);
    EXPECT_EQ(history[history.size() - 4],
              "The working log is " + working + ": C:\\TEMP\\UPGRADE.LOG was there already.");
    EXPECT_EQ(history[history.size() - 3], "this run");
  }
}

// A relative TEMP, or one without a drive, is the directory it names when
// the program starts, whatever the wizard makes current later; the
// shut-down then removes its own working log and nothing else, such as
// another drive's \TEMP\UPGRADE.LOG.
TEST_F(Log, TheWorkingLogsPathIsMadeFullAtTheStart) {
  ScratchDir d;
  os2::ConfigureDrives("C=" + dir.path().string() + ";D=" + d.path().string());
  fs::create_directories(dir / "START/REL");
  fs::create_directories(d / "VELTA");
  fs::create_directories(d / "TEMP");
  struct Case {
    std::optional<std::string> temp;
    std::string where;  // on drive C
  } cases[] = {
      {".", "START/UPGRADE.LOG"},
      {"REL", "START/REL/UPGRADE.LOG"},
      {std::nullopt, "TEMP/UPGRADE.LOG"},
      {"\\TEMP", "TEMP/UPGRADE.LOG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    d.Write("TEMP/UPGRADE.LOG", "not the program's\n");
    ASSERT_EQ(DosSetDefaultDisk(3), NO_ERROR);
    ASSERT_EQ(DosSetCurrentDir("C:\\START"), NO_ERROR);
    os2test::SetEnv("TEMP", c.temp);
    ASSERT_TRUE(LogInit());
    LogWrite1("this run", 0);
    EXPECT_TRUE(fs::exists(dir / c.where));
    // The wizard makes the program directory and its drive current.
    ASSERT_EQ(DosSetDefaultDisk(4), NO_ERROR);
    ASSERT_EQ(DosSetCurrentDir("D:\\VELTA"), NO_ERROR);
    SetProgramDir("D:\\VELTA");
    LogClose();
    EXPECT_FALSE(fs::exists(dir / c.where));
    EXPECT_EQ(d.Read("TEMP/UPGRADE.LOG"), "not the program's\n");
    EXPECT_EQ(Lines(d.Read("VELTA/UPGRADE.LOG")).end()[-3], "this run");
    std::free(gpVeltaProgram);
    gpVeltaProgram = nullptr;
  }
}

TEST_F(Log, LinesAreIndentedByLevelAndEmptyTextsWriteNothing) {
  ::setenv("TEMP", "C:\\", 1);
  ASSERT_TRUE(LogInit());
  LogWrite1("", 1);
  LogWrite1(nullptr, 1);
  LogWrite1("OK", 2);
  LogWrite1("Upgrading A.EXE...", 1);
  LogWrite2(7, 0);
  LogWrite2(8, 1);  // no such text: nothing at all
  LogWrite2(500, 1);
  LogWrite1("top", -3);
  // Two lines at once, the second longer than a line's buffer.
  const std::string longText(5000, 'x');
  LogWrite1Lines("Upgrading B.DLL...", 1, longText.c_str(), 2);
  LogWrite1Lines("", 1, "alone", 2);
  const auto lines = Lines(dir.Read("UPGRADE.LOG"));  // on the disk without a flush of the test's
  const std::vector<std::string> body(lines.begin() + 6, lines.end());
  EXPECT_EQ(body, (std::vector<std::string>{"\t\tOK", "\tUpgrading A.EXE...", "Unable to open log file", "top",
                                            "\tUpgrading B.DLL...", "\t\t" + longText, "\t\talone"}));
}

// Held lines stay off the disk until the next line written (or
// LogWriteHeld) takes them along, in order and whole; a block that fills
// up goes out by itself, at a line's end, and a pair too long for a block
// goes out at once, after the block.
TEST_F(Log, HeldLinesGoOutWholeAndInOrderWithTheNextLine) {
  ::setenv("TEMP", "C:\\", 1);
  ASSERT_TRUE(LogInit());
  LogWrite1("first", 0);
  const std::string header = dir.Read("UPGRADE.LOG");
  LogHold1Lines("Upgrading A.DAT...", 1, "OK", 1);
  LogHold1Lines("Upgrading B.DAT...", 1, "Failed to open the src file B.DAT. Skipping.", 2);
  LogHold1Lines("", 1, nullptr, 0);
  EXPECT_EQ(dir.Read("UPGRADE.LOG"), header);
  LogWrite2(7, 0);  // a table line comes after the held ones
  LogWrite1("Upgrading C.DLL...", 1);
  EXPECT_EQ(dir.Read("UPGRADE.LOG"), header + "\tUpgrading A.DAT...\n\tOK\n\tUpgrading B.DAT...\n"
                                              "\t\tFailed to open the src file B.DAT. Skipping.\n"
                                              "Unable to open log file\n\tUpgrading C.DLL...\n");

  std::string expected = dir.Read("UPGRADE.LOG");
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "Upgrading FILE" + std::to_string(i) + ".DAT...";
    LogHold1Lines(name.c_str(), 1, "OK", 1);
    expected += "\t" + name + "\n\tOK\n";
    const std::string now = dir.Read("UPGRADE.LOG");
    ASSERT_EQ(now.back(), '\n') << i;
    ASSERT_EQ(now, expected.substr(0, now.size())) << i;
  }
  EXPECT_GT(dir.Read("UPGRADE.LOG").size(), header.size() + 16384);  // full blocks went out by themselves
  const std::string longText(3000, 'x');
  LogHold1Lines("Upgrading LONG.DAT...", 1, longText.c_str(), 2);
  expected += "\tUpgrading LONG.DAT...\n\t\t" + longText + "\n";
  EXPECT_EQ(dir.Read("UPGRADE.LOG"), expected);
  LogHold1Lines("Upgrading LAST.DAT...", 1, "OK", 1);
  LogWriteHeld();
  EXPECT_EQ(dir.Read("UPGRADE.LOG"), expected + "\tUpgrading LAST.DAT...\n\tOK\n");
}

// The rest of a stream, copied in blocks: every byte as it was, lines
// longer than any line buffer and no line end at the end included; a write
// that falls short, wherever it falls, says so.
TEST_F(Log, ARestCopiedInBlocksArrivesByteForByte) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + std::string(size_t(i % 700), 'x') + "\n";
  text += "no line end";
  dir.Write("FROM.LOG", text);
  for (uint64_t n = 0;; ++n) {
    SCOPED_TRACE(n);
    FILE* from = fopen("C:\\FROM.LOG", "rb");
    FILE* to = fopen("C:\\TO.LOG", "wb");
    ASSERT_TRUE(from && to);
    ASSERT_EQ(std::fseek(from, 5, SEEK_SET), 0);  // the rest, from where the stream stands
    os2::ResetFaults();
    if (n > 0) os2::ShortWriteNth(n, 100, ENOSPC);
    const BYTE copied = LogCopyRest(from, to);
    const bool reached = n > 0 && os2::CallCount(os2::Op::Write) >= n;
    os2::ResetFaults();
    fclose(from);
    fclose(to);
    if (n == 0 || !reached) {
      EXPECT_TRUE(copied);
      EXPECT_EQ(dir.Read("TO.LOG"), text.substr(5));
      if (n > 0) break;
      continue;
    }
    EXPECT_FALSE(copied);
  }
}

TEST_F(Log, RunsAppendToTheProgramDirectoryLogInOrder) {
  ::setenv("TEMP", "C:\\TMP", 1);
  std::filesystem::create_directories(dir / "VELTA");
  SetProgramDir("C:\\VELTA");
  for (const char* run : {"first run", "second run"}) {
    ASSERT_TRUE(LogInit());
    LogWrite1(run, 0);
    LogClose();
    EXPECT_FALSE(std::filesystem::exists(dir / "TMP/UPGRADE.LOG"));
  }
  const auto lines = Lines(dir.Read("VELTA/UPGRADE.LOG"));
  ASSERT_EQ(lines.size(), 2u * (6 + 1 + 2));
  for (std::size_t block : {0u, 9u}) {
    EXPECT_EQ(lines[block], "Ostrel Stepwright v3.1 for OS2");
    EXPECT_EQ(lines[block + 6], block ? "second run" : "first run");
    EXPECT_EQ(lines[block + 7], "");
    EXPECT_EQ(lines[block + 8], "");
  }
}

// The history's open and the working log's removal are the close's only
// checks of files in use: answered by the files themselves where the kernel
// refuses writers to running files, else by one look for both.
TEST_F(Log, TheCloseLooksAtTheProcessesOnceOrNotAtAll) {
  ::setenv("TEMP", "C:\\TMP", 1);
  std::filesystem::create_directories(dir / "VELTA");
  SetProgramDir("C:\\VELTA");
  for (const os2test::InUseWay& way : os2test::kInUseWays) {
    if (!os2test::CanJudge(way)) continue;
    SCOPED_TRACE(way.name);
    os2test::JudgedBy judged(way);
    ASSERT_TRUE(LogInit());
    LogWrite1(way.name, 0);
    const uint64_t before = os2::InUseLooks();
    LogClose();
    EXPECT_EQ(os2::InUseLooks(), before + (way.looks ? 1 : 0));
    EXPECT_FALSE(std::filesystem::exists(dir / "TMP/UPGRADE.LOG"));
    EXPECT_EQ(Lines(dir.Read("VELTA/UPGRADE.LOG")).end()[-3], way.name);
  }
}

TEST_F(Log, LongLinesArriveWhole) {
  ::setenv("TEMP", "C:\\TMP", 1);
  std::filesystem::create_directories(dir / "VELTA");
  SetProgramDir("C:\\VELTA");
  ASSERT_TRUE(LogInit());
  const std::string longLine(700, 'L');
  LogWrite1(longLine.c_str(), 1);
  LogClose();
  EXPECT_EQ(Lines(dir.Read("VELTA/UPGRADE.LOG"))[6], "\t" + longLine);
}

TEST_F(Log, WithoutAProgramDirectoryTheWorkingLogStays) {
  ::setenv("TEMP", "C:\\TMP", 1);
  SetProgramDir("");
  ASSERT_TRUE(LogInit());
  LogWrite1("kept", 0);
  LogClose();
  EXPECT_EQ(Lines(dir.Read("TMP/UPGRADE.LOG")).back(), "kept");
  EXPECT_FALSE(std::filesystem::exists(dir / "UPGRADE.LOG"));
}

// A program directory's disk that fills up while the block is appended:
// the working log is then the only whole record of the run, and stays.
TEST_F(Log, AnAppendThatFailsKeepsTheWorkingLog) {
  std::filesystem::create_directories(dir / "VELTA");
  SetProgramDir("C:\\VELTA");
  // Each write of the close in turn stores only part of itself (n = 0: none
  // does, which counts the close's writes); every working log of a close
  // that failed stays as it was.
  uint64_t closeWrites = 0;
  std::string kept;
  for (uint64_t n = 0; n == 0 || n <= closeWrites; ++n) {
    SCOPED_TRACE(n);
    const std::string temp = "TMP" + std::to_string(n);
    std::filesystem::create_directories(dir / temp);
    ::setenv("TEMP", ("C:\\" + temp).c_str(), 1);
    os2::ResetFaults();
    ASSERT_TRUE(LogInit());
    LogWrite1("first", 0);
    LogWrite1("second", 1);
    const std::string working = dir.Read(temp + "/UPGRADE.LOG");
    const uint64_t before = os2::CallCount(os2::Op::Write);
    if (n > 0) os2::ShortWriteNth(n, 2, ENOSPC);
    LogClose();
    EXPECT_EQ(gfLogFile, nullptr);
    if (n == 0) {
      closeWrites = os2::CallCount(os2::Op::Write) - before;
      ASSERT_GT(closeWrites, 0u);
      EXPECT_FALSE(fs::exists(dir / (temp + "/UPGRADE.LOG")));
      continue;
    }
    EXPECT_EQ(dir.Read(temp + "/UPGRADE.LOG"), working);
    if (n == 1) kept = working;
  }

  // With room again, a later run appends as usual and removes its own,
  // which has a fresh name beside the one kept.
  ::setenv("TEMP", "C:\\TMP1", 1);
  os2::ResetFaults();
  ASSERT_TRUE(LogInit());
  LogWrite1("third", 0);
  LogClose();
  EXPECT_EQ(dir.Read("TMP1/UPGRADE.LOG"), kept);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "TMP1"), fs::directory_iterator()), 1);
  EXPECT_EQ(Lines(dir.Read("VELTA/UPGRADE.LOG")).end()[-3], "third");
}

// TEMP may name the program directory itself.  The first run's working log
// is then the program directory's UPGRADE.LOG, which must not be appended
// to itself (it would grow without end) nor deleted; every later run finds
// the history there and works under a fresh name, so that the history is
// appended to and never emptied.
TEST_F(Log, ATempThatIsTheProgramDirectoryAppendsToTheHistory) {
  std::filesystem::create_directories(dir / "VELTA");
  std::size_t blocks = 0;
  for (const char* temp : {"C:\\VELTA", "C:\\VELTA\\", "C:\\VELTA"}) {
    SCOPED_TRACE(temp);
    ::setenv("TEMP", temp, 1);
    SetProgramDir("C:\\VELTA");
    ASSERT_TRUE(LogInit());
    LogWrite1("this run", 0);
    LogClose();
    EXPECT_EQ(gfLogFile, nullptr);
    ++blocks;
    const auto lines = Lines(dir.Read("VELTA/UPGRADE.LOG"));
    EXPECT_EQ(lines.size(), 9 + (blocks - 1) * 10);  // later blocks name their fresh working log
    EXPECT_EQ(lines[0], "Ostrel Stepwright v3.1 for OS2");
    EXPECT_EQ(lines[6], "this run");
    EXPECT_EQ(lines.end()[-3], "this run");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "VELTA"), fs::directory_iterator()), 1);
    std::free(gpVeltaProgram);
    gpVeltaProgram = nullptr;
  }
}

TEST_F(Log, APathThatDoesNotFitIsRefusedRatherThanCut) {
  const std::string deep = "C:\\" + std::string(250, 'D');
  ::setenv("TEMP", deep.c_str(), 1);
  EXPECT_FALSE(LogInit());
  EXPECT_EQ(gfLogFile, nullptr);
  ::setenv("TEMP", "C:\\BAD\\NESTED\\MISSING", 1);  // only the last level is made
  EXPECT_FALSE(LogInit());
}

TEST_F(Log, TheChecksumWorkBufferFailureIsLogged) {
  ::setenv("TEMP", "C:\\", 1);
  ASSERT_TRUE(LogInit());
  dir.Write("DATA.BIN", "0123456789");
  FILE* f = fopen("C:\\DATA.BIN", "rb");
  ASSERT_TRUE(f);
  os2::FailNth(os2::Op::Alloc, 1, ENOMEM);
  EXPECT_EQ(GetFileChecksum(f), 0u);
  EXPECT_EQ(std::ftell(f), 0);
  fclose(f);
  EXPECT_EQ(Lines(dir.Read("UPGRADE.LOG")).back(), "Failed to alloc memory on line 597 in utils");
}

}  // namespace
