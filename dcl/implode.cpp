/*
** The implode encoder.  Matches come from hash tables (the nearest pair,
** the nearest 3-byte match) and binary trees over 4-byte hashes for longer
** ones; the choice among literals and matches is an optimal parse: a shortest path
** over positions whose edge weights are the exact bit counts of the fixed
** codes.  Since the format carries no state from one item to the next (no
** repeated distances, no adaptive codes), that path is the smallest stream
** these matches allow.  The code tables are in codes.h; the decoder is
** explode.cpp.
*/
#include "dcl/dcl.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "dcl/codes.h"

namespace dcl {
namespace {

using detail::kMaxMatch;

constexpr unsigned kMaxHashBits = 16;
constexpr unsigned kMaxTreeSteps = 32;  // tree nodes looked at per position
constexpr unsigned kNiceLength = 128;   // a match this long is taken at once
constexpr unsigned kParseSpan = 8192;   // positions parsed before a forced cut
// The match finder keeps 32-bit positions; it starts afresh this often.
constexpr std::size_t kFinderSpan = std::size_t{1} << 31;

struct Match {
  uint16_t length;
  uint16_t distance;
};

uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Length of the common prefix of a and b, at most `limit`.
unsigned CommonLength(const uint8_t* a, const uint8_t* b, unsigned limit) {
  unsigned len = 0;
  if constexpr (std::endian::native == std::endian::little) {
    while (len + 8 <= limit) {
      const uint64_t diff = Load64(a + len) ^ Load64(b + len);
      if (diff != 0) return len + static_cast<unsigned>(std::countr_zero(diff)) / 8;
      len += 8;
    }
  }
  while (len < limit && a[len] == b[len]) ++len;
  return len;
}

// Finds, at each position in turn, the matches worth considering: for every
// length the nearest earlier occurrence, which is also the cheapest, since
// the distance codes never get shorter further back.
//   length 2:   the last position of the same byte pair (exact);
//   length 3:   the last position of the same 3-byte hash;
//   length 4+:  a binary search tree per 4-byte hash over the positions of
//               the window, ordered by the bytes that follow them.
// Each new position becomes the root of its tree, the older ones split
// below it by comparison, so every subtree holds only positions older than
// its root.  The path searched therefore meets candidates nearest first,
// and it passes the nearest position sharing any given prefix with the one
// searched: each longer match it records is the nearest of that length.
// Comparisons stop at kNiceLength; positions equal that far count as
// equal, and the newer replaces the older in the tree.
class MatchFinder {
 public:
  MatchFinder(std::span<const uint8_t> in, unsigned window)
      : in_(in),
        window_(window),
        hash_shift_(32 - HashBits(in.size())),
        head2_(1u << 16, kNone),
        head3_(1u << (32 - hash_shift_), kNone),
        head4_(1u << (32 - hash_shift_), kNone),
        tree_(2 * (window + 1), kNone) {}

  // Writes matches of strictly growing length to `out` and returns their
  // number; then enters `pos` into the tables.
  unsigned FindAndInsert(std::size_t pos, Match* out) { return Visit<true>(pos, out); }

  // Enters `pos` into the tables without reporting matches.
  void Insert(std::size_t pos) { Visit<false>(pos, nullptr); }

  // Whether this finder and `other`, both over the same input and next
  // to visit position `here`, will report the same matches from there on:
  // their tables agree in every entry still within reach.  Entries out of
  // reach only ever fall further out, so they count as empty.
  bool AgreesWith(const MatchFinder& other, uint32_t here) const {
    const auto live = [here](uint32_t stored, uint32_t reach) { return Reaches(stored, here, reach) ? stored : kNone; };
    const auto same = [&](const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, uint32_t reach) {
      for (std::size_t i = 0; i < a.size(); ++i)
        if (live(a[i], reach) != live(b[i], reach)) return false;
      return true;
    };
    if (!same(head2_, other.head2_, detail::kMaxShortDistance) || !same(head3_, other.head3_, window_) ||
        !same(head4_, other.head4_, window_))
      return false;
    // The links of the positions within the window; the one slot left
    // over belongs to a position out of reach.
    for (uint32_t back = 1; back <= window_ && back <= here; ++back) {
      const std::size_t slot = 2 * ((here - back) % (window_ + 1));
      for (std::size_t k = slot; k < slot + 2; ++k)
        if (live(tree_[k], window_) != live(other.tree_[k], window_)) return false;
    }
    return true;
  }

 private:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  template <bool kReport>
  unsigned Visit(std::size_t pos, Match* out) {
    const std::size_t left = in_.size() - pos;
    const unsigned limit = static_cast<unsigned>(std::min<std::size_t>(kMaxMatch, left));
    const uint8_t* cur = in_.data() + pos;
    const uint32_t here = static_cast<uint32_t>(pos);
    unsigned found = 0;
    unsigned best = 2;  // longest match so far; below 3, none yet
    if (limit < 2) return 0;

    uint32_t& pair = head2_[Pair(cur)];
    if (kReport && Reaches(pair, here, detail::kMaxShortDistance) && std::memcmp(cur - (here - pair), cur, 2) == 0)
      out[found++] = Match{2, static_cast<uint16_t>(here - pair)};
    pair = here;
    if (limit < 3) return found;

    uint32_t& triple = head3_[Hash3(cur)];
    if (kReport && Reaches(triple, here, window_)) {
      const unsigned len = CommonLength(cur - (here - triple), cur, limit);
      if (len >= 3) {
        out[found++] = Match{static_cast<uint16_t>(len), static_cast<uint16_t>(here - triple)};
        best = len;
      }
    }
    triple = here;
    if (limit < 4) return found;

    // Search and insert in one pass down the tree.  `smaller` and
    // `larger` are the free child links that the next candidate goes
    // into; len_smaller and len_larger are how many leading bytes every
    // candidate below them shares with cur.
    const unsigned tree_limit = std::min(limit, kNiceLength);
    uint32_t& root = head4_[Hash4(cur)];
    uint32_t candidate = root;
    root = here;
    uint32_t* smaller = &tree_[2 * (here % (window_ + 1))];
    uint32_t* larger = smaller + 1;
    unsigned len_smaller = 0, len_larger = 0;
    for (unsigned steps = kMaxTreeSteps;; --steps) {
      if (steps == 0 || !Reaches(candidate, here, window_)) {
        *smaller = *larger = kNone;
        break;
      }
      const uint8_t* earlier = cur - (here - candidate);
      uint32_t* links = &tree_[2 * (candidate % (window_ + 1))];
      unsigned len = std::min(len_smaller, len_larger);
      len += CommonLength(earlier + len, cur + len, tree_limit - len);
      if (kReport && len > best) {
        best = len;
        unsigned reported = len;
        if (len == tree_limit && tree_limit < limit) reported += CommonLength(earlier + len, cur + len, limit - len);
        out[found++] = Match{static_cast<uint16_t>(reported), static_cast<uint16_t>(here - candidate)};
      }
      if (len == tree_limit) {
        // equal as far as we compare: cur takes the candidate's place
        *smaller = links[0];
        *larger = links[1];
        break;
      }
      if (earlier[len] < cur[len]) {
        *smaller = candidate;
        smaller = &links[1];
        candidate = links[1];
        len_smaller = len;
      } else {
        *larger = candidate;
        larger = &links[0];
        candidate = links[0];
        len_larger = len;
      }
    }
    return found;
  }

  // Whether `stored` holds a position within `reach` before `here`.
  static bool Reaches(uint32_t stored, uint32_t here, uint32_t reach) {
    return stored != kNone && here - stored - 1 < reach;
  }
  static unsigned Pair(const uint8_t* p) { return p[0] | (unsigned{p[1]} << 8); }
  // Small inputs get small tables: setting them up dominates otherwise.
  static unsigned HashBits(std::size_t size) {
    return std::clamp(static_cast<unsigned>(std::bit_width(size)) + 1, 10u, kMaxHashBits);
  }
  unsigned Hash3(const uint8_t* p) const {
    const uint32_t v = p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
    return (v * 2654435761u) >> hash_shift_;
  }
  unsigned Hash4(const uint8_t* p) const {
    const uint32_t v = p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
    return (v * 2246822519u) >> hash_shift_;
  }

  std::span<const uint8_t> in_;
  uint32_t window_;
  unsigned hash_shift_;
  std::vector<uint32_t> head2_;  // last position of each byte pair
  std::vector<uint32_t> head3_;  // last position of each 3-byte hash
  std::vector<uint32_t> head4_;  // root of the tree of each 4-byte hash
  // Two child links per position: [0] the earlier positions that sort
  // below it, [1] those above.  One slot more than the window, so a
  // position's links last as long as it is reachable.
  std::vector<uint32_t> tree_;
};

// Bit counts of every item under one stream's settings.
class Costs {
 public:
  Costs(unsigned low_bits, bool coded_literals) : low_bits_(low_bits) {
    for (unsigned b = 0; b < 256; ++b)
      literal_[b] = static_cast<uint8_t>(1 + (coded_literals ? detail::kLiteralCodeLength[b] : 8));
    for (unsigned len = detail::kMinMatch; len <= detail::kEndLength; ++len) {
      const unsigned sym = detail::kLengthSymbol[len];
      length_[len] = static_cast<uint8_t>(1 + detail::kLengthCodeLength[sym] + detail::kLengthExtraBits[sym]);
    }
  }
  unsigned Literal(uint8_t byte) const { return literal_[byte]; }
  // Flag, length code and extra bits.
  unsigned Length(unsigned len) const { return length_[len]; }
  // Distance code and plain low bits of a match of `len` bytes.
  unsigned Distance(unsigned len, unsigned distance) const {
    const unsigned plain = len == 2 ? 2 : low_bits_;
    return detail::kDistanceCodeLength[(distance - 1) >> plain] + plain;
  }
  unsigned End() const { return length_[detail::kEndLength]; }

 private:
  unsigned low_bits_;
  std::array<uint8_t, 256> literal_{};
  std::array<uint8_t, detail::kEndLength + 1> length_{};
};

// Writes bits least significant first, as the stream wants them.
class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
  void Put(uint32_t bits, unsigned count) {  // count <= 16
    buffer_ |= uint64_t{bits} << filled_;
    filled_ += count;
    if (filled_ >= 32) {
      for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(buffer_ >> (8 * i)));
      buffer_ >>= 32;
      filled_ -= 32;
    }
  }
  void Put(detail::Code code) { Put(code.bits, code.length); }
  void Finish() {
    for (; filled_ > 0; filled_ = filled_ > 8 ? filled_ - 8 : 0) {
      out_.push_back(static_cast<uint8_t>(buffer_));
      buffer_ >>= 8;
    }
  }

 private:
  std::vector<uint8_t>& out_;
  uint64_t buffer_ = 0;
  unsigned filled_ = 0;
};

class StreamWriter {
 public:
  StreamWriter(std::vector<uint8_t>& out, unsigned low_bits, bool coded_literals)
      : bits_(out), low_bits_(low_bits), coded_literals_(coded_literals) {}

  void Literal(uint8_t byte) {
    bits_.Put(0, 1);
    if (coded_literals_)
      bits_.Put(detail::kLiteralCodes[byte]);
    else
      bits_.Put(byte, 8);
  }
  void Match(unsigned len, unsigned distance) {
    Length(len);
    const unsigned plain = len == 2 ? 2 : low_bits_;
    bits_.Put(detail::kDistanceCodes[(distance - 1) >> plain]);
    bits_.Put((distance - 1) & ((1u << plain) - 1), plain);
  }
  void End() {
    Length(detail::kEndLength);
    bits_.Finish();
  }

 private:
  void Length(unsigned len) {
    const unsigned sym = detail::kLengthSymbol[len];
    bits_.Put(1, 1);
    bits_.Put(detail::kLengthCodes[sym]);
    bits_.Put(len - detail::kLengthBase[sym], detail::kLengthExtraBits[sym]);
  }

  BitWriter bits_;
  unsigned low_bits_;
  bool coded_literals_;
};

// One position of the parse: the cheapest way found to reach it.
struct Arrival {
  uint32_t bits;      // cost of the cheapest path from the segment's start
  uint16_t length;    // of the item that ends here; 1 for a literal
  uint16_t distance;  // of that item when it is a match
};

constexpr uint32_t kUnreached = std::numeric_limits<uint32_t>::max();

// Where a segment of the parse ended, relative to its start, and the
// positions after it that are only to be entered into the tables.
struct SegmentEnd {
  std::size_t end;
  std::size_t skip_from, skip_to;  // absolute
};

// The parse is a sequence of segments.  A segment is a shortest-path pass
// forward from its first position: each position, once every path into it
// is known, relaxes the literal and every match length that starts there.
// A segment ends where no path reaches past the position in hand (every
// parse must pass there), where a match of kNiceLength or more starts
// (taken as it is, the bytes it covers only entered into the tables), or
// after kParseSpan positions.  So a segment depends on nothing but where it
// starts and the matches at its positions: two parses that start a segment
// at the same position are the same parse from there on.
//
// Fills arrivals[0..end].  `find(pos, out)` writes the matches at `pos` and
// returns their number, or -1 where they are not at hand; the segment is
// then abandoned (nothing).
template <typename Find>
std::optional<SegmentEnd> ParseSegment(std::span<const uint8_t> in, std::size_t start, const Costs& costs,
                                       std::vector<Arrival>& arrivals, const Find& find) {
  std::array<Match, kMaxMatch + 1> matches;
  arrivals[0] = Arrival{0, 0, 0};
  std::size_t reached = 0;  // arrivals[0..reached] are initialised
  for (std::size_t j = 0;;) {
    const std::size_t pos = start + j;
    if (pos == in.size()) return SegmentEnd{j, 0, 0};
    const int count = find(pos, matches.data());
    if (count < 0) return std::nullopt;
    const auto found = static_cast<unsigned>(count);
    const unsigned longest = found ? matches[found - 1].length : 1;
    while (reached < j + longest) arrivals[++reached].bits = kUnreached;
    const uint32_t here = arrivals[j].bits;

    if (longest >= kNiceLength) {
      const unsigned distance = matches[found - 1].distance;
      const uint32_t bits = here + costs.Length(longest) + costs.Distance(longest, distance);
      Arrival& a = arrivals[j + longest];
      if (bits < a.bits) a = Arrival{bits, static_cast<uint16_t>(longest), static_cast<uint16_t>(distance)};
      return SegmentEnd{j + longest, pos + 1, start + j + longest};
    }

    {
      const uint32_t bits = here + costs.Literal(in[pos]);
      Arrival& a = arrivals[j + 1];
      if (bits < a.bits) a = Arrival{bits, 1, 0};
    }
    unsigned m = 0;
    if (found != 0 && matches[0].length == 2) {
      // only the pair table yields length 2, within its own reach
      const unsigned distance = matches[0].distance;
      const uint32_t bits = here + costs.Length(2) + costs.Distance(2, distance);
      Arrival& a = arrivals[j + 2];
      if (bits < a.bits) a = Arrival{bits, 2, static_cast<uint16_t>(distance)};
      m = 1;
    }
    for (unsigned len = 3; m < found; ++m) {
      const unsigned distance = matches[m].distance;
      const uint32_t shared = here + costs.Distance(len, distance);
      for (; len <= matches[m].length; ++len) {
        const uint32_t bits = shared + costs.Length(len);
        Arrival& a = arrivals[j + len];
        if (bits < a.bits) a = Arrival{bits, static_cast<uint16_t>(len), static_cast<uint16_t>(distance)};
      }
    }

    ++j;
    if (j == reached || j >= kParseSpan) return SegmentEnd{j, 0, 0};
  }
}

// An item of the parse: a literal (length 1) or a match.
struct Item {
  uint16_t length;
  uint16_t distance;
};

// Appends the items of the cheapest path through arrivals[0..end].
void AppendPath(const std::vector<Arrival>& arrivals, std::size_t end, std::vector<Item>& items) {
  const std::size_t first = items.size();
  for (std::size_t k = end; k > 0; k -= arrivals[k].length)
    items.push_back(Item{arrivals[k].length, arrivals[k].distance});
  std::reverse(items.begin() + std::ptrdiff_t(first), items.end());
}

void Write(std::span<const Item> items, std::span<const uint8_t> in, std::size_t pos, StreamWriter& writer) {
  for (const Item& item : items) {
    if (item.length == 1)
      writer.Literal(in[pos]);
    else
      writer.Match(item.length, item.distance);
    pos += item.length;
  }
}

std::vector<Arrival> ArrivalsFor(std::size_t size) {
  return std::vector<Arrival>(std::min<std::size_t>(kParseSpan, size) + kMaxMatch + 1);
}

// Parses `in` into items on one thread and hands them to `writer` (which may
// be null).  Returns the bits of all items, end code excluded.
uint64_t ParseSerial(std::span<const uint8_t> in, unsigned low_bits, bool coded_literals, StreamWriter* writer) {
  const unsigned window = 1u << (low_bits + 6);
  const Costs costs(low_bits, coded_literals);
  MatchFinder finder(in, window);
  std::size_t base = 0;  // where the finder's positions start
  std::vector<Arrival> arrivals = ArrivalsFor(in.size());
  std::vector<Item> items;
  uint64_t total_bits = 0;
  const auto find = [&](std::size_t pos, Match* out) { return int(finder.FindAndInsert(pos - base, out)); };
  for (std::size_t start = 0; start < in.size();) {
    if (start - base >= kFinderSpan) {
      base = start;  // matches cannot reach back past here: a few bytes' loss
      finder = MatchFinder(in.subspan(base), window);
    }
    const SegmentEnd s = *ParseSegment(in, start, costs, arrivals, find);
    total_bits += arrivals[s.end].bits;
    if (writer) {
      items.clear();
      AppendPath(arrivals, s.end, items);
      Write(items, in, start, *writer);
    }
    for (std::size_t pos = s.skip_from; pos < s.skip_to; ++pos) finder.Insert(pos - base);
    start += s.end;
  }
  return total_bits;
}

// The same parse on several threads.  The input is cut into blocks, which
// the workers take in order, a few ahead of the parse.  Each block's finder
// starts kWarmUp positions early with empty tables and enters those
// positions only.  Its tables then usually agree, in everything within
// reach, with those the finder of the block before ends with, and so it
// reports what one finder over the whole input would.  The worker then
// parses the block on its own as if a segment started where it starts,
// until a segment would need matches past its end.  Meanwhile the parse
// itself is carried through the blocks in order, on the calling thread: a
// block whose warmed-up tables differ from those the block before ended with
// is first found and parsed again from the latter, so the matches are those
// of one finder; then the parse goes on from where it truly stands, one
// segment at a time, until it starts a segment where the block's own parse
// started one, from where it takes that block's segments as they are.  So
// the stream is the one parse's, for any number of threads.
constexpr std::size_t kBlockSize = std::size_t{1} << 17;
constexpr std::size_t kWarmUp = std::size_t{1} << 14;  // four of the largest windows
// Workers: each holds the matches of the block it found until that is parsed.
constexpr unsigned kMostBlocks = 32;

class ParallelParse {
 public:
  ParallelParse(std::span<const uint8_t> in, unsigned low_bits, bool coded_literals, unsigned threads,
                std::size_t warm_up)
      : in_(in),
        window_(1u << (low_bits + 6)),
        costs_(low_bits, coded_literals),
        workers_(std::min(threads, kMostBlocks)),
        warm_up_(warm_up),
        count_((in.size() + kBlockSize - 1) / kBlockSize),
        // The block being parsed, the one before it and as many ahead as
        // there are workers, and one spare.
        slots_(workers_ + 2),
        arrivals_(ArrivalsFor(in.size())) {}

  uint64_t Run(StreamWriter* writer) {
    std::vector<std::jthread> workers;
    for (unsigned w = 0; w < workers_; ++w) workers.emplace_back([this] { Work(); });
    for (std::size_t k = 0; k < count_; ++k) {
      {
        std::unique_lock lock(mutex_);
        parsing_ = k;
        changed_.notify_all();
        changed_.wait(lock, [&] { return Slot(k).done == k; });
      }
      Block& b = Slot(k);
      if (b.at_begin && previous_end_ && !b.at_begin->AgreesWith(*previous_end_, static_cast<uint32_t>(b.begin))) {
        b.finder = std::move(previous_end_);
        FindMatches(b);
        ParseOwn(b, arrivals_);
      }
      b.at_begin.reset();
      previous_end_ = std::move(b.finder);
      b.finder.reset();
      Stitch(k, writer);
    }
    return total_bits_;
  }

 private:
  static constexpr std::size_t kNotYet = std::numeric_limits<std::size_t>::max();

  struct Segment {
    std::size_t start, end;  // absolute
    uint32_t bits;
    std::size_t items_end;  // in the block's items
  };
  struct Block {
    std::size_t begin = 0, end = 0;
    std::size_t done = kNotYet;   // the block whose matches and own parse this holds
    std::vector<uint32_t> first;  // per position, its first match; one more at the end
    std::vector<Match> matches;
    std::optional<MatchFinder> at_begin;  // the warmed-up tables, kept to be checked
    std::optional<MatchFinder> finder;    // the tables at the block's end
    std::vector<Segment> segments;        // its own parse
    std::vector<Item> items;
  };

  Block& Slot(std::size_t k) { return slots_[k % slots_.size()]; }
  const Block& Slot(std::size_t k) const { return slots_[k % slots_.size()]; }

  static int Copy(const Block& b, std::size_t pos, Match* out) {
    const std::size_t i = pos - b.begin;
    const unsigned count = b.first[i + 1] - b.first[i];
    std::copy_n(b.matches.begin() + b.first[i], count, out);
    return int(count);
  }

  void FindMatches(Block& b) {
    std::array<Match, kMaxMatch + 1> found;
    b.first.assign(1, 0);
    b.matches.clear();
    for (std::size_t pos = b.begin; pos < b.end; ++pos) {
      const unsigned n = b.finder->FindAndInsert(pos, found.data());
      b.matches.insert(b.matches.end(), found.begin(), found.begin() + n);
      b.first.push_back(static_cast<uint32_t>(b.matches.size()));
    }
  }

  // The block's own parse, from its start until a segment starts past its
  // end or needs matches past it.
  void ParseOwn(Block& b, std::vector<Arrival>& arrivals) const {
    b.segments.clear();
    b.items.clear();
    const auto find = [&b](std::size_t pos, Match* out) { return pos < b.end ? Copy(b, pos, out) : -1; };
    for (std::size_t start = b.begin; start < b.end;) {
      const std::optional<SegmentEnd> s = ParseSegment(in_, start, costs_, arrivals, find);
      if (!s) break;
      AppendPath(arrivals, s->end, b.items);
      b.segments.push_back(Segment{start, start + s->end, arrivals[s->end].bits, b.items.size()});
      start += s->end;
    }
  }

  // A worker: takes the next block while it is few enough ahead of the
  // parse, finds its matches and parses it on its own.
  void Work() {
    std::vector<Arrival> arrivals;
    for (;;) {
      std::size_t k;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return next_ >= count_ || next_ < parsing_ + workers_; });
        if (next_ >= count_) return;
        k = next_++;
      }
      Block& b = Slot(k);
      b.begin = k * kBlockSize;
      b.end = std::min(b.begin + kBlockSize, in_.size());
      b.finder.emplace(in_, window_);
      b.at_begin.reset();
      if (b.begin > 0) {
        for (std::size_t pos = b.begin > warm_up_ ? b.begin - warm_up_ : 0; pos < b.begin; ++pos) b.finder->Insert(pos);
        b.at_begin = b.finder;
      }
      FindMatches(b);
      if (arrivals.empty()) arrivals = ArrivalsFor(in_.size());
      ParseOwn(b, arrivals);
      {
        const std::lock_guard lock(mutex_);
        b.done = k;
      }
      changed_.notify_all();
    }
  }

  // The matches at `pos` from block k, the one being parsed, or the one
  // before it; -1 past block k.
  int Find(std::size_t k, std::size_t pos, Match* out) const {
    const std::size_t block = pos / kBlockSize;
    if (block > k) return -1;
    return Copy(Slot(block), pos, out);
  }

  // The parse carried through block k, as far as its matches and those of
  // the block before allow.
  void Stitch(std::size_t k, StreamWriter* writer) {
    const Block& b = Slot(k);
    const auto find = [this, k](std::size_t pos, Match* out) { return Find(k, pos, out); };
    std::size_t own = 0;
    while (parsed_ < b.end) {
      while (own < b.segments.size() && b.segments[own].start < parsed_) ++own;
      if (own < b.segments.size() && b.segments[own].start == parsed_) {
        // From here on the block's own parse is this one.
        const std::size_t items_begin = own ? b.segments[own - 1].items_end : 0;
        for (std::size_t g = own; g < b.segments.size(); ++g) total_bits_ += b.segments[g].bits;
        if (writer) Write(std::span(b.items).subspan(items_begin, b.items.size() - items_begin), in_, parsed_, *writer);
        parsed_ = b.segments.back().end;
        return;  // what is left of the block needs the next one's matches
      }
      const std::optional<SegmentEnd> s = ParseSegment(in_, parsed_, costs_, arrivals_, find);
      if (!s) return;  // needs the next block's matches
      total_bits_ += arrivals_[s->end].bits;
      if (writer) {
        items_.clear();
        AppendPath(arrivals_, s->end, items_);
        Write(items_, in_, parsed_, *writer);
      }
      parsed_ += s->end;
    }
  }

  std::span<const uint8_t> in_;
  unsigned window_;
  Costs costs_;
  unsigned workers_;
  std::size_t warm_up_;
  std::size_t count_;  // blocks
  std::vector<Block> slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t next_ = 0;                     // the next block a worker takes
  std::size_t parsing_ = 0;                  // the block being parsed; workers keep below parsing_ + workers_
  std::optional<MatchFinder> previous_end_;  // the tables at the end of the block before the one parsed
  std::size_t parsed_ = 0;                   // where the parse's next segment starts
  uint64_t total_bits_ = 0;
  std::vector<Arrival> arrivals_;
  std::vector<Item> items_;
};

uint64_t Parse(std::span<const uint8_t> in, unsigned low_bits, bool coded_literals, StreamWriter* writer,
               unsigned threads, std::size_t warm_up = kWarmUp) {
  if (threads > 1 && in.size() >= 2 * kBlockSize && in.size() < kFinderSpan)
    return ParallelParse(in, low_bits, coded_literals, threads, warm_up).Run(writer);
  return ParseSerial(in, low_bits, coded_literals, writer);
}

// The decoder refuses a stream whose first read gives 4 bytes or fewer, and
// the empty input codes to exactly 4; a byte after the end code, which every
// decoder ignores, keeps such streams readable.
constexpr std::size_t kShortestReadable = 5;

}  // namespace

std::vector<uint8_t> Implode(std::span<const uint8_t> in, DictSize dict, LiteralCoding lit, unsigned threads) {
  return detail::ImplodeWarmedUp(in, dict, lit, threads, kWarmUp);
}

namespace detail {

std::vector<uint8_t> ImplodeWarmedUp(std::span<const uint8_t> in, DictSize dict, LiteralCoding lit, unsigned threads,
                                     std::size_t warm_up) {
  const unsigned low_bits = static_cast<unsigned>(dict);
  const bool coded_literals = lit == LiteralCoding::Ascii;
  std::vector<uint8_t> out;
  out.reserve(in.size() / 2 + 16);
  out.push_back(static_cast<uint8_t>(lit));
  out.push_back(static_cast<uint8_t>(dict));
  StreamWriter writer(out, low_bits, coded_literals);
  Parse(in, low_bits, coded_literals, &writer, threads, warm_up);
  writer.End();
  if (out.size() < kShortestReadable) out.resize(kShortestReadable, 0);
  return out;
}

}  // namespace detail

std::size_t ImplodedSize(std::span<const uint8_t> in, DictSize dict, LiteralCoding lit, unsigned threads) {
  const unsigned low_bits = static_cast<unsigned>(dict);
  const bool coded_literals = lit == LiteralCoding::Ascii;
  const uint64_t bits = Parse(in, low_bits, coded_literals, nullptr, threads) + Costs(low_bits, coded_literals).End();
  return std::max<std::size_t>(2 + static_cast<std::size_t>((bits + 7) / 8), kShortestReadable);
}

}  // namespace dcl
