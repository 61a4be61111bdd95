// The upgrade run, the commit and the clean-up over real packages and real
// files: what each outcome leaves in the program directory, in the log and
// on the gauges.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <source_location>
#include <stdexcept>

#include "builder/writer/writer.h"
#include "engine/tests/installation.h"
#include "engine/velta.h"
#include "release/release.h"
#include "os2/doscalls.h"
#include "os2/layer.h"
#include "os2/tests/holder.h"
#include "shell/globals.h"

namespace {

using Lines = std::vector<std::string>;

// Five files of operation 1 with distinct old and new contents.
std::vector<ReleaseFile> FiveFiles() {
  std::vector<ReleaseFile> files;
  for (int i = 1; i <= 5; ++i) {
    const std::string n = std::to_string(i);
    files.push_back(TextFile("FILE" + n + ".DLL", "old contents of file " + n + std::string(3000, char('a' + i)),
                             "new contents, file " + n + std::string(2500, char('a' + i)) + " grown"));
  }
  return files;
}

// The log lines of an upgrade of one file that went well.
Lines Upgraded(const std::string& name) { return {"\tUpgrading " + name + "...", "\tOK"}; }
Lines Renamed(int n, const std::string& name) {
  char temp[16];
  std::snprintf(temp, sizeof temp, "UPTMP%03d.TMP", n);
  return {"\tRenamed " + std::string(temp) + " to " + name + "."};
}
Lines Join(std::initializer_list<Lines> parts) {
  Lines out;
  for (const Lines& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class Run : public Installation {
 protected:
  // A run that the layer ends, as a crash would, at the first `op` on
  // `file`; its failures are reported at the line that called it.
  void ExpectTheRunCrashesAt(os2::Op op, const char* file,
                             std::source_location where = std::source_location::current()) {
    const ::testing::ScopedTrace trace(where.file_name(), int(where.line()), file);
    EXPECT_EXIT(
        {
          os2::CrashAtNthOn(op, file, 1);
          UpgradeVeltaVersion();
          std::exit(0);
        },
        ::testing::ExitedWithCode(os2::kCrashStatus), "");
  }

  // An upgrade of FILE1.DLL alone whose n-th open (or other call of the
  // kind) of UPTMP001.TMP fails: the run fails after the file's lines with
  // `failure`, and the old release stays as it was.
  void ExpectOpenOfTheTemporaryFileFails(int nth, const std::string& failure, os2::Op op = os2::Op::Open,
                                         int error = EMFILE) {
    auto files = FiveFiles();
    files.resize(1);
    InstallPackage(files, true);
    os2::FailNthOn(op, "UPTMP001.TMP", nth, error);

    EXPECT_EQ(UpgradeVeltaVersion(), 0);
    ExpectRelease(files, true);
    EXPECT_EQ(ProgramDirectory(), Lines{"FILE1.DLL"});
    EXPECT_EQ(LogBody(), Join({Upgraded("FILE1.DLL"), {failure}}));
  }
};

TEST_F(Run, OneFileIsRebuiltCheckedDatedAndCommitted) {
  std::vector<ReleaseFile> files = {
      TextFile("VELTA.EXE", "MZ old program " + std::string(5000, 'x'), "MZ new program " + std::string(5200, 'y'))};
  InstallPackage(files, true);

  EXPECT_EQ(UpgradeVeltaVersion(), 1);
  ExpectRelease(files, false);
  EXPECT_EQ(ProgramDirectory(), Lines{"VELTA.EXE"});
  EXPECT_EQ(LogBody(), Join({Upgraded("VELTA.EXE"), Renamed(1, "VELTA.EXE")}));
  const std::vector<Gauged> total = {{2, GG_SETRANGE, 1}, {2, GG_SETPOSITION, 1}, {2, GG_SETPOSITION, 1}};
  EXPECT_EQ(Total(), total);
  // The current-file gauge starts at 0 and then belongs to the rebuild.
  ASSERT_GE(Gauges().size(), 3u);
  EXPECT_EQ(Gauges()[1], (Gauged{1, GG_SETPOSITION, 0}));
  EXPECT_EQ(Gauges()[2], (Gauged{1, GG_SETRANGE, 5}));  // 5215 bytes in KB
  EXPECT_EQ(Label(), "Processing VELTA.EXE");
}

TEST_F(Run, RevertTakesTheNewReleaseBack) {
  auto files = FiveFiles();
  InstallPackage(files, false);
  giMode = MODE_REVERT;

  EXPECT_EQ(UpgradeVeltaVersion(), 1);
  ExpectRelease(files, true);
  const Lines log = LogBody();
  ASSERT_EQ(log.size(), 15u);
  EXPECT_EQ(log[0], "\tReverting FILE1.DLL...");
  EXPECT_EQ(log[1], "\tOK");
  EXPECT_EQ(log[10], "\tRenamed UPTMP001.TMP to FILE1.DLL.");
  EXPECT_EQ(log[14], "\tRenamed UPTMP005.TMP to FILE5.DLL.");
}

TEST_F(Run, NamesOfTemporaryAndBackupFiles) {
  struct Case {
    const char* name;
    ULONG n;
    const char* stem;
    const char* backup;
  } cases[] = {{"ABC.DLL", 7, "ABC", "ABC007.ZQV"},
               {"ABC", 7, "ABC", "ABC007.ZQV"},
               {"A.B.C", 7, "A", "A007.ZQV"},
               {"VELTA.EXE", 123, "VELTA", "VELTA123.ZQV"},
               {".HIDDEN", 1, "", "001.ZQV"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char stem[256], backup[256];
    GetFileName(c.name, stem);
    EXPECT_STREQ(stem, c.stem);
    ASSERT_TRUE(GetBackupName(c.name, c.n, backup));
    EXPECT_STREQ(backup, c.backup);
  }
  char temp[256];
  std::snprintf(temp, sizeof temp, TEMP_NAME_FORMAT, 7ul);
  EXPECT_STREQ(temp, "UPTMP007.TMP");
  // A backup name that would not fit is no name at all.
  char backup[256];
  EXPECT_FALSE(GetBackupName(std::string(254, 'N').c_str(), 1, backup));
}

TEST_F(Run, FilesGoByFileEntryNumberWhateverTheOrderOfTheList) {
  auto files = FiveFiles();
  MakePackage(files);
  // The same items, listed 3, 5, 1, 4, 2.
  ByteVector version = builder::VersionResource(ContentsOf({files[2], files[4], files[0], files[3], files[1]}));
  std::size_t at = 84;
  for (int i : {3, 5, 1, 4, 2}) {
    version[at + 8] = static_cast<uint8_t>(i);  // dwFileEntry, little-endian
    at += 12 + files[i - 1].name.size() + 1;
  }
  Resources().Add(RT_RCDATA, 1, version);
  InstallModule();
  InstallRelease(files, true);

  EXPECT_EQ(UpgradeVeltaVersion(), 1);
  ExpectRelease(files, false);
  const Lines log = LogBody();
  ASSERT_EQ(log.size(), 15u);
  for (int n = 1; n <= 5; ++n) {
    EXPECT_EQ(log[2 * (n - 1)], "\tUpgrading FILE" + std::to_string(n) + ".DLL...");
    EXPECT_EQ(log[9 + n], Renamed(n, "FILE" + std::to_string(n) + ".DLL")[0]);
  }
}

TEST_F(Run, AMissingSourceIsSkippedAndARunWithNothingToDoSucceeds) {
  auto files = FiveFiles();
  InstallPackage(files, true);
  std::filesystem::remove(Prog("FILE2.DLL"));

  EXPECT_EQ(UpgradeVeltaVersion(), 1);
  files[1].new_bytes.reset();  // stays missing
  ExpectRelease(files, false);
  const Lines log = LogBody();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(Lines(log.begin() + 2, log.begin() + 4),
            (Lines{"\tUpgrading FILE2.DLL...", "\t\tFailed to open the src file FILE2.DLL. Skipping."}));
  EXPECT_EQ(log.size(), 2u + 2u + 6u + 4u);  // no line for the entry at commit

  // Every file missing: nothing to do, and still a success.
  for (int i = 1; i <= 5; ++i) std::filesystem::remove(Prog("FILE" + std::to_string(i) + ".DLL"));
  EXPECT_EQ(UpgradeVeltaVersion(), 1);
  EXPECT_TRUE(ProgramDirectory().empty());
}

TEST_F(Run, APackageWithoutFilesSucceedsAtOnce) {
  MakePackage({});
  InstallModule();
  EXPECT_EQ(UpgradeVeltaVersion(), 1);
  EXPECT_TRUE(LogBody().empty());
  EXPECT_EQ(ProgramDirectory(), Lines{});  // no journal left behind
  const std::vector<Gauged> total = {{2, GG_SETRANGE, 0}, {2, GG_SETPOSITION, 0}};
  EXPECT_EQ(Total(), total);
}

TEST_F(Run, NoVersionResourceTouchesNothing) {
  Resources().Add(RT_RCDATA, 2, ByteVector(4, 0));
  InstallModule();
  WriteHost(Prog("UPTMP001.TMP"), BytesOf("left by someone"));
  EXPECT_EQ(UpgradeVeltaVersion(), 0);
  EXPECT_TRUE(LogBody().empty());
  EXPECT_TRUE(Gauges().empty());
  EXPECT_EQ(ProgramDirectory(), Lines{"UPTMP001.TMP"});
}

// A failure at file 3 of 5, whatever its cause, changes no installed file,
// leaves no temporary file and logs the cause in its place.
struct FailureCase {
  const char* name;
  Lines third;  // file 3's lines
};

class FailureAtTheThirdFile : public Run, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureAtTheThirdFile, LeavesTheInstallationAsItWas) {
  const std::string cause = GetParam().name;
  auto files = FiveFiles();
  MakePackage(files);
  if (cause == "ResourceMissing") Resources().Remove(container::ResourceName(1003, 1026));
  Lines third = GetParam().third;
  if (cause == "WrongChecksum") {
    // A stream that rebuilds a file of the right size with other bytes.
    auto other = files[2];
    other.new_bytes->back() ^= 1;
    builder::PackageFile p = PackageFileFor(other);
    const uint32_t found = p.newCrc;
    p.newCrc = PackageFileFor(files[2]).newCrc;
    Resources().Add(RT_RCDATA, 1003, builder::FileEntryResource(p));
    Resources().Add(1003, 1026, builder::CompressedResource(p.deltas));
    char line[128];
    std::snprintf(line, sizeof line, "New file (UPTMP003.TMP) failed at final checksum. (Found %#x, Expected %#x)",
                  unsigned(found), unsigned(p.newCrc));
    third = {"\tUpgrading FILE3.DLL...", line};
  }
  InstallModule();
  InstallRelease(files, true);
  if (cause == "SourceChanged") WriteHost(Prog("FILE3.DLL"), BytesOf("not the old release"));
  if (cause == "TemporaryNotCreated") WriteHost(Prog("UPTMP003.TMP"), {}), ::chmod(Prog("UPTMP003.TMP").c_str(), 0444);
  // Two per file: mode and date, as the installation's mode (0755) is not
  // one a new temporary file has (a source writable by its owner leaves
  // the write bit as it comes).
  if (cause == "PermissionsNotTaken") os2::FailNth(os2::Op::Attrib, 5, EIO);
  const ByteVector third_installed = ReadHost(Prog("FILE3.DLL"));

  EXPECT_EQ(UpgradeVeltaVersion(), 0);
  if (cause == "TemporaryNotCreated") {
    EXPECT_EQ(ProgramDirectory(), (Lines{"FILE1.DLL", "FILE2.DLL", "FILE3.DLL", "FILE4.DLL", "FILE5.DLL",
                                         "UPTMP003.TMP"}));  // not ours: it could not be emptied
  } else {
    EXPECT_EQ(ProgramDirectory(), (Lines{"FILE1.DLL", "FILE2.DLL", "FILE3.DLL", "FILE4.DLL", "FILE5.DLL"}));
  }
  files.erase(files.begin() + 2);
  ExpectRelease(files, true);
  EXPECT_TRUE(ReadHost(Prog("FILE3.DLL")) == third_installed);
  if (cause == "ResourceMissing") {
    // Found by the package's check, before file 1 is looked at.
    EXPECT_EQ(LogBody(), third);
    EXPECT_TRUE(Total().empty());
    return;
  }
  EXPECT_EQ(LogBody(), Join({Upgraded("FILE1.DLL"), Upgraded("FILE2.DLL"), third}));
  const std::vector<Gauged> total = {
      {2, GG_SETRANGE, 5}, {2, GG_SETPOSITION, 1}, {2, GG_SETPOSITION, 2}, {2, GG_SETPOSITION, 5}};
  EXPECT_EQ(Total(), total);
}

INSTANTIATE_TEST_SUITE_P(
    Run, FailureAtTheThirdFile,
    ::testing::Values(FailureCase{"SourceChanged", {"\tUpgrading FILE3.DLL...", "\tFailed"}},
                      FailureCase{
                          "ResourceMissing",
                          {"The package is damaged or not genuine: the delta resource of FILE3.DLL is missing."}},
                      FailureCase{"WrongChecksum", {}},  // lines made by the test
                      FailureCase{"TemporaryNotCreated",
                                  {"\tUpgrading FILE3.DLL...", "\t\tFailed to open the temp file UPTMP003.TMP."}},
                      FailureCase{"PermissionsNotTaken",
                                  {"\tUpgrading FILE3.DLL...", "\t\tFailed to set permissions on UPTMP003.TMP."}}),
    [](const auto& info) { return std::string(info.param.name); });

// The rebuilt files are flushed together after the last one: a flush that
// fails stops the run there, before the commit, with the first file that
// failed named; every file is flushed all the same (the seam sees each
// one's flush in file order) and every one is closed.
TEST_F(Run, AFlushThatFailsStopsTheRunBeforeTheCommit) {
  auto files = FiveFiles();
  InstallPackage(files, true);
  auto openFiles = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const std::size_t openBefore = openFiles();
  for (std::size_t failing = 1; failing <= files.size(); ++failing) {
    SCOPED_TRACE(failing);
    InstallRelease(files, true);
    const std::size_t before = LogBody().size();
    const uint64_t syncs = os2::CallCount(os2::Op::Sync);
    os2::FailNth(os2::Op::Sync, 2 + failing, EIO);  // after the journal's file and directory
    EXPECT_EQ(UpgradeVeltaVersion(), 0);
    ExpectRelease(files, true);
    EXPECT_EQ(ProgramDirectory(), (Lines{"FILE1.DLL", "FILE2.DLL", "FILE3.DLL", "FILE4.DLL", "FILE5.DLL"}));
    const Lines log = LogBody();
    Lines expected = Join({Upgraded("FILE1.DLL"), Upgraded("FILE2.DLL"), Upgraded("FILE3.DLL"), Upgraded("FILE4.DLL"),
                           Upgraded("FILE5.DLL")});
    expected.push_back("\t\tFailed to flush UPTMP00" + std::to_string(failing) + ".TMP to disk.");
    EXPECT_EQ(Lines(log.begin() + std::ptrdiff_t(before), log.end()), expected);
    // The journal's file and directory, every file's own, the directory
    // after the journal's removal.
    EXPECT_EQ(os2::CallCount(os2::Op::Sync) - syncs, 2u + files.size() + 1u);
    EXPECT_EQ(openFiles(), openBefore);
  }
}

// A file the same in both releases is verified and then left as it is: no
// stream decoded, no temporary file, nothing renamed; the log and the
// gauges show it as a rebuilt file.  The same bytes under another date are
// a change.
TEST_F(Run, AFileTheSameInBothReleasesIsLeftAlone) {
  for (const int mode : {MODE_UPGRADE, MODE_REVERT}) {
    SCOPED_TRACE(mode);
    std::vector<ReleaseFile> files = {TextFile("A.DLL", "old a " + std::string(3000, 'a'), "new a"),
                                      TextFile("SAME.DAT", std::string(5000, 's'), std::string(5000, 's')),
                                      TextFile("REDATED.DAT", "kept", "kept")};
    files[1].new_date = files[1].old_date;
    MakePackage(files);
    // A stream that cannot be decoded: decoding it would log so.
    Resources().Add(1002, 1026, ByteVector(16, 0xEE));
    InstallModule();
    InstallRelease(files, mode == MODE_UPGRADE);
    struct stat before;
    ASSERT_EQ(::stat(Prog("SAME.DAT").c_str(), &before), 0);
    giMode = mode;
    const std::size_t logBefore = LogBody().size(), gaugesBefore = Gauges().size(), totalBefore = Total().size();

    EXPECT_EQ(UpgradeVeltaVersion(), 1);
    ExpectRelease(files, mode != MODE_UPGRADE);
    struct stat after;
    ASSERT_EQ(::stat(Prog("SAME.DAT").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtime, before.st_mtime);
    const std::string verb = mode == MODE_UPGRADE ? "\tUpgrading " : "\tReverting ";
    const Lines log = LogBody();
    EXPECT_EQ(Lines(log.begin() + logBefore, log.end()),
              Join({{verb + "A.DLL...", "\tOK", verb + "SAME.DAT...", "\tOK", verb + "REDATED.DAT...", "\tOK"},
                    Renamed(1, "A.DLL"),
                    Renamed(3, "REDATED.DAT")}));
    const std::vector<Gauged> total = {{2, GG_SETRANGE, 3},
                                       {2, GG_SETPOSITION, 1},
                                       {2, GG_SETPOSITION, 2},
                                       {2, GG_SETPOSITION, 3},
                                       {2, GG_SETPOSITION, 3}};
    const std::vector<Gauged> all = Total();
    EXPECT_EQ(std::vector<Gauged>(all.begin() + totalBefore, all.end()), total);
    // Just before the total gauge's step 2: SAME.DAT's range, start and end.
    const std::vector<Gauged> gauges = Gauges();
    const auto step2 = std::find(gauges.begin() + gaugesBefore, gauges.end(), Gauged{2, GG_SETPOSITION, 2});
    ASSERT_NE(step2, gauges.end());
    EXPECT_EQ(std::vector<Gauged>(step2 - 3, step2),
              (std::vector<Gauged>{{1, GG_SETRANGE, 4}, {1, GG_SETPOSITION, 0}, {1, GG_SETPOSITION, 4}}));
  }
}

// The lines of files the run leaves as they are go to the disk together,
// with the next line written.  A run cut short at any status query (each
// unchanged file makes one) leaves whole lines, the beginning of what a
// whole run writes; when the changed file's temporary file is made, and
// when the rebuilt files are flushed after the pass, every line before is
// on the disk.
TEST_F(Run, LinesOfUnchangedFilesReachTheDiskWholeBeforeTheNextChange) {
  std::vector<ReleaseFile> files;
  for (const char* name : {"SAME1.DAT", "SAME2.DAT", "A.DLL", "SAME3.DAT"}) {
    const std::string text = std::string(name) + std::string(2000, '.');
    files.push_back(TextFile(name, text, name[0] == 'A' ? "new a" : text));
    if (name[0] != 'A') files.back().new_date = files.back().old_date;
  }
  InstallPackage(files, true);
  const std::size_t start = LogBody().size();
  os2::ResetFaults();
  ASSERT_EQ(UpgradeVeltaVersion(), 1);
  const uint64_t stats = os2::CallCount(os2::Op::Stat);
  const Lines all = LogBody();
  const Lines whole(all.begin() + std::ptrdiff_t(start), all.end());
  ASSERT_EQ(whole, Join({Upgraded("SAME1.DAT"), Upgraded("SAME2.DAT"), Upgraded("A.DLL"), Upgraded("SAME3.DAT"),
                         Renamed(3, "A.DLL")}));
  // What a run cut short at `crash` has put on the disk: whole lines, the
  // first of the whole run's.
  auto linesAfterCrash = [&](const std::function<void()>& crash) {
    InstallRelease(files, true);
    const std::size_t before = LogBody().size();
    EXPECT_EXIT(
        {
          crash();
          UpgradeVeltaVersion();
          std::exit(0);
        },
        ::testing::ExitedWithCode(os2::kCrashStatus), "");
    EXPECT_EQ(dir.Read("TEMP/UPGRADE.LOG").back(), '\n');
    const Lines log = LogBody();
    const Lines cut(log.begin() + std::ptrdiff_t(before), log.end());
    EXPECT_LE(cut.size(), whole.size());
    EXPECT_TRUE(std::equal(cut.begin(), cut.end(), whole.begin()));
    EXPECT_EQ(RecoverInstallation(), 1);
    return cut.size();
  };
  for (uint64_t n = 1; n <= stats; ++n) {
    SCOPED_TRACE(n);
    linesAfterCrash([n] { os2::CrashAtNth(os2::Op::Stat, n); });
  }
  EXPECT_EQ(linesAfterCrash([] { os2::CrashAtNthOn(os2::Op::Open, "UPTMP003.TMP", 1); }), 5u);
  // The flushes: the journal's file and directory, then the rebuilt file.
  EXPECT_EQ(linesAfterCrash([] { os2::CrashAtNth(os2::Op::Sync, 3); }), 8u);
}

// However many files, the run looks at the machine's processes twice where
// it must look: as it starts and again before the commit's first change.
// Where the kernel refuses writers to running files, every file answers
// for itself and the run looks at none.
TEST_F(Run, TheRunLooksAtTheProcessesOnceForTheFilesAndOnceForTheCommit) {
  auto files = FiveFiles();
  for (const os2test::InUseWay& way : os2test::kInUseWays) {
    if (!os2test::CanJudge(way)) continue;
    SCOPED_TRACE(way.name);
    os2test::JudgedBy judged(way);
    InstallPackage(files, true);
    const uint64_t before = os2::InUseLooks();
    EXPECT_EQ(UpgradeVeltaVersion(), 1);
    EXPECT_EQ(os2::InUseLooks(), before + (way.looks ? 2 : 0));
  }
}

// Started by the wizard straight from a verification that passed, the
// rebuild judges the files it makes by verification's look, as they were
// not there when it was taken; one that moves an installed file aside, or
// recovers first, takes a look of its own.  The commit always looks anew.
// The kernel's way takes none of these looks.
TEST_F(Run, AfterVerificationTheRunLooksAgainOnlyWhereItMustBe) {
  struct Case {
    const char* name;
    std::vector<ReleaseFile> files;
    BYTE bPrepared;  // recovered and identified by the wizard
    uint64_t looks;  // the run's, after verification's one
  } cases[] = {
      {"OwnFilesOnly", FiveFiles(), TRUE, 1},
      {"AFileMovedAside", {TextFile("A.DLL", "old a", "new a"), ReplacedWhole("B.DAT", "old b", "new b")}, TRUE, 2},
      {"RecoveredByTheRun", FiveFiles(), FALSE, 2},
  };
  for (const os2test::InUseWay& way : os2test::kInUseWays) {
    if (!os2test::CanJudge(way)) continue;
    os2test::JudgedBy judged(way);
    // The other way's backups are not in the way of this one's.
    for (const auto& e : std::filesystem::directory_iterator(dir / "PROG")) std::filesystem::remove_all(e);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(way.name) + " " + c.name);
      InstallPackage(c.files, true);
      const uint64_t before = os2::InUseLooks();
      ASSERT_EQ(VerifyVeltaVersion(), 2);
      EXPECT_EQ(os2::InUseLooks(), before + (way.looks ? 1 : 0));
      gbRunPrepared = c.bPrepared;
      EXPECT_EQ(UpgradeVeltaVersion(), 1);
      EXPECT_EQ(os2::InUseLooks(), before + (way.looks ? 1 + c.looks : 0));
      ExpectRelease(c.files, false);
      EXPECT_FALSE(gbVerifiedInUse);
    }
  }
}

// A file another process runs, taken into use after the verification, stops
// the commit before its first entry whichever way the layer learns it.
TEST_F(Run, AFileRunSinceTheVerificationStopsTheCommit) {
  const ByteVector program = ReadHost("/bin/sleep");
  ByteVector next = program;
  next.push_back('!');
  ReleaseFile runs = TextFile("SLEEP.EXE", "", "");
  runs.old_bytes = program;
  runs.new_bytes = next;
  const std::vector<ReleaseFile> files = {TextFile("A.DLL", "old a", "new a"), runs};
  for (const os2test::InUseWay& way : os2test::kInUseWays) {
    if (!os2test::CanJudge(way)) continue;
    SCOPED_TRACE(way.name);
    os2test::JudgedBy judged(way);
    InstallPackage(files, true);
    ASSERT_EQ(VerifyVeltaVersion(), 2);
    os2test::RunningCopy child(Prog("SLEEP.EXE"));  // the same bytes, run
    ASSERT_TRUE(child.running());
    gbRunPrepared = TRUE;
    EXPECT_EQ(UpgradeVeltaVersion(), 0);
    EXPECT_TRUE(ReadHost(Prog("SLEEP.EXE")) == program);
    EXPECT_TRUE(ReadHost(Prog("A.DLL")) == *files[0].old_bytes);
    EXPECT_EQ(ProgramDirectory(), (Lines{"A.DLL", "SLEEP.EXE"}));
    EXPECT_EQ(LogBody().back(), "\tFailed to remove src file SLEEP.EXE.");
    child.Stop();
  }
}

// A file the same in both releases is not opened: what stands under its
// name decides as the open of a source would.
TEST_F(Run, AnUnchangedFileThatIsMissingUnreadableOrNoFile) {
  std::vector<ReleaseFile> files = {TextFile("A.DLL", "old a", "new a"),
                                    TextFile("SAME.DAT", std::string(3000, 's'), std::string(3000, 's'))};
  files[1].new_date = files[1].old_date;
  MakePackage(files);
  InstallModule();
  struct Case {
    const char* name;
    std::function<void()> set;
    LONG result;
    std::string line;
  } cases[] = {
      {"Missing", [&] { std::filesystem::remove(Prog("SAME.DAT")); }, 1,
       "		Failed to open the src file SAME.DAT. Skipping."},
      {"Unreadable", [&] { ::chmod(Prog("SAME.DAT").c_str(), 0); }, 0,
       "		Failed to open the src file SAME.DAT."},
      {"Directory",
       [&] {
         std::filesystem::remove(Prog("SAME.DAT"));
         std::filesystem::create_directory(Prog("SAME.DAT"));
       },
       0, "		SAME.DAT is not a file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Prog("SAME.DAT"));
    InstallRelease(files, true);
    c.set();
    const std::size_t logBefore = LogBody().size();
    EXPECT_EQ(UpgradeVeltaVersion(), c.result);
    const Lines log = LogBody();
    ASSERT_GE(log.size(), logBefore + 4);
    EXPECT_EQ(Lines(log.begin() + logBefore + 2, log.begin() + logBefore + 4),
              (Lines{"	Upgrading SAME.DAT...", c.line}));
    EXPECT_TRUE(ReadHost(Prog("A.DLL")) == (c.result == 1 ? *files[0].new_bytes : *files[0].old_bytes));
    ::chmod(Prog("SAME.DAT").c_str(), 0755);
  }
}

TEST_F(Run, AFileWhoseDateCannotBeSetIsCommittedUndated) {
  auto files = FiveFiles();
  files.resize(3);
  InstallPackage(files, true);
  os2::FailNth(os2::Op::Attrib, 4, EIO);  // file 2's date, after its mode (0755, which it takes)

  EXPECT_EQ(UpgradeVeltaVersion(), 1);
  EXPECT_TRUE(ReadHost(Prog("FILE2.DLL")) == *files[1].new_bytes);
  EXPECT_NE(MtimeOf(Prog("FILE2.DLL")), files[1].new_date);
  files.erase(files.begin() + 1);
  ExpectRelease(files, false);
  const Lines log = LogBody();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[3], "\tFailed to set time on UPTMP002.TMP.");
  const std::vector<Gauged> total = {
      {2, GG_SETRANGE, 3}, {2, GG_SETPOSITION, 1}, {2, GG_SETPOSITION, 3}, {2, GG_SETPOSITION, 3}};
  EXPECT_EQ(Total(), total);
}

TEST_F(Run, EveryTemporaryFileAndTheDirectoryAreFlushedAroundTheCommit) {
  auto files = FiveFiles();
  InstallPackage(files, true);
  EXPECT_EQ(UpgradeVeltaVersion(), 1);
  // One per rebuilt file; the journal's file and directory before the
  // rebuild and again before the commit (which makes the rebuilt files'
  // names durable before the first installed file is touched); the
  // directory once the journal has gone, which makes the renames durable
  // with its removal (until then the journal finishes the commit).
  EXPECT_EQ(os2::CallCount(os2::Op::Sync), 5u + 2u + 2u + 1u);

  // The directory's flush before the commit fails: nothing is touched.
  InstallRelease(files, true);
  os2::FailNthOn(os2::Op::Sync, ".", 2, EIO);
  const std::size_t before = LogBody().size();
  EXPECT_EQ(UpgradeVeltaVersion(), 0);
  ExpectRelease(files, true);
  EXPECT_EQ(ProgramDirectory().size(), 5u);
  EXPECT_EQ(LogBody().back(), "\tFailed to write the journal UPVELTA.JNL.");
  EXPECT_EQ(LogBody().size(), before + 10 + 1);

  // After the renames and the journal's removal: the files are in place;
  // the lines say so and the run stands.  Should the power go now, the
  // journal the disk still holds finishes the commit, which a journal left
  // in place shows: the next start has nothing left to do.
  os2::FailNthOn(os2::Op::Sync, ".", 3, EIO);
  EXPECT_EQ(UpgradeVeltaVersion(), 1);
  const Lines log = LogBody();
  EXPECT_EQ(Lines(log.end() - 2, log.end()),
            (Lines{"\tFailed to flush the program directory to disk.", "\tFailed to remove the journal UPVELTA.JNL."}));
  EXPECT_FALSE(std::filesystem::exists(Prog("UPVELTA.JNL")));
  EXPECT_EQ(RecoverInstallation(), 1);
  ExpectRelease(files, false);
  EXPECT_EQ(ProgramDirectory().size(), 5u);

  // A journal that stays (a second name that cannot go) has the directory
  // flushed after the commit all the same.
  InstallRelease(files, true);
  os2::ResetFaults();
  os2::FailNthOn(os2::Op::Remove, "UPOLD003.TMP", 1, EIO);
  EXPECT_EQ(UpgradeVeltaVersion(), 1);
  EXPECT_EQ(LogBody().back(), "\tFailed to remove UPOLD003.TMP.");
  EXPECT_TRUE(std::filesystem::exists(Prog("UPVELTA.JNL")));
  EXPECT_EQ(os2::CallCount(os2::Op::Sync), 5u + 2u + 2u + 1u);
  EXPECT_EQ(RecoverInstallation(), 1);
  ExpectRelease(files, false);
  EXPECT_EQ(ProgramDirectory().size(), 5u);
}

TEST_F(Run, BackupsAndRestoresOfOperationsTwoAndFour) {
  std::vector<ReleaseFile> files = {TextFile("KEEP.DLL", "old keep", "new keep"),
                                    ReplacedWhole("WHOLE.DAT", "old whole file", "the new whole file"),
                                    Withdrawn("GONE.HLP", "withdrawn help")};
  InstallPackage(files, true);
  ::chmod(Prog("WHOLE.DAT").c_str(), 0751);

  EXPECT_EQ(UpgradeVeltaVersion(), 1);
  EXPECT_EQ(ProgramDirectory(), (Lines{"GONE003.ZQV", "KEEP.DLL", "WHOLE.DAT", "WHOLE002.ZQV"}));
  EXPECT_EQ(dir.Read("PROG/WHOLE.DAT"), "the new whole file");
  EXPECT_EQ(ModeOf(Prog("WHOLE.DAT")), 0751u);  // from the file it replaces, now the backup
  EXPECT_EQ(MtimeOf(Prog("WHOLE.DAT")), files[1].new_date);
  EXPECT_EQ(dir.Read("PROG/WHOLE002.ZQV"), "old whole file");
  EXPECT_EQ(dir.Read("PROG/GONE003.ZQV"), "withdrawn help");
  EXPECT_EQ(LogBody(), (Lines{"\tUpgrading KEEP.DLL...", "\tOK", "\tUpgrading WHOLE.DAT...",
                              "\tBacked up WHOLE.DAT to WHOLE002.ZQV", "\tOK", "\tUpgrading GONE.HLP...",
                              "\tBacked up GONE.HLP to GONE003.ZQV", "\tRenamed UPTMP001.TMP to KEEP.DLL.",
                              "\tRenamed UPTMP002.TMP to WHOLE.DAT."}));

  // Back again: each backup becomes the installed file.
  giMode = MODE_REVERT;
  const std::size_t before = LogBody().size();
  EXPECT_EQ(UpgradeVeltaVersion(), 1);
  EXPECT_EQ(ProgramDirectory(), (Lines{"GONE.HLP", "KEEP.DLL", "WHOLE.DAT"}));
  EXPECT_EQ(dir.Read("PROG/WHOLE.DAT"), "old whole file");
  EXPECT_EQ(dir.Read("PROG/GONE.HLP"), "withdrawn help");
  EXPECT_EQ(dir.Read("PROG/KEEP.DLL"), "old keep");
  const Lines log = LogBody();
  EXPECT_EQ(
      Lines(log.begin() + long(before), log.end()),
      (Lines{"\tReverting KEEP.DLL...", "\tOK", "\tReverting WHOLE.DAT...", "\tRestored WHOLE002.ZQV to UPTMP002.TMP",
             "\tReverting GONE.HLP...", "\tRestored GONE003.ZQV to UPTMP003.TMP", "\tRenamed UPTMP001.TMP to KEEP.DLL.",
             "\tRenamed UPTMP002.TMP to WHOLE.DAT.", "\tRenamed UPTMP003.TMP to GONE.HLP."}));
}

TEST_F(Run, AFailedRunPutsBackWhatItMovedAside) {
  std::vector<ReleaseFile> files = {ReplacedWhole("WHOLE.DAT", "old whole file", "the new whole file"),
                                    Withdrawn("GONE.HLP", "withdrawn help"), TextFile("BAD.DLL", "old", "new")};
  MakePackage(files);
  InstallModule();

  // Upgrade: the two backups come back when file 3 fails.
  InstallRelease(files, true);
  WriteHost(Prog("BAD.DLL"), BytesOf("changed"));
  EXPECT_EQ(UpgradeVeltaVersion(), 0);
  EXPECT_EQ(ProgramDirectory(), (Lines{"BAD.DLL", "GONE.HLP", "WHOLE.DAT"}));
  EXPECT_EQ(dir.Read("PROG/WHOLE.DAT"), "old whole file");
  EXPECT_EQ(dir.Read("PROG/GONE.HLP"), "withdrawn help");
  EXPECT_EQ(LogBody(),
            (Lines{"\tUpgrading WHOLE.DAT...", "\tBacked up WHOLE.DAT to WHOLE001.ZQV", "\tOK",
                   "\tUpgrading GONE.HLP...", "\tBacked up GONE.HLP to GONE002.ZQV", "\tUpgrading BAD.DLL...",
                   "\tFailed", "\tMoved WHOLE001.ZQV back to WHOLE.DAT.", "\tMoved GONE002.ZQV back to GONE.HLP."}));

  // Revert: a restored backup is the only copy of the old file; it goes
  // back to its backup name rather than away with the temporary files.
  for (const char* f : {"WHOLE.DAT", "GONE.HLP", "BAD.DLL"}) std::filesystem::remove(Prog(f));
  WriteHost(Prog("WHOLE.DAT"), BytesOf("the new whole file"));
  WriteHost(Prog("WHOLE001.ZQV"), BytesOf("old whole file"));
  WriteHost(Prog("GONE002.ZQV"), BytesOf("withdrawn help"));
  WriteHost(Prog("BAD.DLL"), BytesOf("changed"));
  giMode = MODE_REVERT;
  const std::size_t before = LogBody().size();
  EXPECT_EQ(UpgradeVeltaVersion(), 0);
  EXPECT_EQ(ProgramDirectory(), (Lines{"BAD.DLL", "GONE002.ZQV", "WHOLE.DAT", "WHOLE001.ZQV"}));
  EXPECT_EQ(dir.Read("PROG/WHOLE001.ZQV"), "old whole file");
  EXPECT_EQ(dir.Read("PROG/GONE002.ZQV"), "withdrawn help");
  const Lines log = LogBody();
  EXPECT_EQ(Lines(log.begin() + long(before), log.end()),
            (Lines{"\tReverting WHOLE.DAT...", "\tRestored WHOLE001.ZQV to UPTMP001.TMP", "\tReverting GONE.HLP...",
                   "\tRestored GONE002.ZQV to UPTMP002.TMP", "\tReverting BAD.DLL...", "\tFailed",
                   "\tMoved UPTMP001.TMP back to WHOLE001.ZQV.", "\tMoved UPTMP002.TMP back to GONE002.ZQV."}));
}

TEST_F(Run, ABackupThatCannotBeMadeStopsTheUpgrade) {
  std::vector<ReleaseFile> files = {TextFile("A.DLL", "old a", "new a"),
                                    TextFile("WHOLE.DAT", "old whole file", "the new whole file")};
  files[1].operation = OP_REPLACE;
  InstallPackage(files, true);
  WriteHost(Prog("WHOLE002.ZQV"), BytesOf("an older backup"));  // never replaced

  EXPECT_EQ(UpgradeVeltaVersion(), 0);
  ExpectRelease(files, true);
  EXPECT_EQ(dir.Read("PROG/WHOLE002.ZQV"), "an older backup");
  EXPECT_EQ(LogBody(), (Lines{"\tUpgrading A.DLL...", "\tOK", "\tUpgrading WHOLE.DAT...",
                              "\tFailed Backing up WHOLE.DAT to WHOLE002.ZQV"}));

  // A file that is not installed has nothing to back up: the run goes on.
  std::filesystem::remove(Prog("WHOLE002.ZQV"));
  std::filesystem::remove(Prog("WHOLE.DAT"));
  EXPECT_EQ(UpgradeVeltaVersion(), 1);
  EXPECT_EQ(dir.Read("PROG/WHOLE.DAT"), "the new whole file");
  EXPECT_EQ(LogBody()[7], "\tFailed Backing up WHOLE.DAT to WHOLE002.ZQV");
}

TEST_F(Run, AReadOnlyInstalledFileIsReplacedAndStaysWritable) {
  auto files = FiveFiles();
  files.resize(2);
  InstallPackage(files, true);
  ::chmod(Prog("FILE2.DLL").c_str(), 0555);

  EXPECT_EQ(UpgradeVeltaVersion(), 1);
  EXPECT_TRUE(ReadHost(Prog("FILE2.DLL")) == *files[1].new_bytes);
  EXPECT_EQ(ModeOf(Prog("FILE2.DLL")), 0755u);
  EXPECT_EQ(LogBody().back(), "\tRenamed UPTMP002.TMP to FILE2.DLL.");
}

TEST_F(Run, ARebuiltFileKeepsModeAndOwner) {
  auto files = FiveFiles();
  files.resize(1);
  InstallPackage(files, true);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(Prog("FILE1.DLL").c_str(), 4321, 8765), 0);
  }
  ::chmod(Prog("FILE1.DLL").c_str(), 02750);

  EXPECT_EQ(UpgradeVeltaVersion(), 1);
  EXPECT_EQ(ModeOf(Prog("FILE1.DLL")), 02750u);
  if (root) {
    struct stat st;
    ASSERT_EQ(::stat(Prog("FILE1.DLL").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
  }

  // A source with the mode, owner and group a new file gets has nothing to
  // give: only the date is set.  The owner alone differing (as root) is
  // still taken.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const bool other_owner : {false, true}) {
    if (other_owner && !root) continue;
    SCOPED_TRACE(other_owner);
    InstallRelease(files, true);
    ASSERT_EQ(::chown(Prog("FILE1.DLL").c_str(), other_owner ? 4321 : ::geteuid(), other_owner ? 8765 : ::getegid()),
              0);
    ::chmod(Prog("FILE1.DLL").c_str(), 0666 & ~mask);
    os2::ResetFaults();
    EXPECT_EQ(UpgradeVeltaVersion(), 1);
    EXPECT_EQ(os2::CallCount(os2::Op::Attrib), other_owner ? 2u : 1u);
    struct stat st;
    ASSERT_EQ(::stat(Prog("FILE1.DLL").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
    EXPECT_EQ(st.st_uid, other_owner ? 4321u : ::geteuid());
    EXPECT_EQ(st.st_gid, other_owner ? 8765u : ::getegid());
  }
}

// Another process holds a lock on the file until it is released.
std::unique_ptr<os2test::HolderProcess> HoldLock(const std::string& path) {
  auto holder = std::make_unique<os2test::HolderProcess>([&] {
    const int fd = ::open(path.c_str(), O_RDONLY);
    return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
  });
  EXPECT_TRUE(holder->held());
  return holder;
}

TEST_F(Run, AFileInUseStopsTheCommitBeforeItsFirstEntry) {
  // Taken into use after the verification: found before anything is
  // deleted, so that the installation stays one release.
  auto files = FiveFiles();
  InstallPackage(files, true);
  WriteHost(Prog("UPTMP009.TMP"), BytesOf("not this run's"));
  auto holder = HoldLock(Prog("FILE3.DLL"));

  EXPECT_EQ(UpgradeVeltaVersion(), 0);
  holder->Release();
  EXPECT_EQ(ProgramDirectory(),
            (Lines{"FILE1.DLL", "FILE2.DLL", "FILE3.DLL", "FILE4.DLL", "FILE5.DLL", "UPTMP009.TMP"}));
  ExpectRelease(files, true);
  const Lines log = LogBody();
  EXPECT_EQ(Lines(log.begin() + 10, log.end()), (Lines{"\tFailed to remove src file FILE3.DLL."}));
}

TEST_F(Run, AnEmptyTemporaryFileTakesItsFileAway) {
  std::vector<ReleaseFile> files = {TextFile("A.DLL", "old a", "new a"), TextFile("OBSOLETE.DAT", "going", "")};
  InstallPackage(files, true);
  WriteHost(Prog("UPTMP003.TMP"), BytesOf("a higher number"));

  EXPECT_EQ(UpgradeVeltaVersion(), 1);
  EXPECT_EQ(ProgramDirectory(), (Lines{"A.DLL", "UPTMP003.TMP"}));
  EXPECT_EQ(LogBody(), Join({Upgraded("A.DLL"), Upgraded("OBSOLETE.DAT"), Renamed(1, "A.DLL")}));
}

// A step of the commit that is refused takes back the entries already
// committed: the installation is the release it was.
TEST_F(Run, ARefusedStepOfTheCommitUndoesIt) {
  auto files = FiveFiles();
  files.resize(3);
  InstallPackage(files, true);
  ::chmod(Prog("FILE1.DLL").c_str(), 0555);
  os2::FailNthOn(os2::Op::Rename, "FILE2.DLL", 1, EIO);  // file 2's move into place

  EXPECT_EQ(UpgradeVeltaVersion(), 0);
  for (const auto& f : files) EXPECT_TRUE(ReadHost(Prog(f.name)) == *f.old_bytes) << f.name;
  EXPECT_EQ(ProgramDirectory(), (Lines{"FILE1.DLL", "FILE2.DLL", "FILE3.DLL"}));
  EXPECT_EQ(ModeOf(Prog("FILE1.DLL")) & 0222, 0u);
  const Lines log = LogBody();
  EXPECT_EQ(Lines(log.end() - 4, log.end()),
            (Lines{"\tRenamed UPTMP001.TMP to FILE1.DLL.", "\tFailed to rename temp file UPTMP002.TMP to FILE2.DLL.",
                   "\tMoved FILE1.DLL back to UPTMP001.TMP.", "\tMoved UPOLD001.TMP back to FILE1.DLL."}));
}

// A package whose list the file table cannot hold is refused before any
// file is touched.
TEST_F(Run, AMalformedFileListIsRefused) {
  const std::string kDamaged = "The package is damaged or not genuine: ";
  auto files = FiveFiles();
  files.resize(3);
  struct Case {
    const char* name;
    std::function<void(ByteVector&)> edit;
    std::string line;
  } cases[] = {
      {"NumberUsedTwice", [](ByteVector& v) { v[84 + 12 + 10 + 8] = 1; },
       kDamaged + "the file list does not number its files 1 to 3 exactly once."},
      {"NumberZero", [](ByteVector& v) { v[84 + 8] = 0; },
       kDamaged + "the file list does not number its files 1 to 3 exactly once."},
      {"NumberAboveN", [](ByteVector& v) { v[84 + 8] = 4; },
       kDamaged + "the file list does not number its files 1 to 3 exactly once."},
      {"ListCutShort", [](ByteVector& v) { v.resize(v.size() - 3); },
       kDamaged + "item 3 runs past the version resource."},
      {"MoreThan255Files", [](ByteVector& v) { v[76] = 0, v[77] = 1; },  // 256
       kDamaged + "it lists 256 files; at most 255 fit."},
      {"EntryNamesAnotherFile", [](ByteVector& v) { v[84 + 12] = 'X'; },
       kDamaged + "the file entry 1 does not name XILE1.DLL as the file list does."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakePackage(files);
    builder::PackageContents contents;
    for (const auto& f : files) contents.files.push_back(PackageFileFor(f));
    ByteVector version = builder::VersionResource(contents);
    c.edit(version);
    Resources().Add(RT_RCDATA, 1, version);
    InstallModule();
    InstallRelease(files, true);
    const std::size_t before = LogBody().size();
    EXPECT_EQ(UpgradeVeltaVersion(), 0);
    ExpectRelease(files, true);
    EXPECT_EQ(ProgramDirectory().size(), 3u);
    EXPECT_EQ(LogBody().size(), before + 1);
    EXPECT_EQ(LogBody().back(), c.line);
  }
}

}  // namespace

namespace {

// The power goes in the middle of the commit: the next start finishes it
// from the journal, whichever entry it had reached.
TEST_F(Run, ACrashInTheCommitIsFinishedAtTheNextStart) {
  auto files = FiveFiles();
  MakePackage(files);
  InstallModule();
  for (const char* at : {"FILE1.DLL", "FILE3.DLL", "FILE5.DLL"}) {
    SCOPED_TRACE(at);
    InstallRelease(files, true);
    ExpectTheRunCrashesAt(os2::Op::Rename, at);
    EXPECT_TRUE(std::filesystem::exists(Prog("UPVELTA.JNL")));
    const std::size_t before = LogBody().size();
    EXPECT_EQ(RecoverInstallation(), 1);
    ExpectRelease(files, false);
    EXPECT_EQ(ProgramDirectory().size(), 5u);
    const Lines log = LogBody();
    EXPECT_EQ(log[before], "An interrupted run had begun its commit; finishing it.");
    EXPECT_EQ(log.back(), "The interrupted run has been finished.");
  }
}

// A journal that names a file whose new contents exist nowhere cannot be
// carried out: the run is refused and nothing is changed.
TEST_F(Run, AJournalThatCannotBeCarriedOutChangesNothing) {
  auto files = FiveFiles();
  files.resize(2);
  InstallPackage(files, true);
  ExpectTheRunCrashesAt(os2::Op::Rename, "FILE2.DLL");
  WriteHost(Prog("UPTMP002.TMP"), BytesOf("damaged"));
  const auto before = ProgramDirectory();
  EXPECT_EQ(RecoverInstallation(), 0);
  EXPECT_EQ(UpgradeVeltaVersion(), 0);
  EXPECT_EQ(ProgramDirectory(), before);
  EXPECT_EQ(dir.Read("PROG/UPTMP002.TMP"), "damaged");
  EXPECT_EQ(LogBody().back(), "The interrupted run could not be carried out; nothing more has been changed.");
}

// Cut short in the rebuild, after an upgrade moved a file aside and a
// revert restored a backup: the next start puts both back.
TEST_F(Run, ACrashInTheRebuildIsUndoneAtTheNextStart) {
  std::vector<ReleaseFile> files = {ReplacedWhole("WHOLE.DAT", "old whole file", "the new whole file"),
                                    Withdrawn("GONE.HLP", "withdrawn help"), TextFile("LAST.DLL", "old", "new")};
  InstallPackage(files, true);
  ExpectTheRunCrashesAt(os2::Op::Open, "LAST.DLL");
  EXPECT_EQ(RecoverInstallation(), 1);
  ExpectRelease(files, true);
  EXPECT_EQ(ProgramDirectory(), (Lines{"GONE.HLP", "LAST.DLL", "WHOLE.DAT"}));

  // The revert, cut short after both backups were restored.
  EXPECT_EQ(UpgradeVeltaVersion(), 1);
  giMode = MODE_REVERT;
  ExpectTheRunCrashesAt(os2::Op::Open, "LAST.DLL");
  EXPECT_EQ(RecoverInstallation(), 1);
  EXPECT_EQ(ProgramDirectory(), (Lines{"GONE002.ZQV", "LAST.DLL", "WHOLE.DAT", "WHOLE001.ZQV"}));
  EXPECT_EQ(dir.Read("PROG/WHOLE001.ZQV"), "old whole file");
  EXPECT_EQ(dir.Read("PROG/GONE002.ZQV"), "withdrawn help");
  EXPECT_EQ(dir.Read("PROG/WHOLE.DAT"), "the new whole file");
}

}  // namespace

namespace {

void RemoveAllIn(const std::string& path) {
  std::vector<std::filesystem::path> names;
  for (const auto& e : std::filesystem::directory_iterator(path)) names.push_back(e.path());
  for (const auto& p : names) std::filesystem::remove(p);
}

// The program directory's files as they stand (contents, modes, dates),
// put back as often as a test needs them.
class SavedDirectory {
 public:
  explicit SavedDirectory(const std::string& path) : path_(path) {
    for (const auto& e : std::filesystem::directory_iterator(path_))
      files_.push_back({e.path().filename().string(), ReadHost(e.path()), e.status().permissions(),
                        std::filesystem::last_write_time(e.path())});
  }
  void Restore() const {
    RemoveAllIn(path_);
    for (const File& f : files_) {
      const std::filesystem::path p = std::filesystem::path(path_) / f.name;
      WriteHost(p, f.bytes);
      std::filesystem::permissions(p, f.perms);
      std::filesystem::last_write_time(p, f.time);
    }
  }
  const ByteVector& Bytes(const std::string& name) const {
    for (const File& f : files_)
      if (f.name == name) return f.bytes;
    throw std::runtime_error(name + " was not saved");
  }

 private:
  struct File {
    std::string name;
    ByteVector bytes;
    std::filesystem::perms perms;
    std::filesystem::file_time_type time;
  };
  std::string path_;
  std::vector<File> files_;
};

// Where each record of a journal's text ends: after its "END" line.
std::vector<std::size_t> RecordEnds(const ByteVector& journal) {
  std::vector<std::size_t> ends;
  for (std::size_t line = 0; line < journal.size();) {
    const auto nl = std::find(journal.begin() + std::ptrdiff_t(line), journal.end(), '\n');
    const std::size_t next = std::size_t(nl - journal.begin()) + 1;
    if (std::string(journal.begin() + std::ptrdiff_t(line), nl).starts_with("END ")) ends.push_back(next);
    line = next;
  }
  return ends;
}

enum class Recovery { Refused, Undone, Finished };

class Journal : public Run {
 protected:
  // The directory as `crashed` holds it with its journal replaced by
  // `journal`: the next start refuses the run and changes nothing, undoes
  // the rebuild or finishes the commit.
  void ExpectRecovery(const SavedDirectory& crashed, const ByteVector& journal, Recovery expected,
                      const std::vector<ReleaseFile>& files) {
    crashed.Restore();
    WriteHost(Prog("UPVELTA.JNL"), journal);
    const Lines before = ProgramDirectory();
    const std::size_t logged = LogBody().size();
    EXPECT_EQ(RecoverInstallation(), expected == Recovery::Refused ? 0 : 1);
    const Lines log = LogBody();
    ASSERT_GT(log.size(), logged);
    switch (expected) {
      case Recovery::Refused:
        EXPECT_EQ(ProgramDirectory(), before);
        EXPECT_EQ(log[logged], "The journal UPVELTA.JNL of an interrupted run cannot be read.");
        break;
      case Recovery::Undone:
      case Recovery::Finished:
        ExpectRelease(files, expected == Recovery::Undone);
        EXPECT_EQ(ProgramDirectory().size(), files.size());
        EXPECT_EQ(log[logged], expected == Recovery::Undone
                                   ? "An interrupted run had not reached its commit; undoing it."
                                   : "An interrupted run had begun its commit; finishing it.");
        break;
    }
  }
};

// Cut short at the commit's first step, after its record was added: the
// journal holds the rebuild's record and the commit's, and either can be
// carried out.  A first record that is not whole refuses the run; a second
// cut short at any length, or with any of its bytes lost (zero, as blocks
// that never reached the disk read), was never flushed and the rebuild is
// undone; only the whole second record finishes the commit.
TEST_F(Journal, TheLastWholeRecordIsTheStateOfTheRun) {
  auto files = FiveFiles();
  InstallPackage(files, true);
  ExpectTheRunCrashesAt(os2::Op::Link, "FILE1.DLL");
  const SavedDirectory crashed(Prog(""));
  const ByteVector journal = crashed.Bytes("UPVELTA.JNL");
  const std::vector<std::size_t> ends = RecordEnds(journal);
  ASSERT_EQ(ends.size(), 2u);
  ASSERT_EQ(ends[1], journal.size());

  for (std::size_t cut = 0; cut <= journal.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const Recovery expected = cut < ends[0]          ? Recovery::Refused
                              : cut < journal.size() ? Recovery::Undone
                                                     : Recovery::Finished;
    ExpectRecovery(crashed, ByteVector(journal.begin(), journal.begin() + std::ptrdiff_t(cut)), expected, files);
  }
  for (std::size_t lost = ends[0]; lost < journal.size(); ++lost) {
    SCOPED_TRACE("byte lost at " + std::to_string(lost));
    ByteVector damaged = journal;
    damaged[lost] = 0;
    ExpectRecovery(crashed, damaged, Recovery::Undone, files);
  }
}

// A commit that failed and was undone adds the rebuild's record again: a
// run cut short in its clean-up is undone.  That third record cut short
// leaves the commit's, which finishes the commit from the temporary files
// the undoing put back.
TEST_F(Journal, AnUndoneCommitsRecordTakesTheRunBackToItsRebuild) {
  auto files = FiveFiles();
  InstallPackage(files, true);
  EXPECT_EXIT(
      {
        os2::FailNthOn(os2::Op::Rename, "FILE3.DLL", 1, EIO);
        os2::CrashAtNthOn(os2::Op::Remove, "UPTMP001.TMP", 1);
        UpgradeVeltaVersion();
        std::exit(0);
      },
      ::testing::ExitedWithCode(os2::kCrashStatus), "");
  const SavedDirectory crashed(Prog(""));
  const ByteVector journal = crashed.Bytes("UPVELTA.JNL");
  const std::vector<std::size_t> ends = RecordEnds(journal);
  ASSERT_EQ(ends.size(), 3u);
  ASSERT_EQ(ends[2], journal.size());

  for (std::size_t cut = ends[1]; cut <= journal.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    ExpectRecovery(crashed, ByteVector(journal.begin(), journal.begin() + std::ptrdiff_t(cut)),
                   cut < journal.size() ? Recovery::Finished : Recovery::Undone, files);
  }
}

// The phase-B journal of one file, as a run writes it first.
std::unique_ptr<JOURNAL> OneFileJournal() {
  auto j = std::make_unique<JOURNAL>();
  j->bPhase = JOURNAL_REBUILD;
  j->iMode = MODE_UPGRADE;
  j->dwCount = 1;
  j->aEntry[0] = {1, OP_UPGRADE, 0, 100, 0x1234abcd, 120, 0xfeed0001, "FILE1.DLL"};
  return j;
}

// A record is added only to the journal file the run wrote, as the run
// left it: one removed, replaced, grown, given a second name or put behind
// a link fails the write as any failed write does, and is left as it is.
TEST_F(Journal, ARecordIsAddedOnlyToTheFileTheRunWrote) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void()> change;
    bool added;
  } cases[] = {
      {"Untouched", [] {}, true},
      {"Removed", [&] { fs::remove(Prog("UPVELTA.JNL")); }, false},
      {"ReplacedByACopy",
       [&] {
         fs::copy_file(Prog("UPVELTA.JNL"), Prog("COPY.JNL"));
         fs::rename(Prog("COPY.JNL"), Prog("UPVELTA.JNL"));
       },
       false},
      {"Grown", [&] { std::ofstream(Prog("UPVELTA.JNL"), std::ios::app) << "\n"; }, false},
      {"CutShort", [&] { fs::resize_file(Prog("UPVELTA.JNL"), fs::file_size(Prog("UPVELTA.JNL")) - 1); }, false},
      {"SecondName", [&] { fs::create_hard_link(Prog("UPVELTA.JNL"), Prog("OTHER.JNL")); }, false},
      {"BehindALink",
       [&] {
         fs::rename(Prog("UPVELTA.JNL"), Prog("OTHER.JNL"));
         fs::create_symlink("OTHER.JNL", Prog("UPVELTA.JNL"));
       },
       false},
      {"RemovedByTheRun", [&] { ASSERT_TRUE(RemoveJournal()); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveAllIn(Prog(""));
    auto j = OneFileJournal();
    ASSERT_TRUE(WriteJournal(j.get()));
    c.change();
    const Lines before = ProgramDirectory();
    const ByteVector text = ReadHost(Prog("UPVELTA.JNL"));
    const std::size_t logged = LogBody().size();
    j->bPhase = JOURNAL_COMMIT;
    j->aEntry[0].dwFlags = JE_PUT;
    EXPECT_EQ(AppendJournal(j.get()), c.added);
    EXPECT_EQ(ProgramDirectory(), before);
    auto read = std::make_unique<JOURNAL>();
    if (c.added) {
      EXPECT_EQ(LogBody().size(), logged);
      ASSERT_EQ(ReadJournal(read.get()), 1);
      EXPECT_EQ(read->bPhase, JOURNAL_COMMIT);
      EXPECT_EQ(read->aEntry[0].dwFlags, ULONG(JE_PUT));
      EXPECT_STREQ(read->aEntry[0].canName, "FILE1.DLL");
      EXPECT_EQ(RecordEnds(ReadHost(Prog("UPVELTA.JNL"))).size(), 2u);
    } else {
      ASSERT_EQ(LogBody().size(), logged + 1);
      EXPECT_EQ(LogBody().back(), "\tFailed to write the journal UPVELTA.JNL.");
      EXPECT_TRUE(ReadHost(Prog("UPVELTA.JNL")) == text);
    }
  }
}

// The largest records a run writes (255 entries, names of 255 characters,
// every number at its widest), three of them as a commit that was undone
// leaves them, are read whole; a file larger than the reader's room is
// refused rather than read in part.
TEST_F(Journal, TheLargestJournalIsReadWholeAndALargerFileIsRefused) {
  auto j = std::make_unique<JOURNAL>();
  j->bPhase = JOURNAL_REBUILD;
  j->iMode = MODE_REVERT;
  j->dwCount = MAX_FILEENTRIES;
  for (ULONG i = 0; i < MAX_FILEENTRIES; ++i) {
    JOURNALENTRY& e = j->aEntry[i];
    e = {i + 1, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, ""};
    std::snprintf(e.canName, sizeof e.canName, "%03lu%s", (unsigned long)(i + 1), std::string(252, 'n').c_str());
  }
  ASSERT_TRUE(WriteJournal(j.get()));
  j->bPhase = JOURNAL_COMMIT;
  ASSERT_TRUE(AppendJournal(j.get()));
  j->bPhase = JOURNAL_REBUILD;
  j->aEntry[MAX_FILEENTRIES - 1].dwFlags = JE_DROP;  // only the third record says so
  ASSERT_TRUE(AppendJournal(j.get()));
  ASSERT_EQ(RecordEnds(ReadHost(Prog("UPVELTA.JNL"))).size(), 3u);

  auto read = std::make_unique<JOURNAL>();
  ASSERT_EQ(ReadJournal(read.get()), 1);
  EXPECT_EQ(read->bPhase, JOURNAL_REBUILD);
  EXPECT_EQ(read->iMode, MODE_REVERT);
  ASSERT_EQ(read->dwCount, ULONG(MAX_FILEENTRIES));
  for (ULONG i = 0; i < MAX_FILEENTRIES; ++i) {
    const JOURNALENTRY& e = read->aEntry[i];
    ASSERT_EQ(e.dwNum, i + 1);
    ASSERT_EQ(std::string(e.canName), std::string(j->aEntry[i].canName));
    ASSERT_EQ(e.dwNewCksm, 0xFFFFFFFFu);
  }
  EXPECT_EQ(read->aEntry[MAX_FILEENTRIES - 1].dwFlags, ULONG(JE_DROP));

  std::ofstream(Prog("UPVELTA.JNL"), std::ios::app) << "\n";  // a fourth record torn at once
  EXPECT_EQ(ReadJournal(read.get()), 1);
  EXPECT_EQ(read->aEntry[MAX_FILEENTRIES - 1].dwFlags, ULONG(JE_DROP));
  std::ofstream(Prog("UPVELTA.JNL"), std::ios::app) << std::string(100000, '\n');
  EXPECT_EQ(ReadJournal(read.get()), -1);
}

// Every call of an append that fails (the directory's flush, the open, the
// write, the file's flush, the close; a write that stores only part of the
// record, at every length): the append fails with the write's line, and
// the journal reads as it did before, but for a close that fails after the
// record was flushed, which leaves it whole.
TEST_F(Journal, AFailedAppendLeavesTheJournalAsItWas) {
  auto read = std::make_unique<JOURNAL>();
  // The append with `arm` armed after the first record was written; how
  // many calls of `op` it made, and the journal read after it into *read.
  const auto appendAndRead = [&](os2::Op op, const std::function<void()>& arm, uint64_t* calls) {
    os2::ResetFaults();
    RemoveAllIn(Prog(""));
    auto j = OneFileJournal();
    EXPECT_TRUE(WriteJournal(j.get()));
    j->bPhase = JOURNAL_COMMIT;
    const Lines before = LogBody();
    const uint64_t start = os2::CallCount(op);
    arm();
    const BYTE added = AppendJournal(j.get());
    *calls = os2::CallCount(op) - start;
    os2::ResetFaults();
    EXPECT_EQ(ReadJournal(read.get()), 1);
    EXPECT_EQ(LogBody(), added ? before : Join({before, {"\tFailed to write the journal UPVELTA.JNL."}}));
    return added;
  };
  struct Kind {
    os2::Op op;
    int error;
  } kinds[] = {{os2::Op::Sync, EIO}, {os2::Op::Open, EMFILE}, {os2::Op::Write, ENOSPC}, {os2::Op::Close, EIO}};
  for (const Kind& k : kinds) {
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE(std::string(os2::OpName(k.op)) + " " + std::to_string(n));
      uint64_t calls = 0;
      const BYTE added = appendAndRead(
          k.op, [&] { os2::FailNth(k.op, n, k.error); }, &calls);
      if (calls < n) {
        EXPECT_TRUE(added);
        EXPECT_EQ(read->bPhase, JOURNAL_COMMIT);
        break;
      }
      EXPECT_FALSE(added);
      EXPECT_EQ(read->bPhase, k.op == os2::Op::Close ? JOURNAL_COMMIT : JOURNAL_REBUILD);
    }
  }
  const std::vector<std::size_t> ends = RecordEnds(ReadHost(Prog("UPVELTA.JNL")));
  ASSERT_EQ(ends.size(), 2u);
  for (uint64_t stored = 0; stored < ends[1] - ends[0]; ++stored) {
    SCOPED_TRACE("stored " + std::to_string(stored));
    uint64_t calls = 0;
    EXPECT_FALSE(appendAndRead(
        os2::Op::Write, [&] { os2::ShortWriteNth(1, stored, ENOSPC); }, &calls));
    EXPECT_EQ(read->bPhase, JOURNAL_REBUILD);
    EXPECT_EQ(ReadHost(Prog("UPVELTA.JNL")).size(), ends[0]);
  }
}

}  // namespace

namespace {

// Only a file that is not there is passed over; one that is there and
// cannot be read, or a product name that is no file, fails the run before
// the commit.  A file whose name differs only in case is another file.
TEST_F(Run, WhatStandsUnderAProductNameMustBeItsFile) {
  auto files = FiveFiles();
  files.resize(2);
  MakePackage(files);
  InstallModule();
  struct Case {
    const char* name;
    std::function<void()> set;
    std::string line;
  } cases[] = {
      {"Unreadable", [&] { ::chmod(Prog("FILE2.DLL").c_str(), 0); }, "\t\tFailed to open the src file FILE2.DLL."},
      {"OpenRefused", [&] { os2::FailNthOn(os2::Op::Open, "FILE2.DLL", 1, EIO); },
       "\t\tFailed to open the src file FILE2.DLL."},
      {"Directory",
       [&] {
         std::filesystem::remove(Prog("FILE2.DLL"));
         std::filesystem::create_directory(Prog("FILE2.DLL"));
       },
       "\t\tFILE2.DLL is not a file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Prog("FILE2.DLL"));
    InstallRelease(files, true);
    c.set();
    EXPECT_EQ(UpgradeVeltaVersion(), 0);
    EXPECT_TRUE(ReadHost(Prog("FILE1.DLL")) == *files[0].old_bytes);
    EXPECT_EQ(LogBody().back(), c.line);
    ::chmod(Prog("FILE2.DLL").c_str(), 0755);
  }

  // A case twin is neither read nor replaced: the product's file is missing.
  std::filesystem::remove_all(Prog("FILE2.DLL"));
  InstallRelease({files[0]}, true);
  WriteHost(Prog("file2.dll"), *files[1].old_bytes);
  EXPECT_EQ(UpgradeVeltaVersion(), 1);
  EXPECT_TRUE(ReadHost(Prog("file2.dll")) == *files[1].old_bytes);
  EXPECT_EQ(ProgramDirectory(), (Lines{"FILE1.DLL", "file2.dll"}));
}

// A temporary file whose writing did not go through whole is read back
// through its own stream and judged by what it holds.  Whichever write of
// the run falls short (the journal's, a log line's, a rebuilt file's), the
// run ends with the new release exact or fails with the release as it was
// and nothing of its own left; a rebuilt file cut short fails at its final
// checksum.  The empty file is written by no write at all.
TEST_F(Run, ATemporaryFileWrittenInPartIsJudgedByWhatItHolds) {
  std::vector<ReleaseFile> files = {
      TextFile("A.DLL", "old a " + std::string(3000, 'a'), "new a " + std::string(4000, 'b')),
      TextFile("OBSOLETE.DAT", "going", "")};
  InstallPackage(files, true);
  bool failedAtTheChecksum = false;
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    InstallRelease(files, true);
    os2::ResetFaults();
    os2::ShortWriteNth(n, 1, ENOSPC);
    const LONG result = UpgradeVeltaVersion();
    const bool reached = os2::CallCount(os2::Op::Write) >= n;
    os2::ResetFaults();
    if (result == 1) {
      ExpectRelease({files[0]}, false);
      EXPECT_EQ(ProgramDirectory(), Lines{"A.DLL"});  // the empty file took its entry's away
    } else {
      ExpectRelease(files, true);
      EXPECT_EQ(ProgramDirectory(), (Lines{"A.DLL", "OBSOLETE.DAT"}));
      const Lines log = LogBody();
      if (!log.empty() && log.back().find("New file (UPTMP001.TMP) failed at final checksum.") == 0)
        failedAtTheChecksum = true;
    }
    if (!reached) {
      EXPECT_EQ(result, 1);
      break;
    }
  }
  EXPECT_TRUE(failedAtTheChecksum);
}

}  // namespace

namespace {

// The size of a temporary file decides whether its entry is replaced or
// taken away; a size that cannot be read is no size of 0, and the commit
// stops before it deletes the installed file.
TEST_F(Run, ATemporaryFileWhoseSizeCannotBeReadIsNotTakenForEmpty) {
  // The commit reads the size from the temporary file's status, the first
  // status query of it by name.
  ExpectOpenOfTheTemporaryFileFails(1, "\tFailed to read the size of UPTMP001.TMP.", os2::Op::Stat);
}

}  // namespace

namespace {

// A temporary file that this run built and that the commit does not find
// has not gone away by itself: the entry is not left as it is under a
// successful result.
TEST_F(Run, ABuiltTemporaryFileThatCannotBeFoundFailsTheCommit) {
  // The commit looks for it by its status, the first status query of it by
  // name (its trial opens the installed file alone when that can be changed).
  ExpectOpenOfTheTemporaryFileFails(1, "\tFailed to find temp file UPTMP001.TMP.", os2::Op::Stat, ENOENT);
}

}  // namespace

namespace {

// Without a journal, temporary files of the package's entries are known by
// their CRC-32: one holding a file whose name is missing takes the name,
// one repeating an intact file goes, anything else stays.
TEST_F(Run, WithoutAJournalLeftoversAreKnownByTheirChecksum) {
  auto files = FiveFiles();
  files.resize(4);
  InstallPackage(files, false);
  std::filesystem::rename(Prog("FILE2.DLL"), Prog("UPTMP002.TMP"));  // the only copy
  WriteHost(Prog("UPTMP003.TMP"), *files[2].old_bytes);              // a copy of a release's file
  WriteHost(Prog("UPTMP004.TMP"), BytesOf("someone else's"));        // not the package's
  EXPECT_EQ(RecoverInstallation(), 1);
  EXPECT_EQ(ProgramDirectory(), (Lines{"FILE1.DLL", "FILE2.DLL", "FILE3.DLL", "FILE4.DLL", "UPTMP004.TMP"}));
  EXPECT_TRUE(ReadHost(Prog("FILE2.DLL")) == *files[1].new_bytes);
  EXPECT_EQ(dir.Read("PROG/UPTMP004.TMP"), "someone else's");
  const Lines log = LogBody();
  EXPECT_EQ(Lines(log.end() - 2, log.end()),
            (Lines{"\tMoved UPTMP002.TMP, left by an earlier run, to the missing FILE2.DLL.",
                   "\tRemoved UPTMP003.TMP, left by an earlier run."}));
}

// A temporary file that the recovery leaves, under the name of an entry
// the run builds nothing for (a file the same in both releases, a missing
// source), is neither committed nor removed, whether the run looks at the
// names itself or takes the recovery's record of them from the wizard.
TEST_F(Run, ALeftoverTheRunDidNotBuildIsNeitherCommittedNorRemoved) {
  std::vector<ReleaseFile> files = {TextFile("A.DLL", "old a", "new a"),
                                    TextFile("SAME.DAT", std::string(3000, 's'), std::string(3000, 's')),
                                    TextFile("GONE.DLL", "old gone", "new gone")};
  files[1].new_date = files[1].old_date;
  for (const BYTE bPrepared : {FALSE, TRUE}) {
    SCOPED_TRACE(int(bPrepared));
    InstallPackage(files, true);
    std::filesystem::remove(Prog("GONE.DLL"));
    WriteHost(Prog("UPTMP002.TMP"), BytesOf("someone else's"));
    WriteHost(Prog("UPTMP003.TMP"), BytesOf("not the package's"));
    if (bPrepared) {
      ASSERT_EQ(RecoverInstallation(), 1);
      gbRunPrepared = TRUE;
      // The commit answers from the recovery's record: it does not open
      // the name again (an open that failed would hide the file).
      os2::FailNthOn(os2::Op::Open, "UPTMP002.TMP", 1, EIO);
    }
    const std::size_t logBefore = LogBody().size();
    EXPECT_EQ(UpgradeVeltaVersion(), 1);
    EXPECT_FALSE(gbRunPrepared);
    EXPECT_EQ(ProgramDirectory(), (Lines{"A.DLL", "SAME.DAT", "UPTMP002.TMP", "UPTMP003.TMP"}));
    EXPECT_EQ(dir.Read("PROG/UPTMP002.TMP"), "someone else's");
    EXPECT_EQ(dir.Read("PROG/UPTMP003.TMP"), "not the package's");
    EXPECT_TRUE(ReadHost(Prog("A.DLL")) == *files[0].new_bytes);
    const Lines log = LogBody();
    EXPECT_EQ(
        Lines(log.begin() + logBefore + 6, log.end()),
        (Lines{"\tUPTMP002.TMP was not made by this run; it is left as it is.",
               "\tUPTMP003.TMP was not made by this run; it is left as it is.", "\tRenamed UPTMP001.TMP to A.DLL."}));
    std::filesystem::remove(Prog("UPTMP002.TMP"));
    std::filesystem::remove(Prog("UPTMP003.TMP"));
    os2::ResetFaults();
  }
}

}  // namespace
