// The encoder against our decoder: round trips under every setting, the
// exact-size function, and the shapes of input where a parse goes wrong
// (window edges, length-2 reach, runs, the empty input).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dcl/codes.h"
#include "dcl/dcl.h"
#include "dcl/tests/test_streams.h"

namespace dcl {
namespace {

using namespace dcl::testing;

struct Input {
  std::string name;
  std::vector<uint8_t> bytes;
};

// `block` followed by itself, the copy starting `distance` bytes after the
// original: the only long matches are exactly `distance` back.
std::vector<uint8_t> RepeatAt(std::size_t distance, uint32_t seed) {
  std::vector<uint8_t> out = RandomBytes(distance, seed);
  out.insert(out.end(), out.begin(), out.end());
  return out;
}

std::vector<Input> Inputs() {
  std::vector<Input> inputs = {
      {"empty", {}},
      {"one byte", Bytes("A")},
      {"two bytes", Bytes("AB")},
      {"golden text", Bytes("AIAIAIAIAIAIA")},
      {"run of 518", std::vector<uint8_t>(518, 'x')},
      {"run of 519", std::vector<uint8_t>(519, 'x')},
      {"run of 100000 zeros", std::vector<uint8_t>(100000, 0)},
      {"pairs only within 256", Bytes("ab" + std::string(254, '.') + "ab" + std::string(300, ',') + "ab")},
      {"random 4095", RandomBytes(4095, 1)},
      {"random 4096", RandomBytes(4096, 2)},
      {"random 4097", RandomBytes(4097, 3)},
      {"random 70000", RandomBytes(70000, 4)},
      {"text 200000", PseudoText(200000, 5)},
      {"high bytes text",
       [] {
         auto t = PseudoText(30000, 6);
         for (std::size_t i = 0; i < t.size(); i += 7) t[i] = static_cast<uint8_t>(0x80 + i % 128);
         return t;
       }()},
  };
  for (std::size_t distance : {255, 256, 257, 1023, 1024, 1025, 2048, 2049, 4095, 4096, 4097})
    inputs.push_back({"repeat at " + std::to_string(distance), RepeatAt(distance, static_cast<uint32_t>(distance))});
  return inputs;
}

struct Setting {
  DictSize dict;
  LiteralCoding lit;
};
constexpr Setting kSettings[] = {
    {DictSize::k1024, LiteralCoding::Binary}, {DictSize::k2048, LiteralCoding::Binary},
    {DictSize::k4096, LiteralCoding::Binary}, {DictSize::k1024, LiteralCoding::Ascii},
    {DictSize::k2048, LiteralCoding::Ascii},  {DictSize::k4096, LiteralCoding::Ascii},
};

TEST(Implode, RoundTripsEveryInputUnderEverySetting) {
  for (const auto& input : Inputs()) {
    for (const auto& setting : kSettings) {
      SCOPED_TRACE(input.name + " dict " + std::to_string(static_cast<int>(setting.dict)) + " lit " +
                   std::to_string(static_cast<int>(setting.lit)));
      const auto stream = Implode(input.bytes, setting.dict, setting.lit);
      ASSERT_GE(stream.size(), 5u);
      EXPECT_EQ(stream[0], static_cast<uint8_t>(setting.lit));
      EXPECT_EQ(stream[1], static_cast<uint8_t>(setting.dict));
      std::vector<uint8_t> out;
      ASSERT_EQ(Explode(stream, out), Result::Ok);
      EXPECT_TRUE(out == input.bytes);
      EXPECT_EQ(ImplodedSize(input.bytes, setting.dict, setting.lit), stream.size());
    }
  }
}

TEST(Implode, EmptyInputGivesAStreamTheLibraryDecoderAccepts) {
  const auto stream = Implode({});
  // header, end code, and one pad byte past it
  EXPECT_EQ(stream, Bytes({0x00, 0x06, 0x01, 0xff, 0x00}));
  std::vector<uint8_t> out;
  EXPECT_EQ(Explode(stream, out), Result::Ok);
  EXPECT_TRUE(out.empty());
}

TEST(Implode, UsesMatchesUpToTheDictionaryAndNoFurther) {
  // Random bytes repeated at distance d: with d inside the dictionary the
  // copy costs a few matches, outside it every byte is a literal.
  const auto near = RepeatAt(1024, 7);
  EXPECT_LT(Implode(near, DictSize::k1024).size(), 1024 + 1024 / 8 + 32);
  const auto far = RepeatAt(1025, 8);
  EXPECT_GT(Implode(far, DictSize::k1024).size(), 2 * 1025);
  EXPECT_LT(Implode(far, DictSize::k2048).size(), 1025 + 1025 / 8 + 32);
}

TEST(Implode, CodesLongRunsWithMaximalMatches) {
  // 100000 zeros: one literal and 193 matches of 518 and a few bits each
  EXPECT_LT(Implode(std::vector<uint8_t>(100000, 0)).size(), 700u);
}

TEST(Implode, NeverCodesLargerThanAllLiterals) {
  // the literal path is always open to the parse, so nothing may cost more
  for (const auto& input : Inputs()) {
    SCOPED_TRACE(input.name);
    const std::size_t all_literals = 2 + (9 * input.bytes.size() + 16 + 7) / 8;
    EXPECT_LE(Implode(input.bytes).size(), std::max<std::size_t>(all_literals, 5));
  }
}

// The smallest stream for `in`, by trying every distance and length at every
// position: what the encoder's parse must reach when its match finder
// misses nothing, as on these small inputs.
std::size_t SmallestStream(const std::vector<uint8_t>& in, DictSize dict, LiteralCoding lit) {
  using namespace dcl::detail;
  const unsigned low_bits = static_cast<unsigned>(dict);
  const std::size_t window = std::size_t{1} << (low_bits + 6);
  auto length_bits = [](unsigned len) {
    const unsigned sym = kLengthSymbol[len];
    return 1u + kLengthCodeLength[sym] + kLengthExtraBits[sym];
  };
  const std::size_t n = in.size();
  std::vector<uint64_t> rest(n + 1, 0);  // bits to code in[i..n)
  for (std::size_t i = n; i-- > 0;) {
    rest[i] = rest[i + 1] + 1 + (lit == LiteralCoding::Ascii ? kLiteralCodeLength[in[i]] : 8);
    for (std::size_t d = 1; d <= std::min(i, window); ++d) {
      std::size_t len = 0;
      while (len < kMaxMatch && i + len < n && in[i + len] == in[i + len - d]) ++len;
      for (std::size_t l = 2; l <= len; ++l) {
        const unsigned plain = l == 2 ? 2 : low_bits;
        if (l == 2 && d > kMaxShortDistance) continue;
        const uint64_t bits =
            length_bits(static_cast<unsigned>(l)) + kDistanceCodeLength[(d - 1) >> plain] + plain + rest[i + l];
        rest[i] = std::min(rest[i], bits);
      }
    }
  }
  return std::max<std::size_t>(2 + (rest[0] + length_bits(kEndLength) + 7) / 8, 5);
}

TEST(Implode, ReachesTheSmallestStreamOnSmallInputs) {
  auto four_letters = RandomBytes(2500, 21);
  for (auto& b : four_letters) b = static_cast<uint8_t>('a' + b % 4);
  const std::vector<Input> inputs = {
      {"four letters", four_letters},
      {"text", PseudoText(2500, 22)},
      {"pairs and runs", Bytes("abababab cdcdcd ab" + std::string(40, 'e') + "ab cd ab cd eeeeeeab")},
      {"repeat at 1500", RepeatAt(1500, 23)},
  };
  for (const auto& input : inputs) {
    for (const auto& setting : kSettings) {
      SCOPED_TRACE(input.name + " dict " + std::to_string(static_cast<int>(setting.dict)) + " lit " +
                   std::to_string(static_cast<int>(setting.lit)));
      EXPECT_EQ(ImplodedSize(input.bytes, setting.dict, setting.lit),
                SmallestStream(input.bytes, setting.dict, setting.lit));
    }
  }
}

// Over a megabyte of mixed content, so that matches are found in several
// blocks: text, random bytes, zero runs that end (deep trees, cut short),
// and copies from far and near.
std::vector<uint8_t> MixedMegabyte() {
  std::vector<uint8_t> out;
  for (uint32_t part = 0; out.size() < (std::size_t{5} << 18); ++part) {
    switch (part % 4) {
      case 0: {
        const auto text = PseudoText(90000, part);
        out.insert(out.end(), text.begin(), text.end());
        break;
      }
      case 1: {
        const auto noise = RandomBytes(40000 + part * 997, part);
        out.insert(out.end(), noise.begin(), noise.end());
        break;
      }
      case 2:
        out.insert(out.end(), 300 + part * 13, 0);
        out.push_back(static_cast<uint8_t>(part));
        break;
      default: {
        const std::size_t from = out.size() - std::min<std::size_t>(out.size(), 3000 + part * 50);
        const std::vector<uint8_t> copy(out.begin() + from, out.begin() + from + 2500);
        out.insert(out.end(), copy.begin(), copy.end());
        out[out.size() - 100] ^= 0x40;
        break;
      }
    }
  }
  return out;
}

TEST(Implode, IsTheSameStreamOnAnyNumberOfThreads) {
  const auto input = MixedMegabyte();
  for (const auto& setting : {kSettings[2], kSettings[3]}) {
    const auto serial = Implode(input, setting.dict, setting.lit);
    EXPECT_EQ(ImplodedSize(input, setting.dict, setting.lit, 4), serial.size());
    std::vector<uint8_t> back;
    ASSERT_EQ(Explode(serial, back), Result::Ok);
    EXPECT_EQ(back, input);
    // The usual warm-up; none and a partial one, where blocks must be
    // found again from the block before.
    const std::pair<std::size_t, unsigned> cases[] = {{1u << 15, 2}, {1u << 15, 3}, {1u << 15, 8}, {0, 3}, {700, 3}};
    for (const auto& [warm_up, threads] : cases) {
      SCOPED_TRACE("warm-up " + std::to_string(warm_up) + ", threads " + std::to_string(threads));
      EXPECT_EQ(detail::ImplodeWarmedUp(input, setting.dict, setting.lit, threads, warm_up), serial);
    }
  }
}

}  // namespace
}  // namespace dcl
