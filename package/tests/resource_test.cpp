/*
 * These tests check how the package's resources are found and how their packed records are
 * unpacked. The fixture writes a small module file with one resource of each kind and names it as
 * the program's own module, which is where FindAndLoadRes looks. The record readers and
 * StripString are tested on plain memory and need no module.
 */
#include <cstring>

#include "container/zipwriter.h"
#include "os2/layer.h"
#include "os2/tests/testdir.h"
#include "package/package.h"
#include "os2/os2.h"

namespace {

using os2test::ScratchDir;

// Lays out name, NUL and the 32 raw bytes of the record without padding: "AB.EXE" gives 6 + 1 + 32
// = 39 bytes, with the record at offset 7.
std::vector<uint8_t> FileEntryResource(const std::string& name, const FILEENTRY& fe) {
  std::vector<uint8_t> bytes(name.begin(), name.end());
  bytes.push_back(0);
  const auto* raw = reinterpret_cast<const uint8_t*>(&fe);
  bytes.insert(bytes.end(), raw, raw + sizeof fe);
  return bytes;
}

class ResourceAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    container::ZipWriter w;
    w.Add(RT_RCDATA, 1, std::vector<uint8_t>(84, 0));
    w.Add(RT_RCDATA, 1001, FileEntryResource("AB.EXE", Entry()));  // name of even length: record at odd offset
    // The resources differ in length (39, 40 and 12 bytes), so loading the wrong one shows in the
    // reported size.
    w.Add(1001, 1026, std::vector<uint8_t>(40, 1));
    w.Add(101, 1027, std::vector<uint8_t>(12, 2));
    ASSERT_TRUE(w.WriteFile(dir / "PKG.EXE"));
    os2::SetOwnModuleFile(dir / "PKG.EXE");
  }
  void TearDown() override { os2::SetOwnModuleFile(""); }
  // No two fields share a value, so a field read from the wrong offset is noticed.
  static FILEENTRY Entry() { return FILEENTRY{1, 100, 200, 0x11111111, 0x22222222, 1000, 2000, 3}; }
  ScratchDir dir;
};

TEST_F(ResourceAccess, EachKindFindsItsResourceAndSize) {
  // The number needs a check of its own: 0xFFFFFFFF + 1000 wraps to 999, which would pass the
  // 16-bit check on the id. 65000 passes the number check and is stopped by its id, 66000.
  struct Case {
    ULONG num;
    LONG kind;
    bool found;
    ULONG size;
  } cases[] = {
      {0, RES_VERSION, true, 0},                // the version resource reports no size
      {0x12345, RES_VERSION, true, 0},          // and takes no number
      {0xFFFFFFFF, RES_FILEENTRY, false, 777},  // 1000 + n would wrap round to 999
      {65000, RES_FILEENTRY, false, 777},       // id 66000 is no 16-bit id
      {1, RES_FILEENTRY, true, 6 + 1 + 32},
      {1, RES_DELTA, true, 40},
      {101, RES_TEMPLATE, true, 12},
      {2, RES_FILEENTRY, false, 777},
      {2, RES_DELTA, false, 777},
      {102, RES_TEMPLATE, false, 777},
      {65536 + 101, RES_TEMPLATE, false, 777},  // types are 16-bit: no wrap onto 101
      {1, 0, false, 0},                         // unknown kinds store 0
      {1, 5, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " num " << c.num);
    // 777 marks a size that was not stored: a refused number or a failed lookup leaves it, while
    // an unknown kind stores 0.
    ULONG size = 777;
    PVOID p = FindAndLoadRes(c.num, c.kind, &size);
    EXPECT_EQ(p != nullptr, c.found);
    EXPECT_EQ(size, c.size);
    if (p) {
      EXPECT_EQ(DosFreeResource(p), NO_ERROR);
    }
  }
  PVOID p = FindAndLoadRes(1, RES_DELTA, nullptr);  // no size wanted
  ASSERT_NE(p, nullptr);
  DosFreeResource(p);
}

TEST_F(ResourceAccess, AFileEntryIsCopiedOutAfterItsName) {
  ULONG size = 0;
  auto* res = static_cast<const char*>(FindAndLoadRes(1, RES_FILEENTRY, &size));
  ASSERT_NE(res, nullptr);
  const char* nul = static_cast<const char*>(std::memchr(res, 0, size));
  ASSERT_NE(nul, nullptr);
  EXPECT_EQ((nul + 1 - res) % 2, 1);
  FILEENTRY fe;
  // The record starts at an odd address here, so it is copied out rather than read through a
  // FILEENTRY pointer. The copy also stays valid once the resource is freed.
  std::memcpy(&fe, nul + 1, sizeof fe);
  DosFreeResource(const_cast<char*>(res));
  EXPECT_EQ(fe.dwNewSize, 200u);
  EXPECT_EQ(fe.dwNewCksm, 0x22222222u);
  EXPECT_EQ(fe.dwTotalDeltas, 3u);
}

// The readers stop at the resource's end: a head, name or record that runs
// past it is refused, and nothing is moved or copied then.
TEST(PackedRecords, ItemsAndFileEntriesAreReadOnlyWithinTheirResource) {
  // The first item takes 12 + 2 + 1 = 15 bytes and the second 12 + 0 + 1 = 13, so the list is 28
  // bytes long.
  std::vector<uint8_t> list;
  for (const char* name : {"AB", ""}) {
    const VERSIONITEM vi{uint32_t(std::strlen(name)), OP_UPGRADE, uint32_t(list.size() + 1)};
    const auto* raw = reinterpret_cast<const uint8_t*>(&vi);
    list.insert(list.end(), raw, raw + sizeof vi);
    list.insert(list.end(), name, name + std::strlen(name) + 1);
  }
  VERSIONITEM vi{};
  ULONG cursor = 0;
  const char* name = ReadVersionItem(list.data(), ULONG(list.size()), &cursor, &vi);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "AB");
  EXPECT_EQ(cursor, 15u);
  EXPECT_EQ(vi.dwFileEntry, 1u);
  // The name's NUL past the end, the head past it, nothing left, the cursor beyond it.
  for (ULONG cut : {ULONG(list.size() - 1), ULONG(20), ULONG(15), ULONG(10)}) {
    // Reads the second item, at 15. A cut at 27 leaves the 12-byte head but no NUL, 20 leaves 5
    // bytes of head, and 15 leaves nothing. At 10 the cursor is past the end, which must be tested
    // before subtracting, as 10 - 15 would wrap to a huge unsigned size.
    ULONG at = 15;
    EXPECT_EQ(ReadVersionItem(list.data(), cut, &at, &vi), nullptr) << cut;
    EXPECT_EQ(at, 15u) << cut;
  }
  name = ReadVersionItem(list.data(), ULONG(list.size()), &cursor, &vi);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "");  // an empty name is the caller's to judge
  EXPECT_EQ(cursor, list.size());
  EXPECT_EQ(ReadVersionItem(list.data(), ULONG(list.size()), &cursor, &vi), nullptr);

  const FILEENTRY want{1, 100, 200, 0x11111111, 0x22222222, 1000, 2000, 3};
  const std::vector<uint8_t> entry = FileEntryResource("AB.EXE", want);
  FILEENTRY fe{};
  EXPECT_STREQ(ReadFileEntry(entry.data(), ULONG(entry.size()), &fe), "AB.EXE");
  EXPECT_EQ(std::memcmp(&fe, &want, sizeof fe), 0);
  // Of 38 bytes only the first 38 - 32 = 6 are searched for the NUL, which is the seventh. A size
  // of 32 or less has no room for a name before the record, and below 32 the subtraction would
  // wrap.
  for (ULONG cut : {ULONG(entry.size() - 1), ULONG(sizeof fe), ULONG(3), ULONG(0)}) {
    FILEENTRY untouched{};
    EXPECT_EQ(ReadFileEntry(entry.data(), cut, &untouched), nullptr) << cut;
    EXPECT_EQ(untouched.dwNewSize, 0u) << cut;
  }
}

TEST(StripString, CutsTheLabelAtItsBars) {
  // 29 bars are the most a label field of 30 characters can hold beside its NUL.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Release 2.1", "Release 2.1"},
      {"2.1|||||||||||||||||||||||||", "2.1"},
      {std::string(29, '|'), ""},
      {"", ""},
  };
  for (auto c : cases) {
    // StripString writes into its argument and finds the end with strlen, so it gets a writable
    // copy with a NUL.
    std::vector<char> buf(c.in.begin(), c.in.end());
    buf.push_back('\0');
    StripString(buf.data());
    // Building the string from a char pointer stops at the first NUL, so only the text before the
    // first bar is compared.
    EXPECT_EQ(std::string(buf.data()), c.out) << c.in;
  }
}

}  // namespace
