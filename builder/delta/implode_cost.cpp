// What a stretch of the delta stream adds to the package's imploded stream,
// given the stream bytes before it. The encoder's choice is an optimal parse
// over the format's fixed code lengths with a 4 KB window; this one parses
// the same way over the same code lengths, with matches from hash chains in
// place of the encoder's trees, so its figure is close to the encoder's and
// compares candidates the way the encoder will see them.
#include <algorithm>
#include <bit>

#include "builder/delta/internal.h"
#include "dcl/codes.h"

namespace delta::detail {

namespace {

constexpr unsigned kLowBits = 6;  // 4 KB dictionary: six plain low bits
constexpr uint64_t kWindow = uint64_t{1} << (kLowBits + 6);
constexpr unsigned kLiteralBits = 9;  // flag and the byte itself
constexpr unsigned kNiceLength = 128;  // taken at once, as the encoder does
constexpr unsigned kChainSteps = 16;
constexpr unsigned kHash3Bits = 15;
constexpr uint64_t kNone = ~uint64_t{0};

constexpr unsigned LengthBits(unsigned length) {
  const unsigned sym = dcl::detail::kLengthSymbol[length];
  return 1 + dcl::detail::kLengthCodeLength[sym] + dcl::detail::kLengthExtraBits[sym];
}

constexpr auto kLengthBits = [] {
  std::array<uint8_t, dcl::detail::kMaxMatch + 1> bits{};
  for (unsigned len = dcl::detail::kMinMatch; len <= dcl::detail::kMaxMatch; ++len)
    bits[len] = static_cast<uint8_t>(LengthBits(len));
  return bits;
}();

unsigned DistanceBits(unsigned length, uint64_t distance) {
  const unsigned plain = length == 2 ? 2 : kLowBits;
  return dcl::detail::kDistanceCodeLength[(distance - 1) >> plain] + plain;
}

unsigned Hash3(const uint8_t* p) {
  const uint32_t v = p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
  return (v * 2654435761u) >> (32 - kHash3Bits);
}

unsigned Pair(const uint8_t* p) { return p[0] | (unsigned{p[1]} << 8); }

}  // namespace

ImplodeCost::ImplodeCost() : head2_(1u << 16, kNone), head3_(1u << kHash3Bits, kNone) {}

void ImplodeCost::Reset() {
  // Everything entered so far drops out of reach: a jump beyond the window.
  const uint64_t end = base_ + bytes_.size();
  base_ = end + kWindow + 1;
  bytes_.clear();
  prev2_.clear();
  prev3_.clear();
  inserted_ = base_;
}

void ImplodeCost::Push(Bytes bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  prev2_.resize(bytes_.size());
  prev3_.resize(bytes_.size());
}

// Enters positions whose three bytes are all present.
void ImplodeCost::InsertUpTo(uint64_t end) {
  for (; inserted_ < end; ++inserted_) {
    const std::size_t i = inserted_ - base_;
    const uint8_t* p = bytes_.data() + i;
    uint64_t& pair = head2_[Pair(p)];
    prev2_[i] = pair;
    pair = inserted_;
    uint64_t& triple = head3_[Hash3(p)];
    prev3_[i] = triple;
    triple = inserted_;
  }
}

uint64_t ImplodeCost::Complete() const {
  const uint64_t end = base_ + bytes_.size();
  return end >= base_ + 2 ? end - 2 : base_;
}

void ImplodeCost::Extend(Bytes bytes) {
  Push(bytes);
  InsertUpTo(Complete());
}

void ImplodeCost::Restart(Bytes bytes) {
  Reset();
  // Only the window's last reach can be matched later.
  Extend(bytes.subspan(bytes.size() - std::min<std::size_t>(bytes.size(), kWindow)));
}

void ImplodeCost::Rollback(Mark mark) {
  while (inserted_ > mark.inserted) {
    --inserted_;
    const std::size_t i = inserted_ - base_;
    const uint8_t* p = bytes_.data() + i;
    head2_[Pair(p)] = prev2_[i];
    head3_[Hash3(p)] = prev3_[i];
  }
  const std::size_t keep = mark.end - base_;
  bytes_.resize(keep);
  prev2_.resize(keep);
  prev3_.resize(keep);
}

void ImplodeCost::TrimIfLarge() {
  // Called with no mark outstanding: positions before the window's reach go.
  constexpr std::size_t kKeep = kWindow + 8;
  if (bytes_.size() < 16 * kKeep) return;
  const std::size_t drop = bytes_.size() - kKeep;
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<long>(drop));
  prev2_.erase(prev2_.begin(), prev2_.begin() + static_cast<long>(drop));
  prev3_.erase(prev3_.begin(), prev3_.begin() + static_cast<long>(drop));
  base_ += drop;
}

uint64_t ImplodeCost::Append(Bytes bytes) {
  const uint64_t start = base_ + bytes_.size();
  Push(bytes);
  InsertUpTo(std::min(start, Complete()));
  const std::size_t n = bytes.size();
  arrivals_.assign(n + 1, UINT32_MAX);
  arrivals_[0] = 0;

  for (std::size_t j = 0; j < n;) {
    const uint64_t here = start + j;
    const std::size_t i = here - base_;
    const uint8_t* cur = bytes_.data() + i;
    const auto limit = static_cast<unsigned>(std::min<std::size_t>(dcl::detail::kMaxMatch, n - j));
    const uint32_t at = arrivals_[j];
    arrivals_[j + 1] = std::min(arrivals_[j + 1], at + kLiteralBits);
    if (limit < 3) {
      ++j;
      continue;
    }

    const uint64_t pair = head2_[Pair(cur)];
    if (pair != kNone && pair >= base_ && here - pair <= dcl::detail::kMaxShortDistance)
      arrivals_[j + 2] = std::min(arrivals_[j + 2], at + kLengthBits[2] + DistanceBits(2, here - pair));

    unsigned best = 2;
    uint64_t best_distance = 0;
    uint64_t candidate = head3_[Hash3(cur)];
    for (unsigned steps = kChainSteps; steps > 0 && candidate != kNone && candidate >= base_; --steps) {
      const uint64_t distance = here - candidate;
      if (distance > kWindow) break;
      const uint8_t* earlier = cur - distance;
      if (earlier[best] == cur[best] && earlier[0] == cur[0]) {
        const unsigned len = MatchLength(earlier, cur, limit);
        if (len > best) {
          // Every length up to len is reachable at this distance; the ones
          // up to the previous best already were, nearer.
          const unsigned distance_bits = DistanceBits(3, distance);
          for (unsigned l = std::max(best + 1, 3u); l <= len; ++l)
            arrivals_[j + l] = std::min(arrivals_[j + l], at + kLengthBits[l] + distance_bits);
          best = len;
          best_distance = distance;
          if (len == limit || len >= kNiceLength) break;
        }
      }
      candidate = prev3_[candidate - base_];
    }
    InsertUpTo(std::min(here + 1, Complete()));

    if (best >= kNiceLength) {
      // The encoder takes a long match as it is and parses on behind it.
      const uint32_t taken = at + kLengthBits[best] + DistanceBits(best, best_distance);
      for (std::size_t k = j + 1; k < j + best; ++k) arrivals_[k] = UINT32_MAX;
      arrivals_[j + best] = std::min(arrivals_[j + best], taken);
      InsertUpTo(std::min(here + best, Complete()));
      j += best;
      continue;
    }
    ++j;
  }
  InsertUpTo(Complete());
  return arrivals_[n];
}

}  // namespace delta::detail
