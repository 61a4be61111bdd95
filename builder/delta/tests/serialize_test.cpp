// Serialize: the stream's layout, its end markers, and the record lists it
// refuses because the installer would not apply them back to the same files.
#include <gtest/gtest.h>

#include <string>

#include "builder/delta/generator.h"

namespace {

using delta::Record;
using Bytes = std::vector<uint8_t>;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Head(uint32_t num, uint32_t src_offset, uint32_t dst_offset, uint32_t src_size, uint32_t dst_size) {
  Bytes out;
  for (uint32_t v : {num, src_offset, dst_offset, src_size, dst_size})
    for (int s = 0; s < 32; s += 8) out.push_back(static_cast<uint8_t>(v >> s));
  return out;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Serialize, NoRecordsIsTheOneAllZeroRecord) {
  const auto s = delta::Serialize(B("same"), B("same"), {});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->record_count, 1u);
  EXPECT_EQ(s->bytes, Bytes(20, 0));
}

TEST(Serialize, PayloadIsXorOverTheShorterSideThenTheLongerTail) {
  const Record r{1, 1, 2, 4};  // "BC" became "XYZW"
  const auto s = delta::Serialize(B("aBCd"), B("aXYZWd"), {&r, 1});
  ASSERT_TRUE(s);
  const Bytes payload = {'B' ^ 'X', 'C' ^ 'Y', 'Z', 'W'};
  EXPECT_EQ(s->bytes, Join({Head(0, 1, 1, 2, 4), payload}));
}

TEST(Serialize, WritesEndMarkersOnTheSideThatHasEnded) {
  // Removal from the end of the old file: new offset written as 0.
  const Record removal[] = {{0, 0, 1, 1}, {6, 6, 3, 0}};
  const auto s1 = delta::Serialize(B("abcdefXYZ"), B("Abcdef"), removal);
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->bytes, Join({Head(0, 0, 0, 1, 1), {'a' ^ 'A'}, Head(1, 6, 0, 3, 0), B("XYZ")}));

  // Addition at the end of the new file: old offset written as 0.
  const Record addition{3, 3, 0, 3};
  const auto s2 = delta::Serialize(B("abc"), B("abcdef"), {&addition, 1});
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->bytes, Join({Head(0, 0, 3, 0, 3), B("def")}));
}

TEST(Serialize, RefusesListsTheInstallerWouldMisapply) {
  struct Case {
    const char* what;
    std::string old_file, new_file;
    std::vector<Record> records;
  };
  const Case cases[] = {
      {"both sizes 0", "abc", "abc", {{1, 1, 0, 0}}},
      {"overlapping", "abcdef", "aXYdef", {{1, 1, 2, 2}, {2, 2, 1, 1}}},
      {"descending", "abcdef", "aXcdYf", {{4, 4, 1, 1}, {1, 1, 1, 1}}},
      {"unequal gap", "abcdef", "abcdeX", {{0, 1, 1, 1}}},
      {"gap bytes differ", "abcdef", "Xbcdef", {{2, 2, 1, 1}}},
      {"past the old end", "abc", "abc", {{2, 2, 2, 1}}},
      {"remainder differs", "abcdef", "abcdeX", {{0, 0, 1, 1}}},
      // Backwards this first record would end the list at once.
      {"addition at offset 0", "abc", "XYabc", {{0, 0, 0, 2}}},
      // Forwards a later record with new offset and size 0 ends the list.
      {"removal read as end", "XYab", "ab", {{0, 0, 1, 0}, {1, 0, 1, 0}}},
  };
  for (const Case& c : cases) EXPECT_FALSE(delta::Serialize(B(c.old_file), B(c.new_file), c.records)) << c.what;
}

}  // namespace
