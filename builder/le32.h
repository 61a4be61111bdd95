/* Little-endian 32-bit fields, as every record of the package stores them. */
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace builder {

inline void PutLE32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// The caller has checked that four bytes lie at `at`.
inline uint32_t GetLE32(std::span<const uint8_t> bytes, std::size_t at) {
  return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
         uint32_t{bytes[at + 3]} << 24;
}

}  // namespace builder
