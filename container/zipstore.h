/*
** The resource container: a stored (uncompressed) ZIP archive, usually
** appended to an executable.  Each resource is one entry named "TYPE/ID" in
** decimal ("9/1", "1001/1026"), so that ordinary zip tools can list a
** package.  The archive comment is four bytes: the package sum, the byte sum
** modulo 2^32 of every byte of the whole file except those four.
**
** ZipReader reads a whole file image (a view the caller keeps alive) and
** hands out views of entries; the writer is apart (zipwriter.h), so that a
** program that only reads links nothing of it.
*/
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace container {

std::string ResourceName(uint32_t type, uint32_t id);
// Parses "TYPE/ID" as ResourceName writes it (decimal, no sign, no leading
// zero); empty for any other name, which no (type, id) can reach.
std::optional<std::pair<uint32_t, uint32_t>> ParseResourceName(std::string_view name);

// Byte sum of a view, modulo 2^32.
uint32_t ByteSum(std::span<const uint8_t> bytes, uint32_t start = 0);

inline constexpr std::size_t kSumSize = 4;

// One entry of a stored archive's directory, as views into the image.
struct StoredEntry {
  std::string_view name;
  std::span<const uint8_t> bytes;
  std::optional<uint32_t> crc;  // empty where the two headers disagree
};

// Whether the entry's bytes have the CRC-32 that both its headers state.
bool Intact(const StoredEntry& entry);

// The directory of the archive at the end of the image, entries in
// directory order.  It refuses (empty, with the reason in *why when given)
// what ZipReader::Open refuses, for the first entry at fault: a reader
// that keeps its own index of the entries (the program's resources) needs
// no map of names.
struct StoredDirectory {
  std::vector<StoredEntry> entries;
  std::optional<std::size_t> sumOffset;  // of the package sum, when the comment is four bytes
  std::size_t archiveOffset = 0;         // the prefix's size
};
std::optional<StoredDirectory> ReadStoredDirectory(std::span<const uint8_t> image, std::string* why = nullptr);

class ZipReader {
 public:
  // Finds the archive at the end of the image. Fails (empty, with the
  // reason in *why when given) when there is none, when its directory does
  // not fit the image, names a compressed entry or names one entry twice:
  // a resource must have one set of bytes, not the last of several.
  static std::optional<ZipReader> Open(std::span<const uint8_t> image, std::string* why = nullptr);
  // The same, and failing that an archive appended by plain concatenation,
  // whose offsets count from its own start; ArchiveOffset and
  // StoredSumOffset are then still offsets in the whole image.
  static std::optional<ZipReader> OpenAppended(std::span<const uint8_t> image);

  std::optional<std::span<const uint8_t>> Find(std::string_view name) const;
  // Whether the entry's bytes have the CRC-32 that both its headers state.
  bool Intact(std::string_view name) const;
  const std::map<std::string, std::span<const uint8_t>, std::less<>>& Entries() const { return entries_; }

  // The stored package sum and its offset in the image (the last four bytes
  // of the archive comment); empty when the comment is not four bytes long.
  std::optional<uint32_t> StoredSum() const;
  std::optional<std::size_t> StoredSumOffset() const { return sum_offset_; }
  // Offset of the archive's first byte in the image (the prefix's size).
  std::size_t ArchiveOffset() const { return archive_offset_; }

 private:
  std::span<const uint8_t> image_;
  std::map<std::string, std::span<const uint8_t>, std::less<>> entries_;
  std::map<std::string, std::optional<uint32_t>, std::less<>> crcs_;  // empty where the headers disagree
  std::optional<std::size_t> sum_offset_;
  std::size_t archive_offset_ = 0;

  // Offset of the end record: the last thing in the image but its comment.
  static std::optional<std::size_t> FindEndRecord(std::span<const uint8_t> image);
};

// Reads a whole host file; empty on failure.
std::optional<std::vector<uint8_t>> ReadWholeFile(const std::string& path);

}  // namespace container
