/*
 * Checks the message table and the option parser. The table tests write a module file whose string
 * resources hold chosen texts, name it as the program's own module, load it, and look at gpStrings
 * and giStrings. Loading and releasing work on process-wide globals, so the fixture releases the
 * table after each test. The parser test needs no module and reads its result from gwOptions.
 */
#include <cstring>

#include "container/stringtable.h"
#include "container/zipwriter.h"
#include "os2/layer.h"
#include "os2/tests/testdir.h"
#include "os2/os2.h"
#include "shell/globals.h"
#include "shell/utils.h"

namespace {

using os2test::ScratchDir;

class MessageTable : public ::testing::Test {
 protected:
  void TearDown() override {
    FreeResourceStrings();
    os2::SetOwnModuleFile("");
    os2::ResetFaults();
  }
  // Makes a module whose string table holds the given texts.
  void Module(const std::map<uint32_t, std::string>& texts) {
    container::StringTable table;
    for (const auto& [id, text] : texts) table.Set(id, text);
    container::ZipWriter w;
    for (const auto& [bundle, bytes] : table.Bundles()) w.Add(container::kStringResourceType, bundle, bytes);
    ASSERT_TRUE(w.WriteFile(dir / "PKG.EXE"));
    os2::SetOwnModuleFile(dir / "PKG.EXE");
  }
  // Both bounds are included: Run(0, 36) gives 37 texts.
  static std::map<uint32_t, std::string> Run(uint32_t first, uint32_t last) {
    std::map<uint32_t, std::string> texts;
    for (uint32_t id = first; id <= last; ++id) texts[id] = "text " + std::to_string(id);
    return texts;
  }
  ScratchDir dir;
};

TEST_F(MessageTable, LoadsUpToTheFirstMissingId) {
  auto texts = Run(0, 36);
  // Id 101 lies past the gap at 37, so loading never reaches it and the count stays 37.
  texts[101] = "TEMPLATE.DAT";
  Module(texts);
  EXPECT_TRUE(LoadResourceStrings());
  EXPECT_EQ(giStrings, 37);
  EXPECT_STREQ(gpStrings[36], "text 36");
  EXPECT_EQ(gpStrings[37], nullptr);
  EXPECT_TRUE(FreeResourceStrings());
  EXPECT_EQ(gpStrings[0], nullptr);
  EXPECT_EQ(giStrings, 0);

  // Id 6 is missing, so ids 7 to 9 stay unloaded although the module holds them.
  auto gap = Run(0, 5);
  for (auto& [id, text] : Run(7, 9)) gap[id] = text;
  Module(gap);
  EXPECT_TRUE(LoadResourceStrings());
  EXPECT_EQ(giStrings, 6);
  EXPECT_EQ(gpStrings[7], nullptr);
}

TEST_F(MessageTable, AnEmptyFirstIdLoadsNothing) {
  Module(Run(1, 20));
  EXPECT_FALSE(LoadResourceStrings());
  EXPECT_EQ(giStrings, 0);
  EXPECT_TRUE(FreeResourceStrings());  // also after a failed load
}

TEST_F(MessageTable, LongTextsAreCutTo255) {
  // 255 characters and the NUL just fill the CCHMAXTEXT buffer; the 300-character text loses its
  // last 45.
  Module({{0, std::string(255, 'a')}, {1, std::string(300, 'b')}});
  ASSERT_TRUE(LoadResourceStrings());
  EXPECT_EQ(std::strlen(gpStrings[0]), 255u);
  EXPECT_EQ(std::string(gpStrings[1]), std::string(255, 'b'));
}

TEST_F(MessageTable, MoreTextsThanSlotsStopAtTheLastSlot) {
  Module(Run(0, 130));
  EXPECT_TRUE(LoadResourceStrings());
  EXPECT_EQ(giStrings, MAX_STRINGS);
  EXPECT_STREQ(gpStrings[MAX_STRINGS - 1], "text 99");
}

TEST_F(MessageTable, ATextThatCannotBeAllocatedEndsTheTableThere) {
  Module(Run(0, 10));
  // The fourth allocation is the one for id 3, so texts 0 to 2 are kept.
  os2::FailNth(os2::Op::Alloc, 4, ENOMEM);
  EXPECT_TRUE(LoadResourceStrings());
  EXPECT_EQ(giStrings, 3);
  EXPECT_EQ(gpStrings[3], nullptr);
}

TEST(ParseCommandLine, TakesTheTwoOptionWordsInAnyCase) {
  struct Case {
    std::vector<const char*> args;
    bool ok;
    ULONG options;
  } cases[] = {
      {{}, true, 0},
      {{"nochecksum"}, true, OPT_NOCHECKSUM},
      {{"NOUSER", "NoChecksum"}, true, OPT_NOCHECKSUM | OPT_NOUSER},
      {{"nouser", "nouser"}, true, OPT_NOUSER},
      {{"-nouser"}, false, 0},
      {{"/nochecksum"}, false, 0},
      {{"nouser=1"}, false, 0},
      {{"nouse"}, false, 0},
      {{""}, false, 0},
      {{"wrong", "nouser"}, false, OPT_NOUSER},  // later options still count
  };
  for (const auto& c : cases) {
    std::vector<char*> argv = {const_cast<char*>("UPVELTA.EXE")};
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    // The parser ignores its count and stops at this null entry.
    argv.push_back(nullptr);
    // The parser only sets bits, so those from the case before would remain.
    gwOptions = 0;
    EXPECT_EQ(ParseCommandLine(LONG(argv.size() - 1), argv.data()), c.ok) << testing::PrintToString(c.args);
    EXPECT_EQ(gwOptions, c.options) << testing::PrintToString(c.args);
  }
  gwOptions = 0;
}

}  // namespace
