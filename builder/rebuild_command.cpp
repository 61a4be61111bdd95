// stepwright-build apply OLD DELTA NEW and revert NEW DELTA OLD: the
// installer's own road for one file. The resource is decompressed by the
// package's Decompress, the file rebuilt by UpgradeFile or RevertFile, and
// the result judged by its size and CRC-32 as the upgrade run judges it.
// What a delta states is checked against what its stream can produce before
// anything is decompressed or written.
#include <cerrno>
#include <cstdio>
#include <memory>

#include "builder/cli.h"
#include "builder/delta_commands.h"
#include "builder/delta_file.h"
#include "builder/le32.h"
#include "builder/writer/unpack.h"
#include "builder/safe_file.h"
#include "release/release.h"

namespace builder {

namespace {

const CommandSyntax kApply{"apply", "OLD DELTA NEW",
                           "Rebuild the new file from OLD and DELTA, checked against its size and CRC-32.", 3, 3};
const CommandSyntax kRevert{"revert", "NEW DELTA OLD",
                            "Rebuild the old file from NEW and DELTA, checked against its size and CRC-32.", 3, 3};

// The decompressed block, owned as Decompress hands it over.
struct BlockFreer {
  void operator()(void* block) const {
    MemUnlock(block, 0);
    MemFree(block);
  }
};
using BlockPtr = std::unique_ptr<void, BlockFreer>;

// Why this delta cannot be applied in this direction, or empty.
std::string Refusal(Direction direction, const FILEENTRY& entry) {
  const bool upgrade = direction == Direction::kUpgrade;
  switch (entry.dwOperand) {
    case OP_UPGRADE:
    case kOperationAdded:  // built from the stream alone both ways
      return {};
    case OP_REPLACE:
      if (upgrade) return {};
      return "the delta replaces the file whole (operation 2); its old file comes back from a backup, not from the "
             "delta";
    case OP_WITHDRAW: return "the delta withdraws the file (operation 4); there is nothing to rebuild";
    default: return "the delta's operation " + std::to_string(entry.dwOperand) + " is not one of 1, 2, 3 and 4";
  }
}

int Rebuild(Direction direction, std::span<char* const> args) {
  const bool upgrade = direction == Direction::kUpgrade;
  CommandLine line;
  if (auto rc = ParseCommandLine(upgrade ? kApply : kRevert, args, line)) return *rc;
  const Stopwatch clock;
  std::string error;
  auto source = InputFile::Open(line.operands[0], error);
  if (!source) return Fail("%s", error.c_str());
  auto delta_in = InputFile::Open(line.operands[1], error);
  if (!delta_in) return Fail("%s", error.c_str());
  const FileId ids[] = {source->Id(), delta_in->Id()};
  auto out = OutputFile::Create(line.operands[2], ids, {.force = line.force}, error);
  if (!out) return Fail("%s", error.c_str());
  const char* source_path = source->Path().c_str();
  const char* delta_path = delta_in->Path().c_str();

  const auto bytes = delta_in->ReadAll(error);
  if (!bytes) return Fail("%s", error.c_str());
  const auto delta = DecodeDeltaFile(*bytes);
  if (!delta) return Fail("%s is not a delta file: too short for its file entry", delta_path);
  const FILEENTRY& entry = delta->entry;
  if (auto why = Refusal(direction, entry); !why.empty()) return Fail("%s: %s", delta_path, why.c_str());
  // Under operation 1 the current copy is the source; every other
  // operation builds from the stream alone.
  const bool with_source = entry.dwOperand == OP_UPGRADE;
  const uint32_t source_size = upgrade ? entry.dwOldSize : entry.dwNewSize;
  const uint32_t source_crc = upgrade ? entry.dwOldCksm : entry.dwNewCksm;
  const uint32_t target_size = upgrade ? entry.dwNewSize : entry.dwOldSize;
  const uint32_t target_crc = upgrade ? entry.dwNewCksm : entry.dwOldCksm;

  if (with_source && source->Size() != source_size)
    return Fail("%s is not the file this delta was made from: it has %s bytes, the delta expects %s", source_path,
                Grouped(source->Size()).c_str(), Grouped(source_size).c_str());
  // Refused before anything is decoded or written: a stream cannot state
  // more than it holds, and the file produced has at most the current
  // copy's bytes and the stream's own.
  if (delta->resource.size() < 4) return Fail("%s: the compressed delta is shorter than its size field", delta_path);
  const uint64_t stream_size = GetLE32(delta->resource, 0);
  if (stream_size > kMaxImplodeExpansion * (delta->resource.size() - 4))
    return Fail("%s is damaged: it states a %s-byte delta stream, more than its %s compressed bytes can hold",
                delta_path, Grouped(stream_size).c_str(), Grouped(delta->resource.size() - 4).c_str());
  if (target_size > (with_source ? source_size : 0) + stream_size)
    return Fail("%s is damaged: it states a file of %s bytes, which its %s-byte stream cannot produce", delta_path,
                Grouped(target_size).c_str(), Grouped(stream_size).c_str());

  PVOID raw_block = nullptr;
  ULONG stream_length = 0;
  const BYTE decoded = Decompress(const_cast<uint8_t*>(delta->resource.data()),
                                  static_cast<ULONG>(delta->resource.size()), &raw_block, &stream_length);
  const BlockPtr block(raw_block);
  if (!decoded) return Fail("%s: the compressed delta stream does not decode", delta_path);

  StreamPtr from;
  if (with_source) {
    from = source->OpenStream(error);
    if (!from) return Fail("%s", error.c_str());
  }
  FILE* target = out->Stream();
  const std::span<uint8_t> stream(static_cast<uint8_t*>(block.get()), stream_length);
  const bool applied = ApplyStream(direction, from.get(), target, stream, entry);
  // Before the size and checksum reads, which rewind the stream and with it
  // its error flag.
  if (std::fflush(target) != 0 || std::ferror(target))
    return SystemFail(errno ? errno : EIO, "cannot write %s", out->Path().c_str());
  const uint32_t size = GetFileSize2(target);
  const uint32_t crc = GetFileChecksum(target);
  if (!applied) {
    if (with_source && GetFileChecksum(from.get()) != source_crc)
      return Fail("%s is not the file this delta was made from: its CRC-32 is %08x, the delta expects %08x",
                  source_path, GetFileChecksum(from.get()), source_crc);
    return Fail("%s: the delta stream is damaged and cannot be applied", delta_path);
  }
  if (size != target_size || crc != target_crc)
    return Fail("%s: the rebuilt file has %s bytes, CRC-32 %08x; the delta expects %s bytes, CRC-32 %08x", delta_path,
                Grouped(size).c_str(), crc, Grouped(target_size).c_str(), target_crc);

  out->SetTimes(int32_t(upgrade ? entry.dwNewDate : entry.dwOldDate));
  if (auto e = out->Commit(); !e.empty()) return Fail("%s", e.c_str());
  char ratio[32] = "";
  if (size) std::snprintf(ratio, sizeof ratio, " (%.1f %%)", 100.0 * double(bytes->size()) / size);
  if (!Quiet())
    std::printf("%s: %s bytes rebuilt from a %s-byte delta%s, CRC-32 %08x, %.2f s\n", out->Path().c_str(),
                Grouped(size).c_str(), Grouped(bytes->size()).c_str(), ratio, crc, clock.Seconds());
  return kExitOk;
}

}  // namespace

int RunApply(std::span<char* const> args) { return Rebuild(Direction::kUpgrade, args); }
int RunRevert(std::span<char* const> args) { return Rebuild(Direction::kRevert, args); }

}  // namespace builder
