/*
** The resource container's writer: ZipWriter builds a stored archive in
** memory behind any prefix (the executable) and writes it out with the
** package sum stamped (zipstore.h has the format and the reader).
*/
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "container/zipstore.h"

namespace container {

// The standard CRC-32 (zip's, zlib's) of a view, continuing from crc.
uint32_t Crc32(std::span<const uint8_t> bytes, uint32_t crc = 0);

class ZipWriter {
 public:
  // The bytes that stand before the archive (an executable, or nothing).
  explicit ZipWriter(std::vector<uint8_t> prefix = {});

  // Adds or replaces an entry.
  void Add(std::string name, std::span<const uint8_t> bytes);
  void Add(uint32_t type, uint32_t id, std::span<const uint8_t> bytes) { Add(ResourceName(type, id), bytes); }
  bool Has(std::string_view name) const;
  void Remove(std::string_view name);
  std::optional<std::span<const uint8_t>> Get(std::string_view name) const;
  const std::map<std::string, std::vector<uint8_t>, std::less<>>& Entries() const { return entries_; }

  // The whole file: prefix, entries in name order, central directory, end
  // record with the package sum as its comment.
  std::vector<uint8_t> Finish() const;
  // The size Finish() will have. The archive's offsets and sizes are 32-bit
  // and its entry count 16-bit: an image past either limit cannot be read
  // back, so a writer checks these before it calls Finish().
  uint64_t FinishedSize() const;
  static constexpr std::size_t kMaxEntries = 0xFFFF;
  static constexpr uint64_t kMaxImage = UINT32_MAX;
  // Finish() written to a host path; false when it cannot be written.
  bool WriteFile(const std::string& path) const;

 private:
  std::vector<uint8_t> prefix_;
  std::map<std::string, std::vector<uint8_t>, std::less<>> entries_;
};

}  // namespace container
