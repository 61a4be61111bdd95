#include "container/zipwriter.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using container::ZipReader;
using container::ZipWriter;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(ResourceName, RoundTripsAndRejectsOtherNames) {
  EXPECT_EQ(container::ResourceName(1001, 1026), "1001/1026");
  EXPECT_EQ(container::ParseResourceName("9/1"), std::make_pair(9u, 1u));
  EXPECT_EQ(container::ParseResourceName("0/0"), std::make_pair(0u, 0u));
  // Only the form ResourceName writes: another spelling of (9, 1) would be
  // a second entry for one resource.
  for (std::string_view bad :
       std::initializer_list<std::string_view>{"", "9", "9/", "/1", "9/1x", "a/1", "9//1", "99999999999/1", "09/1",
                                               "9/01", "+9/1", "9/-1", " 9/1", std::string_view("9/1\0", 4)})
    EXPECT_FALSE(container::ParseResourceName(bad)) << bad;
}

TEST(ZipStore, EntriesBehindAPrefixReadBackWithTheirSizes) {
  ZipWriter writer(Bytes("\x7f"
                         "ELF pretend executable"));
  writer.Add(9, 1, Bytes("version"));
  writer.Add(1001, 1026, Bytes(std::string(5000, 'x')));
  writer.Add(9, 1002, {});
  const auto image = writer.Finish();
  EXPECT_EQ(writer.FinishedSize(), image.size());

  auto reader = ZipReader::Open(image);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->ArchiveOffset(), 23u);
  ASSERT_TRUE(reader->Find("9/1"));
  EXPECT_EQ(std::string(reader->Find("9/1")->begin(), reader->Find("9/1")->end()), "version");
  EXPECT_EQ(reader->Find("1001/1026")->size(), 5000u);
  ASSERT_TRUE(reader->Find("9/1002"));
  EXPECT_EQ(reader->Find("9/1002")->size(), 0u);
  EXPECT_FALSE(reader->Find("9/2"));
  EXPECT_EQ(reader->Entries().size(), 3u);
}

TEST(ZipStore, EntriesCarryTheStandardCrc32ForZipTools) {
  // The check value of the standard CRC-32, whole and continued in pieces.
  const auto check = Bytes("123456789");
  EXPECT_EQ(container::Crc32(check), 0xCBF43926u);
  EXPECT_EQ(container::Crc32(std::span(check).subspan(4), container::Crc32(std::span(check).first(4))), 0xCBF43926u);
  EXPECT_EQ(container::Crc32({}), 0u);

  ZipWriter writer;
  writer.Add(9, 1, check);
  const auto image = writer.Finish();
  auto get32 = [&](std::size_t at) {
    return uint32_t(image[at]) | uint32_t(image[at + 1]) << 8 | uint32_t(image[at + 2]) << 16 |
           uint32_t(image[at + 3]) << 24;
  };
  const std::size_t central = 30 + 3 + check.size();  // after the one local header, its name and bytes
  EXPECT_EQ(get32(14), 0xCBF43926u);                  // local header
  EXPECT_EQ(get32(central + 16), 0xCBF43926u);        // directory entry
}

TEST(ZipStore, StoredSumCoversEveryOtherByte) {
  ZipWriter writer(Bytes("prefix"));
  writer.Add(5, 1, Bytes(std::string(300, '\xff')));
  auto image = writer.Finish();
  EXPECT_EQ(writer.FinishedSize(), image.size());
  auto reader = ZipReader::Open(image);
  ASSERT_TRUE(reader && reader->StoredSum() && reader->StoredSumOffset());
  const std::size_t at = *reader->StoredSumOffset();
  EXPECT_EQ(at, image.size() - 4);
  std::vector<uint8_t> others(image.begin(), image.begin() + at);
  EXPECT_EQ(*reader->StoredSum(), container::ByteSum(others));
}

// An archive written on its own and appended to a program by plain
// concatenation counts its offsets from its own start.
TEST(ZipStore, AnArchiveAppendedByConcatenationIsFoundInTheWholeImage) {
  ZipWriter writer;
  writer.Add(9, 1, Bytes("version"));
  const auto archive = writer.Finish();
  std::vector<uint8_t> image = Bytes("a program of 27 bytes here.");
  image.insert(image.end(), archive.begin(), archive.end());

  EXPECT_FALSE(ZipReader::Open(image));
  auto reader = ZipReader::OpenAppended(image);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->ArchiveOffset(), 27u);
  ASSERT_TRUE(reader->Find("9/1"));
  EXPECT_EQ(std::string(reader->Find("9/1")->begin(), reader->Find("9/1")->end()), "version");
  ASSERT_TRUE(reader->StoredSumOffset());
  EXPECT_EQ(*reader->StoredSumOffset(), image.size() - 4);
  EXPECT_EQ(reader->StoredSum(), ZipReader::Open(archive)->StoredSum());
  // A plain archive opens as it always did.
  EXPECT_EQ(ZipReader::OpenAppended(archive)->ArchiveOffset(), 0u);
  EXPECT_FALSE(ZipReader::OpenAppended(Bytes("no archive at all, only some bytes")));
}

TEST(ZipStore, DamagedArchivesAreRefused) {
  ZipWriter writer;
  writer.Add(9, 1, Bytes("abc"));
  const auto good = writer.Finish();
  ASSERT_TRUE(ZipReader::Open(good));

  EXPECT_FALSE(ZipReader::Open({}));
  EXPECT_FALSE(ZipReader::Open(Bytes("not an archive at all, just text")));
  auto cut = good;
  cut.resize(cut.size() - 1);  // end record no longer ends the file
  EXPECT_FALSE(ZipReader::Open(cut));
  auto compressed = good;
  compressed[30 + 3 + 3 + 10] = 8;  // central directory's method field: deflate
  EXPECT_FALSE(ZipReader::Open(compressed));
  auto farDir = good;
  farDir[farDir.size() - 4 - 2 - 4] = 0xF0;  // directory offset beyond the image
  EXPECT_FALSE(ZipReader::Open(farDir));
}

TEST(ZipStore, AnEntryNamedTwiceIsRefusedWithItsName) {
  ZipWriter writer;
  writer.Add(9, 1, Bytes("first"));
  writer.Add(9, 2, Bytes("second"));
  auto image = writer.Finish();
  // Rename "9/2" to "9/1" in its local header and in the directory.
  for (std::size_t at = 0; at + 3 <= image.size(); ++at)
    if (image[at] == '9' && image[at + 1] == '/' && image[at + 2] == '2') image[at + 2] = '1';
  std::string why;
  EXPECT_FALSE(ZipReader::Open(image, &why));
  EXPECT_EQ(why, "two entries are named \"9/1\"");
}

// The first fault in the directory's order is the one reported, a name
// repeated before a damaged entry as a damaged entry before a repeat.
TEST(ZipStore, TheFirstFaultInDirectoryOrderIsReported) {
  ZipWriter writer;
  for (uint32_t id : {1u, 2u, 3u}) writer.Add(9, id, Bytes("bytes"));
  const auto good = writer.Finish();
  std::vector<std::size_t> central;  // each directory entry's offset
  for (std::size_t at = 0; at + 4 <= good.size(); ++at)
    if (good[at] == 'P' && good[at + 1] == 'K' && good[at + 2] == 1 && good[at + 3] == 2) central.push_back(at);
  ASSERT_EQ(central.size(), 3u);
  const auto rename = [](std::vector<uint8_t>& image, char from) {
    for (std::size_t at = 0; at + 3 <= image.size(); ++at)
      if (image[at] == '9' && image[at + 1] == '/' && image[at + 2] == from) image[at + 2] = '1';
  };
  struct Case {
    char renamed;          // the entry that takes the name "9/1"
    std::size_t deflated;  // the entry whose method says deflate
    std::string why;
  } const cases[] = {
      {'2', 2, "two entries are named \"9/1\""},
      {'3', 1, "directory entry 2 is compressed; resources are stored"},
  };
  for (const Case& c : cases) {
    auto image = good;
    rename(image, c.renamed);
    image[central[c.deflated] + 10] = 8;
    std::string why;
    EXPECT_FALSE(container::ReadStoredDirectory(image, &why));
    EXPECT_EQ(why, c.why);
    EXPECT_FALSE(ZipReader::Open(image));
  }
}

}  // namespace
