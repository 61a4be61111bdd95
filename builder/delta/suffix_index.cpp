// Longest-match queries over a suffix array of the old file (built by
// libdivsufsort, through its 64-bit interface for texts of 2 GiB and more,
// where 32-bit positions cannot count; a large text below that on several
// threads by prefix doubling of our own, which gives the same array). A query is a binary search that
// skips the prefix both bounds already share with the pattern, then a short
// look at equally long neighbours for the one nearest to where the caller
// expects it.
#include <divsufsort.h>
#include <divsufsort64.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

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
// From this size on, with more than one thread, suffixes are sorted on all
// of them (below, starting threads costs more than it saves).
constexpr std::size_t kSortedInParallelFrom = std::size_t{1} << 20;

void SortSmall(Bytes text, std::span<int32_t> suffixes) {
  for (std::size_t i = 0; i < suffixes.size(); ++i) suffixes[i] = static_cast<int32_t>(i);
  std::sort(suffixes.begin(), suffixes.end(), [&](int32_t a, int32_t b) {
    const std::size_t la = text.size() - static_cast<std::size_t>(a);
    const std::size_t lb = text.size() - static_cast<std::size_t>(b);
    const int c = std::memcmp(text.data() + a, text.data() + b, std::min(la, lb));
    return c != 0 ? c < 0 : la < lb;
  });
}

// Sorting in parallel: prefix doubling. Suffixes are first put in order of
// their first two bytes (a counting sort that reads the text in order); each
// group sharing them is then sorted by the next three bytes, read as one
// number; then, while suffixes sharing their first h bytes remain, each such
// group is sorted by the rank of the suffix h bytes further on, which orders
// it by 2h bytes. Each round reads the ranks before any is written. The
// suffix array of a text is one, so this gives what libdivsufsort gives, for
// any number of threads.

constexpr uint32_t kFirstBytes = 5;
// Suffixes in a thread's task, in groups of neighbours.
constexpr std::size_t kBatch = std::size_t{1} << 15;

// A suffix as it is sorted in a round: what it is sorted by above its
// position.
using Keyed = uint64_t;
uint32_t KeyOf(Keyed k) { return static_cast<uint32_t>(k >> 32); }
uint32_t PositionOf(Keyed k) { return static_cast<uint32_t>(k); }

// Byte k of the suffix at i, one more than its value, and 0 past the end,
// so that a shorter suffix comes first.
uint32_t Digit(Bytes text, std::size_t i, std::size_t k) { return i + k < text.size() ? text[i + k] + 1u : 0u; }

// Digits of 257 values (see Digit): bytes k to k + count - 1 of the suffix
// at i as one number, which orders suffixes as those bytes do.
uint32_t Digits(Bytes text, std::size_t i, std::size_t k, std::size_t count) {
  uint32_t value = 0;
  for (std::size_t d = k; d < k + count; ++d) value = value * 257 + Digit(text, i, d);
  return value;
}

// Slices [begin(k), begin(k + 1)) of n things, one a thread.
struct Slices {
  Slices(std::size_t n, unsigned threads) : n(n), count(std::min<std::size_t>(threads, n / 4096 + 1)), order(count) {
    for (std::size_t k = 0; k < count; ++k) order[k] = k;
  }
  std::size_t begin(std::size_t k) const { return n * k / count; }
  std::size_t n, count;
  std::vector<std::size_t> order;
};

// Groups at least this large are sorted by radix rather than by
// comparison, in digits of kRadixBits.
constexpr std::size_t kSortedByRadixFrom = std::size_t{1} << 14;
constexpr unsigned kRadixBits = 11;
constexpr std::size_t kRadixValues = std::size_t{1} << kRadixBits;

// Sorts `items` by key alone, keeping the order of those with equal keys
// (later rounds settle it, and the suffix array is one whatever it is): a
// least-significant-digit radix sort over the keys' range, which moves each
// item a fixed number of times (two or three: keys are ranks) where a
// comparison sort of a group of a million suffixes takes a hundred
// milliseconds. Uses `spare`, as large; returns the one of the two that
// holds the sorted items.
std::span<const Keyed> SortByKey(std::span<Keyed> items, std::span<Keyed> spare) {
  uint32_t low = UINT32_MAX, high = 0;
  for (const Keyed k : items) low = std::min(low, KeyOf(k)), high = std::max(high, KeyOf(k));
  std::span<Keyed> from = items, to = spare;
  if (low >= high) return from;
  std::array<std::size_t, kRadixValues> fill;
  for (unsigned shift = 0; shift < static_cast<unsigned>(std::bit_width(high - low)); shift += kRadixBits) {
    const auto digit = [&](Keyed k) { return ((KeyOf(k) - low) >> shift) & (kRadixValues - 1); };
    fill.fill(0);
    for (const Keyed k : from) ++fill[digit(k)];
    for (std::size_t d = 0, at = 0; d < kRadixValues; ++d) at += std::exchange(fill[d], at);
    for (const Keyed k : from) to[fill[digit(k)]++] = k;
    std::swap(from, to);
  }
  return from;
}

// Suffixes in order of their first two bytes into `order`, and the rank of
// each, where the group of those sharing them begins; returns where each
// group begins, one more at the end.
std::vector<uint32_t> SortByFirstTwoBytes(Bytes text, uint32_t* order, uint32_t* rank, unsigned threads) {
  constexpr std::size_t kPairs = 257 * 257;
  const std::size_t n = text.size();
  const Slices slices(n, threads);
  std::vector<std::vector<uint32_t>> fill(slices.count);
  RunTasks(slices.order, threads, [&](std::size_t s) {
    fill[s].assign(kPairs, 0);
    for (std::size_t i = slices.begin(s); i < slices.begin(s + 1); ++i) ++fill[s][Digits(text, i, 0, 2)];
  });
  std::vector<uint32_t> starts(kPairs + 1);
  for (std::size_t d = 0, at = 0; d < kPairs; ++d) {
    starts[d] = static_cast<uint32_t>(at);
    for (std::size_t s = 0; s < slices.count; ++s) at += std::exchange(fill[s][d], static_cast<uint32_t>(at));
  }
  starts[kPairs] = static_cast<uint32_t>(n);
  RunTasks(slices.order, threads, [&](std::size_t s) {
    for (std::size_t i = slices.begin(s); i < slices.begin(s + 1); ++i) {
      const uint32_t d = Digits(text, i, 0, 2);
      rank[i] = starts[d];
      order[fill[s][d]++] = static_cast<uint32_t>(i);
    }
  });
  return starts;
}

}  // namespace

void SortSuffixesInParallel(Bytes text, std::span<int32_t> suffixes, unsigned threads) {
  const std::size_t n = text.size();
  if (n == 0) return;
  threads = ThreadsFor(threads);
  // Written before they are read: left unset, so that the threads that
  // write them first touch their pages.
  const auto rank = std::make_unique_for_overwrite<uint32_t[]>(n);  // where the group of each suffix begins
  const auto head = std::make_unique_for_overwrite<uint8_t[]>(n);   // where a group begins, once sorted in a round
  // int32_t and uint32_t may stand for each other.
  uint32_t* const order = reinterpret_cast<uint32_t*>(suffixes.data());

  // A group: suffixes [begin, end) of the array that share their first h
  // bytes.
  struct Group {
    uint32_t begin, end;
  };
  std::vector<Group> groups;
  {
    const std::vector<uint32_t> starts = SortByFirstTwoBytes(text, order, rank.get(), threads);
    for (std::size_t g = 0; g + 1 < starts.size(); ++g)
      if (starts[g + 1] - starts[g] >= 2) groups.push_back({starts[g], starts[g + 1]});
  }

  // Sorts each group by `key`, then gives the ranks and keeps the groups
  // still holding more than one suffix. Groups are taken in batches of
  // neighbours, a few tens of thousands of suffixes each, as the threads'
  // tasks.
  const auto round = [&](const auto& key) {
    std::vector<std::size_t> batch_starts;  // the first group of each batch
    std::vector<std::size_t> batch_sizes;
    for (std::size_t g = 0, in_batch = kBatch; g < groups.size(); ++g) {
      if (in_batch >= kBatch) {
        batch_starts.push_back(g);
        batch_sizes.push_back(0);
        in_batch = 0;
      }
      in_batch += groups[g].end - groups[g].begin;
      batch_sizes.back() = in_batch;
    }
    batch_starts.push_back(groups.size());
    // The largest first, so that a batch of one large group (the run of
    // zeros of a binary: a tenth of its suffixes) does not come last.
    std::vector<std::size_t> batches(batch_sizes.size());
    for (std::size_t b = 0; b < batches.size(); ++b) batches[b] = b;
    std::stable_sort(batches.begin(), batches.end(),
                     [&](std::size_t a, std::size_t b) { return batch_sizes[a] > batch_sizes[b]; });

    const auto sort_group = [&](const Group group, std::vector<Keyed, LeftUnset<Keyed>>& items,
                                std::vector<Keyed, LeftUnset<Keyed>>& spare) {
      const uint32_t size = group.end - group.begin;
      items.resize(size);
      for (uint32_t x = 0; x < size; ++x) {
        const uint32_t suffix = order[group.begin + x];
        items[x] = Keyed{key(suffix)} << 32 | suffix;
      }
      std::span<const Keyed> sorted = items;
      if (size < kSortedByRadixFrom) {
        std::sort(items.begin(), items.end());
      } else {
        spare.resize(size);
        sorted = SortByKey(items, spare);
      }
      for (uint32_t x = 0; x < size; ++x) {
        order[group.begin + x] = PositionOf(sorted[x]);
        head[group.begin + x] = x == 0 || KeyOf(sorted[x]) != KeyOf(sorted[x - 1]);
      }
    };
    RunTasks(batches, threads, [&](std::size_t b) {
      std::vector<Keyed, LeftUnset<Keyed>> items, spare;
      for (std::size_t g = batch_starts[b]; g < batch_starts[b + 1]; ++g) sort_group(groups[g], items, spare);
    });

    // Ranks written only now, when no group reads them any more.
    std::vector<std::vector<Group>> split(batches.size());
    RunTasks(batches, threads, [&](std::size_t b) {
      for (std::size_t g = batch_starts[b]; g < batch_starts[b + 1]; ++g) {
        const Group group = groups[g];
        uint32_t begin = group.begin;
        for (uint32_t x = group.begin; x < group.end; ++x) {
          if (head[x]) {
            if (x - begin >= 2) split[b].push_back({begin, x});
            begin = x;
          }
          rank[order[x]] = begin;
        }
        if (group.end - begin >= 2) split[b].push_back({begin, group.end});
      }
    });
    groups.clear();
    for (const std::vector<Group>& s : split) groups.insert(groups.end(), s.begin(), s.end());
  };

  round([&](uint32_t i) { return Digits(text, i, 2, kFirstBytes - 2); });
  for (std::size_t h = kFirstBytes; !groups.empty(); h *= 2)
    round([&](uint32_t i) { return i + h < n ? rank[i + h] + 1 : 0u; });
}

std::size_t SuffixIndex::MemoryFor(std::size_t size, unsigned threads) {
  if (NeedsWidePositions(size)) return size * sizeof(int64_t);
  // In parallel also a rank and a mark for each suffix, and the keys of the
  // suffixes sorted at once, twice over for a large group: all of them at
  // worst.
  if (ThreadsFor(threads) > 1 && size >= kSortedInParallelFrom)
    return size * (sizeof(int32_t) + sizeof(uint32_t) + sizeof(uint8_t) + 2 * sizeof(Keyed));
  return size * sizeof(int32_t);
}

SuffixIndex::SuffixIndex(Bytes text, Width width, unsigned threads) : text_(text) {
  if (text.empty()) return;
  if (width == Width::kWide || NeedsWidePositions(text.size())) {
    suffixes64_.resize(text.size());
    ok_ = divsufsort64(text.data(), suffixes64_.data(), static_cast<saidx64_t>(text.size())) == 0;
  } else if (ThreadsFor(threads) > 1 && text.size() >= kSortedInParallelFrom) {
    suffixes_.resize(text.size());
    SortSuffixesInParallel(text, suffixes_, ThreadsFor(threads));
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
  return suffixes64_.empty() ? LongestIn(std::span<const int32_t>(suffixes_), pattern, near)
                             : LongestIn(std::span<const int64_t>(suffixes64_), pattern, near);
}

template <typename Index>
SuffixIndex::Match SuffixIndex::LongestIn(std::span<const Index> suffixes, Bytes pattern, uint32_t near) const {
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
    const bool pattern_is_less = common == pattern.size() || (at < text_.size() && pattern[common] < text_[at]);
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
