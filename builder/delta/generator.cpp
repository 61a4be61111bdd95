// The generator: one alignment of the two files, the records planned over
// it, the stream written. Identical files give the one all-zero record.
#include <cstring>

#include "builder/delta/internal.h"

namespace delta {

Stream Generate(std::span<const uint8_t> old_file, std::span<const uint8_t> new_file, const ProgressFn& progress) {
  auto report = [&](double done) {
    if (progress) progress(done);
  };
  const bool same = old_file.size() == new_file.size() &&
                    (old_file.empty() || std::memcmp(old_file.data(), new_file.data(), old_file.size()) == 0);
  if (same) return *Serialize(old_file, new_file, {});

  report(0);
  const std::vector<detail::Segment> segments = detail::AlignBySuffixes(old_file, new_file, {});
  report(0.7);
  const std::vector<Record> records = detail::PlanRecords(old_file, new_file, segments, {});
  report(0.9);
  std::optional<Stream> stream = Serialize(old_file, new_file, records);
  report(1);
  if (stream) return std::move(*stream);

  // Not reached while the planner keeps to Serialize's rules; a whole-file
  // replacement is always valid.
  const Record whole{0, 0, static_cast<uint32_t>(old_file.size()), static_cast<uint32_t>(new_file.size())};
  return *Serialize(old_file, new_file, {&whole, 1});
}

}  // namespace delta
