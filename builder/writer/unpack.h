/*
** Decoding a compressed resource (4-byte stated size, one implode stream)
** without trusting it: the stated size must be one the stream could
** produce, and decoding stops as soon as the output would pass it, so a
** small hostile resource costs neither memory nor time.  The output goes to
** a sink in pieces; nothing of it is held here.
*/
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace builder {

// Every code of an implode stream yields fewer than 22 bytes for each bit it
// takes (the longest match, 518 bytes, takes 24 bits), so no stream of n
// bytes decodes to more than 256 n.
inline constexpr uint64_t kMaxImplodeExpansion = 256;

// Takes one piece of output; false stops the decoding (a write failed).
using UnpackSink = std::function<bool(std::span<const uint8_t>)>;

// Empty on success (the sink has received exactly the stated size), else
// what is wrong with the resource. *stated receives the stated size when
// the resource is long enough to hold one.
std::string UnpackResource(std::span<const uint8_t> resource, const UnpackSink& sink, uint32_t* stated = nullptr);

}  // namespace builder
