// libFuzzer target for the codec.  Input: one control byte, then a stream.
// The stream goes to both decoder forms (the callback form with a work area
// full of garbage at an odd offset and reads of random sizes after the
// first); they must agree on the result and on every byte written.  A
// stream that decodes is imploded again under its own header's settings and
// must come back unchanged, at the size ImplodedSize predicts.  The whole
// input, as plain data, must survive Implode and Explode too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "dcl/dcl.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

struct ChunkedInput {
  std::span<const uint8_t> in;
  std::minstd_rand rng;
  bool first = true;
  std::vector<uint8_t> out;

  static unsigned Read(char* buffer, unsigned* size, void* param) {
    auto& c = *static_cast<ChunkedInput*>(param);
    // The first read is whole: a short first read is a failure of its
    // own (InputTooShort), which the buffer form would never see.
    std::size_t n = std::min<std::size_t>(*size, c.in.size());
    if (!c.first) n = std::min<std::size_t>(n, 1 + c.rng() % (c.rng() % 2 ? 16 : *size));
    c.first = false;
    if (n != 0) std::memcpy(buffer, c.in.data(), n);
    c.in = c.in.subspan(n);
    return static_cast<unsigned>(n);
  }
  static void Write(char* buffer, unsigned* size, void* param) {
    auto& c = *static_cast<ChunkedInput*>(param);
    Check(*size <= dcl::kExplodeWriteSize);
    c.out.insert(c.out.end(), buffer, buffer + *size);
  }
};

void RoundTrip(std::span<const uint8_t> data, dcl::DictSize dict, dcl::LiteralCoding lit) {
  const auto stream = dcl::Implode(data, dict, lit);
  Check(dcl::ImplodedSize(data, dict, lit) == stream.size());
  std::vector<uint8_t> back;
  Check(dcl::Explode(stream, back) == dcl::Result::Ok);
  Check(back.size() == data.size() && std::equal(back.begin(), back.end(), data.begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const std::span<const uint8_t> stream(data + 1, size - 1);

  std::vector<uint8_t> whole;
  const dcl::Result result = dcl::Explode(stream, whole);

  ChunkedInput chunked{stream, std::minstd_rand(control + 1u), true, {}};
  std::vector<char> work(dcl::kExplodeWorkSize + 8);
  std::minstd_rand garbage(control ^ 0x5au);
  for (auto& b : work) b = static_cast<char>(garbage());
  const unsigned code =
      dcl::explode_sys(ChunkedInput::Read, ChunkedInput::Write, work.data() + (control & 7), &chunked);
  Check(code == static_cast<unsigned>(result));
  Check(chunked.out == whole);

  if (result == dcl::Result::Ok && whole.size() <= (1u << 16))
    RoundTrip(whole, static_cast<dcl::DictSize>(stream[1]), static_cast<dcl::LiteralCoding>(stream[0]));

  const dcl::DictSize dicts[] = {dcl::DictSize::k1024, dcl::DictSize::k2048, dcl::DictSize::k4096};
  RoundTrip(std::span<const uint8_t>(data, size), dicts[control % 3],
            (control & 8) ? dcl::LiteralCoding::Ascii : dcl::LiteralCoding::Binary);
  return 0;
}
