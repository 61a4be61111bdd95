/*
** The fixed prefix codes of the implode format, shared by the encoder and
** the decoder.  Every stream uses the same three codes (literals coded for
** text, match lengths, distance high bits), so both sides build their tables
** here at compile time from the code lengths alone.  Nothing in this file
** reads or writes a stream; explode.cpp and implode.cpp do.
*/
#pragma once

#include <array>
#include <cstdint>

namespace dcl::detail {

inline constexpr unsigned kMinMatch = 2;
inline constexpr unsigned kMaxMatch = 518;
inline constexpr unsigned kEndLength = 519;         // the length that ends a stream
inline constexpr unsigned kMaxShortDistance = 256;  // length-2 matches reach no further
inline constexpr unsigned kLitIndexBits = 13;       // longest literal code
inline constexpr unsigned kLenIndexBits = 7;        // longest length code
inline constexpr unsigned kDistIndexBits = 8;       // longest distance code

// The tables keep their rows of 16 (clang-format leaves them).
// Code length of each byte when literals are coded for text.
// clang-format off
inline constexpr std::array<uint8_t, 256> kLiteralCodeLength = {
    11, 12, 12, 12, 12, 12, 12, 12, 12,  8,  7, 12, 12,  7, 12, 12,  // 00
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 13, 12, 12, 12, 12, 12,  // 10
     4, 10,  8, 12, 10, 12, 10,  8,  7,  7,  8,  9,  7,  6,  7,  8,  // 20
     7,  6,  7,  7,  7,  7,  8,  7,  7,  8,  8, 12, 11,  7,  9, 11,  // 30
    12,  6,  7,  6,  6,  5,  7,  8,  8,  6, 11,  9,  6,  7,  6,  6,  // 40
     7, 11,  6,  6,  6,  7,  9,  8,  9,  9, 11,  8, 11,  9, 12,  8,  // 50
    12,  5,  6,  6,  6,  5,  6,  6,  6,  5, 11,  7,  5,  6,  5,  5,  // 60
     6, 10,  5,  5,  5,  5,  8,  7,  8,  8, 10, 11, 11, 12, 12, 12,  // 70
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,  // 80
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,  // 90
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,  // A0
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,  // B0
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,  // C0
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,  // D0
    13, 12, 13, 13, 13, 12, 13, 13, 13, 12, 13, 13, 13, 13, 12, 13,  // E0
    13, 13, 12, 12, 12, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,  // F0
};

// Length symbols 0..15: code length, base length and extra bits.  Symbol 0
// is length 3 and symbol 1 length 2: the commonest length gets the shortest
// code.
inline constexpr std::array<uint8_t, 16> kLengthCodeLength = {
    2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 7, 7};
inline constexpr std::array<uint16_t, 16> kLengthBase = {
    3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
inline constexpr std::array<uint8_t, 16> kLengthExtraBits = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

// Code length of the 64 values of a distance's high bits.
inline constexpr std::array<uint8_t, 64> kDistanceCodeLength = {
    2, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 6, 6,
    6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};
// clang-format on

// One symbol's code as it appears in the stream: `bits` holds the first
// stream bit in bit 0, ready to be OR-ed into an LSB-first bit buffer.
struct Code {
  uint16_t bits;
  uint8_t length;
};

// Canonical codes with the format's two twists: codes are assigned counting
// down from all ones (here: counting up, then inverted), and each code is
// sent from its most significant bit first (here: reversed into LSB order).
template <std::size_t N>
constexpr std::array<Code, N> MakeCodes(const std::array<uint8_t, N>& lengths) {
  std::array<unsigned, 16> count{};
  for (uint8_t len : lengths) ++count[len];
  std::array<unsigned, 16> next{};
  unsigned code = 0;
  for (unsigned len = 1; len < 16; ++len) {
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }
  std::array<Code, N> codes{};
  for (std::size_t sym = 0; sym < N; ++sym) {
    const unsigned len = lengths[sym];
    const unsigned inverted = ~next[len]++ & ((1u << len) - 1);
    unsigned reversed = 0;
    for (unsigned b = 0; b < len; ++b) reversed |= ((inverted >> b) & 1u) << (len - 1 - b);
    codes[sym] = Code{static_cast<uint16_t>(reversed), static_cast<uint8_t>(len)};
  }
  return codes;
}

// A code is usable as a lookup table only when it is complete: every bit
// pattern then starts exactly one code, so no input can hit a hole.
template <std::size_t N>
constexpr bool IsComplete(const std::array<uint8_t, N>& lengths, unsigned max_bits) {
  unsigned long total = 0;
  for (uint8_t len : lengths) {
    if (len == 0 || len > max_bits) return false;
    total += 1ul << (max_bits - len);
  }
  return total == (1ul << max_bits);
}

static_assert(IsComplete(kLiteralCodeLength, kLitIndexBits));
static_assert(IsComplete(kLengthCodeLength, kLenIndexBits));
static_assert(IsComplete(kDistanceCodeLength, kDistIndexBits));

inline constexpr auto kLiteralCodes = MakeCodes(kLiteralCodeLength);
inline constexpr auto kLengthCodes = MakeCodes(kLengthCodeLength);
inline constexpr auto kDistanceCodes = MakeCodes(kDistanceCodeLength);

// Length symbol of each match length 2..518 (and the end length 519).
constexpr std::array<uint8_t, kEndLength + 1> MakeLengthSymbols() {
  std::array<uint8_t, kEndLength + 1> symbols{};
  for (unsigned sym = 0; sym < 16; ++sym) {
    const unsigned first = kLengthBase[sym];
    const unsigned last = first + (1u << kLengthExtraBits[sym]) - 1;
    for (unsigned len = first; len <= last && len <= kEndLength; ++len) symbols[len] = static_cast<uint8_t>(sym);
  }
  return symbols;
}
inline constexpr auto kLengthSymbol = MakeLengthSymbols();

}  // namespace dcl::detail
