// UpgradeFile and RevertFile over hand-made streams: the format's own cases
// in both directions, the gauge commands, the pre-check, and streams that
// must be refused without reading or writing out of bounds.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "engine/tests/delta_files.h"
#include "engine/tests/gauge_recorder.h"
#include "os2/layer.h"

namespace {

// One record as a test writes it: head fields and the payload bytes.
struct Rec {
  uint32_t src_offset;
  uint32_t dst_offset;
  uint32_t src_size;
  uint32_t dst_size;
  ByteVector payload;
};

void PutLE32(ByteVector& out, uint32_t v) {
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<uint8_t>(v >> s));
}

ByteVector StreamOf(const std::vector<Rec>& records) {
  ByteVector out;
  uint32_t index = 0;
  for (const Rec& r : records) {
    PutLE32(out, index++);
    PutLE32(out, r.src_offset);
    PutLE32(out, r.dst_offset);
    PutLE32(out, r.src_size);
    PutLE32(out, r.dst_size);
    out.insert(out.end(), r.payload.begin(), r.payload.end());
  }
  return out;
}

// Payload of a record: XOR over the shorter stretch, then the longer one's tail.
ByteVector Payload(const std::string& old_stretch, const std::string& new_stretch) {
  const std::string& longer = old_stretch.size() > new_stretch.size() ? old_stretch : new_stretch;
  ByteVector out(longer.begin(), longer.end());
  for (std::size_t i = 0; i < std::min(old_stretch.size(), new_stretch.size()); ++i)
    out[i] = static_cast<uint8_t>(old_stretch[i] ^ new_stretch[i]);
  return out;
}

ByteVector Pattern(std::size_t size, uint8_t seed) {
  ByteVector out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return out;
}

// ---- The format's cases, both ways ---------------------------------------

struct FormatCase {
  const char* name;
  const char* old_file;
  const char* new_file;
  std::vector<Rec> records;
  long old_read_forwards;   // where UpgradeFile leaves the old file's stream
  long new_read_backwards;  // where RevertFile leaves the new file's stream
};

// gtest names a failing case by these rather than by a dump of its bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class FormatCases : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatCases, RebuildsBothFilesExactly) {
  const FormatCase& c = GetParam();
  const ByteVector old_file = BytesOf(c.old_file);
  const ByteVector new_file = BytesOf(c.new_file);
  const ByteVector stream = StreamOf(c.records);
  const FILEENTRY fe = EntryFor(old_file, new_file, static_cast<uint32_t>(c.records.size()));

  const Rebuilt forwards = RunUpgrade(&old_file, stream, fe);
  EXPECT_EQ(forwards.result, TRUE);
  EXPECT_EQ(std::string(forwards.file.begin(), forwards.file.end()), c.new_file);
  EXPECT_EQ(forwards.source_position, c.old_read_forwards);
  // The checksum counted as the bytes went out is the file's.
  EXPECT_EQ(forwards.summed, TRUE);
  EXPECT_EQ(forwards.written_cksm, Crc(forwards.file));

  const Rebuilt backwards = RunRevert(&new_file, stream, fe);
  EXPECT_EQ(backwards.result, TRUE);
  EXPECT_EQ(std::string(backwards.file.begin(), backwards.file.end()), c.old_file);
  EXPECT_EQ(backwards.source_position, c.new_read_backwards);
  EXPECT_EQ(backwards.summed, TRUE);
  EXPECT_EQ(backwards.written_cksm, Crc(backwards.file));
}

// Records and unchanged stretches longer than the pieces the current copy
// is moved in, both ways: the result and its counted checksum are exact.
TEST(Delta, LongStretchesAndRecordsCrossThePieces) {
  const std::size_t kSize = 700 * 1024;
  ByteVector old_file(kSize), new_file;
  for (std::size_t i = 0; i < kSize; ++i) old_file[i] = static_cast<uint8_t>(i * 13 + (i >> 11));
  // New: the first 300 KB unchanged, then 330 KB replaced by 390 KB, then the rest.
  const std::size_t at = 300 * 1024, removed = 330 * 1024, added = 390 * 1024;
  new_file.assign(old_file.begin(), old_file.begin() + long(at));
  for (std::size_t i = 0; i < added; ++i) new_file.push_back(static_cast<uint8_t>(i * 7 + 1));
  new_file.insert(new_file.end(), old_file.begin() + long(at + removed), old_file.end());
  const std::string old_stretch(old_file.begin() + long(at), old_file.begin() + long(at + removed));
  const std::string new_stretch(new_file.begin() + long(at), new_file.begin() + long(at + added));
  const ByteVector stream =
      StreamOf({{uint32_t(at), uint32_t(at), uint32_t(removed), uint32_t(added), Payload(old_stretch, new_stretch)}});
  const FILEENTRY fe = EntryFor(old_file, new_file, 1);

  const Rebuilt forwards = RunUpgrade(&old_file, stream, fe);
  EXPECT_EQ(forwards.result, TRUE);
  EXPECT_TRUE(forwards.file == new_file);
  EXPECT_EQ(forwards.summed, TRUE);
  EXPECT_EQ(forwards.written_cksm, fe.dwNewCksm);
  const Rebuilt backwards = RunRevert(&new_file, stream, fe);
  EXPECT_EQ(backwards.result, TRUE);
  EXPECT_TRUE(backwards.file == old_file);
  EXPECT_EQ(backwards.summed, TRUE);
  EXPECT_EQ(backwards.written_cksm, fe.dwOldCksm);
}

// A write that fails, whichever it is, leaves the counted checksum
// unproven, so that the caller reads the file back; so does a refusal.
TEST(Delta, AShortWriteLeavesTheCountedChecksumUnproven) {
  const ByteVector old_file = Pattern(5000, 2);
  ByteVector new_file = old_file;
  new_file[3000] ^= 0xFF;
  const ByteVector stream = StreamOf({{3000, 3000, 1, 1, {0xFF}}});
  const FILEENTRY fe = EntryFor(old_file, new_file, 1);
  for (uint64_t n = 1; n <= 3; ++n) {
    os2::ResetFaults();
    os2::FailNth(os2::Op::Write, n, ENOSPC);
    const Rebuilt r = RunUpgrade(&old_file, stream, fe);
    const bool reached = os2::CallCount(os2::Op::Write) >= n;
    os2::ResetFaults();
    if (!reached) break;
    EXPECT_EQ(r.summed, FALSE) << "write " << n;
    EXPECT_NE(r.file, new_file) << "write " << n;
  }
  FILEENTRY wrong = fe;
  wrong.dwOldCksm ^= 1;
  EXPECT_EQ(RunUpgrade(&old_file, stream, wrong).summed, FALSE);
}

INSTANTIATE_TEST_SUITE_P(
    Delta, FormatCases,
    ::testing::Values(
        FormatCase{"Unchanged", "same bytes", "same bytes", {{0, 0, 0, 0, {}}}, 10, 10},
        // Adds "XYZ" after "abc": forwards nothing is read for it, backwards
        // the three new bytes are read and nothing is written.
        FormatCase{"AdditionOnly", "abcdef", "abcXYZdef", {{3, 3, 0, 3, Payload("", "XYZ")}}, 6, 9},
        // Removes "cd": forwards its old bytes are read and skipped,
        // backwards the payload is written back verbatim.
        FormatCase{"RemovalOnly", "abcdef", "abef", {{2, 2, 2, 0, Payload("cd", "")}}, 6, 4},
        FormatCase{"Replacement", "abcdef", "abXYZf", {{2, 2, 3, 3, Payload("cde", "XYZ")}}, 6, 6},
        FormatCase{"LongerReplacement", "abcdef", "aXYZWef", {{1, 1, 3, 4, Payload("bcd", "XYZW")}}, 6, 7},
        // The second record begins where the first ends, on both sides.
        FormatCase{"TouchingRecords",
                   "0123456789",
                   "01ABCD6789",
                   {{2, 2, 2, 1, Payload("23", "A")}, {4, 3, 2, 3, Payload("45", "BCD")}},
                   10,
                   10},
        // Last record removes the end of the old file and carries dwDstOffset
        // 0: forwards the list ends as it is read and "HIJ" is never read.
        FormatCase{"RemovalAtEndMarkedByZeroOffset",
                   "ABCDEFGHIJ",
                   "AxCDEFG",
                   {{1, 1, 1, 1, Payload("B", "x")}, {7, 0, 3, 0, Payload("HIJ", "")}},
                   7,
                   7},
        // First record removes the end after an unchanged beginning.
        FormatCase{"FirstRecordRemovesTheEnd",
                   "keep this, drop that",
                   "keep this",
                   {{9, 0, 11, 0, Payload(", drop that", "")}},
                   9,
                   9},
        // First record removes bytes at offset 0.
        FormatCase{"FirstRecordRemovesTheStart", "XYZabc", "abc", {{0, 0, 3, 0, Payload("XYZ", "")}}, 6, 3},
        // Addition at the end of the new file, marked backwards by dwSrcOffset
        // and dwSrcSize 0, as the first record and as a later one.
        FormatCase{"FirstRecordAddsAtTheEnd", "abc", "abcdef", {{0, 3, 0, 3, Payload("", "def")}}, 3, 3},
        FormatCase{"AdditionAtEndMarkedByZeroOffset",
                   "abcdef",
                   "aBcdefGH",
                   {{1, 1, 1, 1, Payload("b", "B")}, {0, 6, 0, 2, Payload("", "GH")}},
                   6,
                   6},
        FormatCase{"NewFileEmpty", "gone", "", {{0, 0, 4, 0, Payload("gone", "")}}, 0, 0},
        FormatCase{"OldFileEmpty", "", "born", {{0, 0, 0, 4, Payload("", "born")}}, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpgradeFile, BuildsFromTheStreamAloneWithoutSourceStream) {
  const ByteVector new_file = BytesOf("written whole");
  const ByteVector stream = StreamOf({{0, 0, 0, 13, Payload("", "written whole")}});
  FILEENTRY fe = EntryFor({}, new_file, 1);
  fe.dwOperand = OP_REPLACE;
  const Rebuilt r = RunUpgrade(nullptr, stream, fe);
  EXPECT_EQ(r.result, TRUE);
  EXPECT_EQ(r.file, new_file);

  // A record over old bytes there is no stream for: they count as zero.
  const ByteVector xored = StreamOf({{0, 0, 4, 4, BytesOf("abcd")}});
  fe.dwNewSize = 4;
  fe.dwOldSize = 4;
  EXPECT_EQ(RunUpgrade(nullptr, xored, fe).file, BytesOf("abcd"));
}

// ---- Gauge ------------------------------------------------------------------

TEST(DeltaGauge, CountsKilobytesReachedByCopying) {
  const ByteVector file = Pattern(5000, 1);
  const ByteVector stream = StreamOf({{0, 0, 0, 0, {}}});
  const FILEENTRY fe = EntryFor(file, file, 1);
  const std::vector<GaugeCommand> expected = {{102, 4}, {103, 0}, {103, 1}, {103, 2}, {103, 3}, {103, 4}, {103, 4}};
  GaugeRecorder gauge;
  ASSERT_TRUE(gauge.Active());
  ASSERT_EQ(RunUpgrade(&file, stream, fe).result, TRUE);
  EXPECT_EQ(gauge.Commands(), expected);
  gauge.Clear();
  ASSERT_EQ(RunRevert(&file, stream, fe).result, TRUE);
  EXPECT_EQ(gauge.Commands(), expected);
}

TEST(DeltaGauge, CountsBytesForSmallFiles) {
  struct Case {
    std::size_t size;
    std::vector<GaugeCommand> expected;
  };
  // A copy that reaches byte 1024 still reports its kilobyte, as the copy
  // step always does; the final command sets the range's end.
  const Case cases[] = {
      {0, {{102, 0}, {103, 0}, {103, 0}}},
      {1000, {{102, 1000}, {103, 0}, {103, 1000}}},
      {1024, {{102, 1024}, {103, 0}, {103, 1}, {103, 1024}}},
      {1025, {{102, 1}, {103, 0}, {103, 1}, {103, 1}}},
  };
  for (const Case& c : cases) {
    const ByteVector file = Pattern(c.size, 3);
    const FILEENTRY fe = EntryFor(file, file, 1);
    GaugeRecorder gauge;
    ASSERT_EQ(RunUpgrade(&file, StreamOf({{0, 0, 0, 0, {}}}), fe).result, TRUE);
    EXPECT_EQ(gauge.Commands(), c.expected) << "size " << c.size;
  }
}

TEST(DeltaGauge, RecordStepSendsNothing) {
  // 4000 bytes; a record replaces bytes 1000 to 1099, across the 1 KB mark.
  ByteVector old_file = Pattern(4000, 5);
  ByteVector new_file = old_file;
  ByteVector payload(100);
  for (std::size_t i = 0; i < 100; ++i) {
    new_file[1000 + i] = static_cast<uint8_t>(~old_file[1000 + i]);
    payload[i] = 0xFF;
  }
  const ByteVector stream = StreamOf({{1000, 1000, 100, 100, payload}});
  const FILEENTRY fe = EntryFor(old_file, new_file, 1);
  const std::vector<GaugeCommand> expected = {{102, 3}, {103, 0}, {103, 2}, {103, 3}, {103, 3}};
  GaugeRecorder gauge;
  const Rebuilt forwards = RunUpgrade(&old_file, stream, fe);
  EXPECT_EQ(forwards.file, new_file);
  EXPECT_EQ(gauge.Commands(), expected);
  gauge.Clear();
  EXPECT_EQ(RunRevert(&new_file, stream, fe).file, old_file);
  EXPECT_EQ(gauge.Commands(), expected);
}

// ---- Pre-check ----------------------------------------------------------------

TEST(DeltaPreCheck, MismatchWritesNothingAndSendsNothing) {
  const ByteVector old_file = BytesOf("old contents");
  const ByteVector new_file = BytesOf("new contents");
  const ByteVector stream = StreamOf({{0, 0, 3, 3, Payload("old", "new")}});
  const FILEENTRY fe = EntryFor(old_file, new_file, 1);
  const ByteVector wrong_size = BytesOf("old contents!");
  const ByteVector wrong_sum = BytesOf("OLD contents");
  GaugeRecorder gauge;
  for (const ByteVector* current : {&wrong_size, &wrong_sum}) {
    const Rebuilt forwards = RunUpgrade(current, stream, fe);
    EXPECT_EQ(forwards.result, FALSE);
    EXPECT_TRUE(forwards.file.empty());
    const Rebuilt backwards = RunRevert(current, stream, fe);
    EXPECT_EQ(backwards.result, FALSE);
    EXPECT_TRUE(backwards.file.empty());
  }
  EXPECT_TRUE(gauge.Commands().empty());
}

TEST(DeltaPreCheck, OtherOperationsDoNotMeasureTheCurrentCopy) {
  // The stream covers the whole file, so nothing but a pre-check would read.
  const ByteVector unrelated = BytesOf("whatever is there");
  const ByteVector stream = StreamOf({{0, 0, 0, 3, Payload("", "new")}});
  FILEENTRY fe = EntryFor({}, BytesOf("new"), 1);
  fe.dwOperand = OP_REPLACE;
  os2::ResetFaults();
  const Rebuilt r = RunUpgrade(&unrelated, stream, fe);
  EXPECT_EQ(r.result, TRUE);
  EXPECT_EQ(r.file, BytesOf("new"));
  EXPECT_EQ(os2::CallCount(os2::Op::Read), 0u);
  EXPECT_EQ(r.source_position, 0);
}

// ---- Streams that are refused -------------------------------------------------

enum Direction { kForwards = 1, kBackwards = 2, kBoth = 3 };

struct BadCase {
  const char* name;
  ByteVector stream;
  uint32_t total_deltas;
  Direction refused_by;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadStreams : public ::testing::TestWithParam<BadCase> {};

// Old "0123456789", new "01x3456789": every case runs over this pair.
TEST_P(BadStreams, AreRefusedCleanly) {
  const BadCase& c = GetParam();
  const ByteVector old_file = BytesOf("0123456789");
  const ByteVector new_file = BytesOf("01x3456789");
  const FILEENTRY fe = EntryFor(old_file, new_file, c.total_deltas);
  if (c.refused_by & kForwards) {
    EXPECT_EQ(RunUpgrade(&old_file, c.stream, fe).result, FALSE) << "forwards";
  }
  if (c.refused_by & kBackwards) {
    EXPECT_EQ(RunRevert(&new_file, c.stream, fe).result, FALSE) << "backwards";
  }
}

ByteVector Truncated(ByteVector v, std::size_t drop) {
  v.resize(v.size() - drop);
  return v;
}

const Rec kGood{2, 2, 1, 1, Payload("2", "x")};

INSTANTIATE_TEST_SUITE_P(
    Delta, BadStreams,
    ::testing::Values(BadCase{"Empty", {}, 1, kBoth},
                      BadCase{"ShorterThanAHead", Truncated(StreamOf({kGood}), 2), 1, kBoth},
                      BadCase{"PayloadPastTheEnd", Truncated(StreamOf({kGood}), 1), 1, kBoth},
                      BadCase{"MoreDeltasThanHeads", StreamOf({kGood}), 2, kBoth},
                      BadCase{"HugeSizes", StreamOf({{2, 2, 0xFFFFFFF0u, 0xFFFFFFF0u, {1, 2, 3}}}), 1, kBoth},
                      // The second record lies before the position the first one reached;
                      // backwards this would never end.
                      BadCase{"DescendingRecords",
                              StreamOf({{5, 5, 1, 1, Payload("5", "5")}, {2, 2, 1, 1, Payload("2", "x")}}), 2, kBoth},
                      BadCase{"RecordPastTheFileEnd", StreamOf({{20, 20, 1, 1, {0}}}), 1, kBoth}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeltaRefusal, CopyWithoutSourceStream) {
  const ByteVector new_file = BytesOf("0123456789");
  const ByteVector stream = StreamOf({{2, 2, 0, 1, {'x'}}});  // bytes 0 and 1 would be copied
  FILEENTRY fe = EntryFor(new_file, new_file, 1);
  fe.dwOperand = OP_REPLACE;
  const Rebuilt forwards = RunUpgrade(nullptr, stream, fe);
  EXPECT_EQ(forwards.result, FALSE);
  EXPECT_TRUE(forwards.file.empty());
  EXPECT_EQ(RunRevert(nullptr, stream, fe).result, FALSE);
}

// Fails the n-th allocation for n = 1, 2, ... until the run needs no more:
// every failure point gives FALSE, and the run past the last one succeeds.
TEST(DeltaRefusal, EveryFailedAllocationFailsTheFile) {
  const ByteVector old_file = BytesOf("0123456789");
  const ByteVector new_file = BytesOf("01x34567AB");
  const ByteVector stream = StreamOf({{2, 2, 1, 1, Payload("2", "x")}, {8, 8, 2, 2, Payload("89", "AB")}});
  const FILEENTRY fe = EntryFor(old_file, new_file, 2);
  for (auto run : {RunUpgrade, RunRevert}) {
    const ByteVector& current = run == RunUpgrade ? old_file : new_file;
    const ByteVector& wanted = run == RunUpgrade ? new_file : old_file;
    for (uint64_t n = 1;; ++n) {
      os2::ResetFaults();
      os2::FailNth(os2::Op::Alloc, n, ENOMEM);
      const Rebuilt r = run(&current, stream, fe);
      const bool reached = os2::CallCount(os2::Op::Alloc) >= n;
      os2::ResetFaults();
      if (!reached) {
        EXPECT_EQ(r.result, TRUE);
        EXPECT_EQ(r.file, wanted);
        break;
      }
      EXPECT_EQ(r.result, FALSE) << "allocation " << n;
    }
  }
}

}  // namespace
