#include <cstring>
#include <regex>
#include <sstream>

#include "app/globals.h"
#include "env/log.h"
#include "os2/layer.h"
#include "os2/tests/testdir.h"
#include "release/release.h"
#include "os2/os2.h"

extern char gcanLogFile[CCHMAXTEXT];
extern FILE *gfLogFile;

namespace {

using os2test::ScratchDir;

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
  dir.Write("UPGRADE.LOG", "left by an earlier run\n");
  ASSERT_EQ(DosSetCurrentDir("C:\\"), NO_ERROR);
  ASSERT_TRUE(LogInit());
  fflush(gfLogFile);
  const auto lines = Lines(dir.Read("UPGRADE.LOG"));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "Ostrel Stepwright v3.1 for OS2");
  EXPECT_FALSE(lines[1].empty());
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(Executable created \d\d:\d\d:\d\d [A-Z][a-z]{2} [ 1-3]\d \d{4} for 1\.0 -> 2\.0\.)")))
      << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(Upgrade started at \d\d:\d\d:\d\d [A-Z][a-z]{2} [ 1-3]\d \d{4} in C:\\\.)")))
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
  }
  os2::ConfigureClock("");
}

TEST_F(Log, ALinkPlantedInASharedTempDirectoryIsNotFollowed) {
  ScratchDir outside;
  outside.Write("victim.txt", "keep me");
  std::filesystem::create_directories(dir / "TEMP");
  std::filesystem::permissions(dir / "TEMP", std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  ::setenv("TEMP", "C:\\TEMP", 1);
  for (const std::string& target : {outside / "victim.txt", outside / "planted.txt"}) {  // a file, a dangling name
    std::filesystem::create_symlink(target, dir / "TEMP/UPGRADE.LOG");
    EXPECT_FALSE(LogInit());
    EXPECT_EQ(gfLogFile, nullptr);
    (std::filesystem::remove)(dir / "TEMP/UPGRADE.LOG");
  }
  EXPECT_EQ(outside.Read("victim.txt"), "keep me");
  EXPECT_FALSE(std::filesystem::exists(outside / "planted.txt"));
  ASSERT_TRUE(LogInit());  // a regular file of its own is fine
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "TEMP/UPGRADE.LOG"));
}

TEST_F(Log, LinesAreIndentedByLevelAndEmptyTextsWriteNothing) {
  ::setenv("TEMP", "C:\\", 1);
  ASSERT_TRUE(LogInit());
  LogWrite1("", 1);
  LogWrite1(nullptr, 1);
  LogWrite1("OK", 2);
  LogWrite1("Upgrading A.EXE...", 1);
  LogWrite2(7, 0);
  LogWrite2(8, 1);   // no such text: nothing at all
  LogWrite2(500, 1);
  LogWrite1("top", -3);
  fflush(gfLogFile);
  const auto lines = Lines(dir.Read("UPGRADE.LOG"));
  const std::vector<std::string> body(lines.begin() + 6, lines.end());
  EXPECT_EQ(body, (std::vector<std::string>{"\t\tOK", "\tUpgrading A.EXE...", "Unable to open log file", "top"}));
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
  ::setenv("TEMP", "C:\\TMP", 1);
  std::filesystem::create_directories(dir / "VELTA");
  SetProgramDir("C:\\VELTA");
  ASSERT_TRUE(LogInit());
  LogWrite1("first", 0);
  LogWrite1("second", 1);
  const std::string working = dir.Read("TMP/UPGRADE.LOG");
  os2::ShortWriteNth(3, 2, ENOSPC);  // the third line of the block
  LogClose();
  EXPECT_EQ(dir.Read("TMP/UPGRADE.LOG"), working);
  EXPECT_EQ(gfLogFile, nullptr);

  // With room again, a later run appends as usual and removes its own.
  os2::ResetFaults();
  ASSERT_TRUE(LogInit());
  LogWrite1("third", 0);
  LogClose();
  EXPECT_FALSE(std::filesystem::exists(dir / "TMP/UPGRADE.LOG"));
  EXPECT_EQ(Lines(dir.Read("VELTA/UPGRADE.LOG")).back(), "");
}

// TEMP may name the program directory itself: the working log is then the
// program directory's UPGRADE.LOG, which must not be appended to itself
// (it would grow without end) nor deleted.
TEST_F(Log, AWorkingLogInTheProgramDirectoryIsLeftInPlace) {
  std::filesystem::create_directories(dir / "VELTA");
  for (const char* temp : {"C:\\VELTA", "C:\\VELTA\\"}) {
    SCOPED_TRACE(temp);
    ::setenv("TEMP", temp, 1);
    SetProgramDir("C:\\VELTA");
    ASSERT_TRUE(LogInit());
    LogWrite1("this run", 0);
    LogClose();
    EXPECT_EQ(gfLogFile, nullptr);
    const auto lines = Lines(dir.Read("VELTA/UPGRADE.LOG"));
    ASSERT_EQ(lines.size(), 6u + 1 + 2);
    EXPECT_EQ(lines[0], "Ostrel Stepwright v3.1 for OS2");
    EXPECT_EQ(lines[6], "this run");
    EXPECT_EQ(lines[7], "");
    EXPECT_EQ(lines[8], "");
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
