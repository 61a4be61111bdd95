/*
** The delta generator: from the bytes of a file's old and new release, the
** decompressed delta stream that the installer's UpgradeFile turns the old
** file into the new one with, and its RevertFile the new one back into the
** old one.
**
** Offers
**   - Generate: the stream and its record count.  It aligns the files by
**     their suffix array, plans records over the alignment, then plans each
**     group of nearby records again several ways (a byte-level edit script,
**     the group carried as removal and insertion, pairings split where
**     their XOR costs more) and keeps, group by group, the way whose bytes
**     implode smallest where they stand in the stream (the form the package
**     carries).  Groups are planned on all cores; the stream does not
**     depend on how many there are.
**   - MemoryNeeded: what Generate takes beyond the two files; it refuses
**     work the machine has not the memory for.
**   - Record, Serialize: one record's stretches, and the stream of a list of
**     records with the stream's end markers written in.  Serialize refuses a
**     list that the installer would not apply back to the same two files.
**
** Leaves to others: compressing and framing the stream, the file entry
** (sizes, checksums, dates), and files of 4 GiB or more, which the format
** cannot describe (callers check MaxFileSize).
*/
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace delta {

// Size of a record head in the stream.
inline constexpr std::size_t kHeadSize = 20;
// Largest file the stream's 32-bit offsets can describe.
inline constexpr std::size_t kMaxFileSize = 0xFFFFFFFFu;

// One changed stretch: old_size bytes at old_offset of the old file became
// new_size bytes at new_offset of the new one.  Offsets are true positions;
// Serialize writes the end markers.
struct Record {
  uint32_t old_offset = 0;
  uint32_t new_offset = 0;
  uint32_t old_size = 0;
  uint32_t new_size = 0;
  bool operator==(const Record&) const = default;
};

struct Stream {
  std::vector<uint8_t> bytes;  // heads and payloads, back to back
  uint32_t record_count = 0;   // the file entry's dwTotalDeltas
};

// Told, at a few coarse points, the fraction of the work done (0 to 1). It
// is called on the generating thread.
using ProgressFn = std::function<void(double done)>;

// Both files must be smaller than kMaxFileSize.  A stream with no records
// (and no bytes) is a refusal: the machine has not MemoryNeeded available,
// or the suffix sorting failed.  The work uses up to `threads` threads (0:
// one per core); the stream is the same whatever their number.
Stream Generate(std::span<const uint8_t> old_file, std::span<const uint8_t> new_file, const ProgressFn& progress = {},
                unsigned threads = 0);

// Most memory Generate takes for files of these sizes on `threads` threads,
// beyond the files: the suffix array of the old file (4 bytes a byte, 8
// from 2 GiB; while it is sorted on several threads, up to 17), the stream,
// the alignment and the plans.
std::size_t MemoryNeeded(std::size_t old_size, std::size_t new_size, unsigned threads = 0);

// About the imploded size of `bytes` (4 KB dictionary, binary literals):
// below 1 MB exact; from there every eighth 64 KB block is imploded on its
// own, on up to `threads` threads, and the sum scaled up.  A block on its
// own lacks the window of bytes before it, so the estimate leans high by a
// few percent; where a file's parts differ much in how they pack, the
// sample can miss by more, so a caller decides only by a wide margin.
std::size_t PackedSizeEstimate(std::span<const uint8_t> bytes, unsigned threads = 0);

// The stream of `records`, which must ascend on both sides without
// overlapping, leave equal bytes of equal length between them, have no
// record with both sizes 0 and begin with no addition at offset 0 while the
// old file is not empty.  An empty list stands for identical files and gives
// the one all-zero record.  Empty when the list breaks any of these rules.
std::optional<Stream> Serialize(std::span<const uint8_t> old_file, std::span<const uint8_t> new_file,
                                std::span<const Record> records);

}  // namespace delta
