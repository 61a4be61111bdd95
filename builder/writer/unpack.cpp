/* Bounded decoding of compressed resources: see unpack.h. */
#include "builder/writer/unpack.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "builder/le32.h"
#include "dcl/dcl.h"

namespace builder {
namespace {

// The state that Read and Write share through the decoder's param pointer. input shrinks from the
// front as it is consumed, and produced never passes stated. The counts are 64-bit so that adding
// a piece to them cannot wrap.
struct Decoding {
  std::span<const uint8_t> input;
  uint64_t stated = 0;
  uint64_t produced = 0;
  bool overflow = false;
  bool sink_failed = false;
  const UnpackSink* sink = nullptr;
};

unsigned Read(char* buffer, unsigned* size, void* param) {
  auto& d = *static_cast<Decoding*>(param);
  // Once the output has gone too far, starving the decoder ends it.
  if (d.overflow || d.sink_failed) return 0;
  const unsigned n = unsigned(std::min<std::size_t>(*size, d.input.size()));
  std::memcpy(buffer, d.input.data(), n);
  d.input = d.input.subspan(n);
  return n;
}

void Write(char* buffer, unsigned* size, void* param) {
  auto& d = *static_cast<Decoding*>(param);
  if (d.overflow || d.sink_failed) return;
  uint64_t n = *size;
  // With 4 bytes stated and a first piece of 4096, n is cut to 4, the sink gets those 4 and
  // overflow makes later calls return at once.
  if (d.produced + n > d.stated) {
    d.overflow = true;
    n = d.stated - d.produced;
  }
  if (n && !(*d.sink)(std::span(reinterpret_cast<const uint8_t*>(buffer), std::size_t(n)))) d.sink_failed = true;
  d.produced += n;
}

}  // namespace

std::string UnpackResource(std::span<const uint8_t> resource, const UnpackSink& sink, uint32_t* stated) {
  if (resource.size() < 4) return "shorter than its size field";
  Decoding d;
  d.stated = GetLE32(resource, 0);
  if (stated) *stated = uint32_t(d.stated);
  d.input = resource.subspan(4);
  d.sink = &sink;
  // A 10-byte stream may state at most 2560 bytes. A larger claim is turned down before any
  // decoding.
  if (d.stated > kMaxImplodeExpansion * d.input.size())
    return "states " + std::to_string(d.stated) + " bytes, more than its " + std::to_string(d.input.size()) +
           "-byte stream can hold";
  std::vector<char> work(dcl::kExplodeWorkSize);
  const unsigned code = dcl::explode_sys(Read, Write, work.data(), &d);
  // The two flags are looked at before the code, because Read starves the decoder once either is
  // set and the resulting code would hide the real cause.
  if (d.sink_failed) return "output could not be written";
  if (d.overflow) return "decodes to more than the stated " + std::to_string(d.stated) + " bytes";
  if (code != 0) return "stream does not decode (code " + std::to_string(code) + ")";
  if (d.produced != d.stated)
    return "decodes to " + std::to_string(d.produced) + " bytes, not the stated " + std::to_string(d.stated);
  return {};
}

}  // namespace builder
