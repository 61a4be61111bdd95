// diff, apply and revert over real files: the delta file's layout, the
// round trip, and the refusals with their exit codes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "builder/delta_commands.h"
#include "builder/delta_file.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Calls the delta command functions in process on small files in a scratch directory and judges
// them by return status and by the bytes they write. The round trip and refusal tests write an old
// and a new file with fixed times, have RunDiff make a delta, then give it to RunApply with the
// old file or to RunRevert with the new one. Status 0 is success, 1 a refused or failed job, 2 a
// wrong number of arguments.
class DeltaCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep parallel runs and neighbouring tests out of each
    // other's directory.
    dir_ = fs::temp_directory_path() / ("delta_commands_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const char* name) const { return (dir_ / name).string(); }

  // The unnamed stream is closed at the end of its statement, before utime runs; a later flush
  // would overwrite the time just set.
  void Write(const char* name, const std::string& text, time_t mtime) const {
    std::ofstream(Path(name), std::ios::binary) << text;
    const struct utimbuf times { mtime, mtime };
    ::utime(Path(name).c_str(), &times);
  }
  Bytes Read(const char* name) const {
    // A file that cannot be opened reads as no bytes, so a missing output shows up as a failed
    // comparison.
    std::ifstream in(Path(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  // Takes the strings by value because the commands want writable char pointers; args owns that
  // memory until the command returns. No program name is put in front.
  static int Run(int (*command)(std::span<char* const>), std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return command(argv);
  }

  fs::path dir_;
};

// 64 bytes against 75: a shorter word, a changed one, a changed mark and an added line, with long
// common runs between them.
const std::string kOld = "The quick brown fox jumps over the lazy dog.\nSecond line stays.\n";
const std::string kNew = "The quick red fox leaps over the lazy dog!\nSecond line stays.\nAnd a third.\n";

TEST_F(DeltaCommands, DiffWritesTheFileEntryAndBothDirectionsRebuild) {
  Write("old", kOld, 1000000000);
  Write("new", kNew, 1100000000);
  ASSERT_EQ(Run(builder::RunDiff, {Path("old"), Path("new"), Path("delta")}), 0);

  const Bytes delta = Read("delta");
  const auto file = builder::DecodeDeltaFile(delta);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->entry.dwOperand, 1u);
  EXPECT_EQ(file->entry.dwOldSize, kOld.size());
  EXPECT_EQ(file->entry.dwNewSize, kNew.size());
  EXPECT_EQ(file->entry.dwOldCksm, builder::Crc32(Bytes(kOld.begin(), kOld.end())));
  EXPECT_EQ(file->entry.dwNewCksm, builder::Crc32(Bytes(kNew.begin(), kNew.end())));
  EXPECT_EQ(file->entry.dwOldDate, 1000000000u);
  EXPECT_EQ(file->entry.dwNewDate, 1100000000u);
  // Only a lower bound, as the number of deltas depends on how the diff splits the text.
  EXPECT_GE(file->entry.dwTotalDeltas, 1u);
  // Compressed resource: the stream's size, then an implode stream with
  // binary literals and the 4096-byte dictionary.
  ASSERT_GE(file->resource.size(), 6u);
  // The size takes bytes 0 to 3, so the implode header starts at 4: literal mode 0, then 6 for a
  // dictionary of 64 << 6 = 4096 bytes.
  EXPECT_EQ(file->resource[4], 0);
  EXPECT_EQ(file->resource[5], 6);

  ASSERT_EQ(Run(builder::RunApply, {Path("old"), Path("delta"), Path("rebuilt-new")}), 0);
  EXPECT_EQ(Read("rebuilt-new"), Bytes(kNew.begin(), kNew.end()));
  ASSERT_EQ(Run(builder::RunRevert, {Path("new"), Path("delta"), Path("rebuilt-old")}), 0);
  EXPECT_EQ(Read("rebuilt-old"), Bytes(kOld.begin(), kOld.end()));

  struct stat st;
  ASSERT_EQ(::stat(Path("rebuilt-new").c_str(), &st), 0);
  // The rebuilt file was written just now, so this time can only come from the delta's entry.
  EXPECT_EQ(st.st_mtime, 1100000000);
}

TEST_F(DeltaCommands, RefusesAWrongSourceAndADamagedDelta) {
  Write("old", kOld, 1000000000);
  Write("new", kNew, 1100000000);
  ASSERT_EQ(Run(builder::RunDiff, {Path("old"), Path("new"), Path("delta")}), 0);

  // The new file is not the old one.
  EXPECT_EQ(Run(builder::RunApply, {Path("new"), Path("delta"), Path("out")}), 1);
  EXPECT_FALSE(fs::exists(Path("out")));

  // A file entry whose new checksum is wrong: the rebuilt file is rejected.
  Bytes delta = Read("delta");
  // Flipping a bit changes the byte whatever it held; a constant written here could happen to
  // match.
  delta[16] ^= 1;
  std::ofstream(Path("bad-crc"), std::ios::binary).write(reinterpret_cast<const char*>(delta.data()), delta.size());
  EXPECT_EQ(Run(builder::RunApply, {Path("old"), Path("bad-crc"), Path("out")}), 1);
  EXPECT_FALSE(fs::exists(Path("out")));

  // A compressed stream cut short does not decode.
  delta = Read("delta");
  delta.resize(delta.size() - 3);
  std::ofstream(Path("short"), std::ios::binary).write(reinterpret_cast<const char*>(delta.data()), delta.size());
  // The source is the right one for a revert, which leaves the cut stream as the reason to fail.
  EXPECT_EQ(Run(builder::RunRevert, {Path("new"), Path("short"), Path("out")}), 1);

  // Too short for a file entry at all.
  Write("tiny", "0123", 0);
  EXPECT_EQ(Run(builder::RunApply, {Path("old"), Path("tiny"), Path("out")}), 1);
}

TEST_F(DeltaCommands, WrongArgumentCountsAreUsageErrors) {
  // None of these files exist, so 2 rather than 1 shows that the count is judged before a file is
  // opened.
  EXPECT_EQ(Run(builder::RunDiff, {Path("old"), Path("new")}), 2);
  EXPECT_EQ(Run(builder::RunApply, {}), 2);
  EXPECT_EQ(Run(builder::RunRevert, {"a", "b", "c", "d"}), 2);
  // With the right count the missing inputs are an ordinary failure.
  EXPECT_EQ(Run(builder::RunDiff, {Path("missing"), Path("missing2"), Path("delta")}), 1);
}

}  // namespace
