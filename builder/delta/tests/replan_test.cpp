// The re-planning parts: the edit script against a plain dynamic programme,
// the cost model against the encoder, the re-planner on the faults it is
// there for (a failed alignment, unrelated bytes paired), the stream's
// independence of the thread count, the wide and the parallel suffix array
// and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "builder/delta/internal.h"
#include "dcl/dcl.h"

namespace {

using Bytes = std::vector<uint8_t>;
using delta::Record;
using namespace delta::detail;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes RandomText(std::mt19937& rng, std::size_t size, int alphabet) {
  Bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>('a' + rng() % alphabet);
  return out;
}

// Text of words from a small vocabulary, as source code looks to implode.
std::string Words(std::mt19937& rng, std::size_t size, int vocabulary_seed) {
  static const char* const kWords[] = {"return",   "value",   "if",   "(x)",  "{", "}", "const", "name", "=",  ";",
                                       "function", "options", "this", "null", "0", "1", "else",  "for",  "let"};
  std::mt19937 pick(static_cast<uint32_t>(vocabulary_seed));
  std::string text;
  while (text.size() < size) {
    text += kWords[(rng() + pick()) % std::size(kWords)];
    text += rng() % 7 == 0 ? '\n' : ' ';
  }
  text.resize(size);
  return text;
}

// Insertions and removals in an edit script: both lengths less twice what
// its runs match.
uint32_t Edits(const std::vector<Segment>& runs, std::size_t a, std::size_t b) {
  std::size_t matched = 0;
  for (const Segment& s : runs) matched += s.length;
  return static_cast<uint32_t>(a + b - 2 * matched);
}

uint32_t EditDistance(const Bytes& a, const Bytes& b) {
  // Insertions and removals only: a + b - 2 * LCS.
  std::vector<uint32_t> row(b.size() + 1, 0), next(b.size() + 1, 0);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j)
      next[j] = a[i - 1] == b[j - 1] ? row[j - 1] + 1 : std::max(row[j], next[j - 1]);
    std::swap(row, next);
  }
  return static_cast<uint32_t>(a.size() + b.size() - 2 * row[b.size()]);
}

void ExpectValidRuns(const std::vector<Segment>& runs, const Bytes& a, const Bytes& b) {
  uint32_t a_pos = 0, b_pos = 0;
  for (const Segment& s : runs) {
    ASSERT_GE(s.old_begin, a_pos);
    ASSERT_GE(s.new_begin, b_pos);
    ASSERT_LE(s.old_end(), a.size());
    ASSERT_LE(s.new_end(), b.size());
    ASSERT_GT(s.length, 0u);
    EXPECT_TRUE(std::equal(a.begin() + s.old_begin, a.begin() + s.old_end(), b.begin() + s.new_begin));
    a_pos = s.old_end();
    b_pos = s.new_end();
  }
}

TEST(EditScript, ShortestForSmallStretchesAndNothingPastTheCap) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    const Bytes a = RandomText(rng, rng() % 60, 1 + round % 4);
    const Bytes b = RandomText(rng, rng() % 60, 1 + round % 4);
    const uint32_t distance = EditDistance(a, b);
    const auto runs = ShortestEditRuns(a, b, 4000);
    ASSERT_TRUE(runs) << round;
    ExpectValidRuns(*runs, a, b);
    EXPECT_EQ(Edits(*runs, a.size(), b.size()), distance) << round;
    if (distance > 0) {
      EXPECT_FALSE(ShortestEditRuns(a, b, distance - 1)) << round;
    }
    EXPECT_TRUE(ShortestEditRuns(a, b, distance)) << round;
  }
}

TEST(EditScript, LongStretchesCutAtUniqueStringsStayShort) {
  // Long enough to be cut at anchors; a few scattered edits, which the
  // script must not exceed.
  std::mt19937 rng(8);
  for (int round = 0; round < 6; ++round) {
    const Bytes a = B(Words(rng, 6000 + 2000 * round, round));
    Bytes b = a;
    int made = 0;
    for (int e = 0; e < 10; ++e, made += 6) {
      const std::size_t at = rng() % (b.size() - 8);
      b.erase(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at) + 3);
      b.insert(b.begin() + static_cast<long>(rng() % b.size()), {'X', 'Y', 'Z'});
    }
    const auto runs = ShortestEditRuns(a, b, 4000);
    ASSERT_TRUE(runs);
    ExpectValidRuns(*runs, a, b);
    EXPECT_LE(Edits(*runs, a.size(), b.size()), static_cast<uint32_t>(made));
    if (round < 2) {
      EXPECT_EQ(Edits(*runs, a.size(), b.size()), EditDistance(a, b));
    }
  }
}

TEST(EditScript, ManyEditsGiveAShortScriptWithinTheCap) {
  // Edits every few bytes: no string long enough to cut at, and more
  // edits than the search finds a shortest script for.
  std::mt19937 rng(9);
  for (int round = 0; round < 4; ++round) {
    const Bytes a = RandomText(rng, 1200 + 400 * round, 4);
    Bytes b;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const unsigned roll = rng() % 8;
      if (roll == 0) continue;          // removed
      if (roll == 1) b.push_back('z');  // inserted
      b.push_back(a[i]);
    }
    const uint32_t distance = EditDistance(a, b);
    ASSERT_GT(distance, 300u) << round;
    const auto runs = ShortestEditRuns(a, b, 4000);
    ASSERT_TRUE(runs) << round;
    ExpectValidRuns(*runs, a, b);
    const uint32_t edits = Edits(*runs, a.size(), b.size());
    EXPECT_GE(edits, distance) << round;
    EXPECT_LE(edits, distance + distance / 4) << round;
    // The cap holds for the script found, never below the shortest.
    EXPECT_TRUE(ShortestEditRuns(a, b, edits)) << round;
    EXPECT_FALSE(ShortestEditRuns(a, b, distance - 1)) << round;
    EXPECT_FALSE(ShortestEditRuns(a, b, distance / 2)) << round;
  }
}

TEST(ImplodeCost, FollowsTheEncoderAndTakesBackExactly) {
  std::mt19937 rng(9);
  const Bytes stream = B(Words(rng, 200000, 1) + std::string(3000, '\0') + Words(rng, 50000, 2));
  ImplodeCost cost;
  uint64_t bits = 0;
  for (std::size_t at = 0; at < stream.size(); at += 1000) {
    const std::span<const uint8_t> piece =
        std::span(stream).subspan(at, std::min<std::size_t>(1000, stream.size() - at));
    const ImplodeCost::Mark mark = cost.Here();
    const uint64_t first = cost.Append(piece);
    cost.Rollback(mark);
    EXPECT_EQ(cost.Append(piece), first);  // the same place, the same figure
    bits += first;
    cost.TrimIfLarge();
  }
  const double encoder_bits = 8.0 * static_cast<double>(dcl::ImplodedSize(stream));
  // Fewer matches looked at than the encoder does: a little above it.
  EXPECT_GE(static_cast<double>(bits), 0.98 * encoder_bits);
  EXPECT_LE(static_cast<double>(bits), 1.10 * encoder_bits);

  // What the window holds costs a match; the same bytes after a restart
  // cost what fresh bytes do.
  const Bytes block = B(Words(rng, 2000, 3));
  ImplodeCost fresh;
  const uint64_t alone = fresh.Append(block);
  EXPECT_LT(fresh.Append(block), alone / 20);
  fresh.Restart(B(Words(rng, 6000, 4)));
  EXPECT_GT(fresh.Append(block), alone / 2);
}

// The stream of a plan joined the way the generator joins it.
std::size_t ImplodedPlan(const Bytes& old_file, const Bytes& new_file, const std::vector<Record>& records) {
  const auto stream = delta::Serialize(old_file, new_file, records);
  EXPECT_TRUE(stream);
  return stream ? dcl::ImplodedSize(stream->bytes) : 0;
}

std::vector<Record> Replanned(const Bytes& old_file, const Bytes& new_file, const std::vector<Record>& plan,
                              const ReplanOptions& options = {}) {
  return JoinRecords(Replan(old_file, new_file, plan, options), options.joined.split_run);
}

TEST(Replan, RepairsAFailedAlignment) {
  // A sorted list, the same but for six inserted lines, handed over as one
  // record pairing the whole list with the whole new list: a byte-level
  // script finds the six lines.
  std::string list;
  for (int i = 0; i < 1400; ++i) list += "entry-" + std::to_string(100000 + i * 7) + "\n";
  std::string grown = list;
  for (int k = 0; k < 6; ++k) grown.insert(grown.find('\n', 2000 + k * 3000) + 1, "added-" + std::to_string(k) + "\n");
  std::mt19937 rng(10);
  const Bytes head = B(Words(rng, 3000, 5));
  Bytes old_file = head, new_file = head;
  old_file.insert(old_file.end(), list.begin(), list.end());
  new_file.insert(new_file.end(), grown.begin(), grown.end());
  const auto at = static_cast<uint32_t>(head.size());
  const std::vector<Record> failed{{at, at, static_cast<uint32_t>(list.size()), static_cast<uint32_t>(grown.size())}};

  const std::vector<Record> repaired = Replanned(old_file, new_file, failed);
  const std::size_t before = ImplodedPlan(old_file, new_file, failed);
  const std::size_t after = ImplodedPlan(old_file, new_file, repaired);
  EXPECT_GT(before, 4000u);
  EXPECT_LT(after, 400u) << repaired.size() << " records";
}

TEST(Replan, CarriesUnrelatedTextApartRatherThanPaired) {
  // The same stretch of source rewritten with other words, paired byte for
  // byte by the plan: its XOR implodes worse than both sides carried.
  std::mt19937 rng(11);
  const Bytes before_text = B(Words(rng, 5000, 6));
  const Bytes after_text = B(Words(rng, 5000, 7));
  const std::string rewritten_old = Words(rng, 1500, 8), rewritten_new = Words(rng, 1500, 9);
  Bytes old_file = before_text, new_file = before_text;
  old_file.insert(old_file.end(), rewritten_old.begin(), rewritten_old.end());
  new_file.insert(new_file.end(), rewritten_new.begin(), rewritten_new.end());
  old_file.insert(old_file.end(), after_text.begin(), after_text.end());
  new_file.insert(new_file.end(), after_text.begin(), after_text.end());
  const auto at = static_cast<uint32_t>(before_text.size());
  const std::vector<Record> paired{{at, at, 1500, 1500}};

  const std::vector<Record> replanned = Replanned(old_file, new_file, paired);
  EXPECT_LT(ImplodedPlan(old_file, new_file, replanned), ImplodedPlan(old_file, new_file, paired) * 3 / 4);
  bool apart = false;
  for (const Record& r : replanned) apart |= r.old_size == 0 || r.new_size == 0;
  EXPECT_TRUE(apart);
}

// Text with many small edits.
std::pair<Bytes, Bytes> EditedText() {
  std::mt19937 rng(12);
  const Bytes old_file = B(Words(rng, 300000, 10));
  Bytes new_file = old_file;
  for (int e = 0; e < 400; ++e) {
    const std::size_t at = rng() % (new_file.size() - 64);
    switch (e % 3) {
      case 0:
        new_file.erase(new_file.begin() + static_cast<long>(at), new_file.begin() + static_cast<long>(at + rng() % 40));
        break;
      case 1: {
        const Bytes extra = B(Words(rng, rng() % 80, e));
        new_file.insert(new_file.begin() + static_cast<long>(at), extra.begin(), extra.end());
        break;
      }
      default:
        for (std::size_t i = at; i < at + 20; ++i) new_file[i] = static_cast<uint8_t>('A' + rng() % 26);
    }
  }
  return {old_file, new_file};
}

TEST(Replan, StreamIsTheSameForAnyNumberOfThreads) {
  // Also with a stretch that matches nothing across several pieces of the
  // scan, entered off diagonal 0 (the new file's start cut): the scan comes
  // into the pieces after it in a state their own scans did not end in.
  auto [edited_old, edited_new] = EditedText();
  std::mt19937 rng(31);
  Bytes unmatched(edited_new.begin() + 5000, edited_new.end());
  const Bytes noise = RandomText(rng, 60000, 256);
  unmatched.insert(unmatched.begin() + 150000, noise.begin(), noise.end());
  for (const Bytes& edited : {edited_new, unmatched}) {
    const Bytes& old_file = edited_old;
    const Bytes& new_file = edited;
    GenerateOptions options;
    options.replanning.piece_bytes = 2048;      // many pieces
    options.alignment.scan_in_pieces_from = 0;  // the scan in pieces too, as for large files
    options.alignment.scan_piece_min = 4096;
    options.replanning.threads = 1;
    const delta::Stream one = GenerateWith(old_file, new_file, options);
    ASSERT_GT(one.record_count, 1u);
    for (unsigned threads : {2u, 3u, 8u}) {
      options.replanning.threads = threads;
      const delta::Stream many = GenerateWith(old_file, new_file, options);
      EXPECT_EQ(many.record_count, one.record_count) << threads;
      EXPECT_TRUE(many.bytes == one.bytes) << threads << " threads";
    }
  }
  const auto [old_file, new_file] = EditedText();
  GenerateOptions plain;
  plain.replan = false;
  EXPECT_LT(dcl::ImplodedSize(GenerateWith(old_file, new_file, {}).bytes),
            dcl::ImplodedSize(GenerateWith(old_file, new_file, plain).bytes));
}

TEST(SuffixIndex, WidePositionsAnswerAsNarrowOnes) {
  std::mt19937 rng(13);
  for (const Bytes& text : {RandomText(rng, 50000, 4), B(Words(rng, 50000, 14)), Bytes(5000, 'z')}) {
    const SuffixIndex narrow(text);
    const SuffixIndex wide(text, SuffixIndex::Width::kWide);
    ASSERT_TRUE(narrow.ok());
    ASSERT_TRUE(wide.ok());
    for (int q = 0; q < 500; ++q) {
      const std::size_t from = rng() % text.size();
      Bytes pattern(text.begin() + static_cast<long>(from),
                    text.begin() + static_cast<long>(std::min(text.size(), from + 1 + rng() % 300)));
      if (q % 3 == 0) pattern.back() ^= 1;
      const auto near = static_cast<uint32_t>(rng() % text.size());
      const SuffixIndex::Match a = narrow.Longest(pattern, near);
      const SuffixIndex::Match b = wide.Longest(pattern, near);
      EXPECT_EQ(a.length, b.length);
      EXPECT_EQ(a.position, b.position);
    }
  }
  EXPECT_EQ(SuffixIndex::MemoryFor(1000), 4000u);
  EXPECT_EQ(SuffixIndex::MemoryFor(std::size_t{3} << 30), std::size_t{24} << 30);
}

// The parallel sort against plain comparisons of the suffixes, on texts
// that are short, repeat themselves at length (long runs, one block over
// and over), or hold large groups of equal prefixes (sorted by radix).
TEST(SuffixIndex, SortsInParallelAsByComparison) {
  std::mt19937 rng(29);
  std::vector<Bytes> texts = {B("a"),
                              B("aa"),
                              B("ab"),
                              B("ba"),
                              B("abcde"),
                              B("aaaaaa"),
                              B("abracadabra"),
                              RandomText(rng, 5000, 2),
                              RandomText(rng, 20000, 26)};
  Bytes runs;
  while (runs.size() < 30000) {
    runs.insert(runs.end(), rng() % 300, 0);
    runs.push_back(static_cast<uint8_t>(rng()));
  }
  texts.push_back(runs);
  // Runs of the bytes a binary pads with, between short random stretches:
  // groups large enough to be sorted by radix, their keys ranks all over
  // the text.
  Bytes padded;
  while (padded.size() < 90000) {
    const uint8_t fill[] = {0x00, 0xff, 0xcc};
    padded.insert(padded.end(), rng() % 200, fill[rng() % 3]);
    for (uint32_t k = rng() % 12; k > 0; --k) padded.push_back(static_cast<uint8_t>(rng()));
  }
  texts.push_back(padded);
  const Bytes block = RandomText(rng, 3000, 26);
  Bytes repeated;
  for (int k = 0; k < 5; ++k) {
    repeated.insert(repeated.end(), block.begin(), block.end());
    repeated.back() ^= static_cast<uint8_t>(k);
  }
  texts.push_back(repeated);
  for (const Bytes& text : texts) {
    std::vector<int32_t> expected(text.size());
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<int32_t>(i);
    std::sort(expected.begin(), expected.end(), [&](int32_t a, int32_t b) {
      return std::lexicographical_compare(text.begin() + a, text.end(), text.begin() + b, text.end());
    });
    for (const unsigned threads : {1u, 3u, 8u}) {
      SCOPED_TRACE(std::to_string(text.size()) + " bytes, " + std::to_string(threads) + " threads");
      std::vector<int32_t> sorted(text.size(), -1);
      SortSuffixesInParallel(text, sorted, threads);
      EXPECT_EQ(sorted, expected);
    }
  }
  // One byte throughout: each suffix below the one before it.
  const Bytes same(200000, 'q');
  std::vector<int32_t> sorted(same.size());
  SortSuffixesInParallel(same, sorted, 4);
  for (std::size_t x = 0; x < sorted.size(); ++x) ASSERT_EQ(sorted[x], static_cast<int32_t>(same.size() - 1 - x));
}

TEST(Generate, RefusesWorkBeyondTheMemoryGiven) {
  const Bytes old_file = B("an old file of some bytes"), new_file = B("a new file of some bytes");
  GenerateOptions options;
  options.memory_limit = 1024;
  const delta::Stream refused = GenerateWith(old_file, new_file, options);
  EXPECT_EQ(refused.record_count, 0u);
  EXPECT_TRUE(refused.bytes.empty());
  // Identical files need no work and are never refused.
  EXPECT_EQ(GenerateWith(old_file, old_file, options).record_count, 1u);
  options.memory_limit = delta::MemoryNeeded(old_file.size(), new_file.size());
  EXPECT_GE(GenerateWith(old_file, new_file, options).record_count, 1u);
}

TEST(MemoryBudget, WorkWaitsForWhatOthersHoldAndIsRefusedOnlyWhenItCannotFitAlone) {
  // 1000 bytes available: a budget of 900, 10 of them needing no look.
  int looks = 0;
  MemoryBudget budget([&] { return ++looks, std::size_t{1000}; }, 10);
  EXPECT_TRUE(budget.Take(10).has_value());
  EXPECT_EQ(looks, 0);
  EXPECT_FALSE(budget.Take(901).has_value());  // not even alone
  std::optional<MemoryBudget::Hold> first = budget.Take(600);
  ASSERT_TRUE(first.has_value());

  std::atomic<bool> second_taken{false};
  std::thread second([&] {
    const auto hold = budget.Take(600);
    EXPECT_TRUE(hold.has_value());
    second_taken = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_taken.load());          // 600 beside 600 do not fit in 900
  EXPECT_TRUE(budget.Take(300).has_value());  // what does fit beside it goes on
  first.reset();
  second.join();
  EXPECT_TRUE(second_taken.load());
  EXPECT_TRUE(budget.Take(900).has_value());  // all given back
}

}  // namespace
