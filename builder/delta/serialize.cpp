// Writing a list of records as a delta stream: heads in the installer's
// layout, payloads (XOR over the shorter side, then the longer side's own
// bytes), and the end markers (offset and size 0 on the side that has
// already ended). The list is checked first against everything the
// installer relies on, so a stream that is written also applies.
#include <algorithm>
#include <cstring>

#include "builder/delta/internal.h"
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
    if (!detail::KeepsClearOfEndMarkers(r, static_cast<uint32_t>(i), old_file.size(), new_file.size())) return false;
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

  for (std::size_t i = 0; i < records.size(); ++i)
    detail::AppendRecord(stream.bytes, static_cast<uint32_t>(i), records[i], old_file, new_file);
  stream.record_count = static_cast<uint32_t>(records.size());
  return stream;
}

namespace detail {

bool KeepsClearOfEndMarkers(const Record& r, uint32_t number, std::size_t old_size, std::size_t new_size) {
  // Backwards an old offset and size of 0 end the list; forwards, after
  // the first head, a new offset and size of 0 do. Only a record at the
  // end of that file may look like it.
  if (r.old_size == 0 && r.old_offset == 0 && old_size != 0) return false;
  if (number > 0 && r.new_size == 0 && r.new_offset == 0 && new_size != 0) return false;
  return true;
}

namespace {

void AppendHead(std::vector<uint8_t>& out, uint32_t number, const Record& r, std::size_t old_size,
                std::size_t new_size) {
  const bool old_ended = r.old_size == 0 && r.old_offset == old_size;
  const bool new_ended = r.new_size == 0 && r.new_offset == new_size;
  PutLE32(out, number);
  PutLE32(out, old_ended ? 0 : r.old_offset);
  PutLE32(out, new_ended ? 0 : r.new_offset);
  PutLE32(out, r.old_size);
  PutLE32(out, r.new_size);
}

}  // namespace

void AppendPayload(std::vector<uint8_t>& out, const Record& r, Bytes old_file, Bytes new_file, uint32_t from) {
  const uint8_t* o = old_file.data() + r.old_offset;
  const uint8_t* n = new_file.data() + r.new_offset;
  const uint32_t paired = std::min(r.old_size, r.new_size);
  if (paired > from) {
    // Sized first, so that the XOR runs as one loop over whole words.
    const std::size_t at = out.size();
    out.resize(at + (paired - from));
    uint8_t* const to = out.data() + at;
    for (uint32_t k = from; k < paired; ++k) to[k - from] = o[k] ^ n[k];
  }
  from = std::max(from, paired);
  if (r.old_size > from) out.insert(out.end(), o + from, o + r.old_size);
  if (r.new_size > from) out.insert(out.end(), n + from, n + r.new_size);
}

void AppendRecord(std::vector<uint8_t>& out, uint32_t number, const Record& r, Bytes old_file, Bytes new_file) {
  AppendHead(out, number, r, old_file.size(), new_file.size());
  AppendPayload(out, r, old_file, new_file, 0);
}

std::vector<uint8_t> StreamTail(Bytes old_file, Bytes new_file, std::span<const Record> records, uint32_t first_number,
                                std::size_t limit) {
  // Walks back to the record the tail starts in, then writes forwards.
  std::size_t first = records.size();
  std::size_t total = 0;
  while (first > 0 && total < limit) {
    --first;
    total += kHeadSize + std::max(records[first].old_size, records[first].new_size);
  }
  std::vector<uint8_t> out;
  out.reserve(std::min(total, limit + kHeadSize));
  std::size_t skip = total > limit ? total - limit : 0;
  for (std::size_t i = first; i < records.size(); ++i) {
    const Record& r = records[i];
    const auto number = static_cast<uint32_t>(first_number + i);
    if (skip >= kHeadSize) {
      AppendPayload(out, r, old_file, new_file, static_cast<uint32_t>(skip - kHeadSize));
    } else {
      std::vector<uint8_t> head;
      AppendHead(head, number, r, old_file.size(), new_file.size());
      out.insert(out.end(), head.begin() + static_cast<long>(skip), head.end());
      AppendPayload(out, r, old_file, new_file, 0);
    }
    skip = 0;
  }
  return out;
}

}  // namespace detail

}  // namespace delta
