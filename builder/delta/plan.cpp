// From an alignment to records. The alignment's segments become one path
// through both files: paired stretches, where equal pairs are copied and
// differing ones carried as XOR bytes, and between two diagonals a one-sided
// stretch that ends a record. A record runs on across short equal runs,
// whose zero XOR bytes implode to almost nothing, and ends at a long one.
// The plan pairs by mismatch count only; whether a pairing is worth its XOR
// under implode is decided afterwards, in context (replan.cpp).
#include <algorithm>

#include "builder/delta/internal.h"

namespace delta::detail {

namespace {

// A paired stretch of the path, followed by `old_extra` unpaired old bytes
// and `new_extra` unpaired new bytes before the next one.
struct Step {
  Segment paired;
  uint32_t old_extra = 0;
  uint32_t new_extra = 0;
};

// Where the pairing of `before` (carried forwards) should hand over to that
// of `after` (carried backwards) in the gap between them: how many of the
// `shared` pairs both sides of the gap have each takes, all of them taken,
// so that the fewest pairs differ. Pairing unrelated bytes is not free: their
// XOR is as long as either side alone but implodes worse than either (about
// 9 bits a byte against 2 for text); the re-planner splits such pairings
// where carrying both sides comes out smaller.
struct Handover {
  uint32_t forward = 0;
  uint32_t backward = 0;
};

Handover BestHandover(Bytes old_file, Bytes new_file, const Segment& before, const Segment& after, uint32_t shared) {
  if (shared == 0) return {};
  // Mismatches in the first x pairs on before's diagonal and in the last y
  // pairs on after's.
  std::vector<uint32_t> forward(shared + 1, 0);
  std::vector<uint32_t> backward(shared + 1, 0);
  for (uint32_t x = 0; x < shared; ++x)
    forward[x + 1] = forward[x] + (old_file[before.old_end() + x] != new_file[before.new_end() + x]);
  for (uint32_t y = 0; y < shared; ++y)
    backward[y + 1] = backward[y] + (old_file[after.old_begin - 1 - y] != new_file[after.new_begin - 1 - y]);
  uint32_t best = shared;
  for (uint32_t x = shared + 1; x-- > 0;)
    if (forward[x] + backward[shared - x] < forward[best] + backward[shared - best]) best = x;
  return {best, shared - best};
}

// The path: paired stretches with the gaps between them narrowed to what
// no pairing covers. Starts at both files' beginnings and ends at their ends.
std::vector<Step> BuildPath(Bytes old_file, Bytes new_file, std::span<const Segment> segments) {
  std::vector<Segment> points(segments.begin(), segments.end());
  points.push_back({static_cast<uint32_t>(new_file.size()), static_cast<uint32_t>(old_file.size()), 0});

  std::vector<Step> path;
  Segment current{0, 0, 0};
  for (Segment next : points) {
    const uint32_t old_gap = next.old_begin - current.old_end();
    const uint32_t new_gap = next.new_begin - current.new_end();
    if (old_gap == new_gap) {
      current.length = next.new_end() - current.new_begin;
      continue;
    }
    const uint32_t shared = std::min(old_gap, new_gap);
    const Handover h = BestHandover(old_file, new_file, current, next, shared);
    current.length += h.forward;
    next.new_begin -= h.backward;
    next.old_begin -= h.backward;
    next.length += h.backward;
    path.push_back({current, old_gap - h.forward - h.backward, new_gap - h.forward - h.backward});
    current = next;
  }
  path.push_back({current, 0, 0});
  return path;
}

// Lays records over the path.
class Planner {
 public:
  Planner(Bytes old_file, Bytes new_file, const PlanOptions& options)
      : old_(old_file), new_(new_file), options_(options) {}

  std::vector<Record> Run(std::span<const Step> path) {
    for (std::size_t i = 0; i < path.size(); ++i) {
      const Step& step = path[i];
      const bool last = i + 1 == path.size();
      Paired(step.paired, last);
      if (step.old_extra || step.new_extra) {
        Open(step.paired.old_end(), step.paired.new_end());
        open_.old_size += step.old_extra;
        open_.new_size += step.new_extra;
        Close();
      }
    }
    Close();
    return std::move(records_);
  }

 private:
  void Paired(const Segment& s, bool last) {
    uint32_t i = 0;
    while (i < s.length) {
      const uint8_t* o = old_.data() + s.old_begin + i;
      const uint8_t* n = new_.data() + s.new_begin + i;
      const uint32_t equal = MatchLength(o, n, s.length - i);
      if (equal) {
        const bool at_end = last && i + equal == s.length;
        if (is_open_ && equal < options_.split_run && !at_end) {
          Grow(equal);
        } else {
          Close();
        }
        i += equal;
        continue;
      }
      uint32_t differ = 1;
      while (i + differ < s.length && o[differ] != n[differ]) ++differ;
      Open(s.old_begin + i, s.new_begin + i);
      Grow(differ);
      i += differ;
    }
  }

  void Open(uint32_t old_offset, uint32_t new_offset) {
    if (is_open_) return;
    open_ = {old_offset, new_offset, 0, 0};
    is_open_ = true;
  }
  void Grow(uint32_t pairs) {
    open_.old_size += pairs;
    open_.new_size += pairs;
  }
  void Close() {
    if (is_open_ && (open_.old_size || open_.new_size)) records_.push_back(open_);
    is_open_ = false;
  }

  Bytes old_;
  Bytes new_;
  const PlanOptions& options_;
  std::vector<Record> records_;
  Record open_;
  bool is_open_ = false;
};

}  // namespace

// An addition at the start of a non-empty old file is widened by one pair
// taken from what follows it.
void AvoidLeadingAddition(std::vector<Record>& records, std::size_t old_size) {
  if (records.empty() || old_size == 0) return;
  Record& first = records.front();
  if (first.old_offset != 0 || first.old_size != 0) return;
  if (records.size() > 1 && records[1].old_offset == 0 && records[1].new_offset == first.new_size) {
    Record& next = records[1];
    if (next.new_size == 0) {  // a removal right behind: one replacement
      first.old_size = next.old_size;
      records.erase(records.begin() + 1);
      return;
    }
    if (next.old_size == 0) {  // another addition: join it, then look again
      first.new_size += next.new_size;
      records.erase(records.begin() + 1);
      AvoidLeadingAddition(records, old_size);
      return;
    }
    next.old_offset += 1;
    next.new_offset += 1;
    next.old_size -= 1;
    next.new_size -= 1;
    if (next.old_size == 0 && next.new_size == 0) records.erase(records.begin() + 1);
  }
  first.old_size += 1;
  first.new_size += 1;
}

std::vector<Record> PlanStretch(Bytes old_stretch, Bytes new_stretch, std::span<const Segment> segments,
                                const PlanOptions& options) {
  const std::vector<Step> path = BuildPath(old_stretch, new_stretch, segments);
  return Planner(old_stretch, new_stretch, options).Run(path);
}

std::vector<Record> JoinRecords(std::span<const Record> records, uint32_t split_run) {
  std::vector<Record> out;
  for (const Record& r : records) {
    if (!out.empty() && JoinsPrevious(out.back(), r, split_run)) {
      Record& p = out.back();
      const uint32_t gap = r.old_offset - (p.old_offset + p.old_size);
      p.old_size += gap + r.old_size;
      p.new_size += gap + r.new_size;
      continue;
    }
    out.push_back(r);
  }
  return out;
}

std::vector<Record> PlanRecords(Bytes old_file, Bytes new_file, std::span<const Segment> segments,
                                const PlanOptions& options) {
  std::vector<Record> records = PlanStretch(old_file, new_file, segments, options);
  AvoidLeadingAddition(records, old_file.size());
  return records;
}

}  // namespace delta::detail
