/*
** The builder's delta file for one file (see delta_commands.h): reading and
** writing its 32-byte file entry, and running the installer's delta
** application over host files.
*/
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "builder/writer/writer.h"  // EncodeFileEntry
#include "package/package.h"

namespace builder {

inline constexpr std::size_t kFileEntrySize = sizeof(FILEENTRY);

struct DeltaFile {
  FILEENTRY entry;
  std::span<const uint8_t> resource;  // stated size, then the implode stream
};

// Splits a delta file; empty when it is too short to hold a file entry.
std::optional<DeltaFile> DecodeDeltaFile(std::span<const uint8_t> bytes);

uint32_t Crc32(std::span<const uint8_t> bytes);

enum class Direction { kUpgrade, kRevert };

// UpgradeFile or RevertFile from `source` into `target` (open for reading
// and writing, empty), over the decompressed `stream`.
bool ApplyStream(Direction direction, FILE* source, FILE* target, std::span<uint8_t> stream, FILEENTRY entry);

// Empty when the installer's applier rebuilds exactly `wanted` from
// `source` (at its start; null: from the stream alone) and `stream`, through
// a temporary file; otherwise why not. The applier keeps state of its own,
// so calls from several threads take turns.
std::string CheckRebuild(Direction direction, FILE* source, std::span<uint8_t> stream, const FILEENTRY& entry,
                         std::span<const uint8_t> wanted);

}  // namespace builder
