/*
** Test-only: real FILE streams around byte vectors, file entries for a pair
** of files, and UpgradeFile / RevertFile run the way the upgrade run calls
** them (a fresh temporary stream, the whole stream in memory).
*/
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <vector>

#include "engine/velta.h"

using ByteVector = std::vector<uint8_t>;

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// A temporary stream holding `bytes`, positioned at its start.
FilePtr StreamWith(std::span<const uint8_t> bytes);
// Everything in the stream, read from its start.
ByteVector ContentsOf(FILE* f);

ByteVector BytesOf(const char* text);
uint32_t Crc(std::span<const uint8_t> bytes);  // the standard CRC-32

// Operation 1 entry for the pair: sizes, CRC-32s and the record count.
FILEENTRY EntryFor(std::span<const uint8_t> old_file, std::span<const uint8_t> new_file, uint32_t total_deltas);

struct Rebuilt {
  BYTE result;
  ByteVector file;       // the temporary stream's contents
  long source_position;  // where the current copy's stream was left (-1 without one)
  BYTE summed;           // GetWrittenChecksum's result after the call
  ULONG written_cksm;    // and the checksum it gave
};

// Rebuilds forwards from `old_file` (or from no stream at all when it is null).
Rebuilt RunUpgrade(const ByteVector* old_file, std::span<const uint8_t> stream, FILEENTRY entry);
// Rebuilds backwards from `new_file` (or from no stream at all when it is null).
Rebuilt RunRevert(const ByteVector* new_file, std::span<const uint8_t> stream, FILEENTRY entry);
