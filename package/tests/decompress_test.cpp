#include <algorithm>
#include <cstring>
#include <random>

#include "dcl/dcl.h"
#include "env/log.h"
#include "os2/layer.h"
#include "os2/tests/testdir.h"
#include "package/package.h"
#include "os2/os2.h"
#include "shell/globals.h"

extern FILE* gfLogFile;

namespace {

using os2test::ScratchDir;

// A compressed resource: stated size, then one stream.
std::vector<uint8_t> Resource(uint32_t stated, const std::vector<uint8_t>& stream) {
  std::vector<uint8_t> r(4 + stream.size());
  std::memcpy(r.data(), &stated, 4);
  if (!stream.empty()) std::memcpy(r.data() + 4, stream.data(), stream.size());
  return r;
}

// The fixed seed gives the same bytes on each run. Of every 97 bytes the first 60 cycle through
// 'a' to 'g' and the other 37 are random, so a stream has both repeats and plain bytes to code: i
// = 59 gives 'd', i = 60 a random byte, i = 97 gives 'g'.
std::vector<uint8_t> Sample(std::size_t n) {
  std::mt19937 rng(7);
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = uint8_t(i % 97 < 60 ? 'a' + i % 7 : rng());
  return v;
}

class Decompression : public ::testing::Test {
 protected:
  void SetUp() override {
    os2::ConfigureDrives("C=" + dir.path().string());
    ::setenv("TEMP", "C:\\", 1);
    ASSERT_TRUE(LogInit());
  }
  void TearDown() override {
    // The log lies in the scratch directory, which is destroyed only after TearDown, so the stream
    // is closed while its file still exists.
    fclose(gfLogFile);
    gfLogFile = nullptr;
    os2::ConfigureDrives("C=/");
    os2::ResetFaults();
  }
  // Flushes first, as the newest line may still sit in the stream's buffer. Dropping the final
  // newline lets rfind stop at the one before the last line: "a\nb\n" gives "b". With a single
  // line rfind returns npos, and npos + 1 is 0, the whole text. The log must not be empty.
  std::string LastLogLine() {
    fflush(gfLogFile);
    std::string text = dir.Read("UPGRADE.LOG");
    text.pop_back();
    return text.substr(text.rfind('\n') + 1);
  }
  // Decompresses and checks that the block is the caller's to free.
  BYTE Run(std::vector<uint8_t> res, std::vector<uint8_t>* out = nullptr, ULONG* size = nullptr) {
    PVOID block = nullptr;
    const BYTE ok = Decompress(res.data(), ULONG(res.size()), &block, size);
    // A caller that wants the bytes must pass size as well, since the block's length is taken from
    // it.
    if (out && block && ok) out->assign(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + *size);
    MemUnlock(block, 0);
    MemFree(block);
    return ok;
  }
  ScratchDir dir;
};

TEST_F(Decompression, AStreamDecodesToExactlyItsStatedSize) {
  // Covers the empty stream, a single byte and both sides of a 4 KB boundary.
  for (std::size_t n : {0u, 1u, 4096u, 4097u, 100000u}) {
    SCOPED_TRACE(n);
    const auto data = Sample(n);
    const auto stream = dcl::Implode(data);
    // The damage test below counts on this header: it overwrites byte 1, the dictionary byte.
    ASSERT_EQ(stream[0], 0);
    ASSERT_EQ(stream[1], 6);
    std::vector<uint8_t> out;
    ULONG size = 0;
    EXPECT_TRUE(Run(Resource(uint32_t(n), stream), &out, &size));
    EXPECT_EQ(size, n);
    EXPECT_EQ(out, data);
  }
  // No size wanted: decoding goes on all the same.
  const auto data = Sample(5000);
  auto res = Resource(5000, dcl::Implode(data));
  PVOID block = nullptr;
  EXPECT_TRUE(Decompress(res.data(), ULONG(res.size()), &block, nullptr));
  EXPECT_EQ(std::memcmp(block, data.data(), data.size()), 0);
  MemFree(block);
}

TEST_F(Decompression, DamagedResourcesFailAndAreLogged) {
  const auto data = Sample(10000);
  const auto stream = dcl::Implode(data);
  auto badDictionary = stream;
  badDictionary[1] = 7;
  // Half of the stream keeps a valid header but loses the end code.
  const std::vector<uint8_t> cut(stream.begin(), stream.begin() + long(stream.size() / 2));
  // The stated sizes 10001 and 9999 miss the real 10000 by one byte each way, so the check must be
  // for exact equality.
  struct Case {
    const char* what;
    std::vector<uint8_t> res;
  } cases[] = {
      {"four stream bytes", Resource(10000, {0, 6, 0, 0})},  {"dictionary byte 7", Resource(10000, badDictionary)},
      {"cut before the end code", Resource(10000, cut)},     {"ends short of the stated size", Resource(10001, stream)},
      {"runs past the stated size", Resource(9999, stream)}, {"no room for the size field", {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(Run(c.res));
    EXPECT_EQ(LastLogLine(), "Failed to decompress buffer.");
  }
}

// The densest stream the format has (long matches of zeros) decodes; a
// size no stream of its length can reach is refused before a block is
// reserved, and so is a stream that runs on past its block.
TEST_F(Decompression, AStatedSizeIsHeldAgainstWhatTheStreamCanHold) {
  const std::vector<uint8_t> zeros(4 << 20, 0);
  const auto dense = dcl::Implode(zeros);
  std::vector<uint8_t> out;
  ULONG size = 0;
  EXPECT_TRUE(Run(Resource(uint32_t(zeros.size()), dense), &out, &size));
  EXPECT_EQ(out, zeros);
  EXPECT_TRUE(StatedSizeFits(uint32_t(zeros.size()), ULONG(dense.size() + 4)));

  // The limit counts stream bytes only, while StatedSizeFits is given the whole resource, hence
  // the + 4. Were the size field counted too, the limit would lie 4 * 174 = 696 higher and reach +
  // 1 would pass.
  const ULONG reach = ULONG(dense.size()) * MAX_EXPANSION;
  EXPECT_FALSE(StatedSizeFits(reach + 1, ULONG(dense.size() + 4)));
  // Starts non-null, so that a null afterwards shows Decompress stored it.
  PVOID block = reinterpret_cast<PVOID>(1);
  auto res = Resource(reach + 1, dense);
  EXPECT_FALSE(Decompress(res.data(), ULONG(res.size()), &block, nullptr));
  EXPECT_EQ(block, nullptr);  // nothing reserved
  EXPECT_EQ(LastLogLine(), "Failed to decompress buffer.");

  // 4 MB of zeros stated as 1 KB.
  EXPECT_FALSE(Run(Resource(1024, dense)));
}

TEST_F(Decompression, ANullResourceTouchesNothing) {
  // Marker values: a null resource leaves both outputs alone, unlike an impossible size, which
  // sets the block pointer to null.
  PVOID block = reinterpret_cast<PVOID>(0x1234);
  ULONG size = 99;
  EXPECT_FALSE(Decompress(nullptr, 100, &block, &size));
  EXPECT_EQ(block, reinterpret_cast<PVOID>(0x1234));
  EXPECT_EQ(size, 99u);
}

TEST_F(Decompression, NoBlockFailsTheResource) {
  const auto data = Sample(3000);
  const auto res = Resource(3000, dcl::Implode(data));
  for (os2::Op op : {os2::Op::Alloc, os2::Op::Commit}) {
    SCOPED_TRACE(os2::OpName(op));
    os2::FailNth(op, 1, ENOMEM);
    EXPECT_FALSE(Run(res));
    EXPECT_EQ(LastLogLine(), "Failed to decompress buffer.");
    os2::ResetFaults();
  }
}

// Countdown over every allocation and commit Decompress makes: each one that
// fails fails the resource, and the block is still the caller's to free.
TEST_F(Decompression, EveryFailingAllocationFailsCleanly) {
  const auto data = Sample(20000);
  const auto res = Resource(20000, dcl::Implode(data));
  for (os2::Op op : {os2::Op::Alloc, os2::Op::Commit}) {
    // Has no upper bound: the loop ends at the first n the run does not reach. If a run makes two
    // calls of this kind, n = 1 and n = 2 must fail and n = 3 must decode everything.
    for (uint64_t n = 1;; ++n) {
      os2::ResetFaults();
      os2::FailNth(op, n, ENOMEM);
      std::vector<uint8_t> out;
      ULONG size = 0;
      const BYTE ok = Run(res, &out, &size);
      if (os2::CallCount(op) < n) {  // never reached: the run was clean
        EXPECT_TRUE(ok);
        EXPECT_EQ(out, data);
        break;
      }
      EXPECT_FALSE(ok) << os2::OpName(op) << " " << n;
    }
  }
  os2::ResetFaults();
}

// One block for a run of resources: kept while each stream fits, replaced
// by a larger one when one does not; a stream decoded in part leaves zeros
// after what it gave, never bytes of the stream before it; a block that
// cannot be had fails that resource alone, and the block is the caller's.
TEST_F(Decompression, OneBlockServesResourceAfterResource) {
  const auto small = Sample(3000), large = Sample(100000);
  PVOID block = nullptr, stream = nullptr;
  ULONG room = 0, size = 0;
  auto into = [&](const std::vector<uint8_t>& res) {
    std::vector<uint8_t> copy = res;
    return DecompressInto(copy.data(), ULONG(copy.size()), &block, &room, &stream, &size);
  };
  ASSERT_TRUE(into(Resource(3000, dcl::Implode(small))));
  const PVOID first = block;
  EXPECT_EQ(stream, block);
  EXPECT_EQ(size, 3000u);
  EXPECT_EQ(std::memcmp(stream, small.data(), small.size()), 0);
  ASSERT_TRUE(into(Resource(3000, dcl::Implode(small))));
  EXPECT_EQ(block, first);
  ASSERT_TRUE(into(Resource(100000, dcl::Implode(large))));
  EXPECT_GE(room, 100000u);
  EXPECT_EQ(std::memcmp(stream, large.data(), large.size()), 0);

  // The same stream cut short: what it decodes, then zeros.
  auto cut = dcl::Implode(large);
  cut.resize(cut.size() / 2);
  EXPECT_FALSE(into(Resource(100000, cut)));
  EXPECT_EQ(LastLogLine(), "Failed to decompress buffer.");
  ASSERT_NE(stream, nullptr);
  const auto* bytes = static_cast<const uint8_t*>(stream);
  std::size_t same = 0;
  while (same < large.size() && bytes[same] == large[same]) ++same;
  EXPECT_LT(same, large.size());
  EXPECT_TRUE(std::all_of(bytes + same + 64, bytes + large.size(), [](uint8_t b) { return b == 0; }));

  // A stated size no stream reaches hands over nothing and keeps the block.
  const PVOID kept = block;
  EXPECT_FALSE(into(Resource(0xFFFFFFF0u, dcl::Implode(small))));
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(block, kept);

  for (os2::Op op : {os2::Op::Alloc, os2::Op::Commit}) {
    SCOPED_TRACE(os2::OpName(op));
    os2::FailNth(op, 1, ENOMEM);
    EXPECT_FALSE(into(Resource(300000, dcl::Implode(Sample(300000)))));
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(room, 0u);
    os2::ResetFaults();
    ASSERT_TRUE(into(Resource(3000, dcl::Implode(small))));
  }
  MemFree(block);
}

TEST(ReadData, HandsOverWhatIsLeftThenNothing) {
  std::vector<uint8_t> src(100, 9);
  EXPECT_EQ(src.size(), 100u);
  EXPPARAM ep = {src.data(), nullptr, 0, 0, 100, 0, FALSE};
  char buf[2048];
  unsigned want = 2048;
  EXPECT_EQ(ReadData(buf, &want, &ep), 100u);
  EXPECT_EQ(want, 100u);
  EXPECT_EQ(ep.dwSrcOffset, 100u);
  // The first call replaced the wanted count with the 100 it delivered, so it is set again. Offset
  // and size are now both 100, which leaves nothing to hand over.
  want = 2048;
  EXPECT_EQ(ReadData(buf, &want, &ep), 0u);
}

}  // namespace
