/*
** Module resources.  The program's own module is a file (normally the
** running executable) with a resource container appended; it is mapped
** read-only once and resources are views into that mapping, so a loaded
** resource stays valid until it is released and cannot be written.
** Mappings are kept for the life of the process, also when a test points
** the module at another file.  A resource whose bytes do not have the
** CRC-32 its container entry states is reported missing.
*/
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "container/zipstore.h"
#include "os2/internal.h"

namespace {

class Mapping {
 public:
  explicit Mapping(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      void* p = ::mmap(nullptr, std::size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        data_ = static_cast<const uint8_t*>(p);
        size_ = std::size_t(st.st_size);
      }
    }
    ::close(fd);
  }
  ~Mapping() {
    if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  std::span<const uint8_t> Bytes() const { return {data_, size_}; }

 private:
  const uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// One resource of the module: its entry (bytes and stated CRC-32) and
// whether the CRC-32 check has passed, failed or not yet run.
struct Slot {
  container::StoredEntry entry;
  enum class Check : uint8_t { NotYet, Intact, Damaged } check = Check::NotYet;
};

// Resource (type, id) as one number: both are 32-bit in the calls.
uint64_t KeyOf(ULONG type, ULONG id) { return uint64_t(type) << 32 | id; }

struct Module {
  std::string path;
  std::unique_ptr<Mapping> mapping;
  // Every entry named as a resource, in directory order, and a table of
  // them by type and id made straight from the container's directory when
  // the module is opened: open addressing, at most half full, so that a
  // look-up is a probe or two and the opening sorts nothing and builds no
  // map of names.  A container the reader refuses leaves both empty.
  std::vector<Slot> slots;
  struct Place {
    uint64_t key = 0;
    uint32_t slot = kEmpty;  // index into slots
  };
  static constexpr uint32_t kEmpty = UINT32_MAX;
  std::vector<Place> table;  // a power of two long

  std::size_t Home(uint64_t key) const { return std::size_t((key * 0x9E3779B97F4A7C15u) >> 32) & (table.size() - 1); }
  Slot* Lookup(uint64_t key) {
    if (table.empty()) return nullptr;
    for (std::size_t at = Home(key);; at = (at + 1) & (table.size() - 1)) {
      if (table[at].slot == kEmpty) return nullptr;
      if (table[at].key == key) return &slots[table[at].slot];
    }
  }
};

struct ResourceState {
  std::vector<std::unique_ptr<Module>> modules;  // the last is the current one
  // Handed-out resources and their load counts: the few a caller holds at
  // once (the version resource, a file entry, its delta), newest last.
  std::vector<std::pair<const void*, unsigned>> loaded;
};

ResourceState& State() {
  static ResourceState state;
  return state;
}

Module& Current() {
  auto& s = State();
  const std::string& path = os2::OwnModuleFile();
  if (s.modules.empty() || s.modules.back()->path != path) {
    auto m = std::make_unique<Module>();
    m->path = path;
    m->mapping = std::make_unique<Mapping>(path);
    if (auto dir = container::ReadStoredDirectory(m->mapping->Bytes())) {
      std::vector<uint64_t> keys;
      keys.reserve(dir->entries.size());
      m->slots.reserve(dir->entries.size());
      for (const container::StoredEntry& entry : dir->entries)
        if (const auto typeAndId = container::ParseResourceName(entry.name)) {
          keys.push_back(KeyOf(typeAndId->first, typeAndId->second));
          m->slots.push_back(Slot{entry});
        }
      std::size_t size = 16;
      while (size < 2 * keys.size()) size *= 2;
      m->table.resize(size);
      // One name, one key: the reader refused a container naming one twice.
      for (uint32_t k = 0; k < keys.size(); ++k) {
        std::size_t at = m->Home(keys[k]);
        while (m->table[at].slot != Module::kEmpty) at = (at + 1) & (size - 1);
        m->table[at] = Module::Place{keys[k], k};
      }
    }
    s.modules.push_back(std::move(m));
  }
  return *s.modules.back();
}

std::optional<std::span<const uint8_t>> Find(HMODULE hmod, ULONG type, ULONG id) {
  if (hmod != NULLHANDLE) return std::nullopt;
  Module& m = Current();
  Slot* slot = m.Lookup(KeyOf(type, id));
  if (!slot) return std::nullopt;
  // A resource whose bytes are not those its container's headers state
  // (a flipped bit, an edit that left the CRC-32 behind) is not there.
  if (slot->check == Slot::Check::NotYet)
    slot->check = container::Intact(slot->entry) ? Slot::Check::Intact : Slot::Check::Damaged;
  if (slot->check == Slot::Check::Damaged) return std::nullopt;
  return slot->entry.bytes;
}

}  // namespace

namespace os2 {

bool ForgetModules() {
  auto& s = State();
  if (!s.loaded.empty()) return false;
  s.modules.clear();
  return true;
}

}  // namespace os2

APIRET DosGetResource(HMODULE hmod, ULONG idType, ULONG idName, PPVOID ppb) {
  if (!ppb) return ERROR_INVALID_PARAMETER;
  if (hmod != NULLHANDLE) return ERROR_INVALID_HANDLE;
  auto bytes = Find(hmod, idType, idName);
  if (!bytes) return ERROR_RESOURCE_NOT_FOUND;
  const void* p = bytes->data();
  auto& loaded = State().loaded;
  auto held = std::find_if(loaded.rbegin(), loaded.rend(), [p](const auto& entry) { return entry.first == p; });
  if (held == loaded.rend())
    loaded.emplace_back(p, 1);
  else
    ++held->second;
  *ppb = const_cast<void*>(p);  // read-only pages: a write faults
  return NO_ERROR;
}

APIRET DosQueryResourceSize(HMODULE hmod, ULONG idType, ULONG idName, PULONG pcb) {
  if (!pcb) return ERROR_INVALID_PARAMETER;
  if (hmod != NULLHANDLE) return ERROR_INVALID_HANDLE;
  auto bytes = Find(hmod, idType, idName);
  if (!bytes) return ERROR_RESOURCE_NOT_FOUND;
  *pcb = ULONG(bytes->size());
  return NO_ERROR;
}

APIRET DosFreeResource(PVOID pb) {
  auto& loaded = State().loaded;
  auto held = std::find_if(loaded.rbegin(), loaded.rend(), [pb](const auto& entry) { return entry.first == pb; });
  if (held == loaded.rend()) return ERROR_INVALID_PARAMETER;
  if (--held->second == 0) loaded.erase(std::next(held).base());
  return NO_ERROR;
}
