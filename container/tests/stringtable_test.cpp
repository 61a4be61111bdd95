/*
 * Checks that string tables survive the trip into bundles and back, and that damaged or
 * out-of-range bundles are refused.
 */
#include "container/stringtable.h"

#include <gtest/gtest.h>

namespace {

using container::StringTable;

// The ids sit on both sides of a bundle's edge: 15 is the last slot of bundle 1 and 16 the first
// of bundle 2. Id 101 goes to bundle 7, slot 5.
TEST(StringTable, TextsTravelInBundlesOfSixteen) {
  StringTable table;
  table.Set(0, "1.0 -> 2.0");
  table.Set(15, "last of the first bundle");
  table.Set(16, "first of the second");
  table.Set(101, "TEMPLATE.DAT");
  const auto bundles = table.Bundles();
  ASSERT_EQ(bundles.size(), 3u);
  EXPECT_EQ(bundles.begin()->first, 1u);
  EXPECT_TRUE(bundles.count(2) && bundles.count(7));
  EXPECT_EQ(container::BundleSlot(bundles.at(1), 0), "1.0 -> 2.0");
  EXPECT_EQ(container::BundleSlot(bundles.at(1), 15), "last of the first bundle");
  EXPECT_FALSE(container::BundleSlot(bundles.at(1), 1));  // empty slot: no text
  EXPECT_EQ(container::BundleSlot(bundles.at(7), 101 % 16), "TEMPLATE.DAT");
  EXPECT_FALSE(container::BundleSlot(bundles.at(1), 16));

  StringTable again;
  for (const auto& [id, bytes] : bundles) ASSERT_TRUE(again.AddBundle(id, bytes));
  EXPECT_EQ(again.Texts(), table.Texts());
}

TEST(StringTable, DamagedBundlesYieldNothing) {
  const std::vector<uint8_t> cut = {5, 0, 'a', 'b'};  // says five bytes, holds two
  EXPECT_FALSE(container::BundleSlot(cut, 0));
  // With no bytes at all, even the first length cannot be read.
  EXPECT_FALSE(container::BundleSlot({}, 0));
  StringTable table;
  EXPECT_FALSE(table.AddBundle(1, cut));
  EXPECT_FALSE(table.Set(1, std::string(70000, 'x')));
}

TEST(StringTable, BundlesWhoseIdsWouldWrapAreRefused) {
  StringTable one;
  one.Set(5, "x");
  const auto bytes = one.Bundles().begin()->second;
  StringTable table;
  EXPECT_TRUE(table.AddBundle(container::kLastBundle, bytes));  // ids up to 4294967295
  // The text sits in slot 5, so its id is 268435455 * 16 + 5 = 4294967285. One bundle further the
  // same sum would wrap to 5.
  EXPECT_EQ(table.Texts().begin()->first, 0xFFFFFFF5u);
  EXPECT_FALSE(table.AddBundle(container::kLastBundle + 1, bytes));  // would land on id 5
  EXPECT_FALSE(table.AddBundle(0, bytes));
  // The count shows that the two refused bundles left nothing behind.
  EXPECT_EQ(table.Texts().size(), 1u);
}

}  // namespace
