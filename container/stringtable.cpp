/* String-table bundles: see stringtable.h for the layout. */
#include "container/stringtable.h"

namespace container {

// A bundle has no index, so the slot is found by stepping over the lengths before it. Damage
// behind the wanted slot goes unnoticed here.
std::optional<std::string_view> BundleSlot(std::span<const uint8_t> bundle, uint32_t slot) {
  if (slot >= kStringsPerBundle) return std::nullopt;
  std::size_t at = 0;
  for (uint32_t i = 0;; ++i) {
    // at never passes the bundle's size, so this subtraction cannot wrap.
    if (bundle.size() - at < 2) return std::nullopt;
    const std::size_t len = bundle[at] | (bundle[at + 1] << 8);
    at += 2;
    if (bundle.size() - at < len) return std::nullopt;
    if (i == slot) {
      if (len == 0) return std::nullopt;
      return std::string_view(reinterpret_cast<const char*>(bundle.data() + at), len);
    }
    at += len;
  }
}

bool StringTable::Set(uint32_t id, std::string_view text) {
  if (text.size() > 0xFFFF) return false;
  // An empty text erases the id, so the map never holds one and Bundles() makes no bundle for it.
  if (text.empty())
    texts_.erase(id);
  else
    texts_[id] = std::string(text);
  return true;
}

// An empty slot leaves an earlier text of that id in place. When the bundle is damaged, the texts
// read before the bad slot stay in the table.
bool StringTable::AddBundle(uint32_t bundleId, std::span<const uint8_t> bundle) {
  if (bundleId == 0 || bundleId > kLastBundle) return false;
  std::size_t at = 0;
  for (uint32_t i = 0; i < kStringsPerBundle; ++i) {
    if (bundle.size() - at < 2) return false;
    const std::size_t len = bundle[at] | (bundle[at + 1] << 8);
    at += 2;
    if (bundle.size() - at < len) return false;
    if (len)
      texts_[(bundleId - 1) * kStringsPerBundle + i] =
          std::string(reinterpret_cast<const char*>(bundle.data() + at), len);
    at += len;
  }
  return true;
}

std::map<uint32_t, std::vector<uint8_t>> StringTable::Bundles() const {
  std::map<uint32_t, std::vector<uint8_t>> bundles;
  // The lookup alone creates an empty bundle for each id's number; the loop below fills them.
  for (const auto& entry : texts_) bundles[BundleOf(entry.first)];
  for (auto& [bundleId, bytes] : bundles) {
    // All sixteen slots are written, so a bundle with a single 5-byte text takes 32 + 5 = 37
    // bytes.
    for (uint32_t slot = 0; slot < kStringsPerBundle; ++slot) {
      auto it = texts_.find((bundleId - 1) * kStringsPerBundle + slot);
      const std::size_t len = it == texts_.end() ? 0 : it->second.size();
      bytes.push_back(uint8_t(len));
      bytes.push_back(uint8_t(len >> 8));
      if (len) bytes.insert(bytes.end(), it->second.begin(), it->second.end());
    }
  }
  return bundles;
}

}  // namespace container
