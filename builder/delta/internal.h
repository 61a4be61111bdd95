/*
** The generator's parts, for its own files and tests: longest-match queries
** over a suffix array, the alignment of the two files (which stretches of
** the new file pair up with which of the old one, in order), and the plan
** that turns an alignment into records.
*/
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "builder/delta/generator.h"

namespace delta::detail {

using Bytes = std::span<const uint8_t>;

// Length of the common prefix of a and b, at most `limit` bytes.
uint32_t MatchLength(const uint8_t* a, const uint8_t* b, uint32_t limit);

// Longest-match queries against one text, over its suffix array.
class SuffixIndex {
 public:
  explicit SuffixIndex(Bytes text);

  struct Match {
    uint32_t position = 0;
    uint32_t length = 0;
  };
  // The longest prefix of `pattern` found in the text.  Of the occurrences
  // of that length beside the first one found in suffix order, the one
  // nearest to `near` wins, so that a match stays on its diagonal where the
  // text repeats itself.
  Match Longest(Bytes pattern, uint32_t near) const;

 private:
  uint32_t CommonWith(Bytes pattern, int32_t suffix, uint32_t skip) const;

  Bytes text_;
  std::vector<int32_t> suffixes_;
};

// A stretch of the new file paired byte for byte with an equally long
// stretch of the old one.  The pairs may differ; equal pairs cost nothing.
struct Segment {
  uint32_t new_begin = 0;
  uint32_t old_begin = 0;
  uint32_t length = 0;
  int64_t Diagonal() const { return int64_t{old_begin} - int64_t{new_begin}; }
  uint32_t new_end() const { return new_begin + length; }
  uint32_t old_end() const { return old_begin + length; }
};

struct AlignOptions {
  uint32_t min_switch = 6;         // shortest match that may move the alignment
  uint32_t switch_margin = 4;      // mismatches the current pairing must show first
  int64_t switch_cost = 24;        // price of a change of diagonal, in bytes
};

// A monotone alignment: segments ascend on both sides, do not overlap and
// are not empty.  Built from longest matches found along the new file and
// a best chain of them in file order.
std::vector<Segment> AlignBySuffixes(Bytes old_file, Bytes new_file, const AlignOptions& options);

struct PlanOptions {
  // An equal run inside a record at least this long ends the record: a new
  // head is cheaper than the run's share of the imploded stream.
  uint32_t split_run = 1536;
};

// Records for an alignment.  Between two segments the pairing of one is
// carried into the gap and that of the other back into it, meeting where
// the fewest pairs differ; what remains of the longer side ends a record.
std::vector<Record> PlanRecords(Bytes old_file, Bytes new_file, std::span<const Segment> segments,
                                const PlanOptions& options);

}  // namespace delta::detail
