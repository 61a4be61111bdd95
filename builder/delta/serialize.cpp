// Writing a list of records as a delta stream: heads in the installer's
// layout, payloads (XOR over the shorter side, then the longer side's own
// bytes), and the end markers (offset and size 0 on the side that has
// already ended). The list is checked first against everything the
// installer relies on, so a stream that is written also applies.
#include <algorithm>
#include <cstring>

#include "builder/delta/generator.h"
#include "builder/le32.h"

namespace delta {

namespace {

using builder::PutLE32;

bool Equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

bool Applies(std::span<const uint8_t> old_file, std::span<const uint8_t> new_file, std::span<const Record> records) {
  uint64_t old_pos = 0;
  uint64_t new_pos = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    if (r.old_size == 0 && r.new_size == 0) return false;
    if (r.old_offset < old_pos || r.new_offset < new_pos) return false;
    const uint64_t gap = r.old_offset - old_pos;
    if (r.new_offset - new_pos != gap) return false;
    if (uint64_t{r.old_offset} + r.old_size > old_file.size()) return false;
    if (uint64_t{r.new_offset} + r.new_size > new_file.size()) return false;
    if (!Equal(old_file.subspan(old_pos, gap), new_file.subspan(new_pos, gap))) return false;
    // Backwards an old offset and size of 0 end the list; forwards, after
    // the first head, a new offset and size of 0 do. Only a record at the
    // end of that file may look like it.
    if (r.old_size == 0 && r.old_offset == 0 && !old_file.empty()) return false;
    if (i > 0 && r.new_size == 0 && r.new_offset == 0 && !new_file.empty()) return false;
    old_pos = uint64_t{r.old_offset} + r.old_size;
    new_pos = uint64_t{r.new_offset} + r.new_size;
  }
  return Equal(old_file.subspan(old_pos), new_file.subspan(new_pos));
}

}  // namespace

std::optional<Stream> Serialize(std::span<const uint8_t> old_file, std::span<const uint8_t> new_file,
                                std::span<const Record> records) {
  if (old_file.size() > kMaxFileSize || new_file.size() > kMaxFileSize) return std::nullopt;
  if (!Applies(old_file, new_file, records)) return std::nullopt;

  Stream stream;
  if (records.empty()) {
    stream.bytes.assign(kHeadSize, 0);
    stream.record_count = 1;
    return stream;
  }

  std::size_t total = 0;
  for (const Record& r : records) total += kHeadSize + std::max(r.old_size, r.new_size);
  stream.bytes.reserve(total);

  const auto old_size = static_cast<uint32_t>(old_file.size());
  const auto new_size = static_cast<uint32_t>(new_file.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    const bool old_ended = r.old_size == 0 && r.old_offset == old_size;
    const bool new_ended = r.new_size == 0 && r.new_offset == new_size;
    PutLE32(stream.bytes, static_cast<uint32_t>(i));
    PutLE32(stream.bytes, old_ended ? 0 : r.old_offset);
    PutLE32(stream.bytes, new_ended ? 0 : r.new_offset);
    PutLE32(stream.bytes, r.old_size);
    PutLE32(stream.bytes, r.new_size);

    const uint8_t* o = old_file.data() + r.old_offset;
    const uint8_t* n = new_file.data() + r.new_offset;
    const uint32_t paired = std::min(r.old_size, r.new_size);
    for (uint32_t k = 0; k < paired; ++k) stream.bytes.push_back(o[k] ^ n[k]);
    if (r.old_size > paired) stream.bytes.insert(stream.bytes.end(), o + paired, o + r.old_size);
    if (r.new_size > paired) stream.bytes.insert(stream.bytes.end(), n + paired, n + r.new_size);
  }
  stream.record_count = static_cast<uint32_t>(records.size());
  return stream;
}

}  // namespace delta
