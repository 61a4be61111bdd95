// What the generator's streams cover: only what changed, with the pairing
// that keeps XOR payloads zero where the files agree.
#include <gtest/gtest.h>

#include <random>

#include "builder/delta/generator.h"
#include "dcl/dcl.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Random(std::mt19937& rng, std::size_t size) {
  Bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

uint32_t Field(const Bytes& stream, std::size_t at) {
  return uint32_t{stream[at]} | uint32_t{stream[at + 1]} << 8 | uint32_t{stream[at + 2]} << 16 |
         uint32_t{stream[at + 3]} << 24;
}

TEST(GeneratorQuality, OneChangedByteIsOneOneByteRecord) {
  std::mt19937 rng(1);
  const Bytes old_file = Random(rng, 1 << 20);
  Bytes new_file = old_file;
  new_file[500000] ^= 0x40;
  const delta::Stream s = delta::Generate(old_file, new_file);
  ASSERT_EQ(s.record_count, 1u);
  ASSERT_EQ(s.bytes.size(), delta::kHeadSize + 1);
  EXPECT_EQ(Field(s.bytes, 4), 500000u);
  EXPECT_EQ(Field(s.bytes, 8), 500000u);
  EXPECT_EQ(s.bytes[20], 0x40);
}

TEST(GeneratorQuality, InsertionsAndRemovalsCarryOnlyTheirBytes) {
  std::mt19937 rng(2);
  const Bytes base = Random(rng, 300000);
  const Bytes inserted = Random(rng, 1000);
  Bytes new_file(base.begin(), base.begin() + 30000);
  new_file.insert(new_file.end(), inserted.begin(), inserted.end());
  new_file.insert(new_file.end(), base.begin() + 30000, base.begin() + 180000);
  new_file.insert(new_file.end(), base.begin() + 180500, base.end());  // 500 bytes removed
  const delta::Stream s = delta::Generate(base, new_file);
  EXPECT_LE(s.record_count, 2u);
  EXPECT_LE(s.bytes.size(), 1500 + 2 * delta::kHeadSize + 8);
}

TEST(GeneratorQuality, ShiftedCodeWithChangedFieldsImplodesSmall) {
  // Repeating "instructions" with a 32-bit field each; 4 bytes inserted
  // early shift everything, and every later field changes by a little.
  std::mt19937 rng(3);
  const Bytes ops = Random(rng, 64);
  Bytes old_file, new_file;
  for (uint32_t i = 0; i < 20000; ++i) {
    const uint8_t* op = ops.data() + 8 * (rng() % 8);
    old_file.insert(old_file.end(), op, op + 8);
    new_file.insert(new_file.end(), op, op + 8);
    const uint32_t field = i * 40;
    for (int s = 0; s < 32; s += 8) {
      old_file.push_back(static_cast<uint8_t>(field >> s));
      new_file.push_back(static_cast<uint8_t>((i % 50 == 0 ? field + 4 : field) >> s));
    }
    if (i == 100) new_file.insert(new_file.end(), {1, 2, 3, 4});
  }
  const delta::Stream s = delta::Generate(old_file, new_file);
  // 400 changed fields, each a byte or two of XOR between runs of zeros;
  // the imploded cost of such a change is about 6 bytes.
  EXPECT_LE(dcl::ImplodedSize(s.bytes), 400u * 8);
  EXPECT_LE(s.record_count, 8u);
}

}  // namespace
