// Checksum throughput over a few MB of real files, next to a plain bytewise
// table loop, zlib's crc32, reading the same files without a checksum, and
// cat(1) of them, all in the same run. Prints each one's time as a ratio
// of reading alone.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "os2/crt.h"
#include "release/release.h"

namespace {

// The list is built on the first call and kept, so all the benchmarks work on the same files.
std::vector<std::string>& Files() {
  static std::vector<std::string> files = [] {
    std::vector<std::string> out;
    std::uintmax_t total = 0;
    for (const char* dir : {"/usr/bin", "/usr/lib/x86_64-linux-gnu"}) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        // Tested before a file is added, so the total can pass 24 MB by less than one file, at
        // most 6 MB. The break leaves only the inner loop; the next directory then stops at its
        // first entry.
        if (total >= 24u << 20) break;
        // is_regular_file follows links, so links need their own test; without it one file could
        // be counted under several names.
        if (!e.is_regular_file(ec) || e.is_symlink(ec)) continue;
        const auto size = e.file_size(ec);
        if (ec || size < (64u << 10) || size > (6u << 20)) continue;
        out.push_back(e.path().string());
        total += size;
      }
    }
    return out;
  }();
  return files;
}

std::uint64_t TotalBytes() {
  std::uint64_t total = 0;
  for (const auto& f : Files()) total += std::filesystem::file_size(f);
  return total;
}

// One iteration is a pass over all the files. perFile gets a stream at its start, must leave it
// open, and returns a value that depends on its work, which DoNotOptimize keeps from being
// optimised away.
template <typename Fn>
void OverFiles(benchmark::State& state, Fn&& perFile) {
  for (auto _ : state) {
    for (const auto& path : Files()) {
      // Opened as the program opens them, through the platform layer.
      FILE* f = Os2_fopen(path.c_str(), "rb");
      if (!f) continue;
      benchmark::DoNotOptimize(perFile(f));
      ::fclose(f);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * TotalBytes()));
}

uint32_t kTable[256];
// Must run before BytewiseLoop, which would otherwise look up zeros. Entry 128 shows the reflected
// form: seven shifts bring it to 1, and the eighth step gives 0xEDB88320.
void MakeTable() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    kTable[i] = c;
  }
}

// The base of all the ratios. Adding buf[0] to the total makes the result depend on the data read.
void ReadOnly(benchmark::State& state) {
  OverFiles(state, [](FILE* f) {
    unsigned char buf[1024];
    std::size_t n, total = 0;
    while ((n = ::fread(buf, 1, sizeof buf, f)) > 0) total += n + buf[0];
    return total;
  });
}

// The same two with 64 KB blocks: what larger reads would buy.
void ReadOnly64K(benchmark::State& state) {
  OverFiles(state, [](FILE* f) {
    static unsigned char buf[65536];
    std::size_t n, total = 0;
    while ((n = ::fread(buf, 1, sizeof buf, f)) > 0) total += n + buf[0];
    return total;
  });
}

void Checksum64K(benchmark::State& state) {
  OverFiles(state, [](FILE* f) {
    static unsigned char buf[65536];
    std::size_t n;
    uint32_t crc = 0;
    while ((n = ::fread(buf, 1, sizeof buf, f)) > 0) crc = uint32_t(libdeflate_crc32(crc, buf, n));
    return crc;
  });
}

// GetFileChecksum allocates and frees its own 256 KB buffer for each file and reads in blocks of
// that size, not the 1 KB of ReadOnly, so its ratio reflects the larger reads as well.
void Checksum(benchmark::State& state) {
  OverFiles(state, [](FILE* f) { return GetFileChecksum(f); });
}

void ZlibLoop(benchmark::State& state) {
  OverFiles(state, [](FILE* f) {
    unsigned char buf[1024];
    std::size_t n;
    uLong crc = crc32(0, Z_NULL, 0);
    while ((n = ::fread(buf, 1, sizeof buf, f)) > 0) crc = crc32(crc, buf, uInt(n));
    return crc;
  });
}

void BytewiseLoop(benchmark::State& state) {
  OverFiles(state, [](FILE* f) {
    unsigned char buf[1024];
    std::size_t n;
    // The register stays uncomplemented between blocks: all ones at the start, inverted once at
    // the end.
    uint32_t reg = 0xFFFFFFFFu;
    while ((n = ::fread(buf, 1, sizeof buf, f)) > 0)
      for (std::size_t i = 0; i < n; ++i) reg = (reg >> 8) ^ kTable[(reg ^ buf[i]) & 0xFF];
    return ~reg;
  });
}

// Each iteration also pays for starting a shell and cat.
void Cat(benchmark::State& state) {
  std::string cmd = "cat";
  for (const auto& f : Files()) cmd += " '" + f + "'";
  cmd += " > /dev/null";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(cmd.c_str()));
  state.SetBytesProcessed(int64_t(state.iterations() * TotalBytes()));
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Real time is used because cat works in a child process, whose CPU time would not show here.
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // The key must match the registered name. If a filter leaves ReadOnly out, the lookup adds it
    // with 0, and the ratios print as 0.00 instead of dividing by zero.
    const double base = times_["ReadOnly"];
    std::printf(
        "\n%zu files, %.1f MB; time relative to reading the files alone (target for GetFileChecksum: <= 1.30)\n",
        Files().size(), double(TotalBytes()) / 1e6);
    for (const auto& [name, t] : times_) std::printf("  %-14s %6.2fx\n", name.c_str(), base > 0 ? t / base : 0.0);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

// The adjusted times are in each benchmark's own unit, so all must share one for the ratios to
// hold.
BENCHMARK(ReadOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(Checksum)->Unit(benchmark::kMillisecond);
BENCHMARK(ZlibLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BytewiseLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(Cat)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadOnly64K)->Unit(benchmark::kMillisecond);
BENCHMARK(Checksum64K)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  MakeTable();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
