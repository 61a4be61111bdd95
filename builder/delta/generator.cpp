// The generator: one alignment of the two files, the records planned over
// it, groups of nearby records planned again by what they cost after
// implode, the stream written. Identical files give the one all-zero record.
#include <cstring>

#include "builder/delta/internal.h"

namespace delta {

Stream Generate(std::span<const uint8_t> old_file, std::span<const uint8_t> new_file) {
  return detail::GenerateWith(old_file, new_file, {});
}

namespace detail {

Stream GenerateWith(Bytes old_file, Bytes new_file, const GenerateOptions& options) {
  const bool same = old_file.size() == new_file.size() &&
                    (old_file.empty() || std::memcmp(old_file.data(), new_file.data(), old_file.size()) == 0);
  if (same) return *Serialize(old_file, new_file, {});

  const std::vector<Segment> segments = AlignBySuffixes(old_file, new_file, {});
  const ReplanOptions& replanning = options.replanning;
  if (options.replan) {
    // Planned finely, so that each group holds one change, planned again,
    // then joined into the records the plain plan would have made.
    const std::vector<Record> fine = PlanRecords(old_file, new_file, segments, {replanning.group_gap});
    const std::vector<Record> replanned =
        JoinRecords(Replan(old_file, new_file, fine, replanning), replanning.joined.split_run);
    if (std::optional<Stream> stream = Serialize(old_file, new_file, replanned)) return std::move(*stream);
  }
  const std::vector<Record> planned = PlanRecords(old_file, new_file, segments, replanning.joined);
  if (std::optional<Stream> stream = Serialize(old_file, new_file, planned)) return std::move(*stream);

  // Not reached while the planners keep to Serialize's rules; a whole-file
  // replacement is always valid.
  const Record whole{0, 0, static_cast<uint32_t>(old_file.size()), static_cast<uint32_t>(new_file.size())};
  return *Serialize(old_file, new_file, {&whole, 1});
}

}  // namespace detail

}  // namespace delta
