#include <zlib.h>

#include <random>

#include "os2/layer.h"
#include "os2/tests/testdir.h"
#include "release/release.h"
#include "os2/os2.h"

namespace {

class Checksum : public os2test::ScratchDriveTest {};

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

TEST_F(Checksum, IsTheStandardCrc32OfTheWholeFile) {
  for (std::size_t size : {0u, 1u, 9u, 1023u, 1024u, 1025u, 2048u, 5000u, 300000u}) {
    SCOPED_TRACE(size);
    const std::string bytes = size == 9 ? "123456789" : RandomBytes(size, unsigned(size));
    dir.Write("F.BIN", bytes);
    FILE* f = fopen("C:\\F.BIN", "rb");
    ASSERT_TRUE(f);
    const ULONG expected = ULONG(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size())));
    EXPECT_EQ(GetFileChecksum(f), expected);
    if (size == 9) {
      EXPECT_EQ(expected, 0xCBF43926u);
    }
    EXPECT_EQ(GetFileSize2(f), size);
    EXPECT_EQ(GetFileSize3("C:\\F.BIN"), size);
    fclose(f);
  }
}

TEST_F(Checksum, CoversTheFileFromItsStartAndLeavesTheStreamThere) {
  const std::string bytes = RandomBytes(4000, 1);
  dir.Write("F.BIN", bytes);
  FILE* rb = fopen("C:\\F.BIN", "rb");
  FILE* rw = fopen("C:\\F.BIN", "r+b");
  ASSERT_TRUE(rb && rw);
  std::fseek(rb, 1234, SEEK_SET);
  std::fgetc(rb);
  const ULONG whole = GetFileChecksum(rb);
  EXPECT_EQ(std::ftell(rb), 0);
  EXPECT_EQ(GetFileChecksum(rw), whole);
  std::fseek(rw, 0, SEEK_END);
  EXPECT_EQ(GetFileSize2(rw), 4000u);
  EXPECT_EQ(std::ftell(rw), 0);
  fclose(rb);
  fclose(rw);
  EXPECT_EQ(dir.Read("F.BIN"), bytes);  // opened for update, not changed
}

// The register update over pieces of every length around the sizes where
// its methods change (the table, 256-byte folds), at any alignment and
// continued from any register, is the standard CRC-32 of the whole.
TEST_F(Checksum, TheRunningRegisterOverPiecesIsTheWholeChecksum) {
  const std::string bytes = RandomBytes(70000, 3);
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  for (std::size_t first : {0u, 1u, 255u, 256u, 257u, 1000u, 4099u, 65536u}) {
    for (std::size_t offset : {0u, 3u}) {
      SCOPED_TRACE(std::to_string(first) + " at " + std::to_string(offset));
      const std::size_t whole = bytes.size() - offset;
      ULONG reg = 0xFFFFFFFFu;
      reg = UpdateChecksum(reg, p + offset, ULONG(first));
      reg = UpdateChecksum(reg, p + offset + first, ULONG(whole - first));
      EXPECT_EQ(~reg, ULONG(crc32(0, p + offset, uInt(whole))));
    }
  }
}

TEST_F(Checksum, NullStreamsAndMissingFilesGiveZero) {
  EXPECT_EQ(GetFileChecksum(nullptr), 0u);
  EXPECT_EQ(GetFileSize2(nullptr), 0u);
  EXPECT_EQ(GetFileSize3("C:\\NO_SUCH.FIL"), 0u);
}

TEST_F(Checksum, AReadErrorEndsTheSumLikeTheEndOfTheFile) {
  const std::size_t kBlock = 256 * 1024;  // one read's worth
  const std::string bytes = RandomBytes(2 * kBlock + 3000, 2);
  dir.Write("F.BIN", bytes);
  FILE* f = fopen("C:\\F.BIN", "rb");
  ASSERT_TRUE(f);
  os2::FailNth(os2::Op::Read, 2, EIO);
  EXPECT_EQ(GetFileChecksum(f), ULONG(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), kBlock)));
  fclose(f);
}

// The sum of a stream just opened reads the file as it is when read: one
// that grew or shrank after it was opened (its size taken) is judged by
// what it then holds, across the sizes where a read fills its block.
TEST_F(Checksum, AFreshStreamIsSummedOverWhatTheFileHoldsWhenRead) {
  const std::size_t kBlock = 256 * 1024;
  struct Case {
    std::size_t opened, read;  // the file's size when opened and when read
  } cases[] = {
      {0, 0},       {9, 9},      {kBlock, kBlock},           {kBlock + 1, kBlock + 1},   {5000, 0},
      {5000, 7000}, {5000, 100}, {kBlock - 10, kBlock + 10}, {kBlock + 10, kBlock - 10}, {3 * kBlock, 2 * kBlock + 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.opened) + " -> " + std::to_string(c.read));
    const std::string bytes = RandomBytes(std::max(c.opened, c.read), unsigned(c.opened + c.read));
    dir.Write("F.BIN", bytes.substr(0, c.opened));
    FILE* f = fopen("C:\\F.BIN", "r+b");
    ASSERT_TRUE(f);
    dir.Write("F.BIN", bytes.substr(0, c.read));  // the same file, rewritten in place
    EXPECT_EQ(GetFreshFileChecksum(f), ULONG(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), uInt(c.read))));
    fclose(f);
  }
  EXPECT_EQ(GetFreshFileChecksum(nullptr), 0u);
  dir.Write("F.BIN", RandomBytes(2 * kBlock + 3000, 2));
  FILE* f = fopen("C:\\F.BIN", "rb");
  ASSERT_TRUE(f);
  os2::FailNth(os2::Op::Read, 2, EIO);
  const std::string bytes = dir.Read("F.BIN");
  EXPECT_EQ(GetFreshFileChecksum(f), ULONG(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), kBlock)));
  fclose(f);
}

}  // namespace
