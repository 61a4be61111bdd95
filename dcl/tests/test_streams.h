// Small builders of test input shared by the codec's tests and benchmark:
// byte vectors, hand-made streams from bit strings, synthetic data and
// corpora of files found on the machine.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace dcl::testing {

inline std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> bytes) { return bytes; }
inline std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A stream with header bytes `literal_coding` and `dictionary`, then the bits
// of `bits` ('0'/'1' in the order they are sent; anything else is ignored)
// packed from the least significant bit of each byte.
inline std::vector<uint8_t> StreamFromBits(uint8_t literal_coding, uint8_t dictionary, std::string_view bits) {
  std::vector<uint8_t> out = {literal_coding, dictionary};
  unsigned filled = 8;
  for (char c : bits) {
    if (c != '0' && c != '1') continue;
    if (filled == 8) {
      out.push_back(0);
      filled = 0;
    }
    if (c == '1') out.back() |= static_cast<uint8_t>(1u << filled);
    ++filled;
  }
  return out;
}

inline std::vector<uint8_t> RandomBytes(std::size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(size);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// Words drawn from a small vocabulary: text-like, with matches of every
// length and distance.
inline std::vector<uint8_t> PseudoText(std::size_t size, uint32_t seed) {
  static constexpr std::string_view kWords[] = {
      "the ",  "package ", "upgrade ",  "file ",      "of ",      "release ", "and ",
      "a ",    "is ",      "checksum ", "directory ", "to ",      "in ",      "program ",
      "data ", "\r\n",     "template ", "VELTA ",     "0x1000, ", "run ",
  };
  std::mt19937 gen(seed);
  std::vector<uint8_t> out;
  while (out.size() < size) {
    const auto& w = kWords[gen() % std::size(kWords)];
    out.insert(out.end(), w.begin(), w.end());
  }
  out.resize(size);
  return out;
}

// Regular files of `dir` in name order, concatenated up to `budget` bytes;
// fewer when the directory holds less.
inline std::vector<uint8_t> Corpus(const std::filesystem::path& dir, std::size_t budget) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.is_regular_file(ec) && !entry.is_symlink(ec)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<uint8_t> out;
  for (const auto& file : files) {
    if (out.size() >= budget) break;
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes.resize(std::min(bytes.size(), budget - out.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

}  // namespace dcl::testing
