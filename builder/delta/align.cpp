// Alignment of two files for the delta format, which pairs stretches only in
// file order. Three steps:
//   1. A scan along the new file keeps pairing it with the old file on one
//      diagonal (old position - new position) and moves to another only when
//      a longest match (suffix array) beats the current pairing clearly, as
//      bsdiff's scan does. Pairings that differ in a few bytes, such as code
//      whose addresses moved, stay on their diagonal.
//   2. The runs of the scan, cut into chunks, are chained: the heaviest
//      sequence of chunks that ascends in the old file too, where a change of
//      diagonal costs a fixed price and a chunk weighs what its pairing saves.
//      Matches the format cannot use (moved stretches) drop out here.
//   3. Each gap the chain leaves is aligned again against its own part of
//      the old file, where the scan may have followed a match elsewhere.
// What still falls between segments is left to the planner.
#include <algorithm>
#include <optional>
#include <unordered_map>

#include "builder/delta/internal.h"

namespace delta::detail {

namespace {

// A stretch of the new file the scan paired on one diagonal.
struct Run {
  uint32_t new_begin;
  uint32_t new_end;
  int64_t diagonal;
};

// Longest piece of a run the chain can take or leave on its own.
constexpr uint32_t kChunkLength = 256;
// Gaps the chain leaves are aligned again on their own down to this depth
// and size.
constexpr int kRealignDepth = 2;
constexpr uint32_t kRealignMinGap = 16;
// Files smaller than this together have their gaps aligned again on one
// thread: starting threads would cost more than it saves.
constexpr std::size_t kRealignInParallelFrom = std::size_t{1} << 20;
// Searches in a row that find nothing before the scan steps over a byte
// more, and the longest step.
constexpr uint32_t kMissesPerStride = 16;
constexpr uint32_t kMaxStride = 8;
// Bytes between the loop tops a piece of the scan keeps to be met at.
constexpr uint32_t kTopSpacing = 256;

// Mismatches between new[p..p+length) and the old file on `diagonal`, counted
// up to `enough`; bytes off the old file's ends count as mismatches.
uint32_t CountMismatches(Bytes old_file, Bytes new_file, uint32_t p, int64_t diagonal, uint32_t length,
                         uint32_t enough) {
  uint32_t mismatches = 0;
  uint32_t i = 0;
  while (i < length && mismatches < enough) {
    const int64_t o = int64_t{p} + i + diagonal;
    if (o < 0 || o >= static_cast<int64_t>(old_file.size())) {
      ++mismatches;
      ++i;
      continue;
    }
    const auto limit = static_cast<uint32_t>(std::min<int64_t>(length - i, int64_t(old_file.size()) - o));
    const uint32_t same = MatchLength(old_file.data() + o, new_file.data() + p + i, limit);
    i += same;
    if (i < length) {
      ++mismatches;
      ++i;
    }
  }
  return mismatches;
}

// Where the scan stands at the top of its loop.
struct ScanState {
  uint32_t p = 0;
  int64_t diagonal = 0;
  uint32_t misses = 0;
  bool operator==(const ScanState&) const = default;
};

// From `at` on the scan pairs on `diagonal`.
struct Switch {
  uint32_t at;
  int64_t diagonal;
};

// The scan from `state` up to the first loop top at or past `stop`; the
// switches it makes are appended to `switches`. `visit` is told each loop
// top after a pairing ran out or moved (misses 0) and may end the scan by
// returning true.
template <typename Visit>
void Scan(Bytes old_file, Bytes new_file, const SuffixIndex& index, const AlignOptions& options, ScanState& state,
          uint32_t stop, std::vector<Switch>& switches, const Visit& visit) {
  const auto new_size = static_cast<uint32_t>(new_file.size());
  const auto old_size = static_cast<int64_t>(old_file.size());
  auto& [p, diagonal, misses] = state;
  while (p < stop) {
    if (misses == 0 && visit(state)) return;
    const int64_t o = int64_t{p} + diagonal;
    if (o >= 0 && o < old_size && old_file[static_cast<std::size_t>(o)] == new_file[p]) {
      const auto limit = static_cast<uint32_t>(std::min<int64_t>(new_size - p, old_size - o));
      p += MatchLength(old_file.data() + o, new_file.data() + p, limit);
      misses = 0;
      continue;
    }
    const auto near = static_cast<uint32_t>(std::clamp<int64_t>(o, 0, std::max<int64_t>(old_size - 1, 0)));
    const SuffixIndex::Match match = index.Longest(new_file.subspan(p), near);
    if (match.length >= options.min_switch && int64_t{match.position} - p != diagonal &&
        CountMismatches(old_file, new_file, p, diagonal, match.length, options.switch_margin) >=
            options.switch_margin) {
      diagonal = int64_t{match.position} - p;
      switches.push_back({p, diagonal});
      p += match.length;
      misses = 0;
      continue;
    }
    // Where nothing matches, look less often the longer that lasts; a match
    // found late is carried back into the gap by the planner.
    p += std::min(1 + std::min(misses++ / kMissesPerStride, kMaxStride - 1), new_size - p);
  }
}

// One piece of the new file scanned from its start as if the scan came
// there on diagonal 0: its switches, the loop tops it passed with misses 0
// (each with how many switches came before it) and where it ended.
struct PieceScan {
  struct Top {
    uint32_t p;
    int64_t diagonal;
    std::size_t switches;
  };
  std::vector<Switch> switches;
  std::vector<Top> tops;
  ScanState end;
};

// The scan along the new file, as its runs. Files from kScanInPiecesFrom on
// are scanned in pieces on all cores, each piece from a guessed start; then,
// piece by piece, the scan is carried on from where the piece before truly
// ended until it meets a loop top of the piece's own scan in the same state,
// from where the two are the same scan and the piece's result is taken as it
// is. So the runs are those of one scan from the start, for any number of
// threads and pieces.
std::vector<Run> ScanRuns(Bytes old_file, Bytes new_file, const SuffixIndex& index, const AlignOptions& options,
                          bool in_pieces) {
  const auto new_size = static_cast<uint32_t>(new_file.size());
  const unsigned threads = ThreadsFor(options.threads);
  std::vector<Switch> switches;
  ScanState state;
  const auto never = [](const ScanState&) { return false; };
  if (!in_pieces || threads <= 1 || new_size == 0 || new_size < options.scan_in_pieces_from) {
    Scan(old_file, new_file, index, options, state, new_size, switches, never);
  } else {
    const uint32_t piece_size = std::max<uint32_t>(options.scan_piece_min, new_size / (std::max(threads, 2u) * 2) + 1);
    const uint32_t count = (new_size + piece_size - 1) / piece_size;
    std::vector<PieceScan> pieces(count);
    // The first piece too: its guessed start is the true one.
    std::vector<std::size_t> order(count);
    for (uint32_t k = 0; k < count; ++k) order[k] = k;
    RunTasks(order, threads, [&](std::size_t k) {
      PieceScan& piece = pieces[k];
      piece.end.p = static_cast<uint32_t>(k * piece_size);
      const uint32_t stop = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{k + 1} * piece_size, new_size));
      // One top in kTopSpacing bytes is enough to meet at, and keeps this
      // list short whatever the files.
      Scan(old_file, new_file, index, options, piece.end, stop, piece.switches, [&](const ScanState& s) {
        if (piece.tops.empty() || s.p - piece.tops.back().p >= kTopSpacing)
          piece.tops.push_back({s.p, s.diagonal, piece.switches.size()});
        return false;
      });
    });
    // The scan carried into piece k from `from` until it meets the piece's
    // own, or to the piece's end.
    struct CarriedOn {
      ScanState state;
      std::vector<Switch> switches;
      std::optional<std::size_t> met;  // the top it met
    };
    const auto carry_on = [&](std::size_t k, const ScanState& from) {
      CarriedOn c{from, {}, std::nullopt};
      const PieceScan& piece = pieces[k];
      const uint32_t stop = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{k + 1} * piece_size, new_size));
      std::size_t next_top = 0;
      Scan(old_file, new_file, index, options, c.state, stop, c.switches, [&](const ScanState& s) {
        while (next_top < piece.tops.size() && piece.tops[next_top].p < s.p) ++next_top;
        if (next_top < piece.tops.size() && piece.tops[next_top].p == s.p &&
            piece.tops[next_top].diagonal == s.diagonal)
          c.met = next_top;
        return c.met.has_value();
      });
      return c;
    };
    // Nearly always the scan comes into a piece as the piece before ended
    // on its own (it met that one's scan): each piece is carried on from
    // there on the threads first, and on the calling thread only where the
    // scan came in otherwise.
    std::vector<CarriedOn> carried(count);
    order.erase(order.begin());
    RunTasks(order, threads, [&](std::size_t k) { carried[k] = carry_on(k, pieces[k - 1].end); });
    switches = pieces[0].switches;
    state = pieces[0].end;
    for (uint32_t k = 1; k < count; ++k) {
      const PieceScan& piece = pieces[k];
      CarriedOn c = state == pieces[k - 1].end ? std::move(carried[k]) : carry_on(k, state);
      switches.insert(switches.end(), c.switches.begin(), c.switches.end());
      state = c.state;
      if (c.met) {
        switches.insert(switches.end(), piece.switches.begin() + std::ptrdiff_t(piece.tops[*c.met].switches),
                        piece.switches.end());
        state = piece.end;
      }
    }
  }

  std::vector<Run> runs;
  uint32_t run_begin = 0;
  int64_t diagonal = 0;
  for (const Switch& s : switches) {
    if (s.at > run_begin) runs.push_back({run_begin, s.at, diagonal});
    run_begin = s.at;
    diagonal = s.diagonal;
  }
  if (new_size > run_begin) runs.push_back({run_begin, new_size, diagonal});
  return runs;
}

struct Chunk {
  Segment segment;
  int64_t weight;
};

// Cuts the runs into chunks inside the old file's bounds. A chunk weighs two
// per equal pair (neither byte need be carried) and one per differing pair
// (one payload byte carries both).
std::vector<Chunk> CutChunks(Bytes old_file, Bytes new_file, std::span<const Run> runs) {
  std::vector<Chunk> chunks;
  const auto old_size = static_cast<int64_t>(old_file.size());
  for (const Run& run : runs) {
    const int64_t begin = std::max<int64_t>(run.new_begin, -run.diagonal);
    const int64_t end = std::min<int64_t>(run.new_end, old_size - run.diagonal);
    for (int64_t p = begin; p < end; p += kChunkLength) {
      const auto length = static_cast<uint32_t>(std::min<int64_t>(kChunkLength, end - p));
      const auto new_begin = static_cast<uint32_t>(p);
      const auto old_begin = static_cast<uint32_t>(p + run.diagonal);
      uint32_t equal = 0;
      for (uint32_t i = 0; i < length;) {
        const uint32_t same = MatchLength(old_file.data() + old_begin + i, new_file.data() + new_begin + i, length - i);
        equal += same;
        i += same + 1;
      }
      chunks.push_back({{new_begin, old_begin, length}, int64_t{length} + equal});
    }
  }
  return chunks;
}

// Prefix maxima over positions, for "best chain ending at or before here".
class MaxTree {
 public:
  explicit MaxTree(std::size_t size) : nodes_(size + 1, {INT64_MIN, -1}) {}
  void Raise(std::size_t at, int64_t value, int32_t index) {
    for (std::size_t i = at + 1; i < nodes_.size(); i += i & (~i + 1))
      if (value > nodes_[i].first) nodes_[i] = {value, index};
  }
  // Best over positions [0, count).
  std::pair<int64_t, int32_t> Best(std::size_t count) const {
    std::pair<int64_t, int32_t> best{INT64_MIN, -1};
    for (std::size_t i = count; i > 0; i -= i & (~i + 1))
      if (nodes_[i].first > best.first) best = nodes_[i];
    return best;
  }

 private:
  std::vector<std::pair<int64_t, int32_t>> nodes_;
};

// The heaviest chain of chunks ascending on both sides. Chunks come in new
// file order and do not overlap there, so only the old side needs a check.
std::vector<Segment> ChainChunks(std::span<const Chunk> chunks, int64_t final_diagonal, const AlignOptions& options) {
  const std::size_t n = chunks.size();
  std::vector<uint32_t> ends;
  ends.reserve(n);
  for (const Chunk& c : chunks) ends.push_back(c.segment.old_end());
  std::sort(ends.begin(), ends.end());
  ends.erase(std::unique(ends.begin(), ends.end()), ends.end());

  MaxTree tree(ends.size());
  std::unordered_map<int64_t, int32_t> last_on_diagonal;
  std::vector<int64_t> best(n);
  std::vector<int32_t> previous(n, -1);
  int64_t top = 0;
  int32_t top_index = -1;

  for (std::size_t i = 0; i < n; ++i) {
    const Segment& s = chunks[i].segment;
    const int64_t diagonal = s.Diagonal();
    // Starting the chain here: free on the diagonal the files start on.
    int64_t value = diagonal == 0 ? 0 : -options.switch_cost;
    int32_t from = -1;
    const std::size_t reachable = std::upper_bound(ends.begin(), ends.end(), s.old_begin) - ends.begin();
    if (const auto [chain, index] = tree.Best(reachable); index >= 0 && chain - options.switch_cost > value) {
      value = chain - options.switch_cost;
      from = index;
    }
    if (const auto it = last_on_diagonal.find(diagonal); it != last_on_diagonal.end()) {
      const int64_t chain = best[static_cast<std::size_t>(it->second)];
      if (chain >= value) {
        value = chain;
        from = it->second;
      }
    }
    best[i] = value + chunks[i].weight;
    previous[i] = from;
    last_on_diagonal[diagonal] = static_cast<int32_t>(i);
    const std::size_t at = std::lower_bound(ends.begin(), ends.end(), s.old_end()) - ends.begin();
    tree.Raise(at, best[i], static_cast<int32_t>(i));

    const int64_t finished = best[i] - (diagonal == final_diagonal ? 0 : options.switch_cost);
    if (finished > top) {
      top = finished;
      top_index = static_cast<int32_t>(i);
    }
  }

  std::vector<Segment> segments;
  for (int32_t i = top_index; i >= 0; i = previous[static_cast<std::size_t>(i)]) {
    const Segment& s = chunks[static_cast<std::size_t>(i)].segment;
    if (!segments.empty() && segments.back().Diagonal() == s.Diagonal()) {
      // Same diagonal: one segment across whatever lies between.
      Segment& later = segments.back();
      later.length = later.new_end() - s.new_begin;
      later.new_begin = s.new_begin;
      later.old_begin = s.old_begin;
    } else {
      segments.push_back(s);
    }
  }
  std::reverse(segments.begin(), segments.end());
  return segments;
}

// `sorted` turns false when a suffix array could not be built.
std::vector<Segment> Align(Bytes old_file, Bytes new_file, const AlignOptions& options, int depth, bool& sorted);

// Aligns again what the chain left between two segments, against that part
// of the old file alone: where the file repeats itself the scan may have
// followed a longer match elsewhere that the chain then had to drop.
void RealignGap(Bytes old_file, Bytes new_file, uint32_t old_begin, uint32_t old_end, uint32_t new_begin,
                uint32_t new_end, const AlignOptions& options, int depth, std::vector<Segment>& out, bool& sorted) {
  if (depth >= kRealignDepth || old_end - old_begin < kRealignMinGap || new_end - new_begin < kRealignMinGap) return;
  // The whole of both: the same search again would find the same.
  if (old_end - old_begin == old_file.size() && new_end - new_begin == new_file.size()) return;
  const Bytes old_gap = old_file.subspan(old_begin, old_end - old_begin);
  const Bytes new_gap = new_file.subspan(new_begin, new_end - new_begin);
  for (Segment s : Align(old_gap, new_gap, options, depth + 1, sorted)) {
    s.old_begin += old_begin;
    s.new_begin += new_begin;
    out.push_back(s);
  }
}

std::vector<Segment> Align(Bytes old_file, Bytes new_file, const AlignOptions& options, int depth, bool& sorted) {
  if (old_file.empty() || new_file.empty()) return {};
  std::vector<Segment> chain;
  {
    // The index goes before the gaps are aligned again, each with its
    // own: only one is held at a time.
    const SuffixIndex index(old_file, SuffixIndex::Width::kAsNeeded, depth == 0 ? options.threads : 1);
    if (!index.ok()) {
      sorted = false;
      return {};
    }
    const std::vector<Run> runs = ScanRuns(old_file, new_file, index, options, depth == 0);
    const std::vector<Chunk> chunks = CutChunks(old_file, new_file, runs);
    const int64_t final_diagonal = int64_t(old_file.size()) - int64_t(new_file.size());
    chain = ChainChunks(chunks, final_diagonal, options);
  }

  // The gaps between the chain's segments, aligned again each on its own;
  // at the top level on all cores, each into its own list.
  struct Gap {
    uint32_t old_begin, old_end, new_begin, new_end;
  };
  std::vector<Gap> gaps;
  uint32_t old_pos = 0;
  uint32_t new_pos = 0;
  for (const Segment& s : chain) {
    gaps.push_back({old_pos, s.old_begin, new_pos, s.new_begin});
    old_pos = s.old_end();
    new_pos = s.new_end();
  }
  gaps.push_back({old_pos, static_cast<uint32_t>(old_file.size()), new_pos, static_cast<uint32_t>(new_file.size())});
  std::vector<std::vector<Segment>> realigned(gaps.size());
  std::vector<char> gap_sorted(gaps.size(), 1);
  const auto realign = [&](std::size_t g) {
    bool ok = true;
    RealignGap(old_file, new_file, gaps[g].old_begin, gaps[g].old_end, gaps[g].new_begin, gaps[g].new_end, options,
               depth, realigned[g], ok);
    gap_sorted[g] = ok;
  };
  if (depth == 0 && old_file.size() + new_file.size() >= kRealignInParallelFrom) {
    // Larger gaps first, so that no thread is left with a long one last.
    std::vector<std::size_t> order(gaps.size());
    for (std::size_t g = 0; g < gaps.size(); ++g) order[g] = g;
    const auto size = [&](std::size_t g) {
      return uint64_t{gaps[g].old_end - gaps[g].old_begin} + gaps[g].new_end - gaps[g].new_begin;
    };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return size(a) > size(b); });
    RunTasks(order, options.threads, realign);
  } else {
    for (std::size_t g = 0; g < gaps.size(); ++g) realign(g);
  }

  std::vector<Segment> segments;
  for (std::size_t g = 0; g < gaps.size(); ++g) {
    sorted = sorted && gap_sorted[g];
    segments.insert(segments.end(), realigned[g].begin(), realigned[g].end());
    if (g < chain.size()) segments.push_back(chain[g]);
  }
  return segments;
}

}  // namespace

std::optional<std::vector<Segment>> AlignBySuffixes(Bytes old_file, Bytes new_file, const AlignOptions& options) {
  bool sorted = true;
  std::vector<Segment> segments = Align(old_file, new_file, options, 0, sorted);
  if (!sorted) return std::nullopt;
  return segments;
}

}  // namespace delta::detail
