// The generator: one alignment of the two files, the records planned over
// it, groups of nearby records planned again by what they cost after
// implode, the stream written. Identical files give the one all-zero record.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

#include "builder/delta/internal.h"
#include "dcl/dcl.h"

namespace delta {

Stream Generate(std::span<const uint8_t> old_file, std::span<const uint8_t> new_file, const ProgressFn& progress,
                unsigned threads) {
  detail::GenerateOptions options;
  options.progress = progress;
  options.replanning.threads = threads;
  return detail::GenerateWith(old_file, new_file, options);
}

std::size_t MemoryNeeded(std::size_t old_size, std::size_t new_size, unsigned threads) {
  // The stream carries at most both files and a head per record; the
  // alignment's runs and chunks and the plans' records stay well below a
  // quarter of the new file; threads and tables take a few megabytes.
  const std::size_t larger = std::max(old_size, new_size);
  return detail::SuffixIndex::MemoryFor(old_size, threads) + old_size + new_size + larger / 4 + (std::size_t{64} << 20);
}

std::size_t PackedSizeEstimate(std::span<const uint8_t> bytes, unsigned threads) {
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  constexpr std::size_t kEvery = 8;
  if (bytes.size() < (std::size_t{1} << 20)) return dcl::ImplodedSize(bytes);
  std::vector<std::size_t> sampled;
  for (std::size_t at = 0; at + kBlock <= bytes.size(); at += kEvery * kBlock) sampled.push_back(at);
  std::vector<std::size_t> sizes(sampled.size());
  std::vector<std::size_t> order(sampled.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  RunTasks(order, threads, [&](std::size_t i) { sizes[i] = dcl::ImplodedSize(bytes.subspan(sampled[i], kBlock)); });
  uint64_t total = 0;
  for (const std::size_t s : sizes) total += s;
  return static_cast<std::size_t>(total * bytes.size() / (sampled.size() * kBlock));
}

namespace detail {

namespace {

// The first number after `key` in the file at `path`, or nothing.
std::optional<uint64_t> NumberIn(const char* path, const std::string& key) {
  std::ifstream in(path);
  std::string word;
  while (in >> word)
    if (word == key) {
      uint64_t value = 0;
      if (in >> value) return value;
      return std::nullopt;
    }
  return std::nullopt;
}

std::optional<uint64_t> NumberFile(const char* path) {
  std::ifstream in(path);
  uint64_t value = 0;
  if (in >> value) return value;
  return std::nullopt;  // also "max": no limit
}

}  // namespace

std::size_t AvailableMemory() {
  uint64_t available = 0;
  if (const auto kb = NumberIn("/proc/meminfo", "MemAvailable:")) {
    available = *kb * 1024;
  } else {
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) available = uint64_t(pages) * uint64_t(page);
  }
  const auto limit = NumberFile("/sys/fs/cgroup/memory.max");
  const auto used = NumberFile("/sys/fs/cgroup/memory.current");
  if (limit && used) available = std::min<uint64_t>(available, *limit > *used ? *limit - *used : 0);
  return static_cast<std::size_t>(available);
}

std::optional<MemoryBudget::Hold> MemoryBudget::Take(std::size_t bytes) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (held_ + bytes <= always_) break;
    if (held_ == 0) budget_ = available_() / 10 * 9;
    if (held_ + bytes <= budget_) break;
    if (held_ == 0) return std::nullopt;
    released_.wait(lock);
  }
  held_ += bytes;
  return Hold(*this, bytes);
}

void MemoryBudget::Release(std::size_t bytes) {
  {
    const std::lock_guard lock(mutex_);
    held_ -= bytes;
  }
  released_.notify_all();
}

MemoryBudget& MemoryBudget::Shared() {
  static MemoryBudget budget(AvailableMemory);
  return budget;
}

Stream GenerateWith(Bytes old_file, Bytes new_file, const GenerateOptions& options) {
  auto report = [&](double done) {
    if (options.progress) options.progress(done);
  };
  const bool same = old_file.size() == new_file.size() &&
                    (old_file.empty() || std::memcmp(old_file.data(), new_file.data(), old_file.size()) == 0);
  if (same) return *Serialize(old_file, new_file, {});

  // Diffs running at once share the memory: one waits for others where
  // both would not fit.
  const std::size_t needed = MemoryNeeded(old_file.size(), new_file.size(), options.replanning.threads);
  if (options.memory_limit && needed > options.memory_limit) return {};
  const std::optional<MemoryBudget::Hold> hold =
      options.memory_limit ? std::nullopt : MemoryBudget::Shared().Take(needed);
  if (!options.memory_limit && !hold) return {};
  const ReplanOptions& replanning = options.replanning;
  AlignOptions alignment = options.alignment;
  alignment.threads = replanning.threads;
  report(0);
  const std::optional<std::vector<Segment>> aligned = AlignBySuffixes(old_file, new_file, alignment);
  if (!aligned) return {};
  const std::vector<Segment>& segments = *aligned;
  report(0.7);
  if (options.replan) {
    // Planned finely, so that each group holds one change, planned again,
    // then joined into the records the plain plan would have made.
    const std::vector<Record> fine = PlanRecords(old_file, new_file, segments, {replanning.group_gap});
    const std::vector<Record> replanned =
        JoinRecords(Replan(old_file, new_file, fine, replanning), replanning.joined.split_run);
    report(0.95);
    if (std::optional<Stream> stream = Serialize(old_file, new_file, replanned)) {
      report(1);
      return std::move(*stream);
    }
  }
  const std::vector<Record> planned = PlanRecords(old_file, new_file, segments, replanning.joined);
  if (std::optional<Stream> stream = Serialize(old_file, new_file, planned)) {
    report(1);
    return std::move(*stream);
  }

  // Not reached while the planners keep to Serialize's rules; a whole-file
  // replacement is always valid.
  const Record whole{0, 0, static_cast<uint32_t>(old_file.size()), static_cast<uint32_t>(new_file.size())};
  return *Serialize(old_file, new_file, {&whole, 1});
}

}  // namespace detail

}  // namespace delta
