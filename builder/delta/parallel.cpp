// Tasks shared out over threads. Each task writes only its own result, so
// what comes out does not depend on how many threads there are or on
// which thread ran what.
#include <algorithm>
#include <atomic>
#include <thread>

#include "builder/delta/parallel.h"

namespace delta {

unsigned ThreadsFor(unsigned asked) { return asked ? asked : std::max(1u, std::thread::hardware_concurrency()); }

void RunTasks(std::span<const std::size_t> order, unsigned threads, const std::function<void(std::size_t)>& task) {
  threads = static_cast<unsigned>(std::min<std::size_t>(ThreadsFor(threads), order.size()));
  if (threads <= 1) {
    for (const std::size_t t : order) task(t);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::jthread> workers;
  for (unsigned w = 0; w < threads; ++w)
    workers.emplace_back([&] {
      for (std::size_t k; (k = next.fetch_add(1)) < order.size();) task(order[k]);
    });
}

}  // namespace delta
