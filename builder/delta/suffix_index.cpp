// Longest-match queries over a suffix array of the old file (built by
// libdivsufsort, through its 64-bit interface for texts of 2 GiB and more,
// where 32-bit positions cannot count). A query is a binary search that
// skips the prefix both bounds already share with the pattern, then a short
// look at equally long neighbours for the one nearest to where the caller
// expects it.
#include <divsufsort.h>
#include <divsufsort64.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "builder/delta/internal.h"

namespace delta::detail {

namespace {

// Neighbours in suffix order examined for a nearer occurrence, each way.
constexpr int kNearbyTries = 8;
// Matches longer than this are rare enough that their first occurrence will do.
constexpr uint32_t kNearbyMaxLength = 4096;

uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint32_t Distance(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

}  // namespace

uint32_t MatchLength(const uint8_t* a, const uint8_t* b, uint32_t limit) {
  uint32_t len = 0;
  while (limit - len >= 8) {
    const uint64_t diff = Load64(a + len) ^ Load64(b + len);
    if (diff != 0) return len + static_cast<uint32_t>(std::countr_zero(diff)) / 8;
    len += 8;
  }
  while (len < limit && a[len] == b[len]) ++len;
  return len;
}

namespace {

bool NeedsWidePositions(std::size_t size) { return size > std::size_t{INT32_MAX}; }

// Below this size suffixes are sorted by comparison: libdivsufsort sets up
// tables of its own for every text, which costs more than sorting a small
// one, and the gaps the alignment looks at again are mostly small.
constexpr std::size_t kSortedByComparison = 2048;

void SortSmall(Bytes text, std::vector<int32_t>& suffixes) {
  for (std::size_t i = 0; i < suffixes.size(); ++i) suffixes[i] = static_cast<int32_t>(i);
  std::sort(suffixes.begin(), suffixes.end(), [&](int32_t a, int32_t b) {
    const std::size_t la = text.size() - static_cast<std::size_t>(a);
    const std::size_t lb = text.size() - static_cast<std::size_t>(b);
    const int c = std::memcmp(text.data() + a, text.data() + b, std::min(la, lb));
    return c != 0 ? c < 0 : la < lb;
  });
}

}  // namespace

std::size_t SuffixIndex::MemoryFor(std::size_t size) {
  return size * (NeedsWidePositions(size) ? sizeof(int64_t) : sizeof(int32_t));
}

SuffixIndex::SuffixIndex(Bytes text, Width width) : text_(text) {
  if (text.empty()) return;
  if (width == Width::kWide || NeedsWidePositions(text.size())) {
    suffixes64_.resize(text.size());
    ok_ = divsufsort64(text.data(), suffixes64_.data(), static_cast<saidx64_t>(text.size())) == 0;
  } else if (text.size() < kSortedByComparison) {
    suffixes_.resize(text.size());
    SortSmall(text, suffixes_);
  } else {
    suffixes_.resize(text.size());
    ok_ = divsufsort(text.data(), suffixes_.data(), static_cast<saidx_t>(text.size())) == 0;
  }
  if (!ok_) {
    suffixes_ = {};
    suffixes64_ = {};
  }
}

uint32_t SuffixIndex::CommonWith(Bytes pattern, std::size_t start, uint32_t skip) const {
  const auto limit = static_cast<uint32_t>(std::min(pattern.size(), text_.size() - start));
  if (skip >= limit) return limit;
  return skip + MatchLength(pattern.data() + skip, text_.data() + start + skip, limit - skip);
}

SuffixIndex::Match SuffixIndex::Longest(Bytes pattern, uint32_t near) const {
  return suffixes64_.empty() ? LongestIn(suffixes_, pattern, near) : LongestIn(suffixes64_, pattern, near);
}

template <typename Index>
SuffixIndex::Match SuffixIndex::LongestIn(const std::vector<Index>& suffixes, Bytes pattern, uint32_t near) const {
  if (suffixes.empty() || pattern.empty()) return {};

  // Invariant: suffix lo < pattern <= suffix hi, with -1 and n as sentinels.
  int64_t lo = -1;
  int64_t hi = static_cast<int64_t>(suffixes.size());
  uint32_t lo_common = 0;
  uint32_t hi_common = 0;
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    const auto suffix = static_cast<std::size_t>(suffixes[static_cast<std::size_t>(mid)]);
    const uint32_t common = CommonWith(pattern, suffix, std::min(lo_common, hi_common));
    const std::size_t at = suffix + common;
    const bool pattern_is_less =
        common == pattern.size() || (at < text_.size() && pattern[common] < text_[at]);
    if (pattern_is_less) {
      hi = mid;
      hi_common = common;
    } else {
      lo = mid;
      lo_common = common;
    }
  }

  int64_t best_rank = lo;
  uint32_t best_length = lo_common;
  if (hi < static_cast<int64_t>(suffixes.size()) && (lo < 0 || hi_common > lo_common)) {
    best_rank = hi;
    best_length = hi_common;
  }
  if (best_rank < 0 || best_length == 0) return {};

  Match best{static_cast<uint32_t>(suffixes[static_cast<std::size_t>(best_rank)]), best_length};
  if (best_length > kNearbyMaxLength) return best;

  // Suffixes sharing best_length bytes with the pattern stand together
  // around best_rank; look at a few of them on each side.
  const auto consider = [&](int64_t rank) {
    const auto suffix = static_cast<std::size_t>(suffixes[static_cast<std::size_t>(rank)]);
    if (CommonWith(pattern, suffix, 0) < best_length) return false;
    const auto position = static_cast<uint32_t>(suffix);
    if (Distance(position, near) < Distance(best.position, near)) best.position = position;
    return true;
  };
  for (int64_t rank = best_rank - 1, n = 0; rank >= 0 && n < kNearbyTries; --rank, ++n)
    if (!consider(rank)) break;
  for (int64_t rank = best_rank + 1, n = 0; rank < static_cast<int64_t>(suffixes.size()) && n < kNearbyTries;
       ++rank, ++n)
    if (!consider(rank)) break;
  return best;
}

}  // namespace delta::detail
