// The generator against the installer's applier: for pairs of many kinds,
// the generated stream rebuilds the new file forwards and the old file
// backwards, byte for byte, through UpgradeFile and RevertFile on real
// streams, with the file entry's pre-check in force.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "builder/delta/generator.h"
#include "builder/delta/internal.h"
#include "engine/tests/delta_files.h"

namespace {

// One test case: the generator must turn old_file into new_file and back again. The three fields
// are filled by position in MakePairs, so their order matters.
struct Pair {
  // Becomes the last part of the gtest test name, so it must be unique among the pairs and hold
  // only letters, digits and underscores; hence the size or seed added to names made in a loop.
  std::string name;
  ByteVector old_file;
  ByteVector new_file;
};

// gtest names a failing case by this rather than by a dump of its bytes.
void PrintTo(const Pair& p, std::ostream* os) {
  *os << p.name << " (" << p.old_file.size() << " -> " << p.new_file.size() << " bytes)";
}

using Rng = std::mt19937;

ByteVector RandomBytes(Rng& rng, std::size_t size) {
  ByteVector out(size);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

ByteVector Concat(std::initializer_list<ByteVector> parts) {
  ByteVector out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The bytes from `from` up to but not including `to`. Nothing is checked here: callers must keep
// from <= to <= v.size(). Equal bounds give an empty vector.
ByteVector Slice(const ByteVector& v, std::size_t from, std::size_t to) {
  return ByteVector(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(to));
}

// Looks like machine code: a few hundred distinct 4-byte words and 32-bit
// fields that an edit elsewhere shifts.
ByteVector CodeLike(Rng& rng, std::size_t size) {
  // 1024 bytes are 256 words of 4 bytes, so the last word picked below, 255, ends exactly at the
  // vocabulary's end.
  ByteVector vocabulary = RandomBytes(rng, 1024);
  ByteVector out;
  while (out.size() < size) {
    const std::size_t word = rng() % 256;
    out.insert(out.end(), vocabulary.begin() + static_cast<long>(4 * word),
               vocabulary.begin() + static_cast<long>(4 * word + 4));
    if (rng() % 5 == 0) {
      // The value is three times the offset the field is written at, low byte first: at offset 100
      // it is 300, written 2C 01 00 00. Fields therefore differ from place to place while the
      // words around them recur.
      const uint32_t field = static_cast<uint32_t>(out.size() * 3);
      for (int s = 0; s < 32; s += 8) out.push_back(static_cast<uint8_t>(field >> s));
    }
  }
  // The last round can add a word and a field, up to 7 bytes more than asked for.
  out.resize(size);
  return out;
}

// Same file with small scattered changes: overwrites, insertions, removals
// and changed 32-bit fields.
ByteVector Scatter(Rng& rng, ByteVector v, int edits) {
  // Removals can empty the file, and the modulo below must not see a size of 0. The vector is
  // taken by value, so the caller's copy stays as the old side of the pair.
  for (int e = 0; e < edits && !v.empty(); ++e) {
    const std::size_t at = rng() % v.size();
    switch (rng() % 4) {
      case 0: v[at] = static_cast<uint8_t>(rng()); break;
      case 1: {
        const ByteVector extra = RandomBytes(rng, 1 + rng() % 12);
        v.insert(v.begin() + static_cast<long>(at), extra.begin(), extra.end());
        break;
      }
      case 2:
        // The end is clamped to the file: at offset 8 of 10 bytes at most 2 are removed, whatever
        // length is drawn.
        v.erase(v.begin() + static_cast<long>(at),
                v.begin() + static_cast<long>(std::min(v.size(), at + 1 + rng() % 12)));
        break;
      default:
        // The XOR is with 0, 1 or 2, so only the low two bits of a byte can change and some bytes
        // stay as they were.
        for (std::size_t i = at; i < std::min(v.size(), at + 4); ++i) v[i] ^= static_cast<uint8_t>(rng() % 3);
    }
  }
  return v;
}

ByteVector TextLines(Rng& rng, int lines) {
  static const char* const kWords[] = {"return", "value", "if",       "(x)",     "{",    "}",    "const", "name",
                                       "=",      ";",     "function", "options", "this", "null", "0",     "1"};
  std::string text;
  for (int l = 0; l < lines; ++l) {
    text.append(rng() % 4, ' ');
    for (int w = 0, n = 1 + static_cast<int>(rng() % 8); w < n; ++w) {
      text += kWords[rng() % std::size(kWords)];
      text += ' ';
    }
    text += '\n';
  }
  return ByteVector(text.begin(), text.end());
}

// Line edits: lines dropped, added, changed and duplicated.
ByteVector EditLines(Rng& rng, const ByteVector& text) {
  std::vector<ByteVector> lines;
  ByteVector current;
  for (uint8_t c : text) {
    current.push_back(c);
    // A moved-from vector has an unspecified state, so it is cleared before it collects the next
    // line.
    if (c == '\n') lines.push_back(std::move(current)), current.clear();
  }
  // Keeps a last line that has no newline, which the loop above leaves in current.
  if (!current.empty()) lines.push_back(current);
  std::vector<ByteVector> out;
  for (const auto& line : lines) {
    // Four of the twelve outcomes edit, so about two lines in three are carried over unchanged and
    // there is plenty left to align.
    switch (rng() % 12) {
      case 0: break;  // dropped
      case 1:
        out.push_back(TextLines(rng, 1));
        out.push_back(line);
        break;
      case 2: {
        ByteVector changed = line;
        // The byte replaced may be the newline itself, which runs this line into the next.
        if (!changed.empty()) changed[rng() % changed.size()] = 'Q';
        out.push_back(changed);
        break;
      }
      case 3:
        out.push_back(line);
        out.push_back(line);
        break;
      default: out.push_back(line);
    }
  }
  ByteVector joined;
  for (const auto& l : out) joined.insert(joined.end(), l.begin(), l.end());
  return joined;
}

std::vector<Pair> MakePairs() {
  std::vector<Pair> pairs;
  // The seed is fixed so that a failing case can be run again on the same bytes. The cases draw
  // from this one engine in turn, so a new case that draws from it changes the contents of those
  // after it.
  Rng rng(20240601);
  auto add = [&](std::string name, ByteVector a, ByteVector b) {
    pairs.push_back({std::move(name), std::move(a), std::move(b)});
  };

  add("BothEmpty", {}, {});
  add("OneByteSame", {'a'}, {'a'});
  add("OneByteChanged", {'a'}, {'b'});
  add("OneByteToEmpty", {'a'}, {});
  add("EmptyToOneByte", {}, {'a'});
  add("OneByteGrows", {'a'}, {'a', 'b'});
  add("OneBytePrefixed", {'a'}, {'b', 'a'});
  add("TwoBytesLoseFirst", {'b', 'a'}, {'a'});
  add("TwoBytesLoseLast", {'a', 'b'}, {'a'});

  for (std::size_t size : {1u, 100u, 1023u, 1024u, 1025u, 5000u, 70000u}) {
    const std::string tag = std::to_string(size);
    const ByteVector base = RandomBytes(rng, size);
    const ByteVector extra = RandomBytes(rng, 1 + size / 10);
    // At size 1 this is 0: the first slice is empty and inserting in the middle is the same as
    // inserting at the start.
    const std::size_t mid = size / 2;
    add("Identical" + tag, base, base);
    add("OldEmpty" + tag, {}, base);
    add("NewEmpty" + tag, base, {});
    add("InsertedAtStart" + tag, base, Concat({extra, base}));
    add("InsertedInMiddle" + tag, base, Concat({Slice(base, 0, mid), extra, Slice(base, mid, size)}));
    add("InsertedAtEnd" + tag, base, Concat({base, extra}));
    add("RemovedAtStart" + tag, Concat({extra, base}), base);
    add("RemovedInMiddle" + tag, Concat({Slice(base, 0, mid), extra, Slice(base, mid, size)}), base);
    add("RemovedAtEnd" + tag, Concat({base, extra}), base);
    // The replacement differs in length from what it replaces: at size 100, 11 bytes become 14
    // here and 11 become 6 in the next case.
    add("ReplacedAtStart" + tag, Concat({extra, base}), Concat({RandomBytes(rng, extra.size() + 3), base}));
    add("ReplacedAtEnd" + tag, Concat({base, extra}), Concat({base, RandomBytes(rng, extra.size() / 2 + 1)}));
    add("Unrelated" + tag, base, RandomBytes(rng, size + rng() % 50));
    // Drops the first third and fills up at the end, so the length is kept but the common bytes
    // lie at other offsets: at size 100, 67 kept and 33 new.
    add("Shifted" + tag, base, Concat({Slice(base, size / 3, size), RandomBytes(rng, size / 3)}));
    // At size 1 a quarter is 0 bytes and nothing would move.
    if (size > 10) {
      const std::size_t cut = size / 4;
      // Swaps the first two quarters: at size 100 the new file is bytes 25 to 49, 0 to 24, then 50
      // to 99. Records must ascend in both files, so the two blocks cannot both be matched in
      // place.
      add("BlockMoved" + tag, base,
          Concat({Slice(base, cut, 2 * cut), Slice(base, 0, cut), Slice(base, 2 * cut, size)}));
    }
  }

  for (int seed = 0; seed < 12; ++seed) {
    const std::string tag = std::to_string(seed);
    const ByteVector text = TextLines(rng, 20 + seed * 40);
    add("TextLineEdits" + tag, text, EditLines(rng, text));
    add("TextLineEditsBack" + tag, EditLines(rng, text), text);
    const ByteVector code = CodeLike(rng, 2000 + static_cast<std::size_t>(seed) * 3000);
    add("CodeScattered" + tag, code, Scatter(rng, code, 1 + seed * 3));
    // Two files drawn separately, with no edit leading from one to the other.
    add("RandomScattered" + tag, RandomBytes(rng, 1 + rng() % 3000), RandomBytes(rng, 1 + rng() % 3000));
    ByteVector zeros(1000 + rng() % 5000, 0);
    // In a run of zeros nearly every offset matches every other, so the aligner has many equally
    // long matches to choose from.
    add("RepetitiveScattered" + tag, zeros, Scatter(rng, zeros, 1 + seed));
  }

  // What the re-planner works on: a sorted list with lines inserted, a
  // stretch rewritten in other words, both at the files' ends too.
  std::string list;
  // Each line is 13 bytes and begins with "entry-10", so wrong pairings of lines still look alike.
  for (int i = 0; i < 600; ++i) list += "entry-" + std::to_string(100000 + i * 7) + "\n";
  std::string grown = list;
  for (int k = 0; k < 6; ++k) grown.insert(grown.find('\n', 500 + k * 1500) + 1, "added\n");
  const ByteVector list_old(list.begin(), list.end()), list_new(grown.begin(), grown.end());
  add("SortedListLinesInserted", list_old, list_new);
  add("SortedListLinesRemoved", list_new, list_old);
  const ByteVector text = TextLines(rng, 300);
  const ByteVector rewritten = TextLines(rng, 40);
  const std::size_t cut = text.size() / 3;
  // Takes out as many bytes as it puts in, so the text after the stretch keeps its offset. Slice
  // needs cut + rewritten.size() to stay within the text, so the rewritten part must remain much
  // the shorter: 40 lines against 300.
  add("StretchRewritten", text,
      Concat({Slice(text, 0, cut), rewritten, Slice(text, cut + rewritten.size(), text.size())}));
  // Here and in the next case the new words replace half their own length, so the file grows and
  // the changed part touches its start or end.
  add("StartRewritten", text, Concat({rewritten, Slice(text, rewritten.size() / 2, text.size())}));
  add("EndRewritten", text, Concat({Slice(text, 0, text.size() - rewritten.size() / 2), rewritten}));
  return pairs;
}

class GeneratedPairs : public ::testing::TestWithParam<Pair> {};

TEST_P(GeneratedPairs, RebuildBothWaysExactly) {
  const Pair& p = GetParam();
  // The plan itself must keep to the stream's rules: Generate's whole-file
  // fallback would hide a planner that does not.
  const auto segments = *delta::detail::AlignBySuffixes(p.old_file, p.new_file, {});
  EXPECT_TRUE(
      delta::Serialize(p.old_file, p.new_file, delta::detail::PlanRecords(p.old_file, p.new_file, segments, {})));
  // One set of defaults feeds all three steps: the gap for planning, the re-planner itself and the
  // run length at which records are joined. Mixing in other values would test a plan of another
  // shape.
  const delta::detail::ReplanOptions replanning;
  const auto fine = delta::detail::PlanRecords(p.old_file, p.new_file, segments, {replanning.group_gap});
  EXPECT_TRUE(
      delta::Serialize(p.old_file, p.new_file,
                       delta::detail::JoinRecords(delta::detail::Replan(p.old_file, p.new_file, fine, replanning),
                                                  replanning.joined.split_run)));

  const delta::Stream stream = delta::Generate(p.old_file, p.new_file);
  // A count of 0 is how a refusal shows. Even identical files give one record, the all-zero one,
  // so there is no valid stream below 1.
  ASSERT_GE(stream.record_count, 1u);
  const FILEENTRY fe = EntryFor(p.old_file, p.new_file, stream.record_count);

  const Rebuilt forwards = RunUpgrade(&p.old_file, stream.bytes, fe);
  EXPECT_EQ(forwards.result, TRUE);
  EXPECT_TRUE(forwards.file == p.new_file)
      << "forwards gave " << forwards.file.size() << " bytes, wanted " << p.new_file.size();
  // Starts from the pair's own new file, not from what the upgrade gave, so a fault in one
  // direction does not show up as a failure in the other.
  const Rebuilt backwards = RunRevert(&p.new_file, stream.bytes, fe);
  EXPECT_EQ(backwards.result, TRUE);
  EXPECT_TRUE(backwards.file == p.old_file)
      << "backwards gave " << backwards.file.size() << " bytes, wanted " << p.old_file.size();
}

INSTANTIATE_TEST_SUITE_P(Delta, GeneratedPairs, ::testing::ValuesIn(MakePairs()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
