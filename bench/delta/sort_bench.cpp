// The suffix sort alone: libdivsufsort on one thread against the parallel
// sort at the thread counts given, in alternating rounds, with the median of
// each and a check that every array is libdivsufsort's.
// Usage: delta_sort_bench FILE [ROUNDS [THREADS...]]   (default: 5, 1 and 15)
#include <divsufsort.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "builder/delta/internal.h"

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[(v.size() - 1) / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [ROUNDS [THREADS...]]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<uint8_t> text{std::istreambuf_iterator<char>(in), {}};
  if (!in.good() && !in.eof()) return 1;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::vector<unsigned> threads;
  for (int a = 3; a < argc; ++a) threads.push_back(static_cast<unsigned>(std::atoi(argv[a])));
  if (threads.empty()) threads = {1, 15};

  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::vector<int32_t> expected(text.size());
  std::vector<double> plain;
  std::vector<std::vector<double>> ours(threads.size());
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    divsufsort(text.data(), expected.data(), static_cast<saidx_t>(text.size()));
    plain.push_back(ms(Clock::now() - t0));
    for (std::size_t t = 0; t < threads.size(); ++t) {
      std::vector<int32_t> sorted(text.size());
      const auto t1 = Clock::now();
      delta::detail::SortSuffixesInParallel(text, sorted, threads[t]);
      ours[t].push_back(ms(Clock::now() - t1));
      if (sorted != expected) {
        std::fprintf(stderr, "arrays differ at %u threads\n", threads[t]);
        return 1;
      }
    }
  }
  std::printf("%zu bytes, %d rounds, medians: libdivsufsort %.0f ms", text.size(), rounds, Median(plain));
  for (std::size_t t = 0; t < threads.size(); ++t) std::printf(", %u threads %.0f ms", threads[t], Median(ours[t]));
  std::printf("\n");
}
