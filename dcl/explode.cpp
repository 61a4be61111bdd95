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
// Match copies move 16 bytes at a time and may store up to 15 bytes past a
// match's end; every output buffer keeps this much room after its limit.
constexpr unsigned kCopySlack = 16;
// A match starts below kFlushAt and adds at most kMaxMatch bytes.
constexpr unsigned kOutSize = kFlushAt + detail::kMaxMatch + kCopySlack;
constexpr int kRefillBelow = 32;  // bits kept ahead: one whole item needs at most 30
constexpr unsigned kMaxItemBits = 1 + 7 + 8 + 8 + 6;
// An item's flag and literal, or its flag, length code and extra bits.
constexpr unsigned kHeadBits = 1 + 7 + 8;
static_assert(kMaxItemBits <= 56, "one refill of the fast loop must cover a whole item");
static_assert(56 - kMaxItemBits >= kHeadBits, "an item must leave the next one's head");

static_assert(kHistory == kExplodeWriteSize);

struct DistanceEntry {
  uint8_t code_length;
  uint8_t high_bits;
};

// A match's flag and length code in one lookup: indexed by the next 8 bits
// when the first of them, the flag, is 1.
struct MatchEntry {
  uint16_t base;
  uint16_t extra_mask;  // of the extra length bits
  uint8_t extra_at;     // where they start: after the flag and the code
  uint8_t bits_used;    // flag, code and extra bits
  bool short_match;     // length 2, whose distance has 2 plain bits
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

constexpr auto kMatchTable = [] {
  constexpr unsigned kIndexBits = 1 + detail::kLenIndexBits;
  const auto lengths = MakeTable<16, detail::kLenIndexBits, uint8_t>(
      detail::kLengthCodes, [](std::size_t sym, unsigned) { return static_cast<uint8_t>(sym); });
  std::array<MatchEntry, 1u << kIndexBits> table{};
  for (unsigned code = 0; code < lengths.size(); ++code) {
    const unsigned sym = lengths[code];
    const unsigned code_length = detail::kLengthCodes[sym].length;
    const unsigned extra = detail::kLengthExtraBits[sym];
    table[(code << 1) | 1] = MatchEntry{
        detail::kLengthBase[sym], static_cast<uint16_t>((1u << extra) - 1), static_cast<uint8_t>(1 + code_length),
        static_cast<uint8_t>(1 + code_length + extra), detail::kLengthBase[sym] == detail::kMinMatch};
  }
  return table;
}();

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

  // input; the bit buffer itself lives in Decode's registers
  unsigned in_end;   // bytes the last read gave
  bool input_ended;  // a read gave 0 bytes; no more reads

  uint8_t literal_coding;
  uint8_t low_distance_bits;

  uint8_t in[kExplodeReadSize];
  // out[0, kHistory) is the dictionary, the bytes from out[kHistory] on are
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

// Copies a match of `length` bytes from `distance` back.  Source and
// destination closer than a block are copied byte by byte (or as one
// repeated byte), which repeats the last `distance` bytes as the format
// wants; farther apart, whole blocks are moved, up to kCopySlack - 1 bytes
// past the match's end.
[[gnu::always_inline]] inline void CopyMatch(uint8_t* dst, unsigned distance, unsigned length) {
  const uint8_t* src = dst - distance;
  uint8_t* const end = dst + length;
  if (distance >= 16) {
    do {
      std::memcpy(dst, src, 16);
      dst += 16;
      src += 16;
    } while (dst < end);
  } else if (distance >= 8) {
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

constexpr int kNextItem = -1;

// Decodes one item at `out`.  `head` holds at least the item's first
// kHeadBits bits (its flag and literal, or its flag, length code and extra
// bits) and `bits` the same bits followed by the rest; the two differ only
// in the fast loop, whose refill for the next item is OR-ed into `bits`
// while the item's first lookup goes ahead on `head`.  Unchecked, the
// caller guarantees a whole item's bits in `bits`; checked, bits past the
// input's end read as zeros and a negative count reports the input as
// ended before the item is written.  Returns kNextItem or the Result that
// ends the stream.
template <bool kCoded, bool kChecked>
[[gnu::always_inline]] inline int DecodeItem(uint64_t head, uint64_t& bits, int& count, uint8_t*& out,
                                             const uint8_t* floor, unsigned low_bits) {
  if ((head & 1) == 0) {
    unsigned used;
    uint8_t literal;
    if constexpr (kCoded) {
      const uint16_t e = kLiteralTable[(head >> 1) & ((1u << detail::kLitIndexBits) - 1)];
      literal = static_cast<uint8_t>(e);
      used = 1 + (e >> 8);
    } else {
      literal = static_cast<uint8_t>(head >> 1);
      used = 9;
    }
    bits >>= used;
    count -= static_cast<int>(used);
    if (kChecked && count < 0) return static_cast<int>(Result::InputEnded);
    *out++ = literal;
    return kNextItem;
  }

  const MatchEntry me = kMatchTable[head & ((2u << detail::kLenIndexBits) - 1)];
  const unsigned length = me.base + (static_cast<unsigned>(head >> me.extra_at) & me.extra_mask);
  const unsigned plain = me.short_match ? detail::kMinMatch : low_bits;
  bits >>= me.bits_used;
  count -= me.bits_used;
  if (kChecked && count < 0) return static_cast<int>(Result::InputEnded);
  if (length == detail::kEndLength) return static_cast<int>(Result::Ok);

  const DistanceEntry de = kDistanceTable[bits & ((1u << detail::kDistIndexBits) - 1)];
  const unsigned distance =
      ((unsigned{de.high_bits} << plain) | (static_cast<unsigned>(bits >> de.code_length) & ((1u << plain) - 1))) + 1;
  bits >>= de.code_length + plain;
  count -= static_cast<int>(de.code_length + plain);
  if (kChecked && count < 0) return static_cast<int>(Result::InputEnded);
  if (distance > static_cast<std::size_t>(out - floor)) return static_cast<int>(Result::DistanceTooFar);
  CopyMatch(out, distance, length);
  out += length;
  return kNextItem;
}

struct InputPiece {
  const uint8_t* begin;
  const uint8_t* end;
};

// Decodes items from `input` up to the end code, for an Io that offers
//   out:         where the output starts;
//   Fetch():     the next piece of input, empty once there is none;
//   limit:       the output position at or past which Room must be called
//                before the next item (it leaves room for one whole match
//                and kCopySlack after it);
//   floor:       the first output byte a distance may reach;
//   Room(out):   makes room, returns where `out` is now, or null when
//                there is no more room (the decode stops: OutputFull);
//   Finish(out): takes the output up to `out`.
// While 8 input bytes are at hand the bit buffer is topped up a word at a
// time and an item needs no checks; within the last 8 bytes of a piece it
// is filled a byte at a time, and each item checks that its bits were
// there.
template <bool kCoded, typename Io>
Result Decode(Io& io, InputPiece input, unsigned low_bits) {
  const uint8_t* in = input.begin;
  const uint8_t* in_end = input.end;
  uint64_t bits = 0;  // next stream bits, the first in bit 0
  int count = 0;      // valid bits in `bits`; at most 64
  uint8_t* out = io.out;
  int result;

  // The word-wise loop's first lookup needs kHeadBits at hand.  After this
  // first word every item leaves them: the word-wise refill and the
  // byte-wise fill before it gets going again both leave more than 56 bits,
  // and an item uses at most kMaxItemBits.
  if (in_end - in >= 8) {
    bits = Load64(in);
    in += 7;
    count = 56;
  }

  for (;;) {
    if (out >= io.limit) {
      out = io.Room(out);
      if (out == nullptr) return Result::OutputFull;
    }
    if (in_end - in >= 8) {
      // A word's worth of bits before every item: cheaper than deciding
      // whether the bits left hold one.  Bits above `count` are zero or the
      // true next bits, so OR-ing a whole word in is exact; count is below
      // 64 here, as every item uses some of the at most 64 a byte-wise fill
      // leaves.  The item's first lookup reads the bits at hand, which hold
      // kHeadBits (every item leaves at least 56 - kMaxItemBits), so that
      // the word's load is not on its way.  Limit and floor are copied:
      // the compiler would reload them after every byte stored.
      const uint8_t* const limit = io.limit;
      const uint8_t* const floor = io.floor;
      do {
        const uint64_t head = bits;
        bits |= Load64(in) << count;
        in += (63 - count) >> 3;
        count |= 56;
        result = DecodeItem<kCoded, false>(head, bits, count, out, floor, low_bits);
      } while (result == kNextItem && in_end - in >= 8 && out < limit);
    } else {
      if (count < kRefillBelow) {
        while (count <= 56) {
          if (in == in_end) {
            input = io.Fetch();
            if (input.begin == input.end) break;
            in = input.begin;
            in_end = input.end;
          }
          bits |= uint64_t{*in++} << count;
          count += 8;
        }
      }
      result = DecodeItem<kCoded, true>(bits, bits, count, out, io.floor, low_bits);
    }
    if (result != kNextItem) break;
  }
  io.Finish(out);
  return static_cast<Result>(result);
}

void WritePiece(ExplodeState& s, uint8_t* data, unsigned size) {
  if (size == 0) return;
  s.write(reinterpret_cast<char*>(data), &size, s.param);
}

// The callback form: input through s.in, output through s.out, a write of
// the oldest kHistory bytes whenever kFlushAt are pending.
struct CallbackIo {
  explicit CallbackIo(ExplodeState& state)
      : s(state), out(s.out + kHistory), limit(s.out + kFlushAt), floor(s.out + kHistory) {}

  InputPiece Fetch() {
    if (!FetchInput(s)) return {s.in, s.in};
    return {s.in, s.in + s.in_end};
  }

  // Hands the oldest pending kHistory bytes to the caller and slides the
  // dictionary down.
  uint8_t* Room(uint8_t* at) {
    const unsigned pos = static_cast<unsigned>(at - s.out);
    WritePiece(s, s.out + kHistory, kHistory);
    std::memmove(s.out, s.out + kHistory, pos - kHistory);
    floor = s.out;
    return s.out + (pos - kHistory);
  }

  void Finish(uint8_t* at) { WritePiece(s, s.out + kHistory, static_cast<unsigned>(at - s.out) - kHistory); }

  ExplodeState& s;
  uint8_t* out;
  uint8_t* limit;
  const uint8_t* floor;
};

// The whole-buffer form: decodes straight into the vector, which grows
// ahead of the output and is cut to it at the end.
struct VectorIo {
  VectorIo(std::vector<uint8_t>& vec, std::size_t expected) : v(vec), start(vec.size()) {
    v.resize(start + expected + detail::kMaxMatch + kCopySlack);
    Place(start);
  }

  InputPiece Fetch() { return {nullptr, nullptr}; }

  uint8_t* Room(uint8_t* at) {
    const std::size_t pos = static_cast<std::size_t>(at - v.data());
    v.resize(v.size() * 2);
    Place(pos);
    return out;
  }

  void Finish(uint8_t* at) { v.resize(static_cast<std::size_t>(at - v.data())); }

  void Place(std::size_t pos) {
    out = v.data() + pos;
    limit = v.data() + v.size() - detail::kMaxMatch - kCopySlack;
    floor = v.data() + start;
  }

  std::vector<uint8_t>& v;
  std::size_t start;
  uint8_t* out = nullptr;
  uint8_t* limit = nullptr;
  const uint8_t* floor = nullptr;
};

// The fixed-buffer form: decodes straight into the caller's buffer while a
// whole match and its slack still fit before the buffer's end, then goes on
// in a staging window of its own (the last kHistory bytes as dictionary),
// whose bytes are moved into the buffer as they are done; what would run
// past the buffer's end stops the decode.
struct SpanIo {
  static constexpr std::size_t kDirectMargin = detail::kMaxMatch + kCopySlack;

  explicit SpanIo(std::span<uint8_t> dst) : base(dst.data()), size(dst.size()) {
    if (size >= kDirectMargin) {
      out = base;
      floor = base;
      limit = base + size - kDirectMargin;
    } else {
      Stage(0);
    }
  }

  InputPiece Fetch() { return {nullptr, nullptr}; }

  uint8_t* Room(uint8_t* at) {
    if (direct) {
      const std::size_t done = static_cast<std::size_t>(at - base);
      const std::size_t history = std::min<std::size_t>(done, kHistory);
      std::memcpy(stage + kHistory - history, at - history, history);
      Stage(done);
      floor = stage + kHistory - history;
      return out;
    }
    const unsigned pos = static_cast<unsigned>(at - stage);
    if (!Place(stage + kHistory, kHistory)) return nullptr;
    std::memmove(stage, stage + kHistory, pos - kHistory);
    floor = stage;
    return stage + (pos - kHistory);
  }

  void Finish(uint8_t* at) {
    if (direct) {
      written = static_cast<std::size_t>(at - base);
      return;
    }
    Place(stage + kHistory, static_cast<std::size_t>(at - (stage + kHistory)));
  }

  // From here on the output goes to the staging window; `done` bytes are in
  // the buffer.
  void Stage(std::size_t done) {
    direct = false;
    written = done;
    out = stage + kHistory;
    floor = out;
    limit = stage + kFlushAt;
  }

  // Moves staged bytes into the buffer; false when they do not all fit.
  bool Place(const uint8_t* from, std::size_t count) {
    const std::size_t fits = std::min(count, size - written);
    if (fits != 0) std::memcpy(base + written, from, fits);  // an empty buffer may have no address
    written += fits;
    overflow = overflow || fits < count;
    return fits == count;
  }

  uint8_t* const base;
  const std::size_t size;
  bool direct = true;
  bool overflow = false;
  std::size_t written = 0;
  uint8_t* out = nullptr;
  uint8_t* limit = nullptr;
  const uint8_t* floor = nullptr;
  uint8_t stage[kOutSize];
};

template <typename Io>
Result DecodeStream(Io& io, InputPiece input, bool coded_literals, unsigned low_bits) {
  return coded_literals ? Decode<true>(io, input, low_bits) : Decode<false>(io, input, low_bits);
}

Result Run(ReadFn read, WriteFn write, char* work, void* param) {
  ExplodeState& s = *PlaceState(work);
  s.read = read;
  s.write = write;
  s.param = param;
  s.in_end = 0;
  s.input_ended = false;

  if (!FetchInput(s) || s.in_end <= 4) return Result::InputTooShort;
  s.literal_coding = s.in[0];
  s.low_distance_bits = s.in[1];
  if (s.low_distance_bits < 4 || s.low_distance_bits > 6) return Result::BadDictionarySize;
  if (s.literal_coding > 1) return Result::BadLiteralCoding;
  CallbackIo io(s);
  return DecodeStream(io, {s.in + 2, s.in + s.in_end}, s.literal_coding != 0, s.low_distance_bits);
}

// The checks of the callback form's first read, which would give
// min(in.size(), kExplodeReadSize) bytes.
Result CheckHeader(std::span<const uint8_t> in) {
  if (in.size() <= 4) return Result::InputTooShort;
  if (in[1] < 4 || in[1] > 6) return Result::BadDictionarySize;
  if (in[0] > 1) return Result::BadLiteralCoding;
  return Result::Ok;
}

}  // namespace

unsigned explode_sys(ReadFn read, WriteFn write, char* work, void* param) {
  return static_cast<unsigned>(Run(read, write, work, param));
}

Result Explode(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  if (const Result r = CheckHeader(in); r != Result::Ok) return r;
  // Streams rarely grow by more than 3 times; the vector doubles if this
  // one does.
  VectorIo io(out, in.size() * 3);
  return DecodeStream(io, {in.data() + 2, in.data() + in.size()}, in[0] != 0, in[1]);
}

Result ExplodeInto(std::span<const uint8_t> in, std::span<uint8_t> out, std::size_t& written) {
  written = 0;
  if (const Result r = CheckHeader(in); r != Result::Ok) return r;
  SpanIo io(out);
  Result r = DecodeStream(io, {in.data() + 2, in.data() + in.size()}, in[0] != 0, in[1]);
  written = io.written;
  if (r == Result::Ok && io.overflow) r = Result::OutputFull;
  return r;
}

}  // namespace dcl
