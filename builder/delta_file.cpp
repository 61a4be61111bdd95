// The builder's delta file and the bridge to the installer's applier
// (delta_file.h).
#include "builder/delta_file.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "builder/le32.h"
#include "container/zipwriter.h"
#include "engine/velta.h"

namespace builder {

// Splits a delta file into its entry and resource, and proves a decompressed stream by running the
// installer's applier over host files and comparing the result with the bytes wanted. CheckRebuild
// drives ApplyStream, which picks the applier's function by direction. The decoded resource is a
// view into the input, so those bytes must outlive the DeltaFile.
std::optional<DeltaFile> DecodeDeltaFile(std::span<const uint8_t> bytes) {
  if (bytes.size() < kFileEntrySize) return std::nullopt;
  DeltaFile file;
  uint32_t* fields[] = {&file.entry.dwOperand, &file.entry.dwOldSize, &file.entry.dwNewSize, &file.entry.dwOldCksm,
                        &file.entry.dwNewCksm, &file.entry.dwOldDate, &file.entry.dwNewDate, &file.entry.dwTotalDeltas};
  // The array keeps the stored order, so field i comes from byte 4 * i: dwNewSize, at index 2, is
  // read from bytes 8 to 11.
  for (std::size_t i = 0; i < std::size(fields); ++i) *fields[i] = GetLE32(bytes, 4 * i);
  file.resource = bytes.subspan(kFileEntrySize);
  return file;
}

uint32_t Crc32(std::span<const uint8_t> bytes) { return container::Crc32(bytes); }

bool ApplyStream(Direction direction, FILE* source, FILE* target, std::span<uint8_t> stream, FILEENTRY entry) {
  const auto apply = direction == Direction::kUpgrade ? UpgradeFile : RevertFile;
  // The applier gets the address of this call's own copy, so the caller's entry cannot change.
  return apply(source, target, stream.data(), static_cast<ULONG>(stream.size()), &entry) == TRUE;
}

std::string CheckRebuild(Direction direction, FILE* source, std::span<uint8_t> stream, const FILEENTRY& entry,
                         std::span<const uint8_t> wanted) {
  static std::mutex applier;
  const std::lock_guard turn(applier);
  auto system = [](const char* what) { return std::string(what) + ": " + std::strerror(errno ? errno : EIO); };
  errno = 0;
  std::unique_ptr<FILE, int (*)(FILE*)> target(std::tmpfile(), std::fclose);
  if (!target) return system("cannot create the check's temporary file");
  const bool applied = ApplyStream(direction, source, target.get(), stream, entry);
  // Tested before `applied`, so that a full disk is reported as a write error and not as a refused
  // stream.
  if (std::fflush(target.get()) != 0 || std::ferror(target.get()))
    return system("cannot write the check's temporary file");
  if (!applied) return "the installer's applier refuses the stream";
  std::rewind(target.get());
  std::vector<uint8_t> block(1 << 16);
  std::size_t at = 0;
  // The length test comes first and keeps memcmp inside `wanted`. Extra bytes fail here; a file
  // that ends early fails only at the size comparison below.
  for (std::size_t n; (n = std::fread(block.data(), 1, block.size(), target.get())) > 0; at += n)
    if (at + n > wanted.size() || std::memcmp(block.data(), wanted.data() + at, n) != 0)
      return "the rebuilt file differs";
  if (std::ferror(target.get())) return system("cannot read the check's temporary file");
  if (at != wanted.size()) return "the rebuilt file differs";
  return {};
}

}  // namespace builder
