/*
** Stored ZIP archives: just enough of the format for a resource container.
** Every entry is stored (method 0), so an entry's bytes lie in the file as
** they are and a reader can hand out views of them.  Offsets in the
** directory are offsets in the whole file, prefix included, which is what
** zip tools expect of an archive appended to an executable.
*/
#include "container/zipstore.h"

#include "container/zipformat.h"

#include <libdeflate.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>

namespace container {
namespace {

using namespace zipformat;

uint16_t Get16(std::span<const uint8_t> b, std::size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }
uint32_t Get32(std::span<const uint8_t> b, std::size_t at) {
  return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}

std::optional<std::size_t> EndRecordOf(std::span<const uint8_t> image) {
  if (image.size() < kEndSize) return std::nullopt;
  // Followed only by its comment: search back over the longest comment
  // possible.
  const std::size_t lowest = image.size() > kEndSize + kMaxComment ? image.size() - kEndSize - kMaxComment : 0;
  for (std::size_t end = image.size() - kEndSize;; --end) {
    if (Get32(image, end) == kEndSig && end + kEndSize + Get16(image, end + 20) == image.size()) return end;
    if (end == lowest) return std::nullopt;
  }
}

}  // namespace

std::string ResourceName(uint32_t type, uint32_t id) { return std::to_string(type) + "/" + std::to_string(id); }

std::optional<std::pair<uint32_t, uint32_t>> ParseResourceName(std::string_view name) {
  const auto slash = name.find('/');
  // Both parts must be non-empty, since the leading-zero check below reads the first character of
  // each without another test.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == name.size()) return std::nullopt;
  uint32_t type = 0, id = 0;
  const char* first = name.data();
  const char* mid = first + slash;
  const char* last = first + name.size();
  // A zero may only stand alone. In "9/01" the second part starts with '0' and does not end there,
  // so it is refused, while "0/0" passes.
  for (const char* p : {first, mid + 1})
    if (*p == '0' && (p + 1 != (p == first ? mid : last))) return std::nullopt;  // a leading zero
  auto r1 = std::from_chars(first, mid, type);
  auto r2 = std::from_chars(mid + 1, last, id);
  // from_chars takes no sign or space for an unsigned type and reports overflow in ec, which
  // refuses "99999999999/1". The ptr comparisons demand that each part is used up, which refuses
  // "9/1x".
  if (r1.ec != std::errc() || r1.ptr != mid || r2.ec != std::errc() || r2.ptr != last) return std::nullopt;
  return std::make_pair(type, id);
}

// Passing an earlier result as start continues the sum over a further piece.
uint32_t ByteSum(std::span<const uint8_t> bytes, uint32_t start) {
  uint32_t sum = start;
  for (uint8_t b : bytes) sum += b;
  return sum;
}

std::optional<std::size_t> ZipReader::FindEndRecord(std::span<const uint8_t> image) { return EndRecordOf(image); }

std::optional<ZipReader> ZipReader::OpenAppended(std::span<const uint8_t> image) {
  if (auto reader = Open(image)) return reader;
  // The directory's size and offset tell where an archive that counts from
  // its own start begins.
  const std::optional<std::size_t> end = FindEndRecord(image);
  if (!end) return std::nullopt;
  // Held in 64 bits so that the sum of two 32-bit fields cannot wrap before it is compared.
  const uint64_t dirSize = Get32(image, *end + 12), dirOffset = Get32(image, *end + 16);
  if (dirSize + dirOffset > *end) return std::nullopt;
  // Taking the directory to end where the end record begins gives the start. One entry "9/1" of 7
  // bytes has dirOffset 40 and dirSize 49; behind 27 bytes of program the end record lies at 116,
  // and 116 - 49 - 40 = 27.
  const std::size_t start = std::size_t(*end - dirSize - dirOffset);
  auto reader = Open(image.subspan(start));
  if (!reader) return std::nullopt;
  // The entries' views already point into the same memory, so only the image and the two offsets
  // change to whole-image terms. They must change together, as StoredSum reads image_ at
  // sum_offset_.
  reader->image_ = image;
  reader->archive_offset_ += start;
  if (reader->sum_offset_) *reader->sum_offset_ += start;
  return reader;
}

std::optional<StoredDirectory> ReadStoredDirectory(std::span<const uint8_t> image, std::string* why) {
  auto refuse = [why](std::string reason) -> std::optional<StoredDirectory> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  if (image.size() < kEndSize) return refuse("no archive: too short for its end record");
  const std::optional<std::size_t> found = EndRecordOf(image);
  if (!found) return refuse("no archive at the end of the file");
  const std::size_t end = *found;
  const uint16_t count = Get16(image, end + 10);
  const uint32_t dirSize = Get32(image, end + 12);
  const uint32_t dirOffset = Get32(image, end + 16);
  const uint16_t commentLen = Get16(image, end + 20);
  if (dirOffset > end || dirSize > end - dirOffset) return refuse("the archive's directory lies outside the file");

  StoredDirectory dir;
  if (commentLen == kSumSize) dir.sumOffset = end + kEndSize;
  dir.entries.reserve(count);
  std::size_t at = dirOffset;
  const std::size_t dirEnd = std::size_t(dirOffset) + dirSize;
  std::size_t firstLocal = dirOffset;
  // The first entry that is at fault and why; a name repeated before it
  // is what an entry-by-entry reading would have refused first.
  std::string fault;
  for (unsigned i = 0; i < count; ++i) {
    const auto entry = [i] { return "directory entry " + std::to_string(i + 1); };
    if (dirEnd - at < kCentralSize || Get32(image, at) != kCentralSig) {
      fault = entry() + " is damaged";
      break;
    }
    const uint16_t method = Get16(image, at + 10);
    const uint32_t packed = Get32(image, at + 20);
    const uint32_t size = Get32(image, at + 24);
    const uint16_t nameLen = Get16(image, at + 28);
    const uint16_t extraLen = Get16(image, at + 30);
    const uint16_t noteLen = Get16(image, at + 32);
    const uint32_t local = Get32(image, at + 42);
    const std::size_t recordLen = kCentralSize + nameLen + extraLen + noteLen;
    if (dirEnd - at < recordLen) {
      fault = entry() + " runs past the directory";
      break;
    }
    if (method != 0 || packed != size) {
      fault = entry() + " is compressed; resources are stored";
      break;
    }
    const std::string_view name(reinterpret_cast<const char*>(image.data() + at + kCentralSize), nameLen);
    const uint32_t crc = Get32(image, at + 16);
    at += recordLen;
    // The local header repeats the name and may carry its own extra field.
    if (local > dirOffset || dirOffset - local < kLocalSize || Get32(image, local) != kLocalSig) {
      fault = entry() + " points to no local header";
      break;
    }
    const std::size_t dataAt = std::size_t(local) + kLocalSize + Get16(image, local + 26) + Get16(image, local + 28);
    if (dataAt > dirOffset || dirOffset - dataAt < size) {
      fault = entry() + " has its bytes outside the archive";
      break;
    }
    firstLocal = std::min<std::size_t>(firstLocal, local);
    // Both headers state the entry's CRC-32; an entry whose two disagree
    // cannot be intact whatever its bytes.
    dir.entries.push_back(StoredEntry{name, image.subspan(dataAt, size),
                                      Get32(image, local + 14) == crc ? std::optional<uint32_t>(crc) : std::nullopt});
  }
  // A resource must have one set of bytes, not the last of several: the
  // earliest entry whose name came before.  Names are grouped by a hash
  // (numbers sort faster than texts) and compared only within a group.
  const auto hashOf = [](std::string_view name) {
    uint64_t hash = 0xcbf29ce484222325u;  // FNV-1a
    for (const char c : name) hash = (hash ^ uint8_t(c)) * 0x100000001b3u;
    return hash;
  };
  std::vector<std::pair<uint64_t, uint32_t>> byHash(dir.entries.size());
  for (uint32_t k = 0; k < byHash.size(); ++k) byHash[k] = {hashOf(dir.entries[k].name), k};
  std::sort(byHash.begin(), byHash.end());
  std::optional<uint32_t> repeated;
  for (std::size_t first = 0; first < byHash.size();) {
    std::size_t last = first + 1;
    while (last < byHash.size() && byHash[last].first == byHash[first].first) ++last;
    // The group's entries in directory order: each one is checked against
    // those before it.
    for (std::size_t j = first + 1; j < last; ++j)
      for (std::size_t i = first; i < j; ++i)
        if (dir.entries[byHash[i].second].name == dir.entries[byHash[j].second].name) {
          if (!repeated || byHash[j].second < *repeated) repeated = byHash[j].second;
          break;
        }
    first = last;
  }
  if (repeated) return refuse("two entries are named \"" + std::string(dir.entries[*repeated].name) + "\"");
  if (!fault.empty()) return refuse(std::move(fault));
  dir.archiveOffset = firstLocal;
  return dir;
}

bool Intact(const StoredEntry& entry) {
  return entry.crc && uint32_t(libdeflate_crc32(0, entry.bytes.data(), entry.bytes.size())) == *entry.crc;
}

std::optional<ZipReader> ZipReader::Open(std::span<const uint8_t> image, std::string* why) {
  auto dir = ReadStoredDirectory(image, why);
  if (!dir) return std::nullopt;
  ZipReader reader;
  reader.image_ = image;
  reader.sum_offset_ = dir->sumOffset;
  reader.archive_offset_ = dir->archiveOffset;
  for (const StoredEntry& entry : dir->entries) {
    reader.entries_.emplace(std::string(entry.name), entry.bytes);
    reader.crcs_.emplace(std::string(entry.name), entry.crc);
  }
  return reader;
}

std::optional<std::span<const uint8_t>> ZipReader::Find(std::string_view name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool ZipReader::Intact(std::string_view name) const {
  auto entry = entries_.find(name);
  auto crc = crcs_.find(name);
  if (entry == entries_.end() || crc == crcs_.end()) return false;
  return container::Intact(StoredEntry{name, entry->second, crc->second});
}

std::optional<uint32_t> ZipReader::StoredSum() const {
  if (!sum_offset_) return std::nullopt;
  return Get32(image_, *sum_offset_);
}

std::optional<std::vector<uint8_t>> ReadWholeFile(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return std::nullopt;
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  // fread returns 0 both at the end and on an error, and only ferror tells them apart. A partly
  // read file is dropped, while an empty file gives an empty vector.
  if (std::ferror(f.get())) return std::nullopt;
  return bytes;
}

}  // namespace container
