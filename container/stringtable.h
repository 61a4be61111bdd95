/*
** String tables as they travel in a module: bundles of sixteen strings.
** String id s lives in the RT_STRING resource (s / 16) + 1, slot s % 16.
** A bundle is sixteen slots in order, each a 16-bit little-endian length
** followed by that many bytes (no terminator); an empty slot has length 0.
** So an id whose bundle or slot is missing or empty has no text, which is
** what ends the loading of a message table.
*/
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace container {

inline constexpr uint32_t kStringsPerBundle = 16;
inline constexpr uint32_t kStringResourceType = 5;  // RT_STRING

inline uint32_t BundleOf(uint32_t stringId) { return stringId / kStringsPerBundle + 1; }
// Bundles 1 to this hold string ids 0 to 2^32 - 1; a higher bundle's ids
// would wrap around onto low ones.
inline constexpr uint32_t kLastBundle = 0xFFFFFFFFu / kStringsPerBundle + 1;

// The text of one slot; empty when the bundle is damaged or the slot empty.
std::optional<std::string_view> BundleSlot(std::span<const uint8_t> bundle, uint32_t slot);

class StringTable {
 public:
  // Texts longer than 65535 bytes do not fit a slot and are refused.
  bool Set(uint32_t id, std::string_view text);
  // Reads the bundles back (for a builder that amends a compiled table);
  // refuses bundle 0, bundles past kLastBundle and damaged ones.
  bool AddBundle(uint32_t bundleId, std::span<const uint8_t> bundle);
  const std::map<uint32_t, std::string>& Texts() const { return texts_; }
  // Bundle id -> bundle bytes, for every bundle that holds a text.
  std::map<uint32_t, std::vector<uint8_t>> Bundles() const;

 private:
  std::map<uint32_t, std::string> texts_;
};

}  // namespace container
