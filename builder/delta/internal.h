/*
** The generator's parts, for its own files and tests: longest-match queries
** over a suffix array, the alignment of the two files (which stretches of
** the new file pair up with which of the old one, in order), the plan that
** turns an alignment into records, and the re-planning of groups of nearby
** records by what they cost after implode (a byte-level edit script, a cost
** model of the encoder).
*/
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "builder/delta/generator.h"
#include "builder/delta/parallel.h"

namespace delta::detail {

using Bytes = std::span<const uint8_t>;

// Length of the common prefix of a and b, at most `limit` bytes.
uint32_t MatchLength(const uint8_t* a, const uint8_t* b, uint32_t limit);

// Sorts the suffixes of `text` (below 2 GiB) into `suffixes`, as many, on
// `threads` threads (0: one per core): the suffix array, the same for any
// number of them.
void SortSuffixesInParallel(Bytes text, std::span<int32_t> suffixes, unsigned threads);

// Allocates like std::allocator but leaves elements made without a value
// unset, so that a large array the sort writes whole is not cleared first
// (on one thread, page by page) and its pages are first touched by the
// threads that fill it.
template <typename T>
struct LeftUnset : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = LeftUnset<U>;
  };
  LeftUnset() = default;
  template <typename U>
  LeftUnset(const LeftUnset<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Longest-match queries against one text, over its suffix array.
class SuffixIndex {
 public:
  // Positions are 32-bit below 2 GiB and 64-bit from there on; tests ask
  // for 64-bit ones on small texts. A large text with 32-bit positions is
  // sorted on `threads` threads (0: one per core), with the same result.
  enum class Width { kAsNeeded, kWide };
  explicit SuffixIndex(Bytes text, Width width = Width::kAsNeeded, unsigned threads = 1);

  struct Match {
    uint32_t position = 0;
    uint32_t length = 0;
  };
  // The longest prefix of `pattern` found in the text.  Of the occurrences
  // of that length beside the first one found in suffix order, the one
  // nearest to `near` wins, so that a match stays on its diagonal where the
  // text repeats itself.
  Match Longest(Bytes pattern, uint32_t near) const;

  // False when the suffix array could not be built; every query then
  // finds nothing.
  bool ok() const { return ok_; }

  // Bytes of memory the index of a text of `size` bytes takes at most
  // while it is built on `threads` threads.
  static std::size_t MemoryFor(std::size_t size, unsigned threads = 1);

 private:
  template <typename Index>
  Match LongestIn(std::span<const Index> suffixes, Bytes pattern, uint32_t near) const;
  uint32_t CommonWith(Bytes pattern, std::size_t suffix, uint32_t skip) const;

  Bytes text_;
  // 32-bit positions below 2 GiB, 64-bit ones (libdivsufsort's other
  // interface) from there on; one of the two is filled.
  std::vector<int32_t, LeftUnset<int32_t>> suffixes_;
  std::vector<int64_t, LeftUnset<int64_t>> suffixes64_;
  bool ok_ = true;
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
  uint32_t min_switch = 6;     // shortest match that may move the alignment
  uint32_t switch_margin = 4;  // mismatches the current pairing must show first
  int64_t switch_cost = 24;    // price of a change of diagonal, in bytes
  unsigned threads = 0;        // for the scan and the gaps aligned again; 0: one per core
  // New files from this size on are scanned in pieces on all cores (with
  // the same result), pieces of at least scan_piece_min bytes.
  uint32_t scan_in_pieces_from = uint32_t{1} << 20;
  uint32_t scan_piece_min = uint32_t{1} << 18;
};

// A monotone alignment: segments ascend on both sides, do not overlap and
// are not empty.  Built from longest matches found along the new file and
// a best chain of them in file order.  Nothing when a suffix array could
// not be built.
std::optional<std::vector<Segment>> AlignBySuffixes(Bytes old_file, Bytes new_file, const AlignOptions& options);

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

// The same for two stretches on their own: offsets relative to them, and
// no care for where the files begin (see AvoidLeadingAddition).
std::vector<Record> PlanStretch(Bytes old_stretch, Bytes new_stretch, std::span<const Segment> segments,
                                const PlanOptions& options);

// Whether `r` continues `previous` as one record: `previous` pairs both its
// sides, so `r` lies on its diagonal, and fewer than `split_run` equal bytes
// lie between them.
inline bool JoinsPrevious(const Record& previous, const Record& r, uint32_t split_run) {
  return previous.old_size == previous.new_size && r.old_offset - (previous.old_offset + previous.old_size) < split_run;
}

// Joins records the way the planner does: where one pairs both its sides
// and the next follows within split_run equal bytes, they become one. A plan
// made with a short split_run and joined with a long one is the plan made
// with the long one.
std::vector<Record> JoinRecords(std::span<const Record> records, uint32_t split_run);

// The installer reads a first record with old offset and size 0 backwards
// as its end marker; such an addition is widened by one pair.
void AvoidLeadingAddition(std::vector<Record>& records, std::size_t old_size);

// Whether `r`, as the record numbered `number`, avoids looking like an end
// marker to either direction of the installer.
bool KeepsClearOfEndMarkers(const Record& r, uint32_t number, std::size_t old_size, std::size_t new_size);

// Appends record `number`'s head and payload as the stream carries them.
void AppendRecord(std::vector<uint8_t>& out, uint32_t number, const Record& r, Bytes old_file, Bytes new_file);
// Appends payload bytes [from, end) of `r`.
void AppendPayload(std::vector<uint8_t>& out, const Record& r, Bytes old_file, Bytes new_file, uint32_t from);

// The last `limit` bytes (or fewer) of the stream of `records`, the first
// numbered `first_number`, without writing the rest.
std::vector<uint8_t> StreamTail(Bytes old_file, Bytes new_file, std::span<const Record> records, uint32_t first_number,
                                std::size_t limit);

// The matched runs of a short edit script of two stretches (insertions and
// removals of single bytes), relative to them, in order; nothing when the
// script found needs more than `max_edits` edits. The script is a shortest
// one while it needs no more than a few hundred edits (see edit_script.cpp).
std::optional<std::vector<Segment>> ShortestEditRuns(Bytes old_stretch, Bytes new_stretch, uint32_t max_edits);

// The bits a stretch of the delta stream adds to the imploded stream (4 KB
// dictionary, literals as bytes, the package's settings) after the stream
// bytes entered before it. Bytes are entered one stretch after another
// and can be taken back to a mark, so that several candidates for the same
// place are costed in the same context.
class ImplodeCost {
 public:
  ImplodeCost();

  struct Mark {
    uint32_t end;
    uint32_t inserted;
  };
  Mark Here() const { return {base_ + static_cast<uint32_t>(bytes_.size()), inserted_}; }
  void Rollback(Mark mark);

  // Costs `bytes` after what is there and keeps them there.
  uint64_t Append(Bytes bytes);
  // Keeps `bytes` there without costing them.
  void Extend(Bytes bytes);
  // Forgets everything, then keeps the window's reach of `bytes`.
  void Restart(Bytes bytes);
  // Drops what lies out of the window's reach; only with no mark held.
  void TrimIfLarge();

 private:
  void Reset();
  void Push(Bytes bytes);
  void InsertUpTo(uint32_t end);
  uint32_t Complete() const;

  // Positions count what was entered since the planner began; what one
  // planner enters stays far below 2^32 (it keeps little more than a
  // window of what it plans, and takes candidates back).
  std::vector<uint8_t> bytes_;  // stream positions base_ onwards
  uint32_t base_ = 0;
  uint32_t inserted_ = 0;        // positions below this are in the tables
  std::vector<uint32_t> head2_;  // nearest position of each byte pair's hash
  std::vector<uint32_t> head3_;  // of each 3-byte hash
  std::vector<uint32_t> head4_;  // of each 4-byte hash
  std::vector<uint32_t> prev2_;  // per position: the pair table's entry it replaced,
  std::vector<uint32_t> prev3_;  // the 3-byte table's,
  std::vector<uint32_t> prev4_;  // and the 4-byte table's, which chains them
  std::vector<uint32_t> arrivals_;
};

struct ReplanOptions {
  // Records less than this far apart are planned again together; the
  // records come from a plan whose split_run is this too, so that a group
  // holds one change and what lies close to it.
  uint32_t group_gap = 64;
  // What the plans are joined with afterwards (JoinRecords).
  PlanOptions joined;
  // Shortest matched run of the edit script that the plan keeps as a
  // pairing, one candidate each.
  std::array<uint32_t, 3> run_thresholds{6, 16, 48};
  // Longest edit script tried; beyond it the group keeps what alignment gave.
  uint32_t max_edits = 4000;
  // Groups with more bytes than this on both sides together keep their records.
  std::size_t max_group_bytes = std::size_t{1} << 20;
  // Stream bytes of the first plan re-planned as one piece, which is what
  // threads share out; the pieces and so the stream do not depend on how
  // many threads there are.
  std::size_t piece_bytes = std::size_t{1} << 14;
  // 0: one per core (Generate aligns with as many).
  unsigned threads = 0;
};

// Plans each group of nearby records again where another plan of the same
// bytes implodes smaller in its place in the stream: the records as they
// are, records over a byte-level edit script at each run threshold, and the
// whole group as one removal and one insertion (both orders); within each,
// a pairing whose XOR implodes larger than its two sides carried apart is
// split into the two. `records` is a plan with split_run group_gap; the
// result is to be joined with options.joined.split_run, and its cost is
// reckoned so.
std::vector<Record> Replan(Bytes old_file, Bytes new_file, std::span<const Record> records,
                           const ReplanOptions& options);

struct GenerateOptions {
  bool replan = true;
  ReplanOptions replanning;
  AlignOptions alignment;  // its threads are replanning's
  // Memory the work may take; 0: a share of MemoryBudget::Shared().
  std::size_t memory_limit = 0;
  ProgressFn progress;  // may be empty
};

// Memory this machine can give a new allocation now: what the kernel
// counts as available, within the limit of the process's control group.
std::size_t AvailableMemory();

// The memory that the diffs running at once share.  The budget is nine
// tenths of what `available` tells when nothing is held, and holds until
// all is given back; work of up to `always` bytes in all needs no look at
// the machine.  Work that does not fit beside what others hold waits for
// them; work that would not fit alone is refused.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::function<std::size_t()> available, std::size_t always = std::size_t{256} << 20)
      : available_(std::move(available)), always_(always) {}

  // Gives `bytes` back when it goes.
  class Hold {
   public:
    Hold(MemoryBudget& budget, std::size_t bytes) : budget_(&budget), bytes_(bytes) {}
    Hold(Hold&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (budget_) budget_->Release(bytes_);
    }

   private:
    MemoryBudget* budget_;
    std::size_t bytes_;
  };

  // Waits until `bytes` fit beside what is held; nothing when they would
  // not fit alone.
  std::optional<Hold> Take(std::size_t bytes);

  // The one the generator uses, over AvailableMemory.
  static MemoryBudget& Shared();

 private:
  void Release(std::size_t bytes);

  std::function<std::size_t()> available_;
  std::size_t always_;
  std::mutex mutex_;
  std::condition_variable released_;
  std::size_t held_ = 0;
  std::size_t budget_ = 0;  // measured when held_ last rose from 0
};

// Generate with its parts' settings open, for tests.
Stream GenerateWith(Bytes old_file, Bytes new_file, const GenerateOptions& options);

}  // namespace delta::detail
