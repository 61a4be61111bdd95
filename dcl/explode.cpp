/*
** The implode decoder.  explode_sys decodes one stream through the caller's
** callbacks with all of its state in the caller's work area; Explode runs the
** same decoder over whole buffers.  The prefix codes are in codes.h; the
** encoder is implode.cpp.
*/
#include "dcl/dcl.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "dcl/codes.h"

namespace dcl {
namespace {

using detail::Code;

/*
** Format notes
**
** - Byte 0 is the literal coding: 0 sends each literal as its 8 bits, 1 sends
**   it with the fixed text code.  Byte 1 is the number of low distance bits
**   sent plainly, 4, 5 or 6, for a dictionary of 1024, 2048 or 4096 bytes.
**   The library checks byte 1 first, and refuses any stream whose first read
**   gives 4 bytes or fewer, even though the empty input compresses to exactly
**   4 bytes.
**
** - From byte 2 on the stream is a sequence of bits, taken from each byte
**   starting at its least significant bit.  Plain values (literal bytes,
**   extra length bits, low distance bits) are read least significant bit
**   first; prefix codes are stored with their first bit in the lowest
**   position, so a table indexed by the next bits decodes them.
**
** - Each item starts with one bit: 0 for a literal, 1 for a match.
**
** - A match is a length code and its extra bits, giving 2..519.  Length 519
**   is the end code and carries no distance.  Then a distance code gives the
**   high bits of distance-1, followed by its low bits in plain: 2 of them for
**   a length-2 match (so it reaches at most 256 back), otherwise byte 1's
**   count.  A match copies `length` bytes from `distance` bytes back; it may
**   overlap what it writes, which repeats the last `distance` bytes.
**
** - A match may not reach back before the first byte of output.  The
**   library reads whatever its work area held there; this decoder reports
**   DistanceTooFar.
**
** - Bytes after the end code are not part of the stream.
*/

constexpr unsigned kHistory = 4096;  // largest distance; also the write piece
constexpr unsigned kFlushAt = 2 * kHistory;
// A match starts below kFlushAt, adds at most kMaxMatch bytes, and the copy
// loop may store up to 7 bytes past its end.
constexpr unsigned kOutSize = kFlushAt + detail::kMaxMatch + 8;
constexpr int kRefillBelow = 32;  // bits kept ahead: one whole item needs at most 30

static_assert(kHistory == kExplodeWriteSize);

struct DistanceEntry {
  uint8_t code_length;
  uint8_t high_bits;
};

struct LengthEntry {
  uint8_t code_length;
  uint8_t extra_bits;
  uint16_t base;
};

template <std::size_t N, unsigned IndexBits, typename Entry, typename Make>
constexpr std::array<Entry, 1u << IndexBits> MakeTable(const std::array<Code, N>& codes, Make make) {
  std::array<Entry, 1u << IndexBits> table{};
  for (std::size_t sym = 0; sym < N; ++sym) {
    const Code c = codes[sym];
    for (unsigned high = 0; high < (1u << (IndexBits - c.length)); ++high)
      table[c.bits | (high << c.length)] = make(sym, c.length);
  }
  return table;
}

// Each table is indexed by the next bits of the stream and tells the symbol
// and how many of those bits its code used.
constexpr auto kLiteralTable = MakeTable<256, detail::kLitIndexBits, uint16_t>(
    detail::kLiteralCodes, [](std::size_t sym, unsigned len) { return static_cast<uint16_t>(sym | (len << 8)); });

constexpr auto kLengthTable =
    MakeTable<16, detail::kLenIndexBits, LengthEntry>(detail::kLengthCodes, [](std::size_t sym, unsigned len) {
      return LengthEntry{static_cast<uint8_t>(len), detail::kLengthExtraBits[sym], detail::kLengthBase[sym]};
    });

constexpr auto kDistanceTable =
    MakeTable<64, detail::kDistIndexBits, DistanceEntry>(detail::kDistanceCodes, [](std::size_t sym, unsigned len) {
      return DistanceEntry{static_cast<uint8_t>(len), static_cast<uint8_t>(sym)};
    });

// Everything one decode needs, placed in the caller's work area.
struct ExplodeState {
  // callbacks
  ReadFn read;
  WriteFn write;
  void* param;

  // input; the bit buffer itself lives in DecodeItems' registers
  unsigned in_pos;   // next unread byte of in[]
  unsigned in_end;   // bytes the last read gave
  bool input_ended;  // a read gave 0 bytes; no more reads

  // output
  unsigned out_pos;    // next free byte of out[] when decoding starts
  unsigned out_floor;  // out[] index of the first decoded byte still there
                       // that a distance may reach; kHistory until the
                       // first write, 0 after
  uint8_t literal_coding;
  uint8_t low_distance_bits;

  uint8_t in[kExplodeReadSize];
  // out[0, kHistory) is the dictionary, out[kHistory, out_pos) the bytes
  // not yet written.
  uint8_t out[kOutSize];
};

static_assert(sizeof(ExplodeState) + alignof(ExplodeState) - 1 <= kExplodeWorkSize,
              "decoder state must fit the library's work area");

ExplodeState* PlaceState(char* work) {
  void* p = work;
  std::size_t space = kExplodeWorkSize;
  p = std::align(alignof(ExplodeState), sizeof(ExplodeState), p, space);
  return ::new (p) ExplodeState;
}

// Asks for the next piece of input.  False once the input is exhausted.
bool FetchInput(ExplodeState& s) {
  if (s.input_ended) return false;
  unsigned size = kExplodeReadSize;
  const unsigned given = std::min(s.read(reinterpret_cast<char*>(s.in), &size, s.param), kExplodeReadSize);
  s.in_pos = 0;
  s.in_end = given;
  if (given == 0) s.input_ended = true;
  return given != 0;
}

uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// Tops the bit buffer up to at least 56 bits, or to all the input there is.
// Bits above `count` are always zero or the true next bits, so a decode
// that runs past the end sees zeros and is caught by a negative count.
inline void Refill(ExplodeState& s, uint64_t& bits, int& count) {
  if (s.in_end - s.in_pos >= 8) {
    bits |= Load64(s.in + s.in_pos) << count;
    s.in_pos += (63 - count) >> 3;
    count |= 56;
    return;
  }
  while (count <= 56) {
    if (s.in_pos == s.in_end && !FetchInput(s)) return;
    bits |= uint64_t{s.in[s.in_pos++]} << count;
    count += 8;
  }
}

void WritePiece(ExplodeState& s, uint8_t* data, unsigned size) {
  if (size == 0) return;
  s.write(reinterpret_cast<char*>(data), &size, s.param);
}

// Hands the oldest pending kHistory bytes to the caller and slides the
// dictionary down.
void Flush(ExplodeState& s, unsigned& pos) {
  WritePiece(s, s.out + kHistory, kHistory);
  std::memmove(s.out, s.out + kHistory, pos - kHistory);
  pos -= kHistory;
  s.out_floor = 0;
}

inline void CopyMatch(uint8_t* dst, unsigned distance, unsigned length) {
  const uint8_t* src = dst - distance;
  if (distance >= 8) {
    uint8_t* const end = dst + length;
    do {
      std::memcpy(dst, src, 8);
      dst += 8;
      src += 8;
    } while (dst < end);
  } else if (distance == 1) {
    std::memset(dst, *src, length);
  } else {
    for (unsigned i = 0; i < length; ++i) dst[i] = src[i];
  }
}

// Decodes items up to the end code and writes out what is pending.
Result DecodeItems(ExplodeState& s) {
  uint64_t bits = 0;  // next stream bits, the first in bit 0
  int count = 0;      // valid bits in `bits`
  unsigned pos = s.out_pos;
  const bool coded_literals = s.literal_coding != 0;
  const unsigned low_bits = s.low_distance_bits;
  Result result = Result::InputEnded;

  for (;;) {
    if (count < kRefillBelow) Refill(s, bits, count);

    if ((bits & 1) == 0) {
      unsigned used;
      uint8_t literal;
      if (coded_literals) {
        const uint16_t e = kLiteralTable[(bits >> 1) & ((1u << detail::kLitIndexBits) - 1)];
        literal = static_cast<uint8_t>(e);
        used = 1 + (e >> 8);
      } else {
        literal = static_cast<uint8_t>(bits >> 1);
        used = 9;
      }
      bits >>= used;
      count -= static_cast<int>(used);
      if (count < 0) break;
      s.out[pos++] = literal;
    } else {
      const LengthEntry le = kLengthTable[(bits >> 1) & ((1u << detail::kLenIndexBits) - 1)];
      bits >>= 1 + le.code_length;
      const unsigned length = le.base + static_cast<unsigned>(bits & ((1u << le.extra_bits) - 1));
      bits >>= le.extra_bits;
      count -= static_cast<int>(1 + le.code_length + le.extra_bits);
      if (count < 0) break;
      if (length == detail::kEndLength) {
        result = Result::Ok;
        break;
      }

      const DistanceEntry de = kDistanceTable[bits & ((1u << detail::kDistIndexBits) - 1)];
      bits >>= de.code_length;
      const unsigned plain = length == 2 ? 2 : low_bits;
      const unsigned distance =
          ((unsigned{de.high_bits} << plain) | static_cast<unsigned>(bits & ((1u << plain) - 1))) + 1;
      bits >>= plain;
      count -= static_cast<int>(de.code_length + plain);
      if (count < 0) break;
      if (distance > pos - s.out_floor) {
        result = Result::DistanceTooFar;
        break;
      }
      CopyMatch(s.out + pos, distance, length);
      pos += length;
    }

    if (pos >= kFlushAt) Flush(s, pos);
  }

  WritePiece(s, s.out + kHistory, pos - kHistory);
  return result;
}

Result Run(ReadFn read, WriteFn write, char* work, void* param) {
  ExplodeState& s = *PlaceState(work);
  s.read = read;
  s.write = write;
  s.param = param;
  s.in_pos = 0;
  s.in_end = 0;
  s.input_ended = false;
  s.out_pos = kHistory;
  s.out_floor = kHistory;

  if (!FetchInput(s) || s.in_end <= 4) return Result::InputTooShort;
  s.literal_coding = s.in[0];
  s.low_distance_bits = s.in[1];
  if (s.low_distance_bits < 4 || s.low_distance_bits > 6) return Result::BadDictionarySize;
  if (s.literal_coding > 1) return Result::BadLiteralCoding;
  s.in_pos = 2;
  return DecodeItems(s);
}

// Callbacks of the whole-buffer form.
struct BufferIo {
  std::span<const uint8_t> in;
  std::vector<uint8_t>* out;
};

unsigned ReadFromSpan(char* buffer, unsigned* size, void* param) {
  auto& io = *static_cast<BufferIo*>(param);
  const std::size_t n = std::min<std::size_t>(*size, io.in.size());
  if (n != 0) std::memcpy(buffer, io.in.data(), n);
  io.in = io.in.subspan(n);
  *size = static_cast<unsigned>(n);
  return *size;
}

void AppendToVector(char* buffer, unsigned* size, void* param) {
  auto& io = *static_cast<BufferIo*>(param);
  const auto* bytes = reinterpret_cast<const uint8_t*>(buffer);
  io.out->insert(io.out->end(), bytes, bytes + *size);
}

}  // namespace

unsigned explode_sys(ReadFn read, WriteFn write, char* work, void* param) {
  return static_cast<unsigned>(Run(read, write, work, param));
}

Result Explode(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  alignas(ExplodeState) char work[kExplodeWorkSize];
  BufferIo io{in, &out};
  return Run(ReadFromSpan, AppendToVector, work, &io);
}

}  // namespace dcl
