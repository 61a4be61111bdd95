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
// Groups at least this large are sorted on all threads in chunks that are
// then merged.
constexpr std::size_t kSortedInChunksFrom = std::size_t{1} << 16;
// Suffixes in a thread's task, in groups of neighbours.
constexpr std::size_t kBatch = std::size_t{1} << 15;

// A suffix as it is sorted in a round: what it is sorted by above its
// position.
using Keyed = uint64_t;
uint32_t KeyOf(Keyed k) { return static_cast<uint32_t>(k >> 32); }
uint32_t PositionOf(Keyed k) { return static_cast<uint32_t>(k); }

void SortKeyed(std::span<Keyed> items, unsigned threads) {
  const auto less = std::less<Keyed>();
  if (threads <= 1 || items.size() < kSortedInChunksFrom) {
    std::sort(items.begin(), items.end(), less);
    return;
  }
  const std::size_t chunks = std::min<std::size_t>(threads, items.size() / (kSortedInChunksFrom / 4));
  std::vector<std::size_t> bounds(chunks + 1);
  for (std::size_t c = 0; c <= chunks; ++c) bounds[c] = items.size() * c / chunks;
  std::vector<std::size_t> order(chunks);
  for (std::size_t c = 0; c < chunks; ++c) order[c] = c;
  RunTasks(order, threads, [&](std::size_t c) {
    std::sort(items.begin() + std::ptrdiff_t(bounds[c]), items.begin() + std::ptrdiff_t(bounds[c + 1]), less);
  });
  // Pairs of neighbouring runs merged, level by level.
  for (std::size_t width = 1; width < chunks; width *= 2) {
    std::vector<std::size_t> merges;
    for (std::size_t c = 0; c + width < chunks; c += 2 * width) merges.push_back(c);
    RunTasks(merges, threads, [&](std::size_t c) {
      const auto at = [&](std::size_t k) { return items.begin() + std::ptrdiff_t(bounds[std::min(k, chunks)]); };
      std::inplace_merge(at(c), at(c + width), at(c + 2 * width), less);
    });
  }
}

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
    std::vector<std::size_t> large;
    std::vector<std::size_t> batch_starts;  // the first group of each batch
    for (std::size_t g = 0, in_batch = kBatch; g < groups.size(); ++g) {
      const uint32_t size = groups[g].end - groups[g].begin;
      if (size >= kSortedInChunksFrom) large.push_back(g);
      if (in_batch >= kBatch) {
        batch_starts.push_back(g);
        in_batch = 0;
      }
      in_batch += size;
    }
    batch_starts.push_back(groups.size());
    std::vector<std::size_t> batches(batch_starts.size() - 1);
    for (std::size_t b = 0; b < batches.size(); ++b) batches[b] = b;

    const auto sort_group = [&](const Group group, std::vector<Keyed>& items, unsigned sort_threads) {
      items.resize(group.end - group.begin);
      const auto read_keys = [&](uint32_t from, uint32_t to) {
        for (uint32_t x = from; x < to; ++x) items[x - group.begin] = Keyed{key(order[x])} << 32 | order[x];
      };
      const auto write_order = [&](uint32_t from, uint32_t to) {
        for (uint32_t x = from; x < to; ++x) {
          const Keyed item = items[x - group.begin];
          order[x] = PositionOf(item);
          head[x] = x == group.begin || KeyOf(item) != KeyOf(items[x - group.begin - 1]);
        }
      };
      if (sort_threads <= 1) {
        read_keys(group.begin, group.end);
        SortKeyed(items, 1);
        write_order(group.begin, group.end);
        return;
      }
      // A large group's keys are read and its order written back in slices
      // on all threads.
      const Slices parts(group.end - group.begin, sort_threads);
      const auto slice = [&](std::size_t k) { return group.begin + static_cast<uint32_t>(parts.begin(k)); };
      RunTasks(parts.order, sort_threads, [&](std::size_t k) { read_keys(slice(k), slice(k + 1)); });
      SortKeyed(items, sort_threads);
      RunTasks(parts.order, sort_threads, [&](std::size_t k) { write_order(slice(k), slice(k + 1)); });
    };
    for (const std::size_t g : large) {
      std::vector<Keyed> items;
      sort_group(groups[g], items, threads);
    }
    RunTasks(batches, threads, [&](std::size_t b) {
      std::vector<Keyed> items;
      for (std::size_t g = batch_starts[b]; g < batch_starts[b + 1]; ++g)
        if (groups[g].end - groups[g].begin < kSortedInChunksFrom) sort_group(groups[g], items, 1);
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
  // suffixes sorted at once: all of them at worst.
  if (ThreadsFor(threads) > 1 && size >= kSortedInParallelFrom)
    return size * (sizeof(int32_t) + sizeof(uint32_t) + sizeof(uint8_t) + sizeof(Keyed));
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
