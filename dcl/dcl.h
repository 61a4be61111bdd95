/*
** The implode codec: the compressed format of the data compression library
** the package's resources were made with.
**
** Offers
**   - explode_sys: the decoder in the library's own callback shape.  It pulls
**     input through a read callback, pushes output through a write callback
**     and keeps every bit of its state in a work area the caller provides;
**     it allocates nothing.
**   - Explode: the same decoder over whole buffers.
**   - Implode / ImplodedSize: an encoder that chooses its matches by an
**     optimal parse over the format's exact code lengths, and the exact size
**     of what it would write.
**
** Leaves to others: the package's framing around a stream (the stated size
** in front of it), checksums, and what a failure means to the caller.
*/
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace dcl {

// Outcome of a decode.  explode_sys returns these numbers as they are.
enum class Result : unsigned {
  Ok = 0,                 // the end code was reached
  BadDictionarySize = 1,  // second byte is not 4, 5 or 6
  BadLiteralCoding = 2,   // first byte is not 0 or 1
  InputTooShort = 3,      // the first read gave 4 bytes or fewer
  InputEnded = 4,         // the input ran out before the end code
  DistanceTooFar = 5,     // a match reaches back before the first output byte
  OutputFull = 6,         // ExplodeInto only: the stream decodes to more than its buffer
};

// Callbacks of explode_sys.  Both get the `param` given to explode_sys.
//   ReadFn:  fill `buffer` with up to *size bytes; return how many were given,
//            0 once the input is exhausted.  A return above *size counts as
//            *size.
//   WriteFn: take *size decoded bytes from `buffer`.  The bytes stay valid
//            only for the call.
using ReadFn = unsigned (*)(char* buffer, unsigned* size, void* param);
using WriteFn = void (*)(char* buffer, unsigned* size, void* param);

inline constexpr std::size_t kExplodeWorkSize = 12596;
inline constexpr unsigned kExplodeReadSize = 2048;   // bytes asked of each read
inline constexpr unsigned kExplodeWriteSize = 4096;  // bytes handed to each write but the last

// Decodes one stream.  `work` is kExplodeWorkSize bytes owned by the caller
// (any alignment; its contents are not relied on).  Output arrives in order,
// in pieces of kExplodeWriteSize and a shorter last piece; after a failure
// the write callback has received every byte decoded before it.  Returns a
// Result as an unsigned.
unsigned explode_sys(ReadFn read, WriteFn write, char* work, void* param);

// Decodes one whole stream, appending the output to `out`.  Same decoder,
// same results; bytes after the end code are ignored.
Result Explode(std::span<const uint8_t> in, std::vector<uint8_t>& out);

// Decodes one whole stream into `out` and never writes past its end: the
// same decoder and results, and OutputFull (decoding stopped) when the
// stream holds more than out.size() bytes.  `written` gets the number of
// bytes stored, also after a failure; the buffer's bytes past them may
// have been written over.  Nothing is allocated.
Result ExplodeInto(std::span<const uint8_t> in, std::span<uint8_t> out, std::size_t& written);

// Dictionary size; the value is the stream's second byte.
enum class DictSize : uint8_t { k1024 = 4, k2048 = 5, k4096 = 6 };

// Coding of literals; the value is the stream's first byte.
enum class LiteralCoding : uint8_t { Binary = 0, Ascii = 1 };

// Compresses `in` into one stream that explode_sys decodes back to `in`.
// Matches are found and parsed on up to `threads` threads; the stream is
// the same for any number of them.
std::vector<uint8_t> Implode(std::span<const uint8_t> in, DictSize dict = DictSize::k4096,
                             LiteralCoding lit = LiteralCoding::Binary, unsigned threads = 1);

namespace detail {
// Implode with the positions each thread's block warms its tables up on
// open, for tests (0: none, so that every block but the first is found
// again from the one before).
std::vector<uint8_t> ImplodeWarmedUp(std::span<const uint8_t> in, DictSize dict, LiteralCoding lit, unsigned threads,
                                     std::size_t warm_up);
}  // namespace detail

// Size in bytes of Implode(in, dict, lit), without building the stream.
std::size_t ImplodedSize(std::span<const uint8_t> in, DictSize dict = DictSize::k4096,
                         LiteralCoding lit = LiteralCoding::Binary, unsigned threads = 1);

namespace detail {
// Implode with the positions each thread's block warms its tables up on
// open, for tests (0: none, so that every block but the first is found
// again from the one before).
std::vector<uint8_t> ImplodeWarmedUp(std::span<const uint8_t> in, DictSize dict, LiteralCoding lit, unsigned threads,
                                     std::size_t warm_up);
}  // namespace detail

}  // namespace dcl
