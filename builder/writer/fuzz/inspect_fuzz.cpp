// libFuzzer target for what reads a package image: the container reader
// (end record, directory, local headers, duplicate names), the resource
// names and string bundles, and inspect's walk over the version resource,
// file entries, deltas and templates. Whatever the image holds, the walk
// must end without reading out of bounds and without decoding more than
// the resources' stated sizes.
#include <cstdint>
#include <cstdio>
#include <span>

#include "builder/writer/commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::FILE* sink = std::fopen("/dev/null", "w");
  builder::InspectImage(std::span(data, size), sink);
  return 0;
}
