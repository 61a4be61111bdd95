// Cross-check against StormLib, an independent implementation of the same
// format: what StormLib compresses our decoder must decode, and what our
// encoder writes StormLib must decode, over synthetic inputs and real files.
//
// Besides its public SCompImplode/SCompExplode (binary literals, dictionary
// chosen by input size, SCompExplode copying instead of decoding when the
// sizes are equal), libstorm exports the format's callback entry points
// `implode` and `explode`; those reach every setting.
#include <StormLib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dcl/dcl.h"
#include "dcl/tests/test_streams.h"

extern "C" {
unsigned int implode(unsigned int (*read_buf)(char*, unsigned int*, void*),
                     void (*write_buf)(char*, unsigned int*, void*), char* work_buf, void* param, unsigned int* type,
                     unsigned int* dsize);
unsigned int explode(unsigned int (*read_buf)(char*, unsigned int*, void*),
                     void (*write_buf)(char*, unsigned int*, void*), char* work_buf, void* param);
}

namespace dcl {
namespace {

using namespace dcl::testing;

// StormLib's work areas hold pointers, so on 64-bit they outgrow the sizes
// of the original library; this is ample for both.
constexpr std::size_t kPeerWorkSize = 1 << 17;

struct PeerIo {
  std::span<const uint8_t> in;
  std::vector<uint8_t> out;

  static unsigned Read(char* buffer, unsigned* size, void* param) {
    auto& io = *static_cast<PeerIo*>(param);
    const std::size_t n = std::min<std::size_t>(*size, io.in.size());
    if (n != 0) std::memcpy(buffer, io.in.data(), n);
    io.in = io.in.subspan(n);
    return static_cast<unsigned>(n);
  }
  static void Write(char* buffer, unsigned* size, void* param) {
    auto& io = *static_cast<PeerIo*>(param);
    io.out.insert(io.out.end(), buffer, buffer + *size);
  }
};

std::vector<uint8_t> PeerImplode(std::span<const uint8_t> in, DictSize dict, LiteralCoding lit) {
  std::vector<char> work(kPeerWorkSize, 0);
  PeerIo io{in, {}};
  unsigned type = static_cast<unsigned>(lit);
  unsigned dsize = 1u << (static_cast<unsigned>(dict) + 6);
  EXPECT_EQ(implode(PeerIo::Read, PeerIo::Write, work.data(), &io, &type, &dsize), 0u);
  return io.out;
}

// StormLib's explode result code.
unsigned PeerExplode(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  std::vector<char> work(kPeerWorkSize, 0);
  PeerIo io{in, {}};
  const unsigned rc = explode(PeerIo::Read, PeerIo::Write, work.data(), &io);
  out = std::move(io.out);
  return rc;
}

struct Input {
  std::string name;
  std::vector<uint8_t> bytes;
};

std::vector<Input> SyntheticInputs() {
  auto runs = [] {
    std::vector<uint8_t> v;
    for (int i = 0; i < 300; ++i) v.insert(v.end(), static_cast<std::size_t>(i % 37 + 1), static_cast<uint8_t>(i));
    return v;
  };
  return {
      {"one byte", Bytes("Z")},
      {"golden text", Bytes("AIAIAIAIAIAIA")},
      {"run of 5000", std::vector<uint8_t>(5000, 'r')},
      {"runs of varying length", runs()},
      {"text 60000", PseudoText(60000, 11)},
      {"random 1000", RandomBytes(1000, 12)},
      {"random 4095", RandomBytes(4095, 13)},
      {"random 4096", RandomBytes(4096, 14)},
      {"random 4097", RandomBytes(4097, 15)},
      {"text 4096", PseudoText(4096, 16)},
      // compressed, these cross several 2048-byte reads
      {"random 20000", RandomBytes(20000, 17)},
      {"text then random",
       [] {
         auto v = PseudoText(9000, 18);
         auto r = RandomBytes(9000, 19);
         v.insert(v.end(), r.begin(), r.end());
         return v;
       }()},
  };
}

// A few MB of files that every Debian build machine has.
const std::vector<Input>& RealInputs() {
  static const std::vector<Input> inputs = [] {
    std::vector<Input> v;
    auto add = [&](std::string name, std::vector<uint8_t> bytes) {
      if (bytes.size() > 100000) v.push_back({std::move(name), std::move(bytes)});
    };
    add("binaries from /usr/bin", Corpus("/usr/bin", 2'500'000));
    auto text = Corpus("/usr/share/common-licenses", 400'000);
    auto headers = Corpus("/usr/include", 2'000'000);
    text.insert(text.end(), headers.begin(), headers.end());
    add("licences and headers", std::move(text));
    return v;
  }();
  return inputs;
}

constexpr DictSize kDicts[] = {DictSize::k1024, DictSize::k2048, DictSize::k4096};
constexpr LiteralCoding kCodings[] = {LiteralCoding::Binary, LiteralCoding::Ascii};

std::string Describe(const std::string& name, DictSize dict, LiteralCoding lit) {
  return name + ", dictionary " + std::to_string(1 << (static_cast<int>(dict) + 6)) +
         (lit == LiteralCoding::Ascii ? ", text literals" : ", binary literals");
}

TEST(StormLib, PublicImplodeIsDecodedByOurDecoder) {
  std::vector<Input> inputs = SyntheticInputs();
  for (const auto& input : RealInputs()) inputs.push_back(input);
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.name);
    std::vector<uint8_t> stream(input.bytes.size() * 2 + 64);
    int size = static_cast<int>(stream.size());
    ASSERT_EQ(SCompImplode(stream.data(), &size, const_cast<uint8_t*>(input.bytes.data()),
                           static_cast<int>(input.bytes.size())),
              1);
    stream.resize(static_cast<std::size_t>(size));
    std::vector<uint8_t> out;
    ASSERT_EQ(Explode(stream, out), Result::Ok);
    EXPECT_TRUE(out == input.bytes);
  }
}

TEST(StormLib, ItsStreamsInEverySettingAreDecodedByOurDecoder) {
  for (const auto& input : SyntheticInputs()) {
    for (DictSize dict : kDicts) {
      for (LiteralCoding lit : kCodings) {
        SCOPED_TRACE(Describe(input.name, dict, lit));
        const auto stream = PeerImplode(input.bytes, dict, lit);
        std::vector<uint8_t> out;
        ASSERT_EQ(Explode(stream, out), Result::Ok);
        EXPECT_TRUE(out == input.bytes);
      }
    }
  }
  for (const auto& input : RealInputs()) {
    SCOPED_TRACE(Describe(input.name, DictSize::k4096, LiteralCoding::Ascii));
    const auto stream = PeerImplode(input.bytes, DictSize::k4096, LiteralCoding::Ascii);
    std::vector<uint8_t> out;
    ASSERT_EQ(Explode(stream, out), Result::Ok);
    EXPECT_TRUE(out == input.bytes);
  }
}

TEST(StormLib, DecodesOurStreamsInEverySetting) {
  for (const auto& input : SyntheticInputs()) {
    for (DictSize dict : kDicts) {
      for (LiteralCoding lit : kCodings) {
        SCOPED_TRACE(Describe(input.name, dict, lit));
        const auto stream = Implode(input.bytes, dict, lit);
        std::vector<uint8_t> out;
        ASSERT_EQ(PeerExplode(stream, out), 0u);
        EXPECT_TRUE(out == input.bytes);
      }
    }
  }
}

TEST(StormLib, DecodesOurStreamsOfRealFilesThroughItsPublicEntry) {
  for (const auto& input : RealInputs()) {
    SCOPED_TRACE(input.name);
    const auto stream = Implode(input.bytes);
    ASSERT_NE(stream.size(), input.bytes.size());  // else SCompExplode would only copy
    std::vector<uint8_t> out(input.bytes.size());
    int size = static_cast<int>(out.size());
    ASSERT_EQ(SCompExplode(out.data(), &size, const_cast<uint8_t*>(stream.data()), static_cast<int>(stream.size())), 1);
    EXPECT_EQ(static_cast<std::size_t>(size), input.bytes.size());
    EXPECT_TRUE(out == input.bytes);
  }
}

TEST(StormLib, OurStreamsAreNeverLargerThanItsOwn) {
  std::vector<Input> inputs = SyntheticInputs();
  for (const auto& input : RealInputs()) inputs.push_back(input);
  for (const auto& input : inputs) {
    for (LiteralCoding lit : kCodings) {
      SCOPED_TRACE(Describe(input.name, DictSize::k4096, lit));
      EXPECT_LE(ImplodedSize(input.bytes, DictSize::k4096, lit), PeerImplode(input.bytes, DictSize::k4096, lit).size());
    }
  }
}

TEST(StormLib, FailsWithTheSameCodes) {
  // Its explode returns the library's codes, as ours does.  (A match that
  // reaches before the first byte it decodes from its zeroed work area;
  // that case has no common answer and is left out.)
  const std::vector<std::vector<uint8_t>> streams = {
      Bytes({0x00, 0x07, 0x82, 0x24, 0x25, 0x8f}),  // dictionary byte 7
      Bytes({0x00, 0x03, 0x82, 0x24, 0x25, 0x8f}),  // dictionary byte 3
      Bytes({0x02, 0x07, 0x82, 0x24, 0x25, 0x8f}),  // both header bytes bad
      Bytes({0x02, 0x04, 0x82, 0x24, 0x25, 0x8f}),  // literal coding 2
      Bytes({0x00, 0x04, 0x01, 0xff}),              // 4 bytes
      Bytes({0x00, 0x04, 0x82, 0x24, 0x25, 0x8f}),  // cut before the end code
  };
  for (const auto& stream : streams) {
    SCOPED_TRACE(::testing::PrintToString(stream));
    std::vector<uint8_t> ours, theirs;
    EXPECT_EQ(static_cast<unsigned>(Explode(stream, ours)), PeerExplode(stream, theirs));
  }
}

}  // namespace
}  // namespace dcl
