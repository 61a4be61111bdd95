// A shortest edit script of two stretches, byte by byte: the greedy
// O((N+M)D) search from both ends towards the middle, split there and
// solved again on each side, so that memory stays linear (Myers, 1986).
// The search gives up once the script would need more edits than asked,
// which also bounds its time by the square of that figure.
#include <algorithm>

#include "builder/delta/internal.h"

namespace delta::detail {

namespace {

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
    const int64_t n = ah - al;
    const int64_t m = bh - bl;
    const int64_t natural = (n + m + 1) / 2;
    const int64_t rounds = std::min(natural, max_edits / 2 + 1);
    const int64_t offset = rounds;
    const int64_t length = 2 * rounds + 2;
    std::vector<int64_t> forward(static_cast<std::size_t>(length), -1);
    std::vector<int64_t> backward(static_cast<std::size_t>(length), -1);
    forward[static_cast<std::size_t>(offset + 1)] = 0;
    backward[static_cast<std::size_t>(offset + 1)] = 0;
    const int64_t delta = n - m;
    const bool front = (delta & 1) != 0;
    int64_t k1_start = 0, k1_end = 0, k2_start = 0, k2_end = 0;
    const uint8_t* a = a_.data() + al;
    const uint8_t* b = b_.data() + bl;

    for (int64_t d = 0; d < rounds; ++d) {
      for (int64_t k1 = -d + k1_start; k1 <= d - k1_end; k1 += 2) {
        const int64_t k1_at = offset + k1;
        int64_t x1 = (k1 == -d || (k1 != d && forward[k1_at - 1] < forward[k1_at + 1])) ? forward[k1_at + 1]
                                                                                          : forward[k1_at - 1] + 1;
        int64_t y1 = x1 - k1;
        if (x1 < n && y1 >= 0 && y1 < m) {
          const auto same = static_cast<int64_t>(
              MatchLength(a + x1, b + y1, static_cast<uint32_t>(std::min(n - x1, m - y1))));
          x1 += same;
          y1 += same;
        }
        forward[k1_at] = x1;
        if (x1 > n) {
          k1_end += 2;
        } else if (y1 > m) {
          k1_start += 2;
        } else if (front) {
          const int64_t k2_at = offset + delta - k1;
          if (k2_at >= 0 && k2_at < length && backward[k2_at] != -1 && x1 >= n - backward[k2_at])
            return Split(al, ah, bl, bh, x1, y1, 2 * d + 1);
        }
      }
      for (int64_t k2 = -d + k2_start; k2 <= d - k2_end; k2 += 2) {
        const int64_t k2_at = offset + k2;
        int64_t x2 = (k2 == -d || (k2 != d && backward[k2_at - 1] < backward[k2_at + 1])) ? backward[k2_at + 1]
                                                                                           : backward[k2_at - 1] + 1;
        int64_t y2 = x2 - k2;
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
          const int64_t k1_at = offset + delta - k2;
          if (k1_at >= 0 && k1_at < length && forward[k1_at] != -1) {
            const int64_t x1 = forward[k1_at];
            const int64_t y1 = x1 - (k1_at - offset);
            if (x1 >= n - x2) return Split(al, ah, bl, bh, x1, y1, 2 * d + 2);
          }
        }
      }
    }
    // No path met: with every round searched the stretches share nothing
    // (all edits, no run); with the search cut short, too many edits.
    return rounds == natural && n + m <= max_edits;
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

  Bytes a_;
  Bytes b_;
  std::vector<Segment> runs_;
};

}  // namespace

std::optional<std::vector<Segment>> ShortestEditRuns(Bytes old_stretch, Bytes new_stretch, uint32_t max_edits) {
  Differ differ(old_stretch, new_stretch);
  if (!differ.Diff(0, static_cast<int64_t>(old_stretch.size()), 0, static_cast<int64_t>(new_stretch.size()),
                   max_edits))
    return std::nullopt;
  return differ.Take();
}

}  // namespace delta::detail
