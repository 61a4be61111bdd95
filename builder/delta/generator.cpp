// The generator's choice: one alignment, several record plans over it, and
// the plan whose imploded stream is smallest. Identical files give the one
// all-zero record; a file pair the alignment finds nothing in gives one
// record that replaces the whole file.
#include <algorithm>
#include <cstring>

#include "builder/delta/internal.h"
#include "dcl/dcl.h"

namespace delta {

namespace {

// Equal runs at which a record is ended, tried in turn.
constexpr uint32_t kSplitRuns[] = {512, 2048, 8192};

std::size_t PackedSize(const Stream& stream) { return dcl::ImplodedSize(stream.bytes); }

}  // namespace

Stream Generate(std::span<const uint8_t> old_file, std::span<const uint8_t> new_file) {
  const bool same = old_file.size() == new_file.size() &&
                    (old_file.empty() || std::memcmp(old_file.data(), new_file.data(), old_file.size()) == 0);
  if (same) return *Serialize(old_file, new_file, {});

  const std::vector<detail::Segment> segments = detail::AlignBySuffixes(old_file, new_file, {});

  std::optional<Stream> best;
  std::size_t best_size = 0;
  for (const uint32_t split_run : kSplitRuns) {
    const std::vector<Record> records = detail::PlanRecords(old_file, new_file, segments, {split_run});
    std::optional<Stream> stream = Serialize(old_file, new_file, records);
    if (!stream) continue;
    const std::size_t size = PackedSize(*stream);
    if (!best || size < best_size) {
      best = std::move(stream);
      best_size = size;
    }
  }
  if (best) return std::move(*best);

  // Not reached while the planner keeps to Serialize's rules; a whole-file
  // replacement is always valid.
  const Record whole{0, 0, static_cast<uint32_t>(old_file.size()), static_cast<uint32_t>(new_file.size())};
  return *Serialize(old_file, new_file, {&whole, 1});
}

}  // namespace delta
