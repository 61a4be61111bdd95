// libFuzzer target for delta application and generation. The first byte
// picks what the rest is:
//   even: a current file, a file entry's sizes and operation, and a delta
//         stream of any shape, applied both ways. Whatever the stream says,
//         the appliers must return (TRUE or FALSE) without reading or writing
//         out of bounds or looping for ever.
//   odd:  an old and a new file. The generated stream must rebuild each from
//         the other exactly, and scanned and re-planned in small pieces it
//         must be the same on one thread as on several.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "builder/delta/generator.h"
#include "builder/delta/internal.h"
#include "engine/tests/delta_files.h"

namespace {

// Sizes of the files produced stay small, so that a stream that asks to
// copy far past the current file's end cannot fill the disk.
constexpr uint32_t kMaxProduced = 1 << 16;

uint32_t Take32(std::span<const uint8_t>& in) {
  uint32_t v = 0;
  for (int i = 0; i < 4 && !in.empty(); ++i) {
    v |= uint32_t{in[0]} << (8 * i);
    in = in.subspan(1);
  }
  return v;
}

void ApplyAnyStream(std::span<const uint8_t> in) {
  const uint32_t current_size = Take32(in) % 4096;
  const uint32_t old_size = Take32(in) % kMaxProduced;
  const uint32_t new_size = Take32(in) % kMaxProduced;
  const uint32_t total = Take32(in) % 64;
  const bool with_source = (total & 1) == 0;
  const std::size_t take = std::min<std::size_t>(current_size, in.size());
  const ByteVector current(in.begin(), in.begin() + static_cast<long>(take));
  const std::span<const uint8_t> stream = in.subspan(take);

  FILEENTRY fe = EntryFor(current, current, total);
  fe.dwOperand = OP_REPLACE;  // no pre-check: every stream reaches the loop
  fe.dwOldSize = old_size;
  fe.dwNewSize = new_size;
  const Rebuilt forwards = RunUpgrade(with_source ? &current : nullptr, stream, fe);
  const Rebuilt backwards = RunRevert(with_source ? &current : nullptr, stream, fe);
  // A record may run past the end it was meant to reach, but never further
  // than the stream's own bytes.
  if (forwards.file.size() > new_size + stream.size()) std::abort();
  if (backwards.file.size() > old_size + stream.size()) std::abort();
}

void RebuildsBoth(const ByteVector& old_file, const ByteVector& new_file, const delta::Stream& stream) {
  const FILEENTRY fe = EntryFor(old_file, new_file, stream.record_count);
  if (RunUpgrade(&old_file, stream.bytes, fe).file != new_file) std::abort();
  if (RunRevert(&new_file, stream.bytes, fe).file != old_file) std::abort();
}

void RoundTrip(std::span<const uint8_t> in) {
  const uint32_t seed = Take32(in);
  const auto split = static_cast<std::size_t>(seed % (in.size() + 1));
  const ByteVector old_file(in.begin(), in.begin() + static_cast<long>(split));
  const ByteVector new_file(in.begin() + static_cast<long>(split), in.end());
  RebuildsBoth(old_file, new_file, delta::Generate(old_file, new_file));

  delta::detail::GenerateOptions options;
  options.replanning.piece_bytes = 64;
  options.alignment.scan_in_pieces_from = 0;  // the scan in pieces, as for large files
  options.alignment.scan_piece_min = 64;
  options.replanning.threads = 1;
  const delta::Stream one = delta::detail::GenerateWith(old_file, new_file, options);
  options.replanning.threads = 3;
  if (delta::detail::GenerateWith(old_file, new_file, options).bytes != one.bytes) std::abort();
  RebuildsBoth(old_file, new_file, one);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  if (data[0] & 1)
    RoundTrip(in);
  else
    ApplyAnyStream(in);
  return 0;
}
