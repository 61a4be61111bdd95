/* The package writer: see writer.h. */
#include "builder/writer/writer.h"

#include "builder/le32.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "container/stringtable.h"
#include "dcl/dcl.h"
#include "env/created.h"
#include "package/names.h"

namespace builder {
namespace {

constexpr uint32_t kRcData = 9;
// The template at index i is stored as type 101 + i, number 1027, and its name as string 101 + i,
// so one number leads to both.
constexpr uint32_t kFirstTemplate = 101;

// The installer's own rule (package/names.h), so that no package is made
// that it refuses.
std::string CheckName(std::string_view name, std::string_view what) {
  if (name.empty()) return std::string(what) + " has an empty name";
  const std::string text(name);
  // This comes before the shared rule because that takes a C string: a name with a NUL inside
  // would be judged by the part before it alone.
  if (text.find('\0') != std::string::npos) return std::string(what) + " name must be a bare file name: it holds a NUL";
  if (const char* fault = PackageNameFault(text.c_str()))
    return std::string(what) + " name must be a bare file name (" + fault + "): " + text;
  return {};
}

}  // namespace

// For file 3 the names are 9/1003 (its entry) and 1003/1026 (its delta). String bundles such as
// 5/1 give false even after a package has amended them, since they also hold the program's own
// texts.
bool IsPackageResource(std::string_view name) {
  const auto id = container::ParseResourceName(name);
  if (!id) return false;
  const auto [type, number] = *id;
  if (type == kRcData) return number == 1 || number == RESID_CREATED || (number > 1000 && number <= 1000 + kMaxFiles);
  if (number == 1026) return type > 1000 && type <= 1000 + kMaxFiles;
  return number == 1027 && type >= kFirstTemplate;
}

std::vector<uint8_t> CompressedResource(std::span<const uint8_t> raw, unsigned threads) {
  std::vector<uint8_t> out;
  // The size goes in front uncompressed, so that NeededKB and UnpackResource can read it without
  // decoding the stream.
  PutLE32(out, uint32_t(raw.size()));
  const auto stream = dcl::Implode(raw, dcl::DictSize::k4096, dcl::LiteralCoding::Binary, threads);
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

// "Release 4.1" has 11 characters and gets 18 bars and the NUL. A text over 29 would be cut here
// without notice, so CheckContents has to come first.
std::vector<uint8_t> LabelField(std::string_view label) {
  std::vector<uint8_t> field(label.begin(), label.end());
  field.resize(kMaxLabel, '|');
  field.push_back('\0');
  return field;
}

// The space a run needs beside the installed files, in KB, rounded up: an
// upgrade builds a temporary file of every new file but the withdrawn and
// writes the templates; a revert rebuilds the old copy of every file of
// operation 1 (the others it only moves, or takes away).
uint32_t NeededKB(const PackageContents& c) {
  // The sums are 64-bit because the sizes of up to 255 files can together pass 4 GB.
  uint64_t upgrade = 0, revert = 0;
  for (const auto& f : c.files) {
    if (f.operation != 4) upgrade += f.newSize;
    if (f.operation == 1) revert += f.oldSize;
  }
  // A template already packed by the caller may come with empty bytes, so its size is taken from
  // the resource when there is one.
  for (const auto& t : c.templates)
    upgrade += t.packed.size() >= 4 ? GetLE32(t.packed, 0) : t.bytes.size();  // a resource states its size first
  // A run is either an upgrade or a revert, so the larger need counts and not their sum. Adding
  // 1023 rounds up: 1024 bytes give 1 KB, 1025 give 2, and 0 stays 0.
  const uint64_t kb = (std::max(upgrade, revert) + 1023) / 1024;
  return uint32_t(std::min<uint64_t>(kb, UINT32_MAX));
}

std::vector<uint8_t> VersionResource(const PackageContents& c) {
  // These totals are meant to wrap at 32 bits, the width of their fields in the header.
  uint32_t oldSizes = 0, newSizes = 0, oldRegisters = 0, newRegisters = 0;
  for (const auto& f : c.files) {
    oldSizes += f.oldSize;
    newSizes += f.newSize;
    oldRegisters += ~f.oldCrc;  // each file's register before its final complement
    newRegisters += ~f.newCrc;
  }
  std::vector<uint8_t> out = LabelField(c.oldLabel);
  const auto newField = LabelField(c.newLabel);
  out.insert(out.end(), newField.begin(), newField.end());
  PutLE32(out, oldSizes);
  PutLE32(out, newSizes);
  PutLE32(out, oldRegisters);
  PutLE32(out, newRegisters);
  PutLE32(out, uint32_t(c.files.size()));
  PutLE32(out, NeededKB(c));
  // Items count from 1, and the same number n leads to the file's entry at 1000 + n and to its
  // delta. The stated name length leaves out the NUL that follows the name.
  for (std::size_t i = 0; i < c.files.size(); ++i) {
    const auto& f = c.files[i];
    PutLE32(out, uint32_t(f.name.size()));
    PutLE32(out, f.operation);
    PutLE32(out, uint32_t(i + 1));
    out.insert(out.end(), f.name.begin(), f.name.end());
    out.push_back('\0');
  }
  return out;
}

// The fields are written one by one, so the record does not depend on the byte order of the
// machine that builds the package.
std::vector<uint8_t> EncodeFileEntry(const FILEENTRY& e) {
  std::vector<uint8_t> out;
  for (uint32_t field :
       {e.dwOperand, e.dwOldSize, e.dwNewSize, e.dwOldCksm, e.dwNewCksm, e.dwOldDate, e.dwNewDate, e.dwTotalDeltas})
    PutLE32(out, field);
  return out;
}

// The values are matched to the fields by position, so their order here must follow the
// declaration of FILEENTRY. Dates keep their bits: -1 becomes 0xFFFFFFFF.
FILEENTRY EntryOf(const PackageFile& f) {
  return {f.operation, f.oldSize,           f.newSize,           f.oldCrc,
          f.newCrc,    uint32_t(f.oldDate), uint32_t(f.newDate), f.totalDeltas};
}

std::string NameKey(std::string_view name) {
  std::string key(name);
  // The cast matters for bytes above 127: where char is signed they would be negative, which
  // toupper does not accept.
  for (auto& c : key) c = char(std::toupper(static_cast<unsigned char>(c)));
  return key;
}

std::vector<uint8_t> FileEntryResource(const PackageFile& f) {
  std::vector<uint8_t> out(f.name.begin(), f.name.end());
  out.push_back('\0');
  const auto record = EncodeFileEntry(EntryOf(f));
  out.insert(out.end(), record.begin(), record.end());
  return out;
}

std::string CheckContents(const PackageContents& c) {
  for (const auto* label : {&c.oldLabel, &c.newLabel}) {
    if (label->size() > kMaxLabel) return "release label is longer than 29 characters: " + *label;
    // Bars are the padding of the label field and a NUL is its end, so a label holding either
    // could not be read back whole.
    if (label->find('|') != std::string::npos || label->find('\0') != std::string::npos)
      return "release label may not contain '|': " + *label;
  }
  if (!c.created.empty() && c.created.size() != kCreatedText) return "the creation stamp is not of 20 characters";
  // The limit keeps file numbers within 1001 to 1255, the range IsPackageResource recognises.
  if (c.files.size() > kMaxFiles) return "a package holds at most 255 files, not " + std::to_string(c.files.size());
  std::set<std::string> seen;
  for (const auto& f : c.files) {
    if (auto e = CheckName(f.name, "file"); !e.empty()) return e;
    if (!seen.insert(NameKey(f.name)).second) return "file named twice (names are matched without case): " + f.name;
    if (f.operation < 1 || f.operation > 4)
      return "file " + f.name + " has operation " + std::to_string(f.operation) + "; only 1 to 4 exist";
  }
  // Files and templates are checked for duplicates separately, so a template may bear the name of
  // a file.
  seen.clear();
  for (const auto& t : c.templates) {
    if (auto e = CheckName(t.name, "template"); !e.empty()) return e;
    if (!seen.insert(NameKey(t.name)).second) return "template named twice: " + t.name;
  }
  // The last template's number is then at most 101 + 65434 - 1 = 65534, which fits 16 bits.
  if (c.templates.size() > 0xFFFF - kFirstTemplate) return "too many templates";
  return {};
}

std::string WritePackage(const PackageContents& c, container::ZipWriter& out) {
  if (auto e = CheckContents(c); !e.empty()) return e;

  // The package's strings join whatever table the program's resources hold.
  container::StringTable strings;
  // The names are only gathered while the entries are being walked; removing them there would
  // disturb the walk. It also leaves the container as it was if a later bundle proves damaged.
  std::vector<std::string> oldBundles;
  for (const auto& [name, bytes] : out.Entries()) {
    auto id = container::ParseResourceName(name);
    if (!id || id->first != container::kStringResourceType) continue;
    if (!strings.AddBundle(id->second, bytes)) return "the program's string table is damaged (" + name + ")";
    oldBundles.push_back(name);
  }
  // Two labels of 29 and the arrow make 62 bytes at most, far below what a string slot can take.
  strings.Set(0, c.oldLabel + " -> " + c.newLabel);
  for (std::size_t i = 0; i < c.templates.size(); ++i) strings.Set(uint32_t(kFirstTemplate + i), c.templates[i].name);
  // Ids from 101 on belong to the package's templates alone.
  std::vector<uint32_t> stale;
  // With two templates, ids from 103 on are stale, such as those of an earlier package that had
  // more. They are listed first and cleared afterwards, because Set with an empty text erases from
  // the map this loop walks.
  for (const auto& entry : strings.Texts())
    if (entry.first >= kFirstTemplate + c.templates.size()) stale.push_back(entry.first);
  for (uint32_t id : stale) strings.Set(id, "");

  out.Add(kRcData, 1, VersionResource(c));
  if (!c.created.empty()) out.Add(kRcData, RESID_CREATED, std::vector<uint8_t>(c.created.begin(), c.created.end()));
  for (std::size_t i = 0; i < c.files.size(); ++i) {
    const uint32_t n = uint32_t(i + 1);
    out.Add(kRcData, 1000 + n, FileEntryResource(c.files[i]));
    const auto& f = c.files[i];
    out.Add(1000 + n, 1026, f.packed.empty() ? CompressedResource(f.deltas) : f.packed);
  }
  for (std::size_t i = 0; i < c.templates.size(); ++i) {
    const auto& t = c.templates[i];
    out.Add(uint32_t(kFirstTemplate + i), 1027, t.packed.empty() ? CompressedResource(t.bytes) : t.packed);
  }
  // The old bundles go first. Bundles() leaves out a bundle that has lost its last text, so the
  // old one would otherwise survive; and removing after adding would take away rebuilt bundles of
  // the same name.
  for (const auto& name : oldBundles) out.Remove(name);
  for (const auto& [bundle, bytes] : strings.Bundles()) out.Add(container::kStringResourceType, bundle, bytes);
  return {};
}

}  // namespace builder
