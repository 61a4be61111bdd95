// Dialog templates: what the writer makes the reader gives back, and a
// template damaged in any one field is refused.
#include <gtest/gtest.h>

#include "os2/pmwin.h"
#include "os2/resformat.h"
#include "os2/tests/pm_fixture.h"

namespace {

using os2::res::DialogTemplate;

// Writes a sample dialog to bytes, parses it back and compares the two, then overwrites single
// 16-bit fields of a good template and expects the parser to refuse each result. The helper stores
// the low byte first, so 1000 (0x03E8) becomes E8 03; both bytes must already exist in the buffer.
// The writer's own refusals are checked last.
void Put16(std::vector<uint8_t>& b, std::size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}

TEST(DialogTemplateFormat, RoundTripsEveryField) {
  DialogTemplate dlg = os2test::SampleDialog();
  dlg.codepage = 850;
  dlg.items[2].x = -3;  // positions are signed
  dlg.items[0].flCtlData = FCF_TITLEBAR | FCF_SYSMENU;
  const auto bytes = os2::res::WriteDialogTemplate(dlg);
  ASSERT_TRUE(bytes);
  const auto back = os2::res::ParseDialogTemplate(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->codepage, 850);
  // The counts must agree first, because the loop indexes both lists by the same number.
  ASSERT_EQ(back->items.size(), dlg.items.size());
  for (std::size_t i = 0; i < dlg.items.size(); ++i) {
    const auto &a = dlg.items[i], &b = back->items[i];
    EXPECT_EQ(a.className, b.className) << i;
    EXPECT_EQ(a.text, b.text) << i;
    EXPECT_EQ(a.flStyle, b.flStyle) << i;
    EXPECT_EQ(a.flCtlData, b.flCtlData) << i;
    EXPECT_EQ(a.x, b.x) << i;
    EXPECT_EQ(a.y, b.y) << i;
    EXPECT_EQ(a.cx, b.cx) << i;
    EXPECT_EQ(a.cy, b.cy) << i;
    EXPECT_EQ(a.id, b.id) << i;
  }
  // Bytes after the template are not its business.
  auto longer = *bytes;
  longer.push_back(0xEE);
  EXPECT_TRUE(os2::res::ParseDialogTemplate(longer));
}

TEST(DialogTemplateFormat, RefusesADamagedTemplate) {
  const auto good = *os2::res::WriteDialogTemplate(os2test::SampleDialog());
  // Records follow the header directly, so the second item starts one record after it. Offsets
  // within that item are added to this.
  const std::size_t item1 = os2::res::kTemplateHeaderSize + os2::res::kItemRecordSize;
  struct Case {
    const char* what;
    std::size_t offset;
    uint16_t value;
  } const cases[] = {
      {"cbTemplate beyond the bytes", 0, uint16_t(good.size() + 1)},
      {"cbTemplate inside the header", 0, 4},
      {"unknown format", 2, 2},
      {"no items", 6, 0},
      {"more items than fit", 6, 1000},
      {"class name beyond the end", item1 + 0, uint16_t(good.size())},
      {"class name empty", item1 + 2, 0},
      {"text longer than what is left", item1 + 6, 0xFFFF},
      // item 0 takes item 1's class name, "#5"
      {"first item not a frame", os2::res::kTemplateHeaderSize + 0, uint16_t(good[item1] | good[item1 + 1] << 8)},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that only the one field named can be the cause of the
    // refusal.
    auto bad = good;
    Put16(bad, c.offset, c.value);
    EXPECT_FALSE(os2::res::ParseDialogTemplate(bad)) << c.what;
  }
  // Seven bytes end in the middle of the item count, which takes up bytes 6 and 7.
  EXPECT_FALSE(os2::res::ParseDialogTemplate(std::span(good).first(7)));

  DialogTemplate noFrame = os2test::SampleDialog();
  // With the frame gone a static text comes first, and the writer, like the parser, insists on a
  // frame there.
  noFrame.items.erase(noFrame.items.begin());
  EXPECT_FALSE(os2::res::WriteDialogTemplate(noFrame));
  DialogTemplate huge = os2test::SampleDialog();
  // The text length is stored in 16 bits, which reach only 65535, so the writer must refuse 70000
  // rather than store a shortened count.
  huge.items[1].text.assign(70000, 'x');
  EXPECT_FALSE(os2::res::WriteDialogTemplate(huge));
}

}  // namespace
