// Test-only helpers around UpgradeFile and RevertFile (delta_files.h).
#include "engine/tests/delta_files.h"

#include <zlib.h>

#include <cstring>

// Null when no temporary file can be made. The rewind is needed because writing leaves the
// position at the end, where a reader would find nothing.
FilePtr StreamWith(std::span<const uint8_t> bytes) {
  FilePtr f(std::tmpfile());
  if (f && !bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f.get());
  if (f) std::rewind(f.get());
  return f;
}

// Flushing and rewinding first lets a stream that was just written be read. The position is left
// at the end.
ByteVector ContentsOf(FILE* f) {
  ByteVector out;
  std::fflush(f);
  std::rewind(f);
  uint8_t block[65536];
  // Only the n bytes read are appended, so 70000 bytes arrive as 65536 and then 4464.
  for (size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;) out.insert(out.end(), block, block + n);
  return out;
}

ByteVector BytesOf(const char* text) { return ByteVector(text, text + std::strlen(text)); }

uint32_t Crc(std::span<const uint8_t> bytes) {
  // The inner call, given a null buffer, yields zlib's starting value 0, which is also the result
  // for empty input.
  return static_cast<uint32_t>(crc32_z(crc32_z(0, nullptr, 0), bytes.data(), bytes.size()));
}

FILEENTRY EntryFor(std::span<const uint8_t> old_file, std::span<const uint8_t> new_file, uint32_t total_deltas) {
  // Zeroed first, so fields not set below are 0.
  FILEENTRY fe{};
  fe.dwOperand = OP_UPGRADE;
  fe.dwOldSize = static_cast<uint32_t>(old_file.size());
  fe.dwNewSize = static_cast<uint32_t>(new_file.size());
  fe.dwOldCksm = Crc(old_file);
  fe.dwNewCksm = Crc(new_file);
  fe.dwTotalDeltas = total_deltas;
  return fe;
}

using ApplyFn = BYTE (*)(FILE*, FILE*, PBYTE, ULONG, FILEENTRY*);

static Rebuilt Run(ApplyFn apply, const ByteVector* current, std::span<const uint8_t> stream, FILEENTRY entry) {
  // A null pointer gives no stream, while an empty vector gives an empty one; the reported
  // position is then -1 or 0.
  FilePtr source = current ? StreamWith(*current) : nullptr;
  FilePtr temporary(std::tmpfile());
  // The applier only reads the stream; a copy keeps the caller's const.
  ByteVector delta(stream.begin(), stream.end());
  Rebuilt out;
  // The entry is this function's own copy, so the caller's stays unchanged whatever the applier
  // does.
  out.result = apply(source.get(), temporary.get(), delta.data(), static_cast<ULONG>(delta.size()), &entry);
  // The call names no stream, so it comes straight after the run it asks about.
  out.summed = GetWrittenChecksum(&out.written_cksm);
  out.source_position = source ? std::ftell(source.get()) : -1;
  out.file = ContentsOf(temporary.get());
  return out;
}

Rebuilt RunUpgrade(const ByteVector* old_file, std::span<const uint8_t> stream, FILEENTRY entry) {
  return Run(UpgradeFile, old_file, stream, entry);
}

Rebuilt RunRevert(const ByteVector* new_file, std::span<const uint8_t> stream, FILEENTRY entry) {
  return Run(RevertFile, new_file, stream, entry);
}
