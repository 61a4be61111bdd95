// The program end to end: a package built from two release trees, an
// installation on a scratch machine, the real package program run with a
// scripted person, and what the person saw, the files and UPGRADE.LOG
// compared with what the program must do.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <set>

#include "acceptance/harness.h"
#include "container/stringtable.h"
#include "container/zipstore.h"
#include "os2/tests/holder.h"

namespace acceptance {
namespace {

const char* const kVerifyFailed =
    "Installer did not find the correct version of Velta in %s.  Please check to ensure this is the correct "
    "directory. See the file UPGRADE.LOG for more information.";

uint32_t Crc32(const Bytes& bytes) { return uint32_t(crc32(0, bytes.data(), uInt(bytes.size()))); }

std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%#x", v);
  return buf;
}

// The last page the person saw before the wizard ended: its head line and
// the items under it.
std::string LastPage(const std::string& transcript) {
  const auto end = transcript.rfind("dialog 400 ended");
  const auto page = transcript.rfind("\npage 400", end);
  const auto start = page == std::string::npos ? transcript.rfind("dialog 400 started", end) : page + 1;
  return start == std::string::npos || end == std::string::npos ? "" : transcript.substr(start, end - start);
}

// The example, its package and its two trees, made once for the suite.
const BuiltPackage& TheExample() {
  static const BuiltPackage example = [] {
    const fs::path dir = ExampleDir();
    const fs::path package = fs::temp_directory_path() / ("acceptance-example-" + std::to_string(::getpid()) + ".exe");
    return BuildSharedPackage({dir / "old", dir / "new", dir / "templates"}, package, package);
  }();
  return example;
}

// What the run writes for each file, and the commit after it, in the
// direction given: the log lines of one successful run.
std::vector<std::string> RunLines(const std::vector<PackageItem>& items, bool upgrade) {
  std::vector<std::string> lines;
  std::set<uint32_t> withTemp;
  for (const auto& item : items) {
    const std::string n3 = Num3(item.fileEntry);
    const std::string backup = BackupName(item), temp = "UPTMP" + n3 + ".TMP";
    lines.push_back("\t" + std::string(upgrade ? "Upgrading " : "Reverting ") + item.name + "...");
    if (item.operation == 2 || item.operation == 4) {
      lines.push_back(upgrade ? "\tBacked up " + item.name + " to " + backup : "\tRestored " + backup + " to " + temp);
      if (item.operation == 4 || !upgrade) {
        if (!upgrade) withTemp.insert(item.fileEntry);
        continue;
      }
    }
    lines.push_back("\tOK");
    // A file only in the new release is built empty on the way back and
    // then taken away: its empty temporary file is not renamed.
    if (!(item.operation == 3 && !upgrade)) withTemp.insert(item.fileEntry);
  }
  for (const auto& item : items)
    if (withTemp.count(item.fileEntry))
      lines.push_back("\tRenamed UPTMP" + Num3(item.fileEntry) + ".TMP to " + item.name + ".");
  return lines;
}

std::vector<std::string> TemplateLines(const Tree& templates) {
  // In the package's order, which is the order of the names.
  std::vector<std::string> lines;
  for (const auto& [name, file] : templates) {
    lines.push_back("\tUpgrading " + name + "...");
    lines.push_back("\tOK");
  }
  return lines;
}

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The log's first lines: the directories the run uses.
std::vector<std::string> UsingLines(const std::string& program = "C:\\VELTA",
                                    const std::string& data = "C:\\VELTA\\DATA") {
  return {"Using Velta program directory " + program, "Using Velta data directory " + data};
}

// Then the release identified and verified.
std::vector<std::string> VerifiedLines(const std::string& release) {
  return Concat({UsingLines(), {"Identified Release " + release + ".", "Verified Release " + release + "."}});
}

// The upgrade of the example as the person sees it, page by page; while
// the run and the template step work, the page is read at the looks into
// the queue that each makes once per file and per template.
std::string UpgradeScript(const std::vector<PackageItem>& items, const Tree& templates) {
  std::string script = R"(
expect-dialog 400
expect-title "Stepwright 4.1 -> 4.2"
expect-text 1011 "v3.1"
expect-text 1003 "Welcome to the Quarn Velta Stepwright."
expect-text 1004 "Velta program files have been found in:"
expect-text 1007 "and Velta data files have been found in:"
expect-text 1010 "Press Next to begin upgrading Velta, press Close to exit Installer."
expect-text 1001 "~Back"
expect-text 1002 "~Next"
expect-text 1025 "~Close"
expect-shown 1005
expect-shown 1008
expect-disabled 1001
expect-enabled 1002
expect-hidden 1012
expect-hidden 1015
press 1002
expect-text 1012 "Identified Release 4.1. Press Next to begin upgrading to Release 4.2"
expect-hidden 1005
expect-hidden 1008
expect-hidden 1003
expect-hidden 1010
expect-hidden 1015
expect-enabled 1001
expect-enabled 1002
press 1002
busy expect-text 1012 "Upgrading Velta..."
busy expect-shown 1016
busy expect-text 1016 "Total:"
)";
  script += "busy expect-text 1015 \"Current file: " + items[3].name + "\"\n";  // the fourth file's look
  script += "busy expect-disabled 1001\nbusy expect-disabled 1002\n";
  const std::size_t taken = 6;  // looks used so far, one per file
  script += "busy " + std::to_string(items.size() - taken + 1) + " expect-text 1012 \"Upgrading Templates...\"\n";
  script += "busy expect-hidden 1016\n";
  EXPECT_EQ(templates.size(), 2u) << "one look for each check of the template page";
  script += R"(expect-text 1012 "Congratulations, you have successfully upgraded this product."
expect-disabled 1001
expect-disabled 1002
expect-hidden 1015
expect-hidden 1016
press 1025
)";
  return script;
}

// Next on both pages, then the run's failure on the last: `status`, Back and
// Next off, and the gauges gone with their labels.
std::string FailedRunScript(const std::string& status) {
  return "expect-dialog 400\npress 1002\npress 1002\nexpect-text 1012 \"" + status + "\"\n" +
         "expect-disabled 1001\nexpect-disabled 1002\nexpect-hidden 1015\nexpect-hidden 1016\npress 1025\n";
}

const char* const kRevertScript = R"(
expect-dialog 400
press 1002
expect-text 1012 "Identified Release 4.2. Press Next to begin reverting to Release 4.1"
press 1002
busy expect-text 1012 "Reverting Velta..."
expect-text 1012 "Congratulations, you have successfully reverted this product."
expect-disabled 1001
expect-disabled 1002
press 1025
)";

class Acceptance : public ::testing::Test {
 protected:
  const BuiltPackage& ex = TheExample();

  // The release in `programDir` and the example's package in C:\INSTALL.
  void Install(Machine& m, const Tree& release, const std::string& programDir = "C:\\VELTA") const {
    m.InstallProduct(release, programDir);
    m.CopyPackage(ex.package);
  }
  void Install(Machine& m) const { Install(m, ex.oldTree); }

  // The new release, with the backups that an upgrade of the old leaves.
  Tree UpgradedRelease() const { return Upgraded(ex.newTree, ex.oldTree, ex.items); }
};

TEST_F(Acceptance, UpgradeThenRevertWithTheSamePackage) {
  // The package holds every kind of file the example has.
  std::map<uint32_t, int> ops;
  for (const auto& item : ex.items) ops[item.operation]++;
  EXPECT_EQ(ops[4], 1) << "one withdrawn file";
  EXPECT_EQ(ops[3], 1) << "one added file";
  EXPECT_EQ(ops[2], 1) << "one file replaced whole";

  Machine m;
  Install(m);

  const RunResult up = m.Run(UpgradeScript(ex.items, ex.templates));
  ExpectFinished(up);
  EXPECT_NE(up.transcript.find("dialog 401 started"), std::string::npos) << up.transcript;
  EXPECT_NE(up.transcript.find("dialog 401 ended 1"), std::string::npos) << up.transcript;
  EXPECT_NE(up.transcript.find("dialog 400 ended 0"), std::string::npos) << up.transcript;
  EXPECT_EQ(LastPage(up.transcript).find("GASGAUGE"), std::string::npos) << LastPage(up.transcript);
  ExpectProgramFiles(m, UpgradedRelease());
  EXPECT_EQ(ReadTree(m.Host("C:\\VELTA\\DATA")).size(), ex.templates.size());
  for (const auto& [name, file] : ex.templates)
    EXPECT_TRUE(ReadBytes(m.Host("C:\\VELTA\\DATA\\" + name)) == file.bytes) << name;

  auto blocks = ReadLog(m.Host("C:\\VELTA\\UPGRADE.LOG"));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].header[0], "Ostrel Stepwright v3.1 for OS2");
  EXPECT_NE(blocks[0].header[2].find("for 4.1 -> 4.2."), std::string::npos) << blocks[0].header[2];
  EXPECT_EQ(blocks[0].header[3], "Upgrade started at 14:07:09 Mar  5 2026 in C:\\INSTALL.");
  EXPECT_EQ(blocks[0].body,
            Concat({VerifiedLines("4.1"),
                    RunLines(ex.items, true),
                    TemplateLines(ex.templates),
                    {"The templates have been successfully upgraded.", "Velta has been successfully upgraded."}}));
  EXPECT_FALSE(fs::exists(m.Host("C:\\TEMP\\UPGRADE.LOG")));

  // The same package takes the installation back.
  const RunResult down = m.Run(kRevertScript);
  ExpectFinished(down);
  ExpectProgramFiles(m, ex.oldTree);
  blocks = ReadLog(m.Host("C:\\VELTA\\UPGRADE.LOG"));
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1].body,
            Concat({VerifiedLines("4.2"), RunLines(ex.items, false), {"Velta has been successfully reverted."}}));
}

TEST_F(Acceptance, NoUserGoesOnFromTheVerifiedReleaseByItself) {
  Machine m;
  Install(m);
  // No step between the first page's Next and the finished page: had the
  // wizard waited on the verified page, the check would fail there.
  const RunResult r = m.Run(R"(
expect-dialog 400
expect-enabled 1002
press 1002
expect-text 1012 "Congratulations, you have successfully upgraded this product."
press 1025
)",
                            {"NOUSER"});
  ExpectFinished(r);
  ExpectProgramFiles(m, UpgradedRelease());
}

TEST_F(Acceptance, BadArgumentShowsTheHelpAndLogsTheHeaderOnly) {
  Machine m;
  Install(m);
  const RunResult r = m.Run("box \"Command Line Help.\" OK\n", {"nouser", "-nochecksum"});
  ExpectFinished(r);
  // The transcript shows the text's two tabs as \t.
  EXPECT_NE(r.transcript.find(R"(box "Command Line Help.\tNOCHECKSUM - skip Application Integrity Verification.\t)"
                              R"(NOUSER - automatic upgrade mode." caption "Stepwright" MB_OK | MB_ERROR -> OK)"),
            std::string::npos)
      << r.transcript;
  EXPECT_EQ(r.transcript.find("dialog"), std::string::npos) << r.transcript;
  // The program directory was never settled: the working log stays.
  EXPECT_FALSE(fs::exists(m.Host("C:\\VELTA\\UPGRADE.LOG")));
  ExpectLogBodies(m, {{}}, "C:\\TEMP\\UPGRADE.LOG");
  ExpectSameTree(ReadTree(m.Host("C:\\VELTA")), ex.oldTree);
}

TEST_F(Acceptance, RunningProductAsksAgainOnOkAndEndsOnCancel) {
  Machine m;
  Install(m);
  // A process that the machine sees as the running product.
  const os2test::RunningCopy product(m.Host("C:\\INSTALL") / "ZIROVE");
  ASSERT_TRUE(product.running());
  const RunResult r = m.Run(R"(
box "Quarn Velta is running.  Please close it before pressing OK to continue." OK
box "Quarn Velta is running." OK
box "Quarn Velta is running." CANCEL
)");
  ExpectFinished(r);
  std::size_t boxes = 0;
  for (std::size_t at = 0; (at = r.transcript.find("caption \"Stepwright\" MB_OKCANCEL ->", at)) != std::string::npos;
       ++at)
    ++boxes;
  EXPECT_EQ(boxes, 3u) << r.transcript;
  EXPECT_EQ(r.transcript.find("dialog"), std::string::npos) << r.transcript;
}

// The offset in the package of a byte inside the delta of its first file.
std::size_t ByteInsideADelta(const fs::path& package) {
  const Bytes image = ReadBytes(package);
  const auto zip = container::ZipReader::Open(image);
  const auto delta = zip->Find(container::ResourceName(1001, 1026));
  return std::size_t(delta->data() - image.data()) + delta->size() / 2;
}

TEST_F(Acceptance, DamagedPackageFailsTheIntegrityCheck) {
  Machine m;
  Install(m);
  Bytes image = ReadBytes(m.PackagePath());
  image[ByteInsideADelta(m.PackagePath())] ^= 0x10;
  WriteBytes(m.PackagePath(), image);
  const RunResult r = m.Run(R"(
expect-dialog 401
expect-text 1002 "This executable failed integrity verification. It is unusable."
press 1025
)");
  ExpectFinished(r);
  EXPECT_NE(r.transcript.find("dialog 401 ended 0"), std::string::npos) << r.transcript;
  EXPECT_EQ(r.transcript.find("dialog 400"), std::string::npos) << r.transcript;
  ExpectSameTree(ReadTree(m.Host("C:\\VELTA")), ex.oldTree);
}

TEST_F(Acceptance, NoChecksumSkipsTheCheck) {
  Machine m;
  Install(m);
  // A wrong stored sum: the package itself is whole.
  Bytes image = ReadBytes(m.PackagePath());
  image.back() ^= 0xFF;
  WriteBytes(m.PackagePath(), image);
  const RunResult r = m.Run(R"(
expect-dialog 400
press 1002
press 1002
expect-text 1012 "Congratulations, you have successfully upgraded this product."
press 1025
)",
                            {"NoChecksum"});
  ExpectFinished(r);
  EXPECT_EQ(r.transcript.find("dialog 401"), std::string::npos) << r.transcript;
  ExpectProgramFiles(m, UpgradedRelease());
}

TEST_F(Acceptance, ShortMessageTableEndsTheProgramLikeAFailedLoad) {
  Machine m;
  Install(m);
  // Text 36 gone: the table stops at 35 texts.
  EditPackageResource(m.PackagePath(), container::ResourceName(5, 3), [](Bytes& bundle) {
    container::StringTable table;
    table.AddBundle(3, bundle);
    table.Set(36, "");
    bundle = table.Bundles().at(3);
  });
  const RunResult r =
      m.Run("box \"Unable to load resource strings. This file is corrupt and can not continue.\" OK\n", {"nochecksum"});
  ExpectFinished(r);
  EXPECT_NE(r.transcript.find("caption \"Error\" MB_OK | MB_ERROR -> OK"), std::string::npos) << r.transcript;
  EXPECT_EQ(r.transcript.find("dialog"), std::string::npos) << r.transcript;
  // Nothing was logged: the log is opened only after the table.
  EXPECT_FALSE(fs::exists(m.Host("C:\\TEMP\\UPGRADE.LOG")));
}

TEST_F(Acceptance, LogThatCannotBeOpenedEndsTheProgramBeforeAnyDialog) {
  Machine m;
  Install(m);
  m.temp = "C:\\TEMP\\GONE\\DEEPER";  // two levels that do not exist
  const RunResult r = m.Run("box \"Unable to open log file UPGRADE.LOG. Exiting.\" OK\n");
  ExpectFinished(r);
  EXPECT_NE(r.transcript.find("caption \"Stepwright\" MB_OK | MB_ERROR -> OK"), std::string::npos) << r.transcript;
  EXPECT_EQ(r.transcript.find("dialog"), std::string::npos) << r.transcript;
  EXPECT_FALSE(fs::exists(m.Host("C:\\VELTA\\UPGRADE.LOG")));
  ExpectSameTree(ReadTree(m.Host("C:\\VELTA")), ex.oldTree);
}

TEST_F(Acceptance, WizardThatCannotBeCreatedIsReported) {
  Machine m;
  Install(m);
  // The wizard's template made unreadable; the package is sealed again, so
  // the integrity check still passes.
  EditPackageResource(m.PackagePath(), container::ResourceName(4, 400), [](Bytes& dialog) { dialog.resize(3); });
  const RunResult r = m.Run("box \"CreateDialog() failed.  Exiting.\" OK\n");
  ExpectFinished(r);
  EXPECT_NE(r.transcript.find("dialog 401 ended 1"), std::string::npos) << r.transcript;
  EXPECT_NE(r.transcript.find("box \"CreateDialog() failed.  Exiting.\" caption \"Stepwright\" MB_OK | MB_ERROR -> OK"),
            std::string::npos)
      << r.transcript;
  EXPECT_EQ(r.transcript.find("dialog 400"), std::string::npos) << r.transcript;
  ExpectProgramFiles(m, ex.oldTree);
}

TEST_F(Acceptance, DirectoriesNotFoundGiveTwoBoxesAndTheDefaults) {
  Machine m;
  m.CopyPackage(ex.package);
  m.path = "C:\\NOWHERE";
  const RunResult r = m.Run(R"(
box "Unable to find the Quarn Velta program files. Using default directory." OK
box "Unable to find the Quarn Velta data files.  Using default directory." OK
expect-dialog 400
press 1025
)");
  ExpectFinished(r);
  EXPECT_NE(r.transcript.find("entry 1005 \"C:\\VELTA\""), std::string::npos) << r.transcript;
  EXPECT_NE(r.transcript.find("entry 1008 \"C:\\VELTA\\DATA\""), std::string::npos) << r.transcript;
  const auto boxes = r.transcript.find("caption \"Stepwright\" MB_OK | MB_ERROR -> OK");
  EXPECT_NE(boxes, std::string::npos) << r.transcript;
  EXPECT_LT(boxes, r.transcript.find("dialog 400 started")) << r.transcript;
}

TEST_F(Acceptance, InvalidDirectoryOnNextKeepsTheFirstPage) {
  Machine m;
  Install(m);
  const RunResult r = m.Run(R"(
expect-dialog 400
type 1005 ""
press 1002
box "Invalid Program directory" OK
expect-focus 1005
expect-shown 1003
expect-disabled 1001
type 1005 "C:\MISSING"
press 1002
box "Invalid Program directory" OK
expect-focus 1005
expect-shown 1003
expect-disabled 1001
type 1005 "C:\VELTA"
type 1008 "C:\VELTA\MISSING"
press 1002
box "Invalid Data directory" OK
expect-focus 1008
type 1008 "C:\VELTA\VELTA.INI"
press 1002
box "Invalid Data directory" OK
expect-focus 1008
expect-shown 1008
expect-hidden 1012
press 1025
)");
  ExpectFinished(r);
  EXPECT_NE(r.transcript.find("box \"Invalid Program directory\" caption \"Stepwright\" MB_OK | MB_ERROR -> OK"),
            std::string::npos)
      << r.transcript;
  EXPECT_NE(r.transcript.find("box \"Invalid Data directory\" caption \"Stepwright\" MB_OK | MB_ERROR -> OK"),
            std::string::npos)
      << r.transcript;
  EXPECT_NE(r.transcript.find("dialog 400 ended 0"), std::string::npos) << r.transcript;
  // The second check found the program directory, and the log went there.
  ExpectLogBodies(m, {{}});
  ExpectProgramFiles(m, ex.oldTree);
}

TEST_F(Acceptance, CloseOnTheVerifiedPageEndsWithoutARun) {
  Machine m;
  Install(m);
  const RunResult r = m.Run(R"(
expect-dialog 400
press 1002
expect-text 1012 "Identified Release 4.1. Press Next to begin upgrading to Release 4.2"
expect-enabled 1002
press 1025
)");
  ExpectFinished(r);
  EXPECT_NE(r.transcript.find("dialog 400 ended 0"), std::string::npos) << r.transcript;
  EXPECT_EQ(r.transcript.find("box", r.transcript.find("dialog 400 ended 0")), std::string::npos) << r.transcript;
  ExpectProgramFiles(m, ex.oldTree);
  EXPECT_TRUE(ReadTree(m.Host("C:\\VELTA\\DATA")).empty());
  ExpectLogBodies(m, {VerifiedLines("4.1")});
}

TEST_F(Acceptance, FileFailingVerificationAndBackToTheFirstPage) {
  // The last file of the package: identification has long decided by then.
  const PackageItem& last = ex.items.back();
  ASSERT_EQ(last.operation, 1u);
  Tree damaged = ex.oldTree;
  damaged[last.name].bytes[0] ^= 0x01;
  Machine m;
  Install(m, damaged);
  char status[512];
  std::snprintf(status, sizeof status, kVerifyFailed, "C:\\VELTA");
  const RunResult r = m.Run(std::string(R"(
expect-dialog 400
press 1002
expect-text 1012 ")") + status +
                            R"("
expect-enabled 1001
expect-disabled 1002
press 1001
expect-shown 1003
expect-shown 1005
expect-hidden 1012
expect-text 1005 "C:\VELTA"
expect-disabled 1001
press 1025
)");
  ExpectFinished(r);
  const uint32_t found = Crc32(damaged[last.name].bytes), expected = Crc32(ex.oldTree.at(last.name).bytes);
  ExpectLogBodies(
      m, {Concat({UsingLines(),
                  {"Identified Release 4.1.",
                   "File " + last.name + " failed checksum. (Found " + Hex(found) + ", Expected " + Hex(expected) + ")",
                   "Unable to verify release."}})});
  ExpectProgramFiles(m, damaged);
}

TEST_F(Acceptance, RevertKeepsAChangedFileThatItWouldReplaceWhole) {
  // A revert puts the backups of files replaced whole (2) or withdrawn (4)
  // in place of what stands under their names: a copy the person changed,
  // or a file of their own, fails verification instead of being deleted.
  for (const uint32_t operation : {2u, 4u}) {
    SCOPED_TRACE(operation);
    const auto item =
        std::find_if(ex.items.begin(), ex.items.end(), [&](const PackageItem& i) { return i.operation == operation; });
    ASSERT_NE(item, ex.items.end());
    Tree changed = UpgradedRelease();
    const std::string text = "the person's own copy";
    changed[item->name] = {Bytes(text.begin(), text.end()), 1700000000};
    Machine m;
    Install(m, changed);
    const RunResult r = m.Run(R"(
expect-dialog 400
press 1002
expect-text 1012 "Installer did not find the correct version of Velta in C:\VELTA."
expect-disabled 1002
press 1025
)");
    ExpectFinished(r);
    ExpectProgramFiles(m, changed);
    const uint32_t expected = operation == 2 ? Crc32(ex.newTree.at(item->name).bytes) : 0;
    ExpectLogBodies(m, {Concat({UsingLines(),
                                {"Identified Release 4.2.",
                                 "File " + item->name + " failed checksum. (Found " +
                                     Hex(Crc32(changed[item->name].bytes)) + ", Expected " + Hex(expected) + ")",
                                 "Unable to verify release."}})});
  }
}

TEST_F(Acceptance, RevertWithoutABackupStopsAndKeepsTheNewRelease) {
  // The withdrawn file's backup is gone: the revert cannot bring it back, so
  // it stops before the commit, and the backup it had already restored for
  // the file replaced whole goes back to its name.
  const auto withdrawn =
      std::find_if(ex.items.begin(), ex.items.end(), [](const PackageItem& i) { return i.operation == 4; });
  ASSERT_NE(withdrawn, ex.items.end());
  Tree installed = UpgradedRelease();
  const std::string backup = BackupName(*withdrawn);
  ASSERT_EQ(installed.erase(backup), 1u);
  Machine m;
  Install(m, installed);
  const RunResult r = m.Run(R"(
expect-dialog 400
press 1002
expect-text 1012 "Identified Release 4.2."
press 1002
expect-text 1012 "Failed to upgrade Velta.  See the file UPGRADE.LOG for more information."
press 1025
)");
  ExpectFinished(r);
  ExpectProgramFiles(m, installed);
  const auto blocks = ReadLog(m.Host("C:\\VELTA\\UPGRADE.LOG"));
  ASSERT_EQ(blocks.size(), 1u);
  const auto& body = blocks[0].body;
  EXPECT_NE(std::find(body.begin(), body.end(),
                      "\tFailed Restoring " + backup + " to UPTMP" + Num3(withdrawn->fileEntry) + ".TMP"),
            body.end());
  EXPECT_EQ(std::count_if(body.begin(), body.end(), [](const std::string& l) { return l.starts_with("\tRenamed"); }),
            0);
  EXPECT_EQ(body.back(), "Failed to upgrade Velta.  See the file UPGRADE.LOG for more information.");
}

TEST_F(Acceptance, FailedRunLeavesTheInstallationAsItWas) {
  // The first file's entry expects a new checksum that its rebuild cannot
  // have: the run fails at that file, before anything is committed.
  const PackageItem& first = ex.items.front();
  ASSERT_EQ(first.operation, 1u);
  Machine m;
  Install(m);
  static uint32_t was = 0, now = 0;
  EditPackageResource(m.PackagePath(), container::ResourceName(9, 1000 + first.fileEntry), [](Bytes& entry) {
    std::memcpy(&was, &entry[entry.size() - 32 + 16], 4);
    entry[entry.size() - 32 + 16] ^= 0x5A;  // dwNewCksm
    std::memcpy(&now, &entry[entry.size() - 32 + 16], 4);
  });
  // The release's content total follows, as a builder would have made it.
  EditPackageResource(m.PackagePath(), container::ResourceName(9, 1), [](Bytes& version) {
    uint32_t total = 0;
    std::memcpy(&total, &version[72], 4);
    total = total - ~was + ~now;
    std::memcpy(&version[72], &total, 4);
  });
  const RunResult r =
      m.Run(FailedRunScript("Failed to upgrade Velta.  See the file UPGRADE.LOG for more information."));
  ExpectFinished(r);
  // Both gauges went with their labels.
  EXPECT_NE(LastPage(r.transcript).find("Failed to upgrade Velta."), std::string::npos) << r.transcript;
  EXPECT_EQ(LastPage(r.transcript).find("GASGAUGE"), std::string::npos) << LastPage(r.transcript);
  ExpectProgramFiles(m, ex.oldTree);
  const uint32_t rebuilt = Crc32(ex.newTree.at(first.name).bytes);
  ExpectLogBodies(m, {Concat({VerifiedLines("4.1"),
                              {"\tUpgrading " + first.name + "...",
                               "New file (UPTMP001.TMP) failed at final checksum. (Found " + Hex(rebuilt) +
                                   ", Expected " + Hex(rebuilt ^ 0x5A) + ")",
                               "Failed to upgrade Velta.  See the file UPGRADE.LOG for more information."}})});
}

TEST_F(Acceptance, FailedTemplateStepKeepsTheUpgradedRelease) {
  // A directory stands where the first template is to go.
  const std::string first = ex.templates.begin()->first;
  Machine m;
  Install(m);
  fs::create_directories(m.Host("C:\\VELTA\\DATA\\" + first));
  const RunResult r =
      m.Run(FailedRunScript("Failed to upgrade Templates. See the file UPGRADE.LOG for more information."));
  ExpectFinished(r);
  EXPECT_EQ(LastPage(r.transcript).find("GASGAUGE"), std::string::npos) << LastPage(r.transcript);
  ExpectProgramFiles(m, UpgradedRelease());
  const auto blocks = ReadLog(m.Host("C:\\VELTA\\UPGRADE.LOG"));
  ASSERT_EQ(blocks.size(), 1u);
  const auto& body = blocks[0].body;
  ASSERT_GE(body.size(), 3u);
  EXPECT_EQ(body[body.size() - 3], "\tUpgrading " + first + "...");
  EXPECT_EQ(body.back(), "Failed to upgrade Templates. See the file UPGRADE.LOG for more information.");
  EXPECT_EQ(std::count(body.begin(), body.end(), "Velta has been successfully upgraded."), 0);
}

TEST_F(Acceptance, EndedDuringTheCommitTheProgramFinishesItFirst) {
  // Terminated at the commit's move of the second rebuilt file into place:
  // the installation is the new release whole, and the program ends as it
  // was told to, through its shut-down.
  std::vector<std::string> rebuilt;
  for (const auto& item : ex.items)
    if (item.operation == 1) rebuilt.push_back(item.name);
  ASSERT_GE(rebuilt.size(), 2u);
  for (const auto& [signal, number] : {std::pair{"SIGTERM", 15}, std::pair{"SIGHUP", 1}}) {
    SCOPED_TRACE(signal);
    Machine m;
    Install(m);
    const RunResult r = m.Run(R"(
expect-dialog 400
press 1002
press 1002
)",
                              {}, {"OS2_FAULT=rename@" + rebuilt[1] + ":1:" + signal});
    EXPECT_EQ(r.status, 128 + number) << r.err;
    ExpectProgramFiles(m, UpgradedRelease());
    EXPECT_TRUE(ReadTree(m.Host("C:\\VELTA\\DATA")).empty());
    ExpectLogBodies(m, {Concat({VerifiedLines("4.1"),
                                RunLines(ex.items, true),
                                {"Ended by a request to stop after the run was finished."}})});
  }
}

// Before the commit, a request to stop ends the run at the next file: the
// clean-up runs, the installation is unchanged and the log says so.
TEST_F(Acceptance, EndedBeforeTheCommitTheInstallationIsUnchanged) {
  const std::string third = ex.items[2].name;
  for (const auto& [signal, number] : {std::pair{"SIGINT", 2}, std::pair{"SIGTERM", 15}}) {
    SCOPED_TRACE(signal);
    Machine m;
    Install(m);
    const RunResult r = m.Run("expect-dialog 400\npress 1002\npress 1002\n", {},
                              {"OS2_FAULT=open@" + third + ":2:" + signal});  // its reading for the rebuild
    EXPECT_EQ(r.status, 128 + number) << r.err;
    ExpectProgramFiles(m, ex.oldTree);
    const auto blocks = ReadLog(m.Host("C:\\VELTA\\UPGRADE.LOG"));
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].body.back(), "The run was ended by a request to stop (signal " + std::to_string(number) +
                                         "); the installation is unchanged.");
  }
}

// One run at a time: while another holds the installation, a second copy
// is told so on the first page and changes nothing.
TEST_F(Acceptance, ASecondCopyIsToldAnotherRunIsInProgress) {
  Machine m;
  Install(m);
  os2test::HolderProcess holder([&] {
    const int fd = ::open(m.Host("C:\\VELTA").c_str(), O_RDONLY | O_DIRECTORY);
    return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
  });
  ASSERT_TRUE(holder.held());
  const RunResult r = m.Run(R"(
expect-dialog 400
press 1002
box "Another run of the installer is in progress on C:\VELTA." OK
expect-shown 1005
press 1025
)");
  ExpectFinished(r);
  ExpectProgramFiles(m, ex.oldTree);
  holder.Release();
}

TEST_F(Acceptance, CloseDuringTheRunLetsItFinishAndNothingAfter) {
  Machine m;
  Install(m);
  const RunResult r = m.Run(R"(
expect-dialog 400
press 1002
press 1002
busy 3 press 1025
)");
  ExpectFinished(r);
  EXPECT_NE(r.transcript.find("dialog 400 ended 0"), std::string::npos) << r.transcript;
  // The run went on to its end and committed; the templates never came.
  ExpectProgramFiles(m, UpgradedRelease());
  EXPECT_TRUE(ReadTree(m.Host("C:\\VELTA\\DATA")).empty());
  ExpectLogBodies(m, {Concat({VerifiedLines("4.1"), RunLines(ex.items, true)})});
}

TEST_F(Acceptance, ProgramDirectoryOnDriveD) {
  Machine m(true);
  Install(m, ex.oldTree, "D:\\VELTA");
  const RunResult r = m.Run(R"(
expect-dialog 400
expect-text 1005 "D:\VELTA"
press 1002
expect-text 1012 "Identified Release 4.1."
press 1002
expect-text 1012 "Congratulations, you have successfully upgraded this product."
press 1025
)");
  ExpectFinished(r);
  ExpectProgramFiles(m, UpgradedRelease(), "D:\\VELTA");
  // Nothing of the run landed on drive C's current directory.
  EXPECT_EQ(ReadTree(m.Host("C:\\INSTALL")).size(), 1u);
  const auto blocks = ReadLog(m.Host("D:\\VELTA\\UPGRADE.LOG"));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].body.front(), "Using Velta program directory D:\\VELTA");
}

TEST_F(Acceptance, RelativeDirectoriesMeanWhereThePersonStartedTheProgram) {
  // Typed relative to C:\INSTALL, where the program starts, and to drive
  // D's current directory, its root: the run must still find them after it
  // has made the program directory and its drive current.
  Machine m(true);
  Install(m, ex.oldTree, "C:\\INSTALL\\VELTA");
  fs::create_directories(m.Host("D:\\TPL"));
  const RunResult r = m.Run(R"(
expect-dialog 400
type 1005 "VELTA"
type 1008 "d:TPL"
press 1002
expect-text 1012 "Identified Release 4.1. Press Next to begin upgrading to Release 4.2"
press 1002
expect-text 1012 "Congratulations, you have successfully upgraded this product."
press 1025
)");
  ExpectFinished(r);
  ExpectProgramFiles(m, UpgradedRelease(), "C:\\INSTALL\\VELTA");
  EXPECT_EQ(ReadTree(m.Host("D:\\TPL")).size(), ex.templates.size());
  const auto blocks = ReadLog(m.Host("C:\\INSTALL\\VELTA\\UPGRADE.LOG"));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(std::vector<std::string>(blocks[0].body.begin(), blocks[0].body.begin() + 2),
            UsingLines("C:\\INSTALL\\VELTA", "D:\\TPL"));
}

TEST_F(Acceptance, TooLittleDiskSpaceStopsBeforeAnythingIsRead) {
  Machine m;
  Install(m);
  const uint32_t needed = ReadNeededKB(ex.package);
  ASSERT_GT(needed, 1u);
  const std::string status = "There is insufficent disk space available on C:\\VELTA.  You need " +
                             std::to_string(needed) + " Kbytes, but have only " + std::to_string(needed - 1) +
                             " Kbytes.";
  const RunResult r = m.Run(R"(
expect-dialog 400
press 1002
expect-text 1012 ")" + status + R"("
expect-enabled 1001
expect-disabled 1002
press 1001
expect-shown 1005
press 1025
)",
                            {}, {"OS2_FREE=C=" + std::to_string(needed - 1)});
  ExpectFinished(r);
  ExpectLogBodies(m, {Concat({UsingLines(), {status}})});
  ExpectProgramFiles(m, ex.oldTree);
}

TEST_F(Acceptance, UnidentifiedReleaseThenTheRightDirectory) {
  // The product found first is a copy that matches neither release; the
  // person goes back and names the real installation.
  Tree foreign = ex.oldTree;
  for (auto& [name, file] : foreign) file.bytes.push_back('x');
  Machine m;
  m.InstallProduct(ex.oldTree);
  m.Lay("C:\\OTHER", foreign);
  m.path = "C:\\OTHER";
  m.CopyPackage(ex.package);
  char status[512];
  std::snprintf(status, sizeof status, kVerifyFailed, "C:\\OTHER");
  const RunResult r = m.Run(std::string(R"(
expect-text 1005 "C:\OTHER"
press 1002
expect-text 1012 ")") + status +
                            R"("
expect-enabled 1001
expect-disabled 1002
press 1001
expect-text 1005 "C:\OTHER"
expect-text 1008 "C:\VELTA\DATA"
expect-disabled 1001
expect-enabled 1002
type 1005 "C:\VELTA"
press 1002
expect-text 1012 "Identified Release 4.1. Press Next to begin upgrading to Release 4.2"
press 1002
expect-text 1012 "Congratulations, you have successfully upgraded this product."
press 1025
)");
  ExpectFinished(r);
  ExpectSameTree(ReadTree(m.Host("C:\\OTHER")), foreign);
  ExpectProgramFiles(m, UpgradedRelease());
  // The log follows the directory the person settled on.
  const auto blocks = ReadLog(m.Host("C:\\VELTA\\UPGRADE.LOG"));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(std::vector<std::string>(blocks[0].body.begin(), blocks[0].body.begin() + 5),
            Concat({UsingLines("C:\\OTHER"), {"Unable to identify release."}, UsingLines()}));
}

// Two releases of a product made up here: files of random sizes and kinds,
// most changed in place, some the same, two dropped by the new release and
// two added.
struct Generated {
  Tree oldTree, newTree;
};

Generated MakeTrees(uint64_t seed) {
  Generated g;
  uint64_t state = seed;
  auto next = [&] {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 40; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "FILE%02d.%s", i, i % 3 ? "DAT" : "TXT");
    Bytes bytes(1 + next() % 60000);
    for (auto& b : bytes) b = uint8_t(i % 3 ? next() : 'a' + next() % 26);
    g.oldTree[name] = {bytes, 1600000000 + i};
    if (i == 7 || i == 23) continue;  // dropped
    if (i % 4 != 0) {
      for (int e = 0; e < 5; ++e) {
        const std::size_t at = next() % bytes.size();
        if (e % 2)
          bytes.insert(bytes.begin() + long(at), 1 + next() % 300, uint8_t(next()));
        else
          bytes[at] ^= 0xFF;
      }
    }
    g.newTree[name] = {bytes, 1700000000 + i};
  }
  for (int i = 0; i < 2; ++i) {  // new in the new release
    Bytes bytes(1 + next() % 20000);
    for (auto& b : bytes) b = uint8_t(next());
    g.newTree["ADDED" + std::to_string(i) + ".DAT"] = {bytes, 1700000100 + i};
  }
  // Empty in both releases: the package leaves it out, and both runs leave it be.
  g.oldTree["EMPTY.LOG"] = g.newTree["EMPTY.LOG"] = {{}, 1600000100};
  return g;
}

TEST_F(Acceptance, GeneratedTreesWithoutTemplatesBothWays) {
  const Generated g = MakeTrees(77);
  const ScratchDir dir("acceptance-trees");
  PackageSource source = LayOutSource(dir.path, g.oldTree, g.newTree);
  source.oldLabel = "1.0";
  source.newLabel = "2.0";
  const fs::path package = dir.path / "UPVELTA.EXE";
  ASSERT_EQ(BuildPackage(source, package), "");
  const auto items = ReadPackageItems(package);
  Machine m;
  m.InstallProduct(g.oldTree);
  m.CopyPackage(package);
  // No templates: the run's page leads straight to the finished one.
  const RunResult up = m.Run(R"(
box "Unable to find the Quarn Velta program files." OK
press 1002
expect-text 1012 "Congratulations, you have successfully upgraded this product."
press 1025
)",
                             {"nouser"});
  ExpectFinished(up);
  EXPECT_EQ(up.transcript.find("Upgrading Templates..."), std::string::npos) << up.transcript;
  ExpectProgramFiles(m, Upgraded(g.newTree, g.oldTree, items));

  const RunResult down = m.Run(R"(
box "Unable to find the Quarn Velta program files." OK
press 1002
expect-text 1012 "Congratulations, you have successfully reverted this product."
press 1025
)",
                               {"nouser"});
  ExpectFinished(down);
  ExpectProgramFiles(m, g.oldTree);
  ExpectLogBodies(m,
                  {Concat({VerifiedLines("1.0"), RunLines(items, true), {"Velta has been successfully upgraded."}}),
                   Concat({VerifiedLines("2.0"), RunLines(items, false), {"Velta has been successfully reverted."}})});
}

}  // namespace
}  // namespace acceptance
