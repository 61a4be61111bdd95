// Work shared out over threads, for the generator and for the builder's
// commands that work on many files at once.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

namespace delta {

// `asked` threads, or with 0 one per core.
unsigned ThreadsFor(unsigned asked);
// Runs task(t) for each t of `order`, taken in that order by up to
// `threads` threads (0: one per core). Tasks must not share results.
void RunTasks(std::span<const std::size_t> order, unsigned threads, const std::function<void(std::size_t)>& task);

}  // namespace delta
