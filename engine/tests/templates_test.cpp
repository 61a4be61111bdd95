// Template installation into the data directory: the string table drives
// the loop, each template is written whole or not at all, every failure
// leaves its line and the result 0.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "engine/tests/installation.h"
#include "engine/velta.h"
#include "container/stringtable.h"
#include "os2/doscalls.h"
#include "os2/layer.h"
#include "shell/globals.h"

// The tests build a package, make it the running module with InstallModule, then call
// CountTemplates or UpgradeTemplateFiles and compare the result with what reached the data
// directory, the log and the gauge. Changes to the package come before InstallModule, and files
// planted in the data directory or faults set in the os2 layer come before the upgrade call.
// Failing cases also list the data directory, so a leftover temporary file or a half-written
// target shows up there.
extern FILE* gfLogFile;

namespace {

using Lines = std::vector<std::string>;

// The pattern i * 13 repeats every 256 bytes, so i >> 9 shifts it by one every 512: with seed 1,
// bytes 0 and 256 are both 1, but byte 512 is 2. A piece written twice or out of place therefore
// does not compare equal.
ByteVector TemplateBytes(std::size_t size, uint8_t seed) {
  ByteVector out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 9));
  return out;
}

class Templates : public Installation {
 protected:
  // Lists whatever is there, temporary files and directories included; directory order is
  // unspecified, so the names are sorted before comparison.
  std::vector<std::string> DataDirectory() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() / "DATA"))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  const ByteVector a = TemplateBytes(3000, 1);
  const ByteVector b = TemplateBytes(500, 2);
};

TEST_F(Templates, EveryNamedTemplateIsWrittenWhole) {
  MakePackage({}, {{"A.TPL", a}, {"B.TPL", b}});
  InstallModule();
  // With 9000 bytes under a new template of 3000, writing over the file without cutting it would
  // leave an old tail. The mode 0640 set next must survive the replacement.
  WriteHost(Data("A.TPL"), TemplateBytes(9000, 7));  // an older, longer one
  ::chmod(Data("A.TPL").c_str(), 0640);

  EXPECT_EQ(CountTemplates(), 2);
  EXPECT_EQ(UpgradeTemplateFiles(2), 1);
  EXPECT_TRUE(ReadHost(Data("A.TPL")) == a);
  EXPECT_TRUE(ReadHost(Data("B.TPL")) == b);
  EXPECT_EQ(ModeOf(Data("A.TPL")), 0640u);
  EXPECT_EQ(DataDirectory(), (Lines{"A.TPL", "B.TPL"}));
  EXPECT_EQ(LogBody(), (Lines{"\tUpgrading A.TPL...", "\tOK", "\tUpgrading B.TPL...", "\tOK"}));
  EXPECT_EQ(Label(), "Processing B.TPL");
  const std::vector<Gauged> gauge = {
      {1, GG_SETRANGE, 2}, {1, GG_SETPOSITION, 0}, {1, GG_SETPOSITION, 1}, {1, GG_SETPOSITION, 2}};
  EXPECT_EQ(Gauges(), gauge);
}

TEST_F(Templates, CountStopsAtTheFirstMissingNumber) {
  MakePackage({});
  InstallModule();
  EXPECT_EQ(CountTemplates(), 0);
  MakePackage({}, {{"A.TPL", a}});
  // The template's number is the first argument. With 101 and 103 present but not 102, the count
  // is 1.
  Resources().Add(103, 1027, builder::CompressedResource(b));  // after a gap
  InstallModule();
  EXPECT_EQ(CountTemplates(), 1);
}

TEST_F(Templates, ATemplateOverTwoPiecesIsWrittenInThree) {
  // 65539 bytes go out as 32767, 32767 and 5, hence the three writes expected below.
  const ByteVector big = TemplateBytes(2 * 32767 + 5, 3);
  MakePackage({}, {{"BIG.TPL", big}});
  InstallModule();
  // Without the log, the template's pieces are the only writes.
  FILE* log = gfLogFile;
  gfLogFile = nullptr;
  const uint64_t before = os2::CallCount(os2::Op::Write);
  EXPECT_EQ(UpgradeTemplateFiles(1), 1);
  EXPECT_EQ(os2::CallCount(os2::Op::Write) - before, 3u);
  gfLogFile = log;
  EXPECT_TRUE(ReadHost(Data("BIG.TPL")) == big);
  const std::vector<Gauged> gauge = {{1, GG_SETRANGE, 1}, {1, GG_SETPOSITION, 0}, {1, GG_SETPOSITION, 1}};
  EXPECT_EQ(Gauges(), gauge);
}

TEST_F(Templates, ANameWithoutItsResourceFailsAfterTheOnesBefore) {
  MakePackage({}, {{"A.TPL", a}, {"B.TPL", b}});
  Resources().Remove(container::ResourceName(102, 1027));
  InstallModule();
  // The argument 1 does not end the loop after A.TPL: the second name is still tried, and its
  // failure makes the result 0 although A.TPL stays installed.
  EXPECT_EQ(UpgradeTemplateFiles(1), 0);
  EXPECT_EQ(DataDirectory(), Lines{"A.TPL"});
  EXPECT_EQ(LogBody(), (Lines{"\tUpgrading A.TPL...", "\tOK", "\tUpgrading B.TPL...",
                              "Failed to load template resource B.TPL.(102)"}));
}

TEST_F(Templates, AResourceWithoutANameIsNotInstalled) {
  MakePackage({}, {{"A.TPL", a}});
  Resources().Add(102, 1027, builder::CompressedResource(b));
  InstallModule();
  // Here the argument exceeds the names; the loop ends with the string table, and that is success.
  EXPECT_EQ(UpgradeTemplateFiles(2), 1);
  EXPECT_EQ(DataDirectory(), Lines{"A.TPL"});
  EXPECT_EQ(LogBody(), (Lines{"\tUpgrading A.TPL...", "\tOK"}));
}

// A template that cannot be installed leaves the file of its name exactly
// as it was and no temporary file beside it.
struct FailureCase {
  // Selects the fault in the test body and also becomes the test's name suffix, so it must be
  // letters and digits only.
  const char* name;
  std::string line;
};

// Templates already derives from the test base class, so only the parameter interface is added.
class TemplateFailure : public Templates, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TemplateFailure, LeavesTheTargetAsItWas) {
  const std::string cause = GetParam().name;
  // More than one piece long, so that DiskFull has a second piece to fail on.
  const ByteVector big = TemplateBytes(2 * 32767 + 5, 4);
  MakePackage({}, {{"A.TPL", big}});
  if (cause == "Damaged") {
    ByteVector damaged = builder::CompressedResource(big);
    // The size stated in the first four bytes survives the cut, but the data ends early.
    damaged.resize(damaged.size() / 2);
    Resources().Add(101, 1027, damaged);
  }
  InstallModule();
  const ByteVector old = TemplateBytes(100, 9);
  WriteHost(Data("A.TPL"), old);
  if (cause == "ReadOnly") ::chmod(Data("A.TPL").c_str(), 0444);
  // The log's line takes one write (indent, text and line end together);
  // then the template's second piece meets a full disk.
  if (cause == "DiskFull") os2::ShortWriteNth(1 + 2, 1000, ENOSPC);
  // Every piece is written and only the flush fails, so the old file survives only if the flush
  // comes before the replacement.
  if (cause == "NotFlushed") os2::FailNth(os2::Op::Sync, 1, EIO);

  EXPECT_EQ(UpgradeTemplateFiles(1), 0);
  EXPECT_TRUE(ReadHost(Data("A.TPL")) == old);
  EXPECT_EQ(DataDirectory(), Lines{"A.TPL"});
  EXPECT_EQ(LogBody(), (Lines{"\tUpgrading A.TPL...", GetParam().line}));
}

INSTANTIATE_TEST_SUITE_P(Templates, TemplateFailure,
                         ::testing::Values(FailureCase{"ReadOnly", "Failed to open template C:\\DATA\\A.TPL."},
                                           FailureCase{"DiskFull", "Failed to write template C:\\DATA\\A.TPL."},
                                           FailureCase{"NotFlushed", "Failed to write template C:\\DATA\\A.TPL."},
                                           FailureCase{"Damaged", "Failed to decompress buffer."}),
                         [](const auto& info) { return std::string(info.param.name); });

// A rename that fails where no template was replaced (a directory bears
// the name) leaves no temporary file behind in the data directory.
TEST_F(Templates, ARenameThatReplacedNothingLeavesNoTemporaryFile) {
  MakePackage({}, {{"A.TPL", a}});
  InstallModule();
  // A file cannot be renamed over a directory, so the failure comes after the temporary file has
  // been written in full.
  std::filesystem::create_directories(dir / "DATA/A.TPL");
  EXPECT_EQ(UpgradeTemplateFiles(1), 0);
  EXPECT_EQ(DataDirectory(), Lines{"A.TPL"});
  EXPECT_TRUE(std::filesystem::is_directory(dir / "DATA/A.TPL"));
  EXPECT_EQ(LogBody(),
            (Lines{"\tUpgrading A.TPL...", "Failed to rename temp file C:\\DATA\\UPTMP101.TMP to C:\\DATA\\A.TPL."}));
}

TEST_F(Templates, ANameThatReachesOutOfTheDataDirectoryIsRefused) {
  MakePackage({}, {{"A.TPL", a}});
  container::StringTable strings;
  ASSERT_TRUE(strings.Set(101, "..\\PROG\\A.TPL"));
  // Replaces the name of 101 but keeps its resource, so the refusal comes from the name and not
  // from missing data.
  for (const auto& [bundle, bytes] : strings.Bundles()) Resources().Add(RT_STRING, bundle, bytes);
  InstallModule();
  EXPECT_EQ(UpgradeTemplateFiles(1), 0);
  EXPECT_TRUE(ProgramDirectory().empty());
  EXPECT_EQ(LogBody().back(), "Failed to open template C:\\DATA\\..\\PROG\\A.TPL.");
}

}  // namespace
