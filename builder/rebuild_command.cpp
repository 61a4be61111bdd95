// stepwright-build apply OLD DELTA NEW and revert NEW DELTA OLD: the
// installer's own road for one file. The resource is decompressed by the
// package's Decompress, the file rebuilt by UpgradeFile or RevertFile, and
// the result judged by its size and CRC-32 as the upgrade run judges it.
#include <utime.h>

#include <cstdio>
#include <memory>

#include "builder/delta_commands.h"
#include "builder/delta_file.h"
#include "container/zipstore.h"
#include "release/release.h"

namespace builder {

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The decompressed block, owned as Decompress hands it over.
struct BlockFreer {
  void operator()(void* block) const {
    MemUnlock(block, 0);
    MemFree(block);
  }
};
using BlockPtr = std::unique_ptr<void, BlockFreer>;

int Rebuild(Direction direction, std::span<char* const> args) {
  const bool upgrade = direction == Direction::kUpgrade;
  if (args.size() != 3) {
    std::fprintf(stderr, upgrade ? "usage: stepwright-build apply OLD DELTA NEW\n"
                                 : "usage: stepwright-build revert NEW DELTA OLD\n");
    return 2;
  }
  const char* source_path = args[0];
  const char* delta_path = args[1];
  const char* target_path = args[2];

  const auto bytes = container::ReadWholeFile(delta_path);
  if (!bytes) {
    std::fprintf(stderr, "cannot read %s\n", delta_path);
    return 1;
  }
  const auto delta = DecodeDeltaFile(*bytes);
  if (!delta) {
    std::fprintf(stderr, "%s is not a delta file: too short for its file entry\n", delta_path);
    return 1;
  }
  const FILEENTRY& entry = delta->entry;
  const uint32_t source_size = upgrade ? entry.dwOldSize : entry.dwNewSize;
  const uint32_t source_crc = upgrade ? entry.dwOldCksm : entry.dwNewCksm;
  const uint32_t target_size = upgrade ? entry.dwNewSize : entry.dwOldSize;
  const uint32_t target_crc = upgrade ? entry.dwNewCksm : entry.dwOldCksm;

  PVOID raw_block = nullptr;
  ULONG stream_size = 0;
  const BYTE decoded = Decompress(const_cast<uint8_t*>(delta->resource.data()),
                                  static_cast<ULONG>(delta->resource.size()), &raw_block, &stream_size);
  const BlockPtr block(raw_block);
  if (!decoded) {
    std::fprintf(stderr, "%s: the compressed delta stream does not decode\n", delta_path);
    return 1;
  }

  FilePtr source(std::fopen(source_path, "rb"));
  if (!source) {
    std::fprintf(stderr, "cannot read %s\n", source_path);
    return 1;
  }
  FilePtr target(std::fopen(target_path, "w+b"));
  if (!target) {
    std::fprintf(stderr, "cannot write %s\n", target_path);
    return 1;
  }

  const std::span<uint8_t> stream(static_cast<uint8_t*>(block.get()), stream_size);
  const bool applied = ApplyStream(direction, source.get(), target.get(), stream, entry);
  std::fflush(target.get());
  const uint32_t size = GetFileSize2(target.get());
  const uint32_t crc = GetFileChecksum(target.get());
  const bool ok = applied && size == target_size && crc == target_crc && !std::ferror(target.get());
  if (std::fclose(target.release()) != 0 || !ok) {
    if (!applied && (GetFileSize2(source.get()) != source_size || GetFileChecksum(source.get()) != source_crc))
      std::fprintf(stderr, "%s is not the file this delta was made from: it should have %u bytes, CRC-32 %08x\n",
                   source_path, source_size, source_crc);
    else if (!applied)
      std::fprintf(stderr, "%s: the delta stream is damaged and cannot be applied\n", delta_path);
    else
      std::fprintf(stderr, "%s: rebuilt with %u bytes, CRC-32 %08x; the delta expects %u bytes, CRC-32 %08x\n",
                   target_path, size, crc, target_size, target_crc);
    std::remove(target_path);
    return 1;
  }

  const int32_t date = static_cast<int32_t>(upgrade ? entry.dwNewDate : entry.dwOldDate);
  const struct utimbuf times{date, date};
  ::utime(target_path, &times);
  std::printf("%s: %u bytes, CRC-32 %08x\n", target_path, size, crc);
  return 0;
}

}  // namespace

int RunApply(std::span<char* const> args) { return Rebuild(Direction::kUpgrade, args); }
int RunRevert(std::span<char* const> args) { return Rebuild(Direction::kRevert, args); }

}  // namespace builder
