// What a stretch of the delta stream adds to the package's imploded stream,
// given the stream bytes before it. The encoder's choice is an optimal parse
// over the format's fixed code lengths with a 4 KB window; this one parses
// the same way over the same code lengths, with matches from hash chains in
// place of the encoder's trees, so its figure is close to the encoder's and
// compares candidates the way the encoder will see them.
#include <algorithm>
#include <bit>
#include <cstring>

#include "builder/delta/internal.h"
#include "dcl/codes.h"

namespace delta::detail {

namespace {

constexpr unsigned kLowBits = 6;  // 4 KB dictionary: six plain low bits
constexpr uint64_t kWindow = uint64_t{1} << (kLowBits + 6);
constexpr unsigned kLiteralBits = 9;   // flag and the byte itself
constexpr unsigned kNiceLength = 128;  // taken at once, as the encoder does
constexpr unsigned kChainSteps = 8;    // 4-byte chain entries looked at per position
// The window holds 4096 positions: tables of twice that stay sparse and
// small enough to stay in cache.
constexpr unsigned kHashBits = 13;
constexpr uint32_t kNone = ~uint32_t{0};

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

unsigned DistanceBits(unsigned length, uint32_t distance) {
  const unsigned plain = length == 2 ? 2 : kLowBits;
  return dcl::detail::kDistanceCodeLength[(distance - 1) >> plain] + plain;
}

unsigned Hash3(const uint8_t* p) {
  const uint32_t v = p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
  return (v * 2654435761u) >> (32 - kHashBits);
}

unsigned Hash4(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return (v * 2246822519u) >> (32 - kHashBits);
}

unsigned Pair(const uint8_t* p) {
  const uint32_t v = p[0] | (uint32_t{p[1]} << 8);
  return (v * 2654435761u) >> (32 - kHashBits);
}

}  // namespace

ImplodeCost::ImplodeCost()
    : head2_(1u << kHashBits, kNone), head3_(1u << kHashBits, kNone), head4_(1u << kHashBits, kNone) {
  // Room for what TrimIfLarge lets build up and a candidate on top.
  constexpr std::size_t kRoom = 20 * kWindow;
  bytes_.reserve(kRoom);
  prev2_.reserve(kRoom);
  prev3_.reserve(kRoom);
  prev4_.reserve(kRoom);
}

void ImplodeCost::Reset() {
  // Everything entered so far drops out of reach: a jump beyond the window.
  const uint32_t end = base_ + static_cast<uint32_t>(bytes_.size());
  base_ = end + static_cast<uint32_t>(kWindow) + 1;
  bytes_.clear();
  prev2_.clear();
  prev3_.clear();
  prev4_.clear();
  inserted_ = base_;
}

void ImplodeCost::Push(Bytes bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  prev2_.resize(bytes_.size());
  prev3_.resize(bytes_.size());
  prev4_.resize(bytes_.size());
}

// Enters positions whose four bytes are all present.
void ImplodeCost::InsertUpTo(uint32_t end) {
  for (; inserted_ < end; ++inserted_) {
    const std::size_t i = inserted_ - base_;
    const uint8_t* p = bytes_.data() + i;
    uint32_t& pair = head2_[Pair(p)];
    prev2_[i] = pair;
    pair = inserted_;
    uint32_t& triple = head3_[Hash3(p)];
    prev3_[i] = triple;
    triple = inserted_;
    uint32_t& quad = head4_[Hash4(p)];
    prev4_[i] = quad;
    quad = inserted_;
  }
}

uint32_t ImplodeCost::Complete() const {
  const uint32_t end = base_ + static_cast<uint32_t>(bytes_.size());
  return end >= base_ + 3 ? end - 3 : base_;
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
    head4_[Hash4(p)] = prev4_[i];
  }
  const std::size_t keep = mark.end - base_;
  bytes_.resize(keep);
  prev2_.resize(keep);
  prev3_.resize(keep);
  prev4_.resize(keep);
}

void ImplodeCost::TrimIfLarge() {
  // Called with no mark outstanding: positions before the window's reach go.
  constexpr std::size_t kKeep = kWindow + 8;
  if (bytes_.size() < 16 * kKeep) return;
  const std::size_t drop = bytes_.size() - kKeep;
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<long>(drop));
  prev2_.erase(prev2_.begin(), prev2_.begin() + static_cast<long>(drop));
  prev3_.erase(prev3_.begin(), prev3_.begin() + static_cast<long>(drop));
  prev4_.erase(prev4_.begin(), prev4_.begin() + static_cast<long>(drop));
  base_ += static_cast<uint32_t>(drop);
}

uint64_t ImplodeCost::Append(Bytes bytes) {
  const uint32_t start = base_ + static_cast<uint32_t>(bytes_.size());
  Push(bytes);
  InsertUpTo(std::min(start, Complete()));
  const std::size_t n = bytes.size();
  arrivals_.assign(n + 1, UINT32_MAX);
  arrivals_[0] = 0;

  for (std::size_t j = 0; j < n;) {
    const uint32_t here = start + static_cast<uint32_t>(j);
    const std::size_t i = here - base_;
    const uint8_t* cur = bytes_.data() + i;
    const auto limit = static_cast<unsigned>(std::min<std::size_t>(dcl::detail::kMaxMatch, n - j));
    const uint32_t at = arrivals_[j];
    arrivals_[j + 1] = std::min(arrivals_[j + 1], at + kLiteralBits);
    if (limit < 3) {
      ++j;
      continue;
    }

    const uint32_t pair = head2_[Pair(cur)];
    if (pair != kNone && pair >= base_ && here - pair <= dcl::detail::kMaxShortDistance &&
        std::memcmp(cur - (here - pair), cur, 2) == 0)
      arrivals_[j + 2] = std::min(arrivals_[j + 2], at + kLengthBits[2] + DistanceBits(2, here - pair));

    unsigned best = 2;
    uint32_t best_distance = 0;
    const auto consider = [&](uint32_t candidate) {
      const uint32_t distance = here - candidate;
      const uint8_t* earlier = cur - distance;
      if (earlier[best] != cur[best]) return false;
      const unsigned len = MatchLength(earlier, cur, limit);
      if (len <= best) return false;
      // Every length up to len is reachable at this distance; the ones up
      // to the previous best already were, nearer.
      const unsigned distance_bits = DistanceBits(3, distance);
      for (unsigned l = std::max(best + 1, 3u); l <= len; ++l)
        arrivals_[j + l] = std::min(arrivals_[j + l], at + kLengthBits[l] + distance_bits);
      best = len;
      best_distance = distance;
      return len == limit || len >= kNiceLength;
    };
    const auto reachable = [&](uint32_t candidate) {
      return candidate != kNone && candidate >= base_ && here - candidate <= kWindow;
    };
    // The nearest 3-byte match, then longer ones along the 4-byte chain.
    bool done = false;
    if (const uint32_t triple = head3_[Hash3(cur)]; reachable(triple)) done = consider(triple);
    if (limit >= 4 && !done) {
      uint32_t candidate = head4_[Hash4(cur)];
      for (unsigned steps = kChainSteps; steps > 0 && reachable(candidate); --steps) {
        if (consider(candidate)) break;
        candidate = prev4_[candidate - base_];
      }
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
