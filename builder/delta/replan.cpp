// Re-planning by cost. The alignment and the plan choose pairings by what
// matches and by how many pairs differ; the package pays for what the
// stream costs after implode, where unrelated bytes paired by XOR cost
// about 9 bits a byte and the same bytes carried on both sides far less,
// and where a stretch the alignment could not follow costs its whole
// length twice. So each group of records lying close together is planned
// again several ways, and the way whose stream bytes implode smallest after
// the stream before them (the encoder's 4 KB window) is kept.
//
// The first plan's stream is cut into pieces of whole groups; each piece
// starts from the first plan's stream before it and is planned on its own,
// in order, so pieces can go to threads while the result stays the same
// for any number of them.
#include <algorithm>

#include "builder/delta/internal.h"

namespace delta::detail {

namespace {

// Pairings whose XOR is at least this share non-zero are also costed
// carried on both sides; below it the zeros make XOR the cheaper one.
constexpr uint32_t kSplitDensityPercent = 50;
// A group of one record whose XOR has no more non-zero bytes than this has
// nothing a new plan could save.
constexpr uint32_t kSettledMismatches = 2;
constexpr std::size_t kWindowBytes = 4096;  // how far back implode matches
// What the costing reckons for each byte of a long one-sided stretch that
// it does not look at: about what text implodes to.
constexpr uint64_t kFlatBitsPerByte = 4;
// Whole-group candidates (one removal and one insertion, or one record)
// only for groups up to this many bytes on both sides: beyond the window
// the two sides cannot share matches, and splitting single pairings
// covers the rest.
constexpr uint32_t kWholeGroupBytes = 8 * 1024;

constexpr std::size_t kPiecesForThreads = 4;
// Equal runs of the first plan at least this long anchor the edit script:
// it is searched only between them, which keeps each search small. Shorter
// runs are as often coincidences of rewritten code (a keyword, a common
// call) that a script through them pays for.
constexpr uint32_t kAnchorRun = 24;
// Between anchors, no script is searched that edits more than this share
// of the bytes both sides could pair (beyond what one side has more):
// what is rewritten that much is carried better by the first plan or
// whole, and such searches took most of the re-planning's time.
constexpr uint32_t kMaxEditPercent = 50;
// A group is closed once it spans this many bytes on both sides together,
// though records follow close: its parts are planned one after another,
// each in the stream the ones before chose, and pieces for threads stay
// small enough to share out evenly.
constexpr uint32_t kMaxGroupSpan = 32 * 1024;

struct Group {
  std::size_t first = 0;  // records [first, end)
  std::size_t end = 0;
  uint32_t old_begin = 0, old_end = 0;
  uint32_t new_begin = 0, new_end = 0;
};

std::vector<Group> FormGroups(std::span<const Record> records, uint32_t gap) {
  std::vector<Group> groups;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    if (!groups.empty() && r.old_offset - groups.back().old_end < gap &&
        uint64_t{groups.back().old_end - groups.back().old_begin} + (groups.back().new_end - groups.back().new_begin) <
            kMaxGroupSpan) {
      Group& g = groups.back();
      g.end = i + 1;
      g.old_end = r.old_offset + r.old_size;
      g.new_end = r.new_offset + r.new_size;
      continue;
    }
    groups.push_back({i, i + 1, r.old_offset, r.old_offset + r.old_size, r.new_offset, r.new_offset + r.new_size});
  }
  return groups;
}

uint32_t Mismatches(Bytes old_file, Bytes new_file, const Record& r) {
  const uint32_t paired = std::min(r.old_size, r.new_size);
  const uint8_t* o = old_file.data() + r.old_offset;
  const uint8_t* n = new_file.data() + r.new_offset;
  uint32_t count = 0;
  for (uint32_t i = 0; i < paired;) {
    i += MatchLength(o + i, n + i, paired - i);
    if (i < paired) ++count, ++i;
  }
  return count;
}

// The equal pairs the records of a group leave, as runs in order: the
// zeros of each XOR and the equal bytes between records.
std::vector<Segment> PlannedRuns(Bytes old_file, Bytes new_file, std::span<const Record> records) {
  std::vector<Segment> runs;
  for (std::size_t k = 0; k < records.size(); ++k) {
    const Record& r = records[k];
    if (k > 0) {
      const Record& p = records[k - 1];
      const uint32_t gap = r.old_offset - (p.old_offset + p.old_size);
      if (gap) runs.push_back({p.new_offset + p.new_size, p.old_offset + p.old_size, gap});
    }
    const uint32_t paired = std::min(r.old_size, r.new_size);
    const uint8_t* o = old_file.data() + r.old_offset;
    const uint8_t* n = new_file.data() + r.new_offset;
    for (uint32_t i = 0; i < paired;) {
      const uint32_t same = MatchLength(o + i, n + i, paired - i);
      if (same) runs.push_back({r.new_offset + i, r.old_offset + i, same});
      i += same + 1;
    }
  }
  return runs;
}

// An edit script of the group's stretches: searched afresh between the
// first plan's long equal runs, kept from the first plan where a search
// would take more than `max_edits` or rewrite more than kMaxEditPercent
// of what could pair. Runs are in file positions.
std::vector<Segment> EditRuns(Bytes old_file, Bytes new_file, std::span<const Record> records, const Group& g,
                              uint32_t max_edits) {
  const std::vector<Segment> planned = PlannedRuns(old_file, new_file, records);
  std::vector<Segment> out;
  uint32_t old_pos = g.old_begin;
  uint32_t new_pos = g.new_begin;
  std::size_t since = 0;  // first planned run after the last anchor
  const auto region = [&](uint32_t old_end, uint32_t new_end, std::size_t until) {
    if (old_end > old_pos && new_end > new_pos) {
      // Bytes one side has beyond the other are edits whatever the script.
      const uint64_t old_length = old_end - old_pos, new_length = new_end - new_pos;
      const uint64_t shorter = std::min(old_length, new_length);
      const uint64_t unpaired = old_length + new_length - 2 * shorter;
      const auto cap =
          static_cast<uint32_t>(std::min<uint64_t>(max_edits, unpaired + 2 * shorter * kMaxEditPercent / 100));
      const auto runs = ShortestEditRuns(old_file.subspan(old_pos, old_end - old_pos),
                                         new_file.subspan(new_pos, new_end - new_pos), cap);
      if (runs) {
        for (Segment s : *runs) {
          s.old_begin += old_pos;
          s.new_begin += new_pos;
          out.push_back(s);
        }
        return;
      }
    }
    out.insert(out.end(), planned.begin() + static_cast<long>(since), planned.begin() + static_cast<long>(until));
  };
  for (std::size_t i = 0; i < planned.size(); ++i) {
    const Segment& s = planned[i];
    if (s.length < kAnchorRun) continue;
    region(s.old_begin, s.new_begin, i);
    out.push_back(s);
    old_pos = s.old_end();
    new_pos = s.new_end();
    since = i + 1;
  }
  region(g.old_end, g.new_end, planned.size());
  return out;
}

class PiecePlanner {
 public:
  PiecePlanner(Bytes old_file, Bytes new_file, std::span<const Record> records, const ReplanOptions& options)
      : old_(old_file), new_(new_file), records_(records), options_(options) {}

  // Plans groups [begin, end) after the first plan's stream before them,
  // whose records are numbered from `number` once joined.
  std::vector<Record> Run(std::span<const Group> groups, std::size_t begin, std::size_t end, uint32_t number) {
    const std::size_t first = groups[begin].first;
    // The first plan's stream before the piece: the records that reach
    // back two windows, joined.
    std::size_t from = first;
    for (std::size_t reach = 0; from > 0 && reach < 2 * kWindowBytes;) {
      --from;
      const Record& r = records_[from];
      const uint32_t gap = from + 1 < first ? records_[from + 1].old_offset - (r.old_offset + r.old_size) : 0;
      reach += kHeadSize + std::max(r.old_size, r.new_size) + gap;
    }
    const std::vector<Record> before = JoinRecords(records_.subspan(from, first - from), Joined());
    const auto joined = static_cast<uint32_t>(before.size());
    cost_.Restart(StreamTail(old_, new_, before, number > joined ? number - joined : 0, kWindowBytes));
    number_ = number;
    starts_file_ = first == 0;
    for (std::size_t g = begin; g < end; ++g) {
      Plan(groups[g]);
      cost_.TrimIfLarge();
    }
    return std::move(out_);
  }

 private:
  struct Costed {
    uint64_t bits = UINT64_MAX;
    std::vector<Record> records;
  };

  uint32_t Joined() const { return options_.joined.split_run; }

  void Plan(const Group& g) {
    const std::span<const Record> current = records_.subspan(g.first, g.end - g.first);
    if (Settled(g, current)) {
      Keep(current, g);
      return;
    }
    std::vector<std::vector<Record>> candidates;
    candidates.emplace_back(current.begin(), current.end());
    const bool same_length = current.size() == 1 && current[0].old_size == current[0].new_size;
    if (!same_length) AddCandidates(g, candidates);
    if (candidates.size() == 1 &&
        std::none_of(current.begin(), current.end(), [&](const Record& r) { return MaySplit(r, number_); })) {
      Keep(current, g);
      return;
    }

    Costed best;
    for (const auto& candidate : candidates) {
      Costed c = Cost(candidate, best.bits);
      if (c.bits < best.bits) best = std::move(c);
    }
    Keep(best.records, g);
  }

  // A group the first plan cannot have got wrong, or too large to try. A
  // group of one record that pairs both sides byte for byte (changes that
  // kept their length) is one a new script hardly ever improves; it is
  // only costed against being carried apart, when mostly unequal.
  bool Settled(const Group& g, std::span<const Record> current) const {
    const std::size_t bytes = std::size_t{g.old_end - g.old_begin} + (g.new_end - g.new_begin);
    if (bytes > options_.max_group_bytes) return true;
    if (current.size() > 1) return false;
    const Record& r = current.front();
    if (r.old_size == 0 || r.new_size == 0) return true;
    const uint32_t mismatches = Mismatches(old_, new_, r);
    if (mismatches <= kSettledMismatches) return true;
    return r.old_size == r.new_size && uint64_t{mismatches} * 100 < uint64_t{r.old_size} * kSplitDensityPercent;
  }

  // Record r's bytes in the stream after what is planned so far: its head
  // and payload, or where it will be joined to the record before, the equal
  // bytes between them as zero XOR bytes and its payload. Returns whether
  // it starts a record of its own.
  bool Place(std::vector<uint8_t>& bytes, const Record* previous, const Record& r, uint32_t number) const {
    if (previous && JoinsPrevious(*previous, r, Joined())) {
      bytes.resize(bytes.size() + (r.old_offset - (previous->old_offset + previous->old_size)), 0);
      AppendPayload(bytes, r, old_, new_, 0);
      return false;
    }
    AppendRecord(bytes, number, r, old_, new_);
    return true;
  }

  const Record* Last() const { return out_.empty() ? nullptr : &out_.back(); }

  // Whether `r`, numbered `number`, pairs mostly unequal bytes, so that
  // carrying its sides apart may cost less.
  bool MaySplit(const Record& r, uint32_t number) const {
    const uint32_t paired = std::min(r.old_size, r.new_size);
    const Record removal{r.old_offset, r.new_offset, r.old_size, 0};
    return paired > 0 && KeepsClearOfEndMarkers(removal, number, old_.size(), new_.size()) &&
           uint64_t{Mismatches(old_, new_, r)} * 100 >= uint64_t{paired} * kSplitDensityPercent;
  }

  void Keep(std::span<const Record> records, const Group& g) {
    const std::size_t bytes = std::size_t{g.old_end - g.old_begin} + (g.new_end - g.new_begin);
    if (bytes > 4 * kWindowBytes) {
      // Only the stream's last 4 KB are ever looked back at.
      const std::vector<Record> joined = JoinRecords(records, Joined());
      cost_.Restart(StreamTail(old_, new_, joined, number_, kWindowBytes));
      for (const Record& r : records) {
        if (!Last() || !JoinsPrevious(*Last(), r, Joined())) ++number_;
        out_.push_back(r);
      }
      return;
    }
    std::vector<uint8_t> stream;
    for (const Record& r : records) {
      if (Place(stream, Last(), r, number_)) ++number_;
      out_.push_back(r);
    }
    cost_.Extend(stream);
  }

  void AddCandidates(const Group& g, std::vector<std::vector<Record>>& candidates) const {
    const uint32_t old_length = g.old_end - g.old_begin;
    const uint32_t new_length = g.new_end - g.new_begin;
    const auto add = [&](std::vector<Record> c) {
      if (starts_file_ && out_.empty()) AvoidLeadingAddition(c, old_.size());
      if (c.empty()) return;
      for (std::size_t i = 0; i < c.size(); ++i)
        if (!KeepsClearOfEndMarkers(c[i], number_ + static_cast<uint32_t>(i), old_.size(), new_.size())) return;
      for (const auto& other : candidates)
        if (other == c) return;
      candidates.push_back(std::move(c));
    };

    if (old_length > 0 && new_length > 0) {
      const Bytes old_stretch = old_.subspan(g.old_begin, old_length);
      const Bytes new_stretch = new_.subspan(g.new_begin, new_length);
      const std::vector<Segment> runs =
          EditRuns(old_, new_, records_.subspan(g.first, g.end - g.first), g, options_.max_edits);
      for (const uint32_t threshold : options_.run_thresholds) {
        std::vector<Segment> kept;
        for (const Segment& s : runs)
          if (s.length >= threshold) kept.push_back({s.new_begin - g.new_begin, s.old_begin - g.old_begin, s.length});
        std::vector<Record> c = PlanStretch(old_stretch, new_stretch, kept, {options_.group_gap});
        for (Record& r : c) {
          r.old_offset += g.old_begin;
          r.new_offset += g.new_begin;
        }
        add(std::move(c));
      }
      if (old_length + new_length <= kWholeGroupBytes) {
        add({{g.old_begin, g.new_begin, old_length, 0}, {g.old_end, g.new_begin, 0, new_length}});
        add({{g.old_begin, g.new_begin, 0, new_length}, {g.old_begin, g.new_end, old_length, 0}});
      }
    }
    if (g.end - g.first > 1 && old_length + new_length <= kWholeGroupBytes)
      add({{g.old_begin, g.new_begin, old_length, new_length}});
  }

  // The candidate's cost in place, each pairing that is mostly unequal
  // carried apart instead where that costs less. Costing stops once it
  // reaches `enough` (the best so far), with no records.
  Costed Cost(std::span<const Record> candidate, uint64_t enough) {
    const ImplodeCost::Mark start = cost_.Here();
    Costed c;
    c.bits = 0;
    uint32_t number = number_;
    std::vector<uint8_t> bytes;
    const auto previous = [&]() -> const Record* { return c.records.empty() ? Last() : &c.records.back(); };
    for (const Record& r : candidate) {
      bytes.clear();
      const bool own = Place(bytes, previous(), r, number);
      if (!MaySplit(r, number)) {
        c.bits += CostBytes(bytes, Tail(r));
        c.records.push_back(r);
        number += own;
      } else {
        const ImplodeCost::Mark here = cost_.Here();
        const uint64_t paired_bits = CostBytes(bytes, Tail(r));
        cost_.Rollback(here);
        const Record removal{r.old_offset, r.new_offset, r.old_size, 0};
        const Record insertion{r.old_offset + r.old_size, r.new_offset, 0, r.new_size};
        std::vector<uint8_t> apart;
        const bool removal_own = Place(apart, previous(), removal, number);
        uint64_t apart_bits = CostBytes(apart, Tail(removal));
        apart.clear();
        AppendRecord(apart, number + removal_own, insertion, old_, new_);
        apart_bits += CostBytes(apart, Tail(insertion));
        if (apart_bits < paired_bits) {
          c.bits += apart_bits;
          c.records.push_back(removal);
          c.records.push_back(insertion);
          number += removal_own + 1;
        } else {
          cost_.Rollback(here);
          cost_.Extend(Bytes(bytes).last(std::min<std::size_t>(bytes.size(), kWindowBytes)));
          c.bits += paired_bits;
          c.records.push_back(r);
          number += own;
        }
      }
      if (c.bits >= enough) break;
    }
    cost_.Rollback(start);
    if (c.bits >= enough) return {};
    return c;
  }

  // One-sided bytes at the end of r's payload.
  static std::size_t Tail(const Record& r) {
    return std::max(r.old_size, r.new_size) - std::min(r.old_size, r.new_size);
  }

  // Costs `bytes` in place, of which the last `tail` are one side's own.
  // A long tail is costed over its first window's reach only and the rest
  // reckoned at a flat rate: every way of planning a group carries such a
  // stretch whole, so only what is around it tells candidates apart, and a
  // rate of their own would set them apart by noise.
  uint64_t CostBytes(Bytes bytes, std::size_t tail) {
    if (tail < 4 * kWindowBytes) return cost_.Append(bytes);
    const std::size_t lead = bytes.size() - tail;
    const uint64_t lead_bits = cost_.Append(bytes.first(lead));
    const uint64_t sample_bits = cost_.Append(bytes.subspan(lead, kWindowBytes));
    // What follows sees only the window's reach before it.
    cost_.Extend(bytes.last(kWindowBytes));
    return lead_bits + sample_bits + kFlatBitsPerByte * (tail - kWindowBytes);
  }

  Bytes old_;
  Bytes new_;
  std::span<const Record> records_;
  const ReplanOptions& options_;
  ImplodeCost cost_;
  uint32_t number_ = 0;  // of the next record in the joined stream
  bool starts_file_ = false;
  std::vector<Record> out_;
};

}  // namespace

std::vector<Record> Replan(Bytes old_file, Bytes new_file, std::span<const Record> records,
                           const ReplanOptions& options) {
  const std::vector<Group> groups = FormGroups(records, options.group_gap);
  // Pieces: runs of whole groups of about piece_bytes of first-plan stream,
  // each with the number its first record has in the first plan joined.
  std::vector<std::size_t> starts;
  std::vector<uint32_t> numbers;
  std::size_t filled = 0;
  uint32_t joined = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (g == 0 || filled >= options.piece_bytes) {
      starts.push_back(g);
      numbers.push_back(joined);
      filled = 0;
    }
    for (std::size_t i = groups[g].first; i < groups[g].end; ++i) {
      filled += kHeadSize + std::max(records[i].old_size, records[i].new_size);
      if (i == 0 || !JoinsPrevious(records[i - 1], records[i], options.joined.split_run)) ++joined;
    }
  }
  starts.push_back(groups.size());
  const std::size_t pieces = starts.size() - 1;

  // Threads take the pieces likely to take longest first, so that no
  // thread is left with a long one at the end: a group's search grows
  // with the square of its size.
  std::vector<double> weight(pieces, 0);
  for (std::size_t p = 0; p < pieces; ++p)
    for (std::size_t g = starts[p]; g < starts[p + 1]; ++g) {
      const double bytes = std::min<double>(
          double(groups[g].old_end - groups[g].old_begin) + double(groups[g].new_end - groups[g].new_begin),
          double(options.max_group_bytes));
      weight[p] += bytes * bytes;
    }
  std::vector<std::size_t> order(pieces);
  for (std::size_t p = 0; p < pieces; ++p) order[p] = p;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return weight[a] > weight[b]; });

  // A few pieces are planned faster than threads start.
  const unsigned threads = pieces >= kPiecesForThreads ? options.threads : 1;
  std::vector<std::vector<Record>> planned(pieces);
  RunTasks(order, threads, [&](std::size_t p) {
    planned[p] = PiecePlanner(old_file, new_file, records, options).Run(groups, starts[p], starts[p + 1], numbers[p]);
  });

  std::vector<Record> out;
  for (auto& piece : planned) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

}  // namespace delta::detail
