// A short edit script of two stretches, byte by byte: the greedy
// O((N+M)D) search from both ends towards the middle, split there and
// solved again on each side, so that memory stays linear (Myers, 1986).
// The search gives up once the script would need more edits than asked.
// A search that has not met after kExactRounds rounds splits where its
// forward paths reached furthest instead, as diff programs do when a
// search grows expensive: the script is then short rather than shortest,
// and its time grows with the edits rather than with their square. Long
// stretches are first cut at strings that occur once on each side and in
// the same order on both (the longest such chain), and each piece between
// them is searched on its own: the pieces' edits are few.
#include <algorithm>
#include <cstring>

#include "builder/delta/internal.h"

namespace delta::detail {

namespace {

// Length of the strings that anchor a long search, and the size from which
// a search is anchored.
constexpr int64_t kAnchorLength = 32;
constexpr int64_t kAnchoredFrom = 1024;
// Rounds searched for the shortest script before settling for a short
// one: scripts of up to about twice this many edits are shortest. Beyond
// it rewritten code keeps the search busy with coincidental matches that
// the plan does not keep anyway.
constexpr int32_t kExactRounds = 128;

uint64_t HashAt(const uint8_t* p) {
  uint64_t h = 0;
  for (int64_t i = 0; i < kAnchorLength; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    h = (h ^ v) * 0x9E3779B97F4A7C15u;
    h ^= h >> 29;
  }
  return h;
}

// Hashes of every anchor-length string of [begin, end) that occurs there
// once, with its position, in hash order.
std::vector<std::pair<uint64_t, int64_t>> UniqueStrings(const uint8_t* text, int64_t begin, int64_t end) {
  std::vector<std::pair<uint64_t, int64_t>> all;
  for (int64_t p = begin; p + kAnchorLength <= end; ++p) all.push_back({HashAt(text + p), p});
  std::sort(all.begin(), all.end());
  std::vector<std::pair<uint64_t, int64_t>> unique;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const bool repeated =
        (i > 0 && all[i - 1].first == all[i].first) || (i + 1 < all.size() && all[i + 1].first == all[i].first);
    if (!repeated) unique.push_back(all[i]);
  }
  return unique;
}

class Differ {
 public:
  Differ(Bytes a, Bytes b) : a_(a), b_(b) {}

  // Matched runs of a[al, ah) against b[bl, bh), appended in order.
  bool Diff(int64_t al, int64_t ah, int64_t bl, int64_t bh, int64_t max_edits) {
    const auto common = static_cast<int64_t>(
        MatchLength(a_.data() + al, b_.data() + bl, static_cast<uint32_t>(std::min(ah - al, bh - bl))));
    Emit(al, bl, common);
    al += common;
    bl += common;
    int64_t tail = 0;
    while (al < ah - tail && bl < bh - tail && a_[ah - tail - 1] == b_[bh - tail - 1]) ++tail;
    ah -= tail;
    bh -= tail;
    if (al < ah && bl < bh) {
      if (std::abs((ah - al) - (bh - bl)) > max_edits) return false;
      if (!Bisect(al, ah, bl, bh, max_edits)) return false;
    }
    Emit(ah, bh, tail);
    return true;
  }

  // The same, cut first at anchors when the stretches are long.
  bool Anchored(int64_t al, int64_t ah, int64_t bl, int64_t bh, int64_t max_edits) {
    if ((ah - al) + (bh - bl) < kAnchoredFrom) return Diff(al, ah, bl, bh, max_edits);
    int64_t a = al;
    int64_t b = bl;
    for (const Segment& anchor : Anchors(al, ah, bl, bh)) {
      if (!Diff(a, anchor.old_begin, b, anchor.new_begin, max_edits)) return false;
      Emit(anchor.old_begin, anchor.new_begin, anchor.length);
      a = anchor.old_end();
      b = anchor.new_end();
    }
    return Diff(a, ah, b, bh, max_edits);
  }

  std::vector<Segment> Take() { return std::move(runs_); }

 private:
  void Emit(int64_t a, int64_t b, int64_t length) {
    if (length <= 0) return;
    if (!runs_.empty() && runs_.back().old_end() == a && runs_.back().new_end() == b) {
      runs_.back().length += static_cast<uint32_t>(length);
      return;
    }
    runs_.push_back({static_cast<uint32_t>(b), static_cast<uint32_t>(a), static_cast<uint32_t>(length)});
  }

  // Finds a point the shortest script passes through, with the furthest
  // reaching paths from both corners, and solves both halves.
  bool Bisect(int64_t al, int64_t ah, int64_t bl, int64_t bh, int64_t max_edits) {
    // Positions fit 32 bits: groups are far smaller than 2 GiB.
    const auto n = static_cast<int32_t>(ah - al);
    const auto m = static_cast<int32_t>(bh - bl);
    const int32_t natural = (n + m + 1) / 2;
    // A script of D edits meets by round (D + 1) / 2.
    const auto rounds = static_cast<int32_t>(std::min<int64_t>(natural, (max_edits + 1) / 2 + 1));
    const int32_t offset = rounds;
    const int32_t length = 2 * rounds + 2;
    forward_.assign(static_cast<std::size_t>(length), -1);
    backward_.assign(static_cast<std::size_t>(length), -1);
    int32_t* forward = forward_.data();
    int32_t* backward = backward_.data();
    forward[offset + 1] = 0;
    backward[offset + 1] = 0;
    const int32_t delta = n - m;
    const bool front = (delta & 1) != 0;
    int32_t k1_start = 0, k1_end = 0, k2_start = 0, k2_end = 0;
    const uint8_t* a = a_.data() + al;
    const uint8_t* b = b_.data() + bl;

    for (int32_t d = 0; d < rounds; ++d) {
      if (d == kExactRounds) return SplitFurthest(al, ah, bl, bh, offset, d - 1, k1_start, k1_end, max_edits);
      for (int32_t k1 = -d + k1_start; k1 <= d - k1_end; k1 += 2) {
        const int32_t k1_at = offset + k1;
        int32_t x1 = (k1 == -d || (k1 != d && forward[k1_at - 1] < forward[k1_at + 1])) ? forward[k1_at + 1]
                                                                                        : forward[k1_at - 1] + 1;
        int32_t y1 = x1 - k1;
        if (x1 < n && y1 >= 0 && y1 < m && a[x1] == b[y1]) {
          const auto same =
              static_cast<int32_t>(MatchLength(a + x1, b + y1, static_cast<uint32_t>(std::min(n - x1, m - y1))));
          x1 += same;
          y1 += same;
        }
        forward[k1_at] = x1;
        if (x1 > n) {
          k1_end += 2;
        } else if (y1 > m) {
          k1_start += 2;
        } else if (front) {
          const int32_t k2_at = offset + delta - k1;
          if (k2_at >= 0 && k2_at < length && backward[k2_at] != -1 && x1 >= n - backward[k2_at])
            return Split(al, ah, bl, bh, x1, y1, 2 * int64_t{d} + 1);
        }
      }
      for (int32_t k2 = -d + k2_start; k2 <= d - k2_end; k2 += 2) {
        const int32_t k2_at = offset + k2;
        int32_t x2 = (k2 == -d || (k2 != d && backward[k2_at - 1] < backward[k2_at + 1])) ? backward[k2_at + 1]
                                                                                          : backward[k2_at - 1] + 1;
        int32_t y2 = x2 - k2;
        while (x2 < n && y2 >= 0 && y2 < m && a[n - x2 - 1] == b[m - y2 - 1]) {
          ++x2;
          ++y2;
        }
        backward[k2_at] = x2;
        if (x2 > n) {
          k2_end += 2;
        } else if (y2 > m) {
          k2_start += 2;
        } else if (!front) {
          const int32_t k1_at = offset + delta - k2;
          if (k1_at >= 0 && k1_at < length && forward[k1_at] != -1) {
            const int32_t x1 = forward[k1_at];
            const int32_t y1 = x1 - (k1_at - offset);
            if (x1 >= n - x2) return Split(al, ah, bl, bh, x1, y1, 2 * int64_t{d} + 2);
          }
        }
      }
    }
    // No path met: with every round searched the stretches share nothing
    // (all edits, no run); with the search cut short, too many edits.
    return rounds == natural && n + m <= max_edits;
  }

  // Splits a[al, ah) against b[bl, bh) at the point the forward paths of
  // `d` rounds reached furthest into both, and searches each side on its
  // own; false when the whole needs more than `max_edits`.
  bool SplitFurthest(int64_t al, int64_t ah, int64_t bl, int64_t bh, int32_t offset, int32_t d, int32_t k1_start,
                     int32_t k1_end, int64_t max_edits) {
    const auto n = static_cast<int32_t>(ah - al);
    const auto m = static_cast<int32_t>(bh - bl);
    int32_t best_x = 0, best_y = 0;
    for (int32_t k1 = -d + k1_start; k1 <= d - k1_end; k1 += 2) {
      const int32_t x = forward_[static_cast<std::size_t>(offset + k1)];
      const int32_t y = x - k1;
      if (x > n || y < 0 || y > m) continue;
      if (x + y > best_x + best_y) best_x = x, best_y = y;
    }
    // Paths that reached the corner would have met; one that went nowhere
    // leaves nothing to split.
    if (best_x + best_y == 0 || (best_x == n && best_y == m)) return false;
    // The first side has a script of at most d edits; the second may use
    // what the first leaves of the limit, so that a script past it is
    // given up on soon, and the splits stay few.
    const std::size_t before = runs_.size();
    if (!Diff(al, al + best_x, bl, bl + best_y, d)) return false;
    int64_t matched = 0;
    for (std::size_t i = before; i < runs_.size(); ++i) matched += runs_[i].length;
    const int64_t left = max_edits - (best_x + best_y - 2 * matched);
    return left >= 0 && Diff(al + best_x, ah, bl + best_y, bh, left);
  }

  bool Split(int64_t al, int64_t ah, int64_t bl, int64_t bh, int64_t x, int64_t y, int64_t edits) {
    // Each half needs no more edits than the whole; should one refuse
    // anyway, its part stays all edits, which is still a valid script.
    const std::size_t before = runs_.size();
    if (!Diff(al, al + x, bl, bl + y, edits)) runs_.resize(before);
    const std::size_t middle = runs_.size();
    if (!Diff(al + x, ah, bl + y, bh, edits)) runs_.resize(middle);
    return true;
  }

  // Strings found once in a[al, ah) and once in b[bl, bh), the longest
  // chain of them ascending on both sides, without overlaps.
  std::vector<Segment> Anchors(int64_t al, int64_t ah, int64_t bl, int64_t bh) const {
    const auto in_a = UniqueStrings(a_.data(), al, ah);
    const auto in_b = UniqueStrings(b_.data(), bl, bh);
    std::vector<std::pair<int64_t, int64_t>> pairs;  // (b position, a position)
    for (std::size_t i = 0, j = 0; i < in_a.size() && j < in_b.size();) {
      if (in_a[i].first < in_b[j].first) {
        ++i;
      } else if (in_b[j].first < in_a[i].first) {
        ++j;
      } else {
        if (std::memcmp(a_.data() + in_a[i].second, b_.data() + in_b[j].second, kAnchorLength) == 0)
          pairs.push_back({in_b[j].second, in_a[i].second});
        ++i, ++j;
      }
    }
    std::sort(pairs.begin(), pairs.end());
    // Longest chain ascending in a as well (patience sorting).
    std::vector<std::size_t> tails;
    std::vector<int64_t> previous(pairs.size(), -1);
    for (std::size_t k = 0; k < pairs.size(); ++k) {
      const auto at = std::lower_bound(tails.begin(), tails.end(), pairs[k].second,
                                       [&](std::size_t t, int64_t a) { return pairs[t].second < a; });
      if (at != tails.begin()) previous[k] = static_cast<int64_t>(*(at - 1));
      if (at == tails.end())
        tails.push_back(k);
      else
        *at = k;
    }
    std::vector<Segment> chain;
    for (int64_t k = tails.empty() ? -1 : static_cast<int64_t>(tails.back()); k >= 0;
         k = previous[static_cast<std::size_t>(k)])
      chain.push_back({static_cast<uint32_t>(pairs[static_cast<std::size_t>(k)].first),
                       static_cast<uint32_t>(pairs[static_cast<std::size_t>(k)].second),
                       static_cast<uint32_t>(kAnchorLength)});
    std::reverse(chain.begin(), chain.end());
    std::vector<Segment> anchors;
    for (const Segment& s : chain) {
      if (!anchors.empty()) {
        Segment& last = anchors.back();
        if (last.Diagonal() == s.Diagonal() && s.new_begin <= last.new_end()) {
          last.length = s.new_end() - last.new_begin;
          continue;
        }
        if (s.new_begin < last.new_end() || s.old_begin < last.old_end()) continue;
      }
      anchors.push_back(s);
    }
    return anchors;
  }

  Bytes a_;
  Bytes b_;
  std::vector<Segment> runs_;
  // Furthest reaching paths per diagonal, kept between searches (each is
  // done with them before the halves it splits into start).
  std::vector<int32_t> forward_;
  std::vector<int32_t> backward_;
};

}  // namespace

std::optional<std::vector<Segment>> ShortestEditRuns(Bytes old_stretch, Bytes new_stretch, uint32_t max_edits) {
  Differ differ(old_stretch, new_stretch);
  if (!differ.Anchored(0, static_cast<int64_t>(old_stretch.size()), 0, static_cast<int64_t>(new_stretch.size()),
                       max_edits))
    return std::nullopt;
  std::vector<Segment> runs = differ.Take();
  // The search stops near the limit, not at it; the limit itself holds here.
  std::size_t matched = 0;
  for (const Segment& s : runs) matched += s.length;
  if (old_stretch.size() + new_stretch.size() - 2 * matched > max_edits) return std::nullopt;
  return runs;
}

}  // namespace delta::detail
