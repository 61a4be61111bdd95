// The decoder on hand-made streams: the published example, one stream per
// result code, and the callback contract (read and write sizes, work area).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <string>
#include <vector>

#include "dcl/dcl.h"
#include "dcl/tests/test_streams.h"

namespace dcl {
namespace {

using testing::Bytes;
using testing::StreamFromBits;

const std::vector<uint8_t> kGolden = {0x00, 0x04, 0x82, 0x24, 0x25, 0x8f, 0x80, 0x7f};

// Runs explode_sys over `in`, handing out at most `chunk` bytes per read.
struct CallbackRun {
  explicit CallbackRun(std::vector<uint8_t> stream, std::size_t max_read = kExplodeReadSize)
      : in(std::move(stream)), chunk(max_read) {}

  std::vector<uint8_t> in;
  std::size_t chunk;
  std::size_t offset = 0;
  std::vector<uint8_t> out;
  std::vector<unsigned> asked;        // *size of every read
  std::vector<unsigned> write_sizes;  // *size of every write

  unsigned Run(char* work) { return explode_sys(Read, Write, work, this); }

  static unsigned Read(char* buffer, unsigned* size, void* param) {
    auto& r = *static_cast<CallbackRun*>(param);
    r.asked.push_back(*size);
    const std::size_t n = std::min({std::size_t{*size}, r.chunk, r.in.size() - r.offset});
    if (n != 0) std::memcpy(buffer, r.in.data() + r.offset, n);
    r.offset += n;
    *size = static_cast<unsigned>(n);
    return *size;
  }
  static void Write(char* buffer, unsigned* size, void* param) {
    auto& r = *static_cast<CallbackRun*>(param);
    r.write_sizes.push_back(*size);
    r.out.insert(r.out.end(), buffer, buffer + *size);
  }
};

TEST(Explode, DecodesThePublishedExample) {
  std::vector<uint8_t> out;
  ASSERT_EQ(Explode(kGolden, out), Result::Ok);
  EXPECT_EQ(std::string(out.begin(), out.end()), "AIAIAIAIAIAIA");

  CallbackRun run(kGolden);
  std::vector<char> work(kExplodeWorkSize, 0);
  ASSERT_EQ(run.Run(work.data()), 0u);
  EXPECT_EQ(run.out, out);
}

TEST(Explode, IgnoresBytesAfterTheEndCode) {
  std::vector<uint8_t> in = kGolden;
  in.insert(in.end(), {0xde, 0xad, 0xbe, 0xef});
  std::vector<uint8_t> out;
  ASSERT_EQ(Explode(in, out), Result::Ok);
  EXPECT_EQ(std::string(out.begin(), out.end()), "AIAIAIAIAIAIA");
}

// Bit strings are in stream order, the first bit sent on the left.
//   item flag:  0 literal, 1 match
//   literal:    8 bits, least significant first ("10000010" is 'A')
//   lengths:    "11" is length 3; "0000000" + 8 extra bits "11111111" is 519, the end code
//   distances:  "11" is high bits 0; then the low bits, least significant first
constexpr const char* kEnd = "1 0000000 11111111";

struct ErrorCase {
  const char* name;
  std::vector<uint8_t> stream;
  Result expected;
  std::string output_before_failure;
};

TEST(Explode, ReportsEachFailureWithItsCode) {
  const std::vector<ErrorCase> cases = {
      {"dictionary byte 7", Bytes({0x00, 0x07, 0x82, 0x24, 0x25, 0x8f}), Result::BadDictionarySize, ""},
      {"dictionary byte 3", Bytes({0x00, 0x03, 0x82, 0x24, 0x25, 0x8f}), Result::BadDictionarySize, ""},
      {"both header bytes bad: dictionary first", Bytes({0x02, 0x07, 0x82, 0x24, 0x25}), Result::BadDictionarySize, ""},
      {"literal byte 2", Bytes({0x02, 0x04, 0x82, 0x24, 0x25, 0x8f}), Result::BadLiteralCoding, ""},
      {"empty input", {}, Result::InputTooShort, ""},
      {"the empty input's 4-byte stream", Bytes({0x00, 0x04, 0x01, 0xff}), Result::InputTooShort, ""},
      {"cut after the first match", Bytes({0x00, 0x04, 0x82, 0x24, 0x25, 0x8f}), Result::InputEnded, "AIAIAIAIAIAIA"},
      {"cut inside the end code", StreamFromBits(0, 4, std::string("0 10000010 0 10000010 ") + "1 0000000 1111"),
       Result::InputEnded, "AA"},
      {"match before the first byte", StreamFromBits(0, 4, std::string("1 11 11 0000 ") + kEnd), Result::DistanceTooFar,
       ""},
      {"match one byte too far back", StreamFromBits(0, 4, std::string("0 10000010 1 11 11 1000 ") + kEnd),
       Result::DistanceTooFar, "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out;
    EXPECT_EQ(Explode(c.stream, out), c.expected);
    EXPECT_EQ(std::string(out.begin(), out.end()), c.output_before_failure);

    CallbackRun run(c.stream);
    std::vector<char> work(kExplodeWorkSize, 0);
    EXPECT_EQ(run.Run(work.data()), static_cast<unsigned>(c.expected));
    EXPECT_EQ(run.out, out);

    std::vector<uint8_t> block(64, 0);
    std::size_t written = 99;
    EXPECT_EQ(ExplodeInto(c.stream, block, written), c.expected);
    EXPECT_EQ(std::string(block.begin(), block.begin() + long(written)), c.output_before_failure);
  }
}

// A stream cut at every length, each cut alone in an allocation of exactly
// its size (so that a sanitizer sees any read past the input), across the
// decoder's change from word-wise to byte-wise reading near the input's end:
// every form stops with InputEnded after the same bytes, a prefix of the
// whole output.
TEST(Explode, EveryCutOfAStreamEndsTheSameInEachFormAndReadsOnlyTheInput) {
  std::string text;
  for (int i = 0; i < 12; ++i) text += "cut " + std::to_string(i * 7) + " here, ";
  for (const LiteralCoding coding : {LiteralCoding::Binary, LiteralCoding::Ascii}) {
    const std::vector<uint8_t> whole = Implode(Bytes(text), DictSize::k1024, coding);
    for (std::size_t size = 5; size < whole.size(); ++size) {
      SCOPED_TRACE(size);
      const std::vector<uint8_t> cut(whole.begin(), whole.begin() + long(size));
      std::vector<uint8_t> out;
      EXPECT_EQ(Explode(cut, out), Result::InputEnded);
      EXPECT_EQ(std::string(out.begin(), out.end()), text.substr(0, out.size()));

      std::vector<uint8_t> block(text.size());
      std::size_t written = 0;
      EXPECT_EQ(ExplodeInto(cut, block, written), Result::InputEnded);
      EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + long(written)), out);

      for (std::size_t chunk : {std::size_t{5}, std::size_t{kExplodeReadSize}}) {
        CallbackRun run(cut, chunk);
        std::vector<char> work(kExplodeWorkSize, 0);
        EXPECT_EQ(run.Run(work.data()), static_cast<unsigned>(Result::InputEnded));
        EXPECT_EQ(run.out, out);
      }
    }
  }
}

// The fixed-buffer form, for outputs on either side of where it leaves the
// buffer for its staging window and of the window's size: a buffer of
// exactly the output's size holds it, a larger one holds it, one byte less stops the decode with that buffer full of the output's
// first bytes and nothing stored past it.
TEST(ExplodeInto, FillsExactlyItsBufferAndStopsWhereTheOutputWouldRunPast) {
  for (std::size_t size : {0u, 1u, 533u, 534u, 535u, 4096u, 5000u, 8192u, 9000u, 100000u}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i % 251 < 120 ? 'a' + i % 5 : i * 37);
    const std::vector<uint8_t> stream = Implode(data);
    std::size_t written = 0;

    std::vector<uint8_t> exact(size);
    EXPECT_EQ(ExplodeInto(stream, exact, written), Result::Ok);
    EXPECT_EQ(written, size);
    EXPECT_EQ(exact, data);

    std::vector<uint8_t> larger(size + 700, 0xEE);
    EXPECT_EQ(ExplodeInto(stream, larger, written), Result::Ok);
    EXPECT_EQ(written, size);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), larger.begin()));

    if (size == 0) continue;
    std::vector<uint8_t> guarded(size + 16, 0xEE);
    EXPECT_EQ(ExplodeInto(stream, std::span<uint8_t>(guarded.data(), size - 1), written), Result::OutputFull);
    EXPECT_EQ(written, size - 1);
    EXPECT_TRUE(std::equal(data.begin(), data.end() - 1, guarded.begin()));
    EXPECT_TRUE(std::all_of(guarded.begin() + long(size - 1), guarded.end(), [](uint8_t b) { return b == 0xEE; }));
  }
}

TEST(Explode, AcceptsAMatchReachingExactlyTheFirstByte) {
  // 'A', then length 3 from distance 1: "AAAA"
  std::vector<uint8_t> out;
  ASSERT_EQ(Explode(StreamFromBits(0, 4, std::string("0 10000010 1 11 11 0000 ") + kEnd), out), Result::Ok);
  EXPECT_EQ(std::string(out.begin(), out.end()), "AAAA");
}

// 'A', then length-518 matches at distance 1 (length 264+254: "0000000" then
// extra 254 = "01111111"), `count` of them, then the end code.
std::vector<uint8_t> RunOfA(int count) {
  std::string bits = "0 10000010 ";
  for (int i = 0; i < count; ++i) bits += "1 0000000 01111111 11 0000 ";
  return StreamFromBits(0, 4, bits + kEnd);
}

// The whole-buffer form decodes into the vector in place, growing it as it
// goes: what it held stays in front and out of a distance's reach, and
// output far beyond the input's size (the vector's first guess) comes out
// whole, also when a match ends exactly where the guess did.
TEST(Explode, AppendsToWhatTheVectorHeldAndGrowsItAsNeeded) {
  struct AppendCase {
    const char* name;
    std::vector<uint8_t> stream;
    Result expected;
    std::vector<uint8_t> output;
  };
  const std::vector<AppendCase> cases = {
      {"published example", kGolden, Result::Ok, Bytes("AIAIAIAIAIAIA")},
      {"match one byte too far back", StreamFromBits(0, 4, std::string("0 10000010 1 11 11 1000 ") + kEnd),
       Result::DistanceTooFar, Bytes("A")},
      {"runs far past the first guess", RunOfA(20), Result::Ok, std::vector<uint8_t>(10361, 'A')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out = Bytes("held");
    EXPECT_EQ(Explode(c.stream, out), c.expected);
    EXPECT_EQ(out, Bytes("held" + std::string(c.output.begin(), c.output.end())));
  }
  // A last match of every length over 32 bytes, so that the output ends at
  // each position against the vector's grown size and its copy slack.
  for (unsigned extra = 0; extra < 32; ++extra) {
    SCOPED_TRACE(extra);
    std::string bits = "0 10000010 ";
    for (int i = 0; i < 3; ++i) bits += "1 0000000 01111111 11 0000 ";
    std::string extra_bits;
    for (unsigned b = 0; b < 8; ++b) extra_bits += ((extra + 200) >> b & 1) ? '1' : '0';
    bits += "1 0000000 " + extra_bits + " 11 0000 ";
    std::vector<uint8_t> out;
    ASSERT_EQ(Explode(StreamFromBits(0, 4, bits + kEnd), out), Result::Ok);
    EXPECT_EQ(out, std::vector<uint8_t>(1 + 3 * 518 + 264 + 200 + extra, 'A'));
  }
}

TEST(ExplodeSys, AsksForFullReadsAndWritesWholePiecesInOrder) {
  CallbackRun run(RunOfA(20));  // 1 + 20 * 518 = 10361 bytes
  std::vector<char> work(kExplodeWorkSize, 0);
  ASSERT_EQ(run.Run(work.data()), 0u);
  EXPECT_EQ(run.out, std::vector<uint8_t>(10361, 'A'));
  EXPECT_EQ(run.write_sizes, (std::vector<unsigned>{4096, 4096, 10361 - 8192}));
  for (unsigned asked : run.asked) EXPECT_EQ(asked, kExplodeReadSize);
}

TEST(ExplodeSys, OutputOfExactlyOnePieceIsWrittenOnce) {
  // 'A' + 7 * 518 + a final length-469 match (264 + 205) = 4096 bytes
  std::string bits = "0 10000010 ";
  for (int i = 0; i < 7; ++i) bits += "1 0000000 01111111 11 0000 ";
  bits += "1 0000000 10110011 11 0000 ";  // extra 205, least significant first
  CallbackRun run(StreamFromBits(0, 4, bits + kEnd));
  std::vector<char> work(kExplodeWorkSize, 0);
  ASSERT_EQ(run.Run(work.data()), 0u);
  EXPECT_EQ(run.out, std::vector<uint8_t>(4096, 'A'));
  EXPECT_EQ(run.write_sizes, (std::vector<unsigned>{4096}));
}

TEST(ExplodeSys, DecodesTheSameWhateverTheReadsGiveAndWhateverTheWorkAreaHeld) {
  std::vector<uint8_t> long_stream = Implode(Bytes(std::string(20000, 'x') + "tail"));
  ASSERT_GT(long_stream.size(), 10u);
  std::vector<uint8_t> expected;
  ASSERT_EQ(Explode(long_stream, expected), Result::Ok);

  for (std::size_t chunk : {std::size_t{5}, std::size_t{7}, std::size_t{2047}}) {
    SCOPED_TRACE(chunk);
    // an unaligned work area full of garbage
    std::vector<char> storage(kExplodeWorkSize + 1, '\xa5');
    CallbackRun run(long_stream, chunk);
    ASSERT_EQ(run.Run(storage.data() + 1), 0u);
    EXPECT_EQ(run.out, expected);
  }
}

TEST(ExplodeSys, FirstReadOfFourBytesFailsEvenWhenMoreWouldFollow) {
  CallbackRun run(kGolden, 4);
  std::vector<char> work(kExplodeWorkSize, 0);
  EXPECT_EQ(run.Run(work.data()), static_cast<unsigned>(Result::InputTooShort));
  EXPECT_EQ(run.asked.size(), 1u);
  EXPECT_TRUE(run.out.empty());
}

}  // namespace
}  // namespace dcl
