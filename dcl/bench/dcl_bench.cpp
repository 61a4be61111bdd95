// Benchmark of the codec against StormLib on the same inputs in the same
// run: decoder throughput (both decode StormLib's stream of each input; ours
// over whole buffers and through explode_sys's callbacks),
// encoder throughput and compressed size (dictionary 4096, binary
// literals).  After the runs a summary prints the ratios:
//   decoder: our MB/s / StormLib's MB/s     (target >= 2), both forms
//   encoder: our size / StormLib's size     (target <= 1 on every input,
//            and <= 0.97 over the text and over the binaries in total)
#include <StormLib.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dcl/dcl.h"
#include "dcl/tests/test_streams.h"

namespace {

// One input with what is prepared for it before any timing. The text flag also selects which of
// the two size totals the input counts toward.
struct Input {
  std::string name;
  bool text;
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> peer_stream;  // SCompImplode's output
  std::size_t our_size = 0;
};

// Compresses with StormLib into a buffer of twice the input plus 64 bytes. size carries the
// capacity in and the compressed length out. An empty result means failure, and main leaves such
// an input out.
std::vector<uint8_t> PeerImplode(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out(in.size() * 2 + 64);
  int size = static_cast<int>(out.size());
  if (!SCompImplode(out.data(), &size, const_cast<uint8_t*>(in.data()), static_cast<int>(in.size()))) return {};
  out.resize(static_cast<std::size_t>(size));
  return out;
}

// Built once, on the first call, and not resized afterwards. The registered benchmarks hold
// pointers to the elements, so adding or removing inputs later would leave those pointers
// dangling.
std::vector<Input>& Inputs() {
  static std::vector<Input> inputs = [] {
    using dcl::testing::Corpus;
    std::vector<Input> v;
    auto add = [&](const char* name, bool text, std::vector<uint8_t> bytes) {
      if (bytes.size() < 100000) return;  // not on this machine
      v.push_back({name, text, std::move(bytes), {}, 0});
    };
    add("text:/usr/include", true, Corpus("/usr/include", 3'000'000));
    add("text:/usr/include/c++/12/bits", true, Corpus("/usr/include/c++/12/bits", 3'000'000));
    add("text:/usr/share/common-licenses", true, Corpus("/usr/share/common-licenses", 3'000'000));
    add("bin:/usr/bin", false, Corpus("/usr/bin", 4'000'000));
    add("bin:/usr/lib/x86_64-linux-gnu", false, Corpus("/usr/lib/x86_64-linux-gnu", 4'000'000));
    // Both encoders run here once per input, outside the timed loops, so the decoders share one
    // ready stream and the size table needs no benchmark result.
    for (auto& input : v) {
      input.peer_stream = PeerImplode(input.bytes);
      input.our_size = dcl::Implode(input.bytes).size();
    }
    return v;
  }();
  return inputs;
}

void ExplodeOurs(benchmark::State& state, const Input* input) {
  std::vector<uint8_t> out;
  // clear() keeps the capacity, so the reserved buffer is used again in each pass.
  out.reserve(input->bytes.size());
  for (auto _ : state) {
    out.clear();
    // The length is compared as well as the result code, so a short decode cannot count as a fast
    // one.
    if (dcl::Explode(input->peer_stream, out) != dcl::Result::Ok || out.size() != input->bytes.size())
      state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input->bytes.size()));
}

// The callback form as the package's reader drives it: reads out of one
// buffer, writes into another of the known size.
struct BufferPair {
  const uint8_t* in;
  std::size_t in_left;
  uint8_t* out;
  std::size_t out_used;
};

// Hands out at most *size bytes and advances the pair. Once the input is used up it returns 0.
unsigned ReadPair(char* buffer, unsigned* size, void* param) {
  auto& p = *static_cast<BufferPair*>(param);
  const std::size_t n = std::min<std::size_t>(*size, p.in_left);
  std::memcpy(buffer, p.in, n);
  p.in += n;
  p.in_left -= n;
  return static_cast<unsigned>(n);
}

// Appends at out_used without checking the space, so the caller must provide a buffer large enough
// for everything the decoder writes.
void WritePair(char* buffer, unsigned* size, void* param) {
  auto& p = *static_cast<BufferPair*>(param);
  std::memcpy(p.out + p.out_used, buffer, *size);
  p.out_used += *size;
}

void ExplodeSysOurs(benchmark::State& state, const Input* input) {
  // The extra kExplodeWriteSize bytes leave room past the expected length, as WritePair checks no
  // bounds.
  std::vector<uint8_t> out(input->bytes.size() + dcl::kExplodeWriteSize);
  std::vector<char> work(dcl::kExplodeWorkSize);
  for (auto _ : state) {
    // A fresh pair in each pass rewinds the input and output positions; the buffers themselves are
    // used again.
    BufferPair p{input->peer_stream.data(), input->peer_stream.size(), out.data(), 0};
    if (dcl::explode_sys(ReadPair, WritePair, work.data(), &p) != 0 || p.out_used != input->bytes.size())
      state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input->bytes.size()));
}

void ExplodeStormLib(benchmark::State& state, const Input* input) {
  std::vector<uint8_t> out(input->bytes.size());
  for (auto _ : state) {
    // Set again in each pass because the call takes the capacity through size and may overwrite
    // it.
    int size = static_cast<int>(out.size());
    if (!SCompExplode(out.data(), &size, const_cast<uint8_t*>(input->peer_stream.data()),
                      static_cast<int>(input->peer_stream.size())))
      state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input->bytes.size()));
}

void ImplodeOurs(benchmark::State& state, const Input* input) {
  for (auto _ : state) benchmark::DoNotOptimize(dcl::Implode(input->bytes).size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input->bytes.size()));
}

void ImplodeStormLib(benchmark::State& state, const Input* input) {
  // PeerImplode allocates and zero-fills its output buffer in each pass, so that time is part of
  // the measured rate.
  for (auto _ : state) benchmark::DoNotOptimize(PeerImplode(input->bytes).size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input->bytes.size()));
}

// Keeps the MB/s of every run by name for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Leaves out aggregates such as means over repetitions, and failed or empty runs. When a
      // benchmark is repeated, the last repetition's rate stands.
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      // The accumulated time covers all iterations, so dividing gives the seconds of one pass. For
      // 3,000,000 bytes and 0.01 s per pass the rate is 300 MB/s, with a megabyte of 10^6 bytes.
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      mb_per_s[run.run_name.str()] = seconds > 0 ? bytes_of[run.run_name.str()] / seconds / 1e6 : 0;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Bytes per pass by benchmark name. main fills it before the runs, since ReportRuns looks up
  // each name here and a missing one would give a rate of 0.
  std::map<std::string, double> bytes_of;
  std::map<std::string, double> mb_per_s;
};

}  // namespace

int main(int argc, char** argv) {
  SummaryReporter reporter;
  for (const auto& input : Inputs()) {
    if (input.peer_stream.empty()) continue;
    const auto* p = &input;
    const double bytes = static_cast<double>(input.bytes.size());
    // These prefixes must match the names registered below and those looked up in the summary; a
    // difference would show as a rate of 0.
    for (const char* kind :
         {"Explode/ours/", "ExplodeSys/ours/", "Explode/StormLib/", "Implode/ours/", "Implode/StormLib/"})
      reporter.bytes_of[kind + input.name] = bytes;
    benchmark::RegisterBenchmark(("Explode/ours/" + input.name).c_str(), ExplodeOurs, p)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("ExplodeSys/ours/" + input.name).c_str(), ExplodeSysOurs, p)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Explode/StormLib/" + input.name).c_str(), ExplodeStormLib, p)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Implode/ours/" + input.name).c_str(), ImplodeOurs, p)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Implode/StormLib/" + input.name).c_str(), ImplodeStormLib, p)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // A benchmark that did not run, for example because a command-line filter excluded it, has a
  // rate of 0.
  auto rate = [&](const std::string& name) {
    const auto it = reporter.mb_per_s.find(name);
    return it == reporter.mb_per_s.end() ? 0.0 : it->second;
  };
  std::printf("\n%-34s %10s %10s %10s %8s %8s\n", "decoder (MB/s of output)", "buffers", "callbacks", "StormLib",
              "ratio", "cb ratio");
  for (const auto& input : Inputs()) {
    const double ours = rate("Explode/ours/" + input.name), theirs = rate("Explode/StormLib/" + input.name);
    const double callbacks = rate("ExplodeSys/ours/" + input.name);
    // A row needs both buffer decoders, which also keeps the divisor above zero. A missing
    // callback run still prints, as 0.
    if (ours > 0 && theirs > 0)
      std::printf("%-34s %10.1f %10.1f %10.1f %8.2f %8.2f\n", input.name.c_str(), ours, callbacks, theirs,
                  ours / theirs, callbacks / theirs);
  }

  std::printf("\n%-34s %10s %10s %8s %10s %10s\n", "encoder (dictionary 4096, binary)", "ours B", "StormLib B", "ratio",
              "ours MB/s", "Storm MB/s");
  std::size_t total_ours[2] = {0, 0}, total_theirs[2] = {0, 0};
  for (const auto& input : Inputs()) {
    if (input.peer_stream.empty()) continue;
    std::printf("%-34s %10zu %10zu %8.4f %10.2f %10.2f\n", input.name.c_str(), input.our_size, input.peer_stream.size(),
                double(input.our_size) / double(input.peer_stream.size()), rate("Implode/ours/" + input.name),
                rate("Implode/StormLib/" + input.name));
    // The bool serves as index: 0 for binaries, 1 for text. Summing bytes before dividing weights
    // the total ratio by input size.
    total_ours[input.text] += input.our_size;
    total_theirs[input.text] += input.peer_stream.size();
  }
  // The overall rate is total bytes over total time, not the mean of the rates. 3 MB at 10 MB/s
  // and 4 MB at 5 MB/s take 0.3 + 0.8 = 1.1 s, so the rate is 6.36 MB/s and 30 MB would take about
  // 4.7 s.
  double bytes = 0, seconds = 0;
  for (const auto& input : Inputs()) {
    const double mb_s = rate("Implode/ours/" + input.name);
    if (mb_s > 0) {
      bytes += double(input.bytes.size());
      seconds += double(input.bytes.size()) / 1e6 / mb_s;
    }
  }
  if (seconds > 0)
    std::printf("our encoder over all inputs: %.2f MB/s, %.1f s for a 30 MB release\n", bytes / 1e6 / seconds,
                30.0 / (bytes / 1e6 / seconds));
  // Text comes first, then binaries. A group without inputs has a total of 0 and is passed over,
  // which also avoids dividing by zero.
  for (int text = 1; text >= 0; --text)
    if (total_theirs[text])
      std::printf("%-34s %10zu %10zu %8.4f\n", text ? "total text" : "total binaries", total_ours[text],
                  total_theirs[text], double(total_ours[text]) / double(total_theirs[text]));
  return 0;
}
