// Identification and verification over packages written by the builder's
// package writer and installations laid out on scratch drives: the mode
// decision, the space test, verification with its two log lines and the
// gauge, and the damaged-package cases.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "builder/writer/writer.h"
#include "env/log.h"
#include "os2/layer.h"
#include "os2/pmlayer.h"
#include "os2/tests/pm_fixture.h"
#include "package/package.h"
#include "release/release.h"
#include "os2/os2.h"
#include "os2/tests/holder.h"
#include "shell/globals.h"

// Builds package modules, lays out files in C:\VELTA and calls the release code on them, then
// compares what comes back: the return code, giMode, the gauge messages, the log lines and the
// message boxes. The release code takes its surroundings from globals, so the fixture sets them
// before a test and puts them back after it. Package must run before an identification or
// verification, since the version resource is read from the module it registers. Tests that run a
// table of cases share one fixture, so their loops reset whatever the case before could have left
// behind. The log stream below is reached directly because it has to be flushed before it is read
// and closed before its file is replaced.
extern FILE* gfLogFile;

namespace {

using os2test::ScratchDir;
namespace fs = std::filesystem;

// Answers every box with OK and keeps what it showed.
class BoxRecorder final : public os2::Display {
 public:
  void DialogStarted(const os2::DialogView&) override {}
  void PageChanged(const os2::DialogView&) override {}
  void DialogEnded(const os2::DialogView&, ULONG) override {}
  // Only a copy of the view is kept, so a test can look at text, caption and style after the call
  // that showed the box has returned.
  ULONG AnswerMessageBox(const os2::MessageBoxView& box, os2::Desktop&) override {
    boxes.push_back(box);
    return MBID_OK;
  }
  void MessageBoxEnded(const os2::MessageBoxView&, ULONG) override {}
  os2::Turn Poll(os2::Waiting waiting, os2::Desktop&) override {
    // A busy program is left to carry on; in any other kind of wait the display gives up, as no
    // user will ever act here.
    return waiting == os2::Waiting::WhileBusy ? os2::Turn::Nothing : os2::Turn::GaveUp;
  }
  std::vector<os2::MessageBoxView> boxes;
};

// Global because a window procedure has no way to the fixture. It outlives a test, so SetUp clears
// it, and so do the tests that compare a second run.
std::vector<std::pair<ULONG, ULONG>> gGauge;  // (command, value) as the gauge received them
// Stands in for the real gauge behind ghProgress1. What ggSend passes arrives as WM_COMMAND with
// the command in mp1 and the value in mp2: 102 is the range and 103 the position, so three files
// that pass give (102,3), (103,1), (103,2), (103,3).
MRESULT GaugeProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  if (msg == WM_COMMAND) {
    gGauge.emplace_back(LONGFROMMP(mp1), LONGFROMMP(mp2));
    return 0;
  }
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

// Taken from zlib and not from the release code, so a mistake in GetFreshFileChecksum cannot
// cancel itself out. No bytes give 0, which the case of the empty A.EXE relies on.
uint32_t Crc(const std::string& bytes) {
  return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size())));
}

std::string Hex(uint32_t v) {  // as the C library's "%#lx" shows it
  std::ostringstream out;
  // The # flag of printf adds no prefix to zero, while the stream below would give "0x0" and fail
  // the comparison with the log.
  if (v == 0) return "0";
  out << "0x" << std::hex << v;
  return out.str();
}

// One file of the package: its two releases' contents and its operation.
struct Listed {
  std::string name, oldBytes, newBytes;
  uint32_t operation = OP_UPGRADE;
};

constexpr const char* kNoVersion =
    "There are no version resources in this executable. It is either corrupt or built wrong.";

class Identify : public os2test::PmTest {
 protected:
  // The order matters: the drives and TEMP must be set before LogInit, which puts its log in
  // C:\TEMP, and the drives before the current directory is changed to a path on C:.
  void SetUp() override {
    PmTest::SetUp();
    ghab = hab;
    // Shared with the layer, so the recorder stays readable here while it serves as the display.
    boxes = std::make_shared<BoxRecorder>();
    os2::SetDisplay(boxes);
    ASSERT_TRUE(WinRegisterClass(hab, "TESTGAUGE", GaugeProc, 0, 0));
    ghProgress1 =
        WinCreateWindow(HWND_DESKTOP, "TESTGAUGE", "", 0, 0, 0, 100, 10, NULLHANDLE, HWND_TOP, 1, nullptr, nullptr);
    gGauge.clear();

    fs::create_directories(dir / "c/VELTA");
    fs::create_directories(dir / "d/VELTA");
    os2::ConfigureDrives("C=" + (dir / "c") + ";D=" + (dir / "d"));
    ASSERT_TRUE(os2::ConfigureFreeSpace("C=1000000;D=1000000"));
    ::setenv("TEMP", "C:\\TEMP", 1);
    // The message table gets pointers into the fixture's own buffers, 1 being the caption and 29
    // the text for a missing version resource. That text is 87 characters and its NUL, which fit
    // the 100 bytes of noVersion.
    std::strcpy(noVersion, kNoVersion);
    gpStrings[1] = caption;
    gpStrings[29] = noVersion;
    ASSERT_TRUE(LogInit());
    // A buffer of its own with room for a longer path, because the space test writes other program
    // directories over this one.
    gpVeltaProgram = static_cast<char*>(calloc(CCHMAXTEXT + 1, 1));
    std::strcpy(gpVeltaProgram, "C:\\VELTA");
    // Drive 3 is C:. Both the drive and its directory have to be current, since the item names
    // carry no path and are opened as they stand.
    ASSERT_EQ(DosSetDefaultDisk(3), NO_ERROR);
    ASSERT_EQ(DosSetCurrentDir(gpVeltaProgram), NO_ERROR);
    // VerifyVeltaVersion reads the mode but does not set it, so a test that verifies without
    // identifying first runs as an upgrade.
    giMode = MODE_UPGRADE;
  }
  void TearDown() override {
    if (gfLogFile) fclose(gfLogFile), gfLogFile = nullptr;
    // These point into the fixture, which is about to go, and must not be left for the next test.
    gpStrings[1] = gpStrings[29] = nullptr;
    std::free(gpVeltaProgram);
    gpVeltaProgram = nullptr;
    WinDestroyWindow(ghProgress1);
    ghProgress1 = ghab = NULLHANDLE;
    os2::SetOwnModuleFile("");
    os2::ConfigureFreeSpace("");
    fs::current_path(start);
    os2::ConfigureDrives("C=/");
    giMode = MODE_UPGRADE;
    PmTest::TearDown();
  }

  // Writes the package; `damage` may change its resources first.
  void Package(const std::vector<Listed>& files, std::function<void(container::ZipWriter&)> damage = {}) {
    // The writer works out the checks and the needed space from these records, so a package is
    // consistent unless `damage` breaks it afterwards. Sizes and checksums come from the two
    // contents, which are not stored themselves.
    builder::PackageContents contents;
    contents.oldLabel = "Release 1.0";
    contents.newLabel = "Release 2.0";
    for (const auto& f : files) {
      builder::PackageFile pf;
      pf.name = f.name;
      pf.operation = f.operation;
      pf.oldSize = uint32_t(f.oldBytes.size());
      pf.newSize = uint32_t(f.newBytes.size());
      pf.oldCrc = Crc(f.oldBytes);
      pf.newCrc = Crc(f.newBytes);
      // One record over the whole file, as long as the longer side:
      // identification never applies it, but its size must be one the
      // stream can produce.
      pf.totalDeltas = 1;
      // The record has a head of 20 bytes, with the old size at offset 12 and the new one at 16,
      // then one byte for each byte of the longer side. For "old a" and "new a, longer" that is 20
      // + 13 = 33 bytes.
      pf.deltas.assign(20 + std::max(f.oldBytes.size(), f.newBytes.size()), 0);
      std::memcpy(pf.deltas.data() + 12, &pf.oldSize, 4);
      std::memcpy(pf.deltas.data() + 16, &pf.newSize, 4);
      contents.files.push_back(pf);
    }
    container::ZipWriter zip;
    ASSERT_EQ(builder::WritePackage(contents, zip), "");
    if (damage) damage(zip);
    // A new file each time: the layer keeps a module it has mapped.
    const std::string module = dir / ("PKG" + std::to_string(++packages) + ".EXE");
    ASSERT_TRUE(zip.WriteFile(module));
    os2::SetOwnModuleFile(module);
  }
  // Adds or overwrites the files named and leaves others alone, so a case that needs a file to be
  // missing has to empty c/VELTA first.
  void Install(const std::map<std::string, std::string>& files) {
    for (const auto& [name, bytes] : files) dir.Write("c/VELTA/" + name, bytes);
  }
  std::vector<std::string> LogBody() {
    // The log is still open for writing here; without the flush, lines waiting in its buffer would
    // be missing from the file read below.
    fflush(gfLogFile);
    std::istringstream in(dir.Read("c/TEMP/UPGRADE.LOG"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Skips the six lines at the head of the log, so a log of eight lines gives the last two. The
    // minimum keeps the start within a log that is shorter, which then gives an empty list.
    return std::vector<std::string>(lines.begin() + std::min<std::ptrdiff_t>(6, std::ssize(lines)), lines.end());
  }

  ScratchDir dir;
  int packages = 0;
  std::shared_ptr<BoxRecorder> boxes;
  os2test::SavedEnv savedTemp{"TEMP"};
  // Read when the fixture is constructed, which is before SetUp changes the directory; TearDown
  // needs the earlier one.
  fs::path start = fs::current_path();
  char caption[16] = "Upgrade";
  char noVersion[100] = {};
};

// The order counts, as identification stops at the first file that matches. The contents all
// differ, so a checksum belongs to one file and one release only.
const std::vector<Listed> kThree = {
    {"A.EXE", "old a", "new a, longer"},
    {"B.DLL", "old b", "new b"},
    {"C.HLP", "old c", "new c"},
};

// In the case where A.EXE is foreign, its sum matches neither release and the loop goes on to
// B.DLL, whose old sum returns MODE_UPGRADE and so code 2. Where both sums are equal, the old one
// is compared first, and the new B.DLL after it is not reached.
TEST_F(Identify, TheFirstFileOfEitherReleaseSettlesTheMode) {
  struct Case {
    const char* what;
    std::vector<Listed> files;
    std::map<std::string, std::string> installed;
    LONG code, mode;
    std::vector<std::string> unreadable = {};
  } cases[] = {
      {"an empty list", {}, {}, 1, MODE_UNKNOWN},
      {"the old release", kThree, {{"A.EXE", "old a"}, {"B.DLL", "old b"}, {"C.HLP", "old c"}}, 2, MODE_UPGRADE},
      {"first missing, second new", kThree, {{"B.DLL", "new b"}, {"C.HLP", "old c"}}, 3, MODE_REVERT},
      {"first foreign, a later one old", kThree, {{"A.EXE", "foreign"}, {"B.DLL", "old b"}}, 2, MODE_UPGRADE},
      {"all missing", kThree, {}, 1, MODE_UNKNOWN},
      {"nothing matches", kThree, {{"A.EXE", "x"}, {"B.DLL", "y"}, {"C.HLP", "z"}}, 1, MODE_UNKNOWN},
      {"equal checksums decide for upgrade",
       {{"SAME.DAT", "same", "same"}, {"B.DLL", "old b", "new b"}},
       {{"SAME.DAT", "same"}, {"B.DLL", "new b"}},
       2,
       MODE_UPGRADE},
      {"operations 2 and 4 are passed over",
       {{"R.DLL", "old r", "new r", OP_REPLACE}, {"W.DLL", "old w", "new w", OP_WITHDRAW}, {"B.DLL", "old b", "new b"}},
       {{"R.DLL", "new r"}, {"W.DLL", "new w"}, {"B.DLL", "old b"}},
       2,
       MODE_UPGRADE},
      {"a file that cannot be read is passed over",
       kThree,
       {{"A.EXE", "new a, longer"}, {"B.DLL", "old b"}},
       2,
       MODE_UPGRADE,
       {"A.EXE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this a file installed by an earlier case could settle the mode of this one.
    fs::remove_all(dir / "c/VELTA");
    fs::create_directories(dir / "c/VELTA");
    Package(c.files);
    Install(c.installed);
    for (const auto& name : c.unreadable) fs::permissions(dir / ("c/VELTA/" + name), fs::perms::owner_write);
    // A value that is no mode, so a call that failed to set giMode would show, even where
    // MODE_UNKNOWN is expected.
    giMode = 99;
    char src[256] = "untouched", dst[256] = "untouched";
    EXPECT_EQ(IdentifyVeltaVersion(src, dst), c.code);
    EXPECT_EQ(giMode, c.mode);
    // The labels are copied before the mode is looked for, so they are filled in even when neither
    // release is found.
    EXPECT_STREQ(src, "Release 1.0");
    EXPECT_STREQ(dst, "Release 2.0");
  }
  EXPECT_TRUE(LogBody().empty());  // deciding the mode logs nothing
  EXPECT_TRUE(boxes->boxes.empty());
}

TEST_F(Identify, TheSpaceTestComesFirstOnTheProgramDirectorysDrive) {
  // 3 KB needed: the sum of the new sizes over 1024.
  Package({{"A.EXE", "old a", std::string(2048, 'a')}, {"B.DLL", "old b", std::string(1024, 'b')}});
  // One old file is enough for code 2 once the space test passes; B.DLL is missing and is not
  // needed.
  Install({{"A.EXE", "old a"}});
  struct Case {
    const char* what;
    std::string free;
    std::string program;
    LONG code;
    std::string src, dst;
  } cases[] = {
      {"free equals the need", "C=3;D=0", "C:\\VELTA", 2, "Release 1.0", "Release 2.0"},
      {"one KB short", "C=2;D=1000", "C:\\VELTA", 5, "2", "3"},
      {"the program directory's own drive", "C=1000;D=1", "D:\\VELTA", 5, "1", "3"},
      {"measured there, not on the current drive", "C=0;D=3", "D:\\VELTA", 2, "Release 1.0", "Release 2.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(os2::ConfigureFreeSpace(c.free));
    // Only the drive that is measured changes. The current directory stays C:\VELTA, so A.EXE is
    // still found there when the program directory names D:.
    std::strcpy(gpVeltaProgram, c.program.c_str());
    giMode = MODE_REVERT;
    char src[256] = "", dst[256] = "";
    EXPECT_EQ(IdentifyVeltaVersion(src, dst), c.code);
    EXPECT_EQ(src, c.src);
    EXPECT_EQ(dst, c.dst);
    // Code 5 returns before giMode is assigned, so the MODE_REVERT set above must survive;
    // otherwise the old A.EXE has made it MODE_UPGRADE.
    EXPECT_EQ(giMode, c.code == 5 ? MODE_REVERT : MODE_UPGRADE);  // a shortage leaves the mode alone
  }
}

// 5242880 KB are 5368709120 bytes; cut to 32 bits they would come out as 1048576 KB. 4294967301 KB
// is 2^32 + 5, which would shrink to 5 without the upper limit.
TEST_F(Identify, FreeSpaceIsCountedInKbWithoutA32BitWrap) {
  struct Case {
    std::string free;
    const char* dir;
    ULONG kb;
  } cases[] = {
      {"C=5242880;D=7", "C:\\VELTA", 5242880},  // 5 GiB: more than 32 bits of bytes
      {"C=5242880;D=7", "d:\\VELTA", 7},        // the drive the path names
      {"C=5242880;D=7", "\\VELTA", 5242880},    // no drive: the current one
      {"C=4294967301", "C:\\", 0xFFFFFFFFu},    // beyond 32 bits of KB: the largest count
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(os2::ConfigureFreeSpace(c.free));
    EXPECT_EQ(GetAvailableSpace(c.dir), c.kb) << c.free << " " << c.dir;
  }
  EXPECT_EQ(GetAvailableSpace("Q:\\NOWHERE"), 0u);  // a drive that is not there has no room

  // A need just under 4 GiB passes on a drive with 5 GiB free.
  ASSERT_TRUE(os2::ConfigureFreeSpace("C=5242880"));
  // Its real contents are tiny and it is never installed, so passing the space test shows as code
  // 1, neither release found, and failing it as code 5.
  Listed huge{"HUGE.DAT", "old", ""};
  Package({huge}, [](container::ZipWriter& zip) {
    auto version = *zip.Get(container::ResourceName(RT_RCDATA, 1));
    std::vector<uint8_t> bytes(version.begin(), version.end());
    const uint32_t need = 4194303;  // KB
    // Offset 80 of the version resource holds the needed space. It is overwritten because a real
    // need of this size would take a file of nearly 4 GiB.
    std::memcpy(bytes.data() + 80, &need, 4);
    zip.Add(RT_RCDATA, 1, bytes);
  });
  char src[256] = "", dst[256] = "";
  EXPECT_EQ(IdentifyVeltaVersion(src, dst), 1);
  // One KB less than the need: 4194303 > 4194302, so the call returns 5 with the free and the
  // needed KB as decimal text in place of the labels.
  ASSERT_TRUE(os2::ConfigureFreeSpace("C=4194302"));
  EXPECT_EQ(IdentifyVeltaVersion(src, dst), 5);
  EXPECT_STREQ(src, "4194302");
  EXPECT_STREQ(dst, "4194303");
}

TEST_F(Identify, VerificationProvesEachFileAndMovesTheGauge) {
  using Gauge = std::vector<std::pair<ULONG, ULONG>>;
  // Operations 2 and 4 stand between two ordinary files, so the gauge shows whether they are
  // counted, and a revert reaches them before B.DLL.
  const std::vector<Listed> mixed = {
      {"A.EXE", "old a", "new a"},
      {"R.DLL", "old r", "new r", OP_REPLACE},
      {"W.DLL", "old w", "new w", OP_WITHDRAW},
      {"B.DLL", "old b", "new b"},
  };
  struct Case {
    const char* what;
    std::vector<Listed> files;
    std::map<std::string, std::string> installed;
    LONG mode, result;
    std::vector<std::string> log;
    Gauge gauge;
  } cases[] = {
      {"an empty list", {}, {}, MODE_UPGRADE, 2, {}, {{102, 0}}},
      {"every file old",
       kThree,
       {{"A.EXE", "old a"}, {"B.DLL", "old b"}, {"C.HLP", "old c"}},
       MODE_UPGRADE,
       2,
       {},
       {{102, 3}, {103, 1}, {103, 2}, {103, 3}}},
      {"every file new, in revert",
       kThree,
       {{"A.EXE", "new a, longer"}, {"B.DLL", "new b"}, {"C.HLP", "new c"}},
       MODE_REVERT,
       2,
       {},
       {{102, 3}, {103, 1}, {103, 2}, {103, 3}}},
      {"missing files and operations 2 and 4 are passed over, but counted",
       mixed,
       {{"R.DLL", "foreign"}, {"W.DLL", "foreign"}, {"B.DLL", "old b"}},
       MODE_UPGRADE,
       2,
       {},
       {{102, 4}, {103, 1}, {103, 2}, {103, 3}, {103, 4}}},
      // A revert deletes what stands under their names: a changed copy fails.
      {"in revert, operation 2 is verified against the new release",
       mixed,
       {{"A.EXE", "new a"}, {"R.DLL", "foreign"}},
       MODE_REVERT,
       0,
       {"File R.DLL failed checksum. (Found " + Hex(Crc("foreign")) + ", Expected " + Hex(Crc("new r")) + ")"},
       {{102, 4}, {103, 1}}},
      {"in revert, so is operation 4",
       mixed,
       {{"A.EXE", "new a"}, {"R.DLL", "new r"}, {"W.DLL", "foreign"}},
       MODE_REVERT,
       0,
       {"File W.DLL failed checksum. (Found " + Hex(Crc("foreign")) + ", Expected " + Hex(Crc("new w")) + ")"},
       {{102, 4}, {103, 1}, {103, 2}}},
      {"a foreign file fails with both checksums",
       kThree,
       {{"A.EXE", "old a"}, {"B.DLL", "foreign b"}},
       MODE_UPGRADE,
       0,
       {"File B.DLL failed checksum. (Found " + Hex(Crc("foreign b")) + ", Expected " + Hex(Crc("old b")) + ")"},
       {{102, 3}, {103, 1}}},
      {"an empty file's checksum shows as a bare 0",
       kThree,
       {{"A.EXE", ""}},
       MODE_REVERT,
       0,
       {"File A.EXE failed checksum. (Found 0, Expected " + Hex(Crc("new a, longer")) + ")"},
       {{102, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "c/VELTA");
    fs::create_directories(dir / "c/VELTA");
    // LogInit opens a new stream, so the old one is closed first and its file removed; lines from
    // the case before would otherwise count as this one's.
    fclose(gfLogFile);
    gfLogFile = nullptr;
    (fs::remove)(dir / "c/TEMP/UPGRADE.LOG");  // a fresh working log under its usual name
    ASSERT_TRUE(LogInit());
    Package(c.files);
    Install(c.installed);
    // Set by hand in place of an identification, which lets a case pair a mode with files that
    // would have decided otherwise.
    giMode = c.mode;
    gGauge.clear();
    // The look at the processes that a passing case leaves held is let go at the start of the next
    // call, so the loop need not release it.
    EXPECT_EQ(VerifyVeltaVersion(), c.result);
    EXPECT_EQ(LogBody(), c.log);
    // The position is sent after a file has passed or been passed over. A failure at the second
    // file therefore ends the list at (103,1).
    EXPECT_EQ(gGauge, c.gauge);
    // The files are opened for update, so this proves that verification wrote nothing to them.
    for (const auto& [name, bytes] : c.installed) EXPECT_EQ(dir.Read("c/VELTA/" + name), bytes);
  }
}

TEST_F(Identify, FirstFileForeignALaterOneOldUpgradesThenFailsVerification) {
  Package(kThree);
  Install({{"A.EXE", "patched a"}, {"B.DLL", "old b"}, {"C.HLP", "old c"}});
  char src[256], dst[256];
  // A.EXE matches neither release and is skipped, then B.DLL settles the upgrade. Verification
  // does not skip a foreign file: it compares A.EXE with its old checksum and stops there.
  ASSERT_EQ(IdentifyVeltaVersion(src, dst), 2);
  EXPECT_EQ(VerifyVeltaVersion(), 0);
  EXPECT_EQ(LogBody(), (std::vector<std::string>{"File A.EXE failed checksum. (Found " + Hex(Crc("patched a")) +
                                                 ", Expected " + Hex(Crc("old a")) + ")"}));
}

TEST_F(Identify, AFileThatCannotBeChangedStopsVerificationWithTheInUseLine) {
  Package(kThree);
  // C.HLP is foreign: a check that went on past B.DLL would log it.
  Install({{"A.EXE", "old a"}, {"B.DLL", "old b"}, {"C.HLP", "foreign"}});
  const std::vector<std::string> inUse = {"The file B.DLL is missing or in use by another process. Skipping"};
  // A.EXE passes and sends position 1; B.DLL fails before its own position is sent.
  const std::vector<std::pair<ULONG, ULONG>> stopped = {{102, 3}, {103, 1}};

  // Another process holds a lock on it.
  os2test::HolderProcess holder([&] {
    const int fd = ::open((dir / "c/VELTA/B.DLL").c_str(), O_RDWR);
    return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
  });
  ASSERT_TRUE(holder.held());
  // The lock must refuse the open for update yet allow the one for reading. If both failed, B.DLL
  // would count as missing and the check would go on to C.HLP.
  EXPECT_EQ(VerifyVeltaVersion(), 0);
  EXPECT_EQ(LogBody(), inUse);
  EXPECT_EQ(gGauge, stopped);
  // The lock has to be gone before the next part, or it would produce the same log line and hide
  // what the read-only attribute does.
  holder.Release();

  // Read-only: the same, for root as well.
  fclose(gfLogFile);
  gfLogFile = nullptr;
  (fs::remove)(dir / "c/TEMP/UPGRADE.LOG");  // a fresh working log under its usual name
  ASSERT_TRUE(LogInit());
  gGauge.clear();
  // Takes away the right to write and keeps the right to read, so the second open again finds the
  // file present.
  ASSERT_EQ(chmod("C:\\VELTA\\B.DLL", S_IREAD), 0);
  EXPECT_EQ(VerifyVeltaVersion(), 0);
  EXPECT_EQ(LogBody(), inUse);
  EXPECT_EQ(gGauge, stopped);
  EXPECT_EQ(dir.Read("c/VELTA/B.DLL"), "old b");
}

// With its files opened ahead, verification ends as when it opens them one
// by one: the same answer, log lines, gauge steps and calls through the fault
// seam in every outcome, also with any one of those calls failed, and it
// leaves no descriptor open however it ends.
TEST_F(Identify, VerificationWithItsFilesOpenedAheadEndsAsOneByOne) {
  std::vector<Listed> files;
  std::map<std::string, std::string> old;
  // Enough files that verification announces them.
  for (int i = 0; i < 70; ++i) {
    const std::string name = "F" + std::to_string(i) + ".DLL";
    const std::string bytes(i == 7 ? 300 * 1024 : 100 + 997 * std::size_t(i % 10), char('a' + i % 26));
    files.push_back({name, bytes, bytes + " new"});
    old[name] = bytes;
  }
  Package(files);
  struct Outcome {
    LONG result;
    std::vector<std::string> log;
    std::vector<std::pair<ULONG, ULONG>> gauge;
    std::vector<uint64_t> calls;
    bool operator==(const Outcome&) const = default;
  };
  auto verify = [&](bool ahead, const std::function<void()>& arm) {
    os2::EnableOpensAhead(ahead);
    fclose(gfLogFile);
    gfLogFile = nullptr;
    (fs::remove)(dir / "c/TEMP/UPGRADE.LOG");
    EXPECT_TRUE(LogInit());
    gGauge.clear();
    os2::ResetFaults();
    if (arm) arm();
    Outcome o;
    o.result = VerifyVeltaVersion();
    for (unsigned op = 0; op < unsigned(os2::Op::Count); ++op) o.calls.push_back(os2::CallCount(os2::Op(op)));
    os2::ResetFaults();
    o.log = LogBody();
    o.gauge = gGauge;
    ReleaseVerifiedInUse();
    os2::WaitForOpensAhead();
    return o;
  };
  auto descriptors = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), {}); };
  verify(true, {});  // what the layer keeps for good is taken
  const auto before = descriptors();

  struct Case {
    const char* what;
    std::function<void()> lay;  // after the old release is installed
  } cases[] = {
      {"every file old", [] {}},
      {"a checksum failure in the middle", [&] { dir.Write("c/VELTA/F5.DLL", "foreign"); }},
      {"a missing file", [&] { (fs::remove)(dir / "c/VELTA/F3.DLL"); }},
      {"a read-only file", [&] { fs::permissions(dir / "c/VELTA/F6.DLL", fs::perms::owner_read); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "c/VELTA");
    fs::create_directories(dir / "c/VELTA");
    Install(old);
    c.lay();
    const Outcome oneByOne = verify(false, {});
    EXPECT_EQ(verify(true, {}), oneByOne);
    EXPECT_EQ(descriptors(), before);
  }

  // Files another process locks or runs.
  fs::remove_all(dir / "c/VELTA");
  fs::create_directories(dir / "c/VELTA");
  Install(old);
  {
    os2test::HolderProcess holder([&] {
      const int fd = ::open((dir / "c/VELTA/F4.DLL").c_str(), O_RDWR);
      return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    });
    ASSERT_TRUE(holder.held());
    const Outcome oneByOne = verify(false, {});
    EXPECT_EQ(oneByOne.result, 0);
    EXPECT_EQ(verify(true, {}), oneByOne);
  }
  for (const os2test::InUseWay& way : os2test::kInUseWays) {
    if (!os2test::CanJudge(way)) continue;
    SCOPED_TRACE(way.name);
    os2test::JudgedBy judged(way);
    os2test::RunningCopy running(dir / "c/VELTA/F8.DLL");
    ASSERT_TRUE(running.running());
    const Outcome oneByOne = verify(false, {});
    EXPECT_EQ(oneByOne.log,
              std::vector<std::string>{"The file F8.DLL is missing or in use by another process. Skipping"});
    EXPECT_EQ(verify(true, {}), oneByOne);
    running.Stop();
    dir.Write("c/VELTA/F8.DLL", old["F8.DLL"]);
  }
  EXPECT_EQ(descriptors(), before);

  // Each of verification's opens, reads, closes and allocations failed in turn.
  for (os2::Op op : {os2::Op::Open, os2::Op::Read, os2::Op::Close, os2::Op::Alloc}) {
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE(std::string(os2::OpName(op)) + " " + std::to_string(n));
      auto arm = [&] { os2::FailNth(op, n, EIO); };
      const Outcome oneByOne = verify(false, arm);
      EXPECT_EQ(verify(true, arm), oneByOne);
      EXPECT_EQ(descriptors(), before);
      if (oneByOne.calls[unsigned(op)] < n) break;
    }
  }
  os2::EnableOpensAhead(true);
}

TEST_F(Identify, AMissingVersionResourceIsShownAndLogged) {
  struct Case {
    const char* what;
    std::function<void(container::ZipWriter&)> damage;
    std::string reason = {};  // the line before the box's, for a resource that is there
  } cases[] = {
      {"no version resource", [](container::ZipWriter& zip) { zip.Remove(container::ResourceName(RT_RCDATA, 1)); }},
      {"an item list that runs past its resource",
       [](container::ZipWriter& zip) {
         auto version = *zip.Get(container::ResourceName(RT_RCDATA, 1));
         // Item 3 is C.HLP, the last in the list, so dropping one byte leaves its name without an
         // end inside the resource.
         std::vector<uint8_t> bytes(version.begin(), version.end() - 1);  // the last name's NUL is gone
         zip.Add(RT_RCDATA, 1, bytes);
       },
       "item 3 runs past the version resource"},
      {"more items than a package holds",
       [](container::ZipWriter& zip) {
         auto version = *zip.Get(container::ResourceName(RT_RCDATA, 1));
         std::vector<uint8_t> bytes(version.begin(), version.end());
         const uint32_t n = 256;
         // Offset 76 holds the number of items. 256 is the first count above the limit, and the
         // list itself still has three.
         std::memcpy(bytes.data() + 76, &n, 4);
         zip.Add(RT_RCDATA, 1, bytes);
       },
       "it lists 256 files; at most 255 fit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fclose(gfLogFile);
    gfLogFile = nullptr;
    (fs::remove)(dir / "c/TEMP/UPGRADE.LOG");  // a fresh working log under its usual name
    ASSERT_TRUE(LogInit());
    boxes->boxes.clear();
    Package(kThree, c.damage);
    Install({{"A.EXE", "old a"}});
    // Differs from the MODE_UPGRADE that the old A.EXE would give, so a refused package that still
    // reached the mode decision would be noticed.
    giMode = MODE_REVERT;
    char src[256] = "untouched", dst[256] = "untouched";
    EXPECT_EQ(IdentifyVeltaVersion(src, dst), 0);
    EXPECT_STREQ(src, "untouched");
    EXPECT_STREQ(dst, "untouched");
    EXPECT_EQ(giMode, MODE_REVERT);
    EXPECT_EQ(VerifyVeltaVersion(), 0);
    // One box from the identification and one from the verification; each loads and checks the
    // package for itself.
    ASSERT_EQ(boxes->boxes.size(), 2u);
    for (const auto& box : boxes->boxes) {
      EXPECT_EQ(box.text, kNoVersion);
      EXPECT_EQ(box.caption, "Upgrade");
      EXPECT_EQ(box.style, ULONG(MB_OK | MB_ERROR));
    }
    std::vector<std::string> expected;
    for (int i = 0; i < 2; ++i) {
      // The check logs its reason before the general message is reported. With no resource at all
      // the check is not run, so there is only the general line.
      if (!c.reason.empty()) expected.push_back("The package is damaged or not genuine: " + c.reason + ".");
      expected.push_back(kNoVersion);
    }
    EXPECT_EQ(LogBody(), expected);
  }
}

TEST_F(Identify, AMissingFileEntryIsADamagedPackage) {
  // Refused before any file is read: no gauge, no mode.
  Package(kThree, [](container::ZipWriter& zip) { zip.Remove(container::ResourceName(RT_RCDATA, 1002)); });
  Install({{"B.DLL", "old b"}, {"C.HLP", "old c"}});
  char src[256], dst[256];
  EXPECT_EQ(IdentifyVeltaVersion(src, dst), 0);
  // Still the value from SetUp, as the call returns before it assigns a mode.
  EXPECT_EQ(giMode, MODE_UPGRADE);
  EXPECT_EQ(VerifyVeltaVersion(), 0);
  const std::string reason = "The package is damaged or not genuine: the file entry 2 is missing.";
  EXPECT_EQ(LogBody(), (std::vector<std::string>{reason, kNoVersion, reason, kNoVersion}));
  // Even the range is not sent, because VerifyFiles is not reached.
  EXPECT_TRUE(gGauge.empty());
}

}  // namespace
