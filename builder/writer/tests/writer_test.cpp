// What the writer puts in a package must read back through the installer's
// own resource access and record reads.
#include "builder/writer/writer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "builder/le32.h"
#include "builder/writer/commands.h"
#include "container/stringtable.h"
#include "os2/layer.h"
#include "os2/tests/testdir.h"
#include "package/package.h"
#include "os2/os2.h"

namespace {

using builder::PackageContents;
using builder::PackageFile;
using os2test::ScratchDir;

// The contents hold two rebuilt files and one withdrawn, whose new size, checksum and date are 0,
// plus one filled and one empty template. The distinct checksums and dates let a swapped field
// show up in the tests below.
PackageContents Sample() {
  PackageContents c;
  c.oldLabel = "Release 4.1";
  c.newLabel = "Release 4.2 with a long name";  // 28 characters
  std::vector<uint8_t> stream(20, 0);           // one all-zero record: no change
  c.files.push_back({"VELTA.EXE", 1, 5000, 5100, 0xAAAA0001, 0xBBBB0001, 1000000, 2000000, 1, stream});
  c.files.push_back({"AB.DLL", 1, 300, 300, 0xAAAA0002, 0xBBBB0002, 1000001, 2000001, 1, stream});
  c.files.push_back({"OLD.HLP", 4, 70000, 0, 0xAAAA0003, 0, 1000002, 0, 1, stream});
  c.templates.push_back({"LETTER.TPL", std::vector<uint8_t>(3000, 'T')});
  c.templates.push_back({"EMPTY.TPL", {}});
  return c;
}

// Each test starts with a container that already holds string bundles, as a program's own
// resources would. The order is WritePackage, then Open, since Open writes the container as it
// stands at that moment and makes that file the one the resource calls read.
class Writer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ids 1 and 2 fall in bundle 1 and id 104 in bundle 7 (104 / 16 + 1). The package owns ids 0
    // and 101 on, so both bundles have to be merged with its strings rather than simply kept or
    // replaced.
    container::StringTable rc;  // as the compiled resource script leaves it
    rc.Set(1, "Stepwright");
    rc.Set(2, "help");
    rc.Set(104, "stale template name");
    for (const auto& [id, bytes] : rc.Bundles()) out.Add(5, id, bytes);
  }
  void Open() {
    ASSERT_TRUE(out.WriteFile(dir / "PKG.EXE"));
    os2::SetOwnModuleFile(dir / "PKG.EXE");
  }
  void TearDown() override { os2::SetOwnModuleFile(""); }
  // The 64 filler bytes take the place of the program, so the container does not begin at offset 0
  // of the file.
  container::ZipWriter out{std::vector<uint8_t>(64, 0xCC)};
  ScratchDir dir;
};

TEST_F(Writer, VersionResourceAndItemListReadBack) {
  const auto c = Sample();
  ASSERT_EQ(builder::WritePackage(c, out), "");
  Open();
  auto* res = static_cast<const uint8_t*>(FindAndLoadRes(0, RES_VERSION, nullptr));
  ASSERT_NE(res, nullptr);
  ULONG size = 0;
  DosQueryResourceSize(0, RT_RCDATA, 1, &size);
  VERSIONENTRY ve;
  std::memcpy(&ve, res, sizeof ve);
  char label[CCHLABEL];
  // The field is copied out because StripString changes the text in place. A label of 28
  // characters leaves room for one bar, at index 28, before the closing NUL at 29.
  std::memcpy(label, ve.canNewVersion, CCHLABEL);
  EXPECT_EQ(label[29], '\0');
  EXPECT_EQ(label[28], '|');
  StripString(label);
  EXPECT_STREQ(label, "Release 4.2 with a long name");
  std::memcpy(label, ve.canOldVersion, CCHLABEL);
  StripString(label);
  EXPECT_STREQ(label, "Release 4.1");
  EXPECT_EQ(ve.dwNumFileEntry, 3u);
  // The withdrawn file counts on the old side: 5000 + 300 + 70000 = 75300. On the new side it adds
  // 0: 5100 + 300 = 5400.
  EXPECT_EQ(ve.dwOldInitCksm, 75300u);
  EXPECT_EQ(ve.dwNewInitCksm, 5400u);
  // The sums wrap at 32 bits, hence the cast. The withdrawn file has a new checksum of 0, which
  // still adds its complement, ~0u.
  EXPECT_EQ(ve.dwOldVersionCksm, uint32_t(~0xAAAA0001u + ~0xAAAA0002u + ~0xAAAA0003u));
  EXPECT_EQ(ve.dwNewVersionCksm, uint32_t(~0xBBBB0001u + ~0xBBBB0002u + ~0u));
  // The upgrade's temporary files and templates (5100 + 300 + 3000 bytes),
  // more than the revert's (5000 + 300), rounded up.
  EXPECT_EQ(ve.dwNeededDiskSpace, 9u);
  {
    auto shrinking = c;  // a release whose files shrink: the revert needs more
    shrinking.files[0].oldSize = 100000;
    const auto v = builder::VersionResource(shrinking);
    // Offset 80 is the last header field, after two 30-byte labels and five 4-byte numbers. The
    // 70000 bytes of the withdrawn file stay out of the sum, since a revert does not rebuild it.
    EXPECT_EQ(builder::GetLE32(v, 80), (100000u + 300 + 1023) / 1024);
  }

  // Walk the items by their NULs, as the installer does.
  std::size_t at = 84;
  // An item is three 4-byte numbers, the name and its NUL, with no padding between items. The
  // first takes 12 + 9 + 1 = 22 bytes, so the second starts at 106, off any 4-byte boundary; that
  // is why the numbers are copied out instead of read in place.
  for (uint32_t n = 1; n <= 3; ++n) {
    VERSIONITEM vi;
    std::memcpy(&vi, res + at, sizeof vi);
    at += sizeof vi;
    const char* name = reinterpret_cast<const char*>(res + at);
    EXPECT_EQ(vi.dwFileEntry, n);
    EXPECT_EQ(name, c.files[n - 1].name);
    EXPECT_EQ(vi.dwNameLen, c.files[n - 1].name.size());
    EXPECT_EQ(vi.dwOperand, c.files[n - 1].operation);
    at += std::strlen(name) + 1;
  }
  // The walk must end exactly at the resource's end: 84 + 22 + 19 + 20 = 145 bytes, with nothing
  // after the last name.
  EXPECT_EQ(at, size);
  DosFreeResource(const_cast<uint8_t*>(res));
}

TEST_F(Writer, FileEntriesDeltasAndTemplatesReadBack) {
  const auto c = Sample();
  ASSERT_EQ(builder::WritePackage(c, out), "");
  Open();
  for (uint32_t n = 1; n <= 3; ++n) {
    const auto& f = c.files[n - 1];
    ULONG size = 0;
    auto* res = static_cast<const char*>(FindAndLoadRes(n, RES_FILEENTRY, &size));
    ASSERT_NE(res, nullptr);
    // The 33 bytes beyond the name are its NUL and the 32-byte record, so VELTA.EXE gives 9 + 33 =
    // 42.
    EXPECT_EQ(size, f.name.size() + 33);
    FILEENTRY fe;
    // The record starts right after the NUL, at whatever offset the name's length gives, so it is
    // copied into an aligned struct. The copy also lets the resource be freed before the fields
    // are checked.
    std::memcpy(&fe, res + std::strlen(res) + 1, sizeof fe);
    DosFreeResource(const_cast<char*>(res));
    EXPECT_EQ(fe.dwOperand, f.operation);
    EXPECT_EQ(fe.dwOldSize, f.oldSize);
    EXPECT_EQ(fe.dwNewCksm, f.newCrc);
    EXPECT_EQ(int32_t(fe.dwNewDate), f.newDate);
    EXPECT_EQ(fe.dwTotalDeltas, 1u);

    // From here size is the length of the compressed delta, no longer that of the file entry;
    // Decompress needs it as its input length.
    PVOID delta = FindAndLoadRes(n, RES_DELTA, &size);
    ASSERT_NE(delta, nullptr);
    PVOID block = nullptr;
    ULONG stated = 0;
    EXPECT_TRUE(Decompress(delta, size, &block, &stated));
    EXPECT_EQ(stated, 20u);
    EXPECT_EQ(std::memcmp(block, f.deltas.data(), 20), 0);
    MemFree(block);
    DosFreeResource(delta);
  }
  // Template 102 has no bytes, so this also proves that an empty input survives compression and
  // reads back with a stated size of 0.
  for (uint32_t t = 101; t <= 102; ++t) {
    ULONG size = 0;
    PVOID res = FindAndLoadRes(t, RES_TEMPLATE, &size);
    ASSERT_NE(res, nullptr);
    PVOID block = nullptr;
    ULONG stated = 0;
    EXPECT_TRUE(Decompress(res, size, &block, &stated));
    EXPECT_EQ(stated, c.templates[t - 101].bytes.size());
    MemFree(block);
    DosFreeResource(res);
  }
  // The number after the last template must find nothing, or a reader counting up from 101 would
  // see one too many.
  EXPECT_EQ(FindAndLoadRes(103, RES_TEMPLATE, nullptr), nullptr);
}

TEST_F(Writer, PackageStringsJoinTheProgramsTable) {
  ASSERT_EQ(builder::WritePackage(Sample(), out), "");
  container::StringTable strings;
  // This test reads the container's entries directly, without writing a file. Bundles are told by
  // the prefix "5/", and AddBundle merges them into one table.
  for (const auto& [name, bytes] : out.Entries())
    if (name.rfind("5/", 0) == 0) {
      ASSERT_TRUE(strings.AddBundle(container::ParseResourceName(name)->second, bytes));
    }
  // Ids 1 and 2 share bundle 1 with the new id 0, and 101 and 102 share bundle 7 with the stale
  // 104, so the comparison shows that bundles were merged text by text.
  const std::map<uint32_t, std::string> expected = {{0, "Release 4.1 -> Release 4.2 with a long name"},
                                                    {1, "Stepwright"},
                                                    {2, "help"},
                                                    {101, "LETTER.TPL"},
                                                    {102, "EMPTY.TPL"}};  // the stale 104 is gone
  EXPECT_EQ(strings.Texts(), expected);
}

TEST_F(Writer, ContentsTheInstallerCannotUseAreRefused) {
  // Each case spoils one thing in contents that are otherwise accepted, so a refusal can be put
  // down to that change. The lambdas capture nothing and so convert to plain function pointers.
  struct Case {
    const char* what;
    void (*spoil)(PackageContents&);
  } cases[] = {
      {"label of 30", [](PackageContents& c) { c.oldLabel = std::string(30, 'x'); }},
      {"label with a bar", [](PackageContents& c) { c.newLabel = "4|2"; }},
      {"path for a name", [](PackageContents& c) { c.files[0].name = "BIN\\VELTA.EXE"; }},
      {"empty name", [](PackageContents& c) { c.files[1].name = ""; }},
      {"same name twice", [](PackageContents& c) { c.files[1].name = "velta.exe"; }},
      {"operation 5", [](PackageContents& c) { c.files[0].operation = 5; }},
      {"operation 0", [](PackageContents& c) { c.files[0].operation = 0; }},
      {"256 files",
       [](PackageContents& c) {
         // The sample has 3 files, so 253 more make 256, one past the limit.
         for (int i = 0; i < 253; ++i)
           c.files.push_back({std::string("F").append(std::to_string(i)), 1, 0, 0, 0, 0, 0, 0, 1, {}});
       }},
  };
  for (const auto& c : cases) {
    auto contents = Sample();
    c.spoil(contents);
    container::ZipWriter fresh;
    EXPECT_NE(builder::WritePackage(contents, fresh), "") << c.what;
    // An untouched container shows that the checks ran before the first resource was added.
    EXPECT_TRUE(fresh.Entries().empty()) << c.what;
  }
  // A label of 29 characters fills its field up to the NUL and must still pass, which fixes the
  // limit from the other side.
  auto label29 = Sample();
  label29.oldLabel = std::string(29, 'x');
  EXPECT_EQ(builder::CheckContents(label29), "");
}

TEST_F(Writer, InspectReadsAGoodPackageAndFlagsADamagedOne) {
  ASSERT_EQ(builder::WritePackage(Sample(), out), "");
  Open();
  std::string path = dir / "PKG.EXE";
  char* args[] = {path.data()};
  std::FILE* saved = stdout;
  stdout = (std::fopen)("/dev/null", "w");  // the host's: the layer writes regular files only
  const int good = builder::RunInspect(args);
  auto image = *container::ReadWholeFile(path);
  image[70] ^= 0x01;  // inside the first resource
  std::FILE* f = fopen(path.c_str(), "wb");
  // The damaged image goes back under the same path, so the same argument list serves for the
  // second run.
  fwrite(image.data(), 1, image.size(), f);
  fclose(f);
  const int damaged = builder::RunInspect(args);
  // The real output is put back before the expectations run, so that the message of a failed one
  // can be seen.
  fclose(stdout);
  stdout = saved;
  EXPECT_EQ(good, 0);
  EXPECT_EQ(damaged, 1);
}

// The report of inspect on an image, as text.
std::string Inspected(std::span<const uint8_t> image, int& problems) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  problems = builder::InspectImage(image, out);
  // The text and its size are settled by closing the stream, so both are read only after this. The
  // buffer belongs to the caller, who frees it once the report has been copied.
  fclose(out);
  std::string report(text, size);
  std::free(text);
  return report;
}

TEST_F(Writer, InspectNamesWhatTheProgramCannotReach) {
  ASSERT_EQ(builder::WritePackage(Sample(), out), "");
  // The bytes are copied because the container they come from is added to next.
  const std::vector<uint8_t> bundle = out.Entries().at("5/1");
  out.Add("readme.txt", bundle);
  // kLastBundle is 268435456. The first id of the bundle after it would be 268435456 * 16 = 2^32,
  // which wraps to 0 in 32 bits.
  out.Add(5, container::kLastBundle + 1, bundle);  // its ids would wrap onto 0 to 15
  int problems = 0;
  const std::string report = Inspected(out.Finish(), problems);
  EXPECT_EQ(problems, 2) << report;
  EXPECT_NE(report.find("PROBLEM: entry \"readme.txt\" is not named TYPE/ID"), std::string::npos) << report;
  EXPECT_NE(report.find("PROBLEM: string bundle 5/268435457 would hold string ids past 4294967295"), std::string::npos)
      << report;
  // The wrapped bundle did not overwrite the release-transition text.
  EXPECT_NE(report.find("      0 Release 4.1 -> Release 4.2 with a long name"), std::string::npos) << report;
}

TEST_F(Writer, InspectOfAHostileResourceStopsAtItsStatedSize) {
  ASSERT_EQ(builder::WritePackage(Sample(), out), "");
  // Four million zeros compress to a short stream that still passes the test of what its length
  // could hold, since 4 bytes is a modest claim. The excess can therefore be noticed only while
  // decoding.
  auto lying = builder::CompressedResource(std::vector<uint8_t>(1 << 22, 0));
  lying[0] = 4, lying[1] = lying[2] = lying[3] = 0;  // 4 MB of output stated as 4 bytes
  // 1001/1026 is the name WritePackage gives to the delta of file 1, which is why the report
  // speaks of VELTA.EXE.
  out.Add(1001, 1026, lying);
  int problems = 0;
  const std::string report = Inspected(out.Finish(), problems);
  EXPECT_EQ(problems, 1) << report;
  EXPECT_NE(report.find("delta of VELTA.EXE: decodes to more than the stated 4 bytes"), std::string::npos) << report;

  const std::vector<uint8_t> image = out.Finish();
  int none = 0;
  // With its last byte gone the image no longer shows a container at its end, and that counts as
  // the single problem.
  EXPECT_NE(Inspected(std::span(image).subspan(0, image.size() - 1), none).find("no resource container"),
            std::string::npos);
  EXPECT_EQ(none, 1);
}

}  // namespace
