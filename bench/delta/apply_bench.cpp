// The applier's own throughput on one file, against a plain copy of the
// same bytes through the same kind of streams, measured in one run:
//   delta_apply_bench OLD DELTA [ROUNDS]
// prints the best of ROUNDS (default 5) for decompressing the stream,
// applying it forwards with the final CRC-32, and copying OLD with fread
// and fwrite in 64 KB blocks, then the ratio of apply to copy throughput.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "builder/delta_file.h"
#include "container/zipstore.h"
#include "release/release.h"

namespace {

using Clock = std::chrono::steady_clock;

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

template <typename Fn>
double Best(int rounds, Fn fn) {
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    if (!fn()) {
      std::fprintf(stderr, "delta_apply_bench: a round failed\n");
      std::exit(1);
    }
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: delta_apply_bench OLD DELTA [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const auto bytes = container::ReadWholeFile(argv[2]);
  const auto delta = bytes ? builder::DecodeDeltaFile(*bytes) : std::nullopt;
  if (!delta) {
    std::fprintf(stderr, "cannot read the delta file %s\n", argv[2]);
    return 1;
  }
  const FILEENTRY entry = delta->entry;

  std::vector<uint8_t> stream;
  const double decompress = Best(rounds, [&] {
    PVOID block = nullptr;
    ULONG size = 0;
    const BYTE ok =
        Decompress(const_cast<uint8_t*>(delta->resource.data()), ULONG(delta->resource.size()), &block, &size);
    if (ok) stream.assign(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + size);
    MemUnlock(block, size);
    MemFree(block);
    return ok == TRUE;
  });

  const double apply = Best(rounds, [&] {
    FilePtr source(std::fopen(argv[1], "rb"));
    FilePtr target(std::tmpfile());
    if (!source || !target) return false;
    if (!builder::ApplyStream(builder::Direction::kUpgrade, source.get(), target.get(), stream, entry)) return false;
    std::fflush(target.get());
    return GetFileChecksum(target.get()) == entry.dwNewCksm;
  });

  const double copy = Best(rounds, [&] {
    FilePtr source(std::fopen(argv[1], "rb"));
    FilePtr target(std::tmpfile());
    if (!source || !target) return false;
    std::vector<char> block(1 << 16);
    for (size_t n; (n = std::fread(block.data(), 1, block.size(), source.get())) > 0;)
      if (std::fwrite(block.data(), 1, n, target.get()) != n) return false;
    return std::fflush(target.get()) == 0;
  });

  const double mb = entry.dwNewSize / 1e6;
  std::printf("decompress %.1f ms (%.0f MB/s of stream), apply+crc %.1f ms (%.0f MB/s), copy %.1f ms (%.0f MB/s), "
              "apply/copy throughput %.2f\n",
              decompress * 1e3, stream.size() / 1e6 / decompress, apply * 1e3, mb / apply, copy * 1e3,
              entry.dwOldSize / 1e6 / copy, (mb / apply) / (entry.dwOldSize / 1e6 / copy));
  return 0;
}
