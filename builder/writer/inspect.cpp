/*
** inspect: what a package holds, read back the way the installer reads it,
** and every way in which it differs from what the installer relies on.
** The image may be anything: every length and number in it is checked
** before it is used, and compressed resources are decoded only to count
** their bytes.
*/
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <string>

#include "builder/le32.h"
#include "builder/writer/commands.h"
#include "builder/writer/unpack.h"
#include "builder/writer/writer.h"
#include "container/stringtable.h"
#include "container/zipstore.h"
#include "env/created.h"
#include "package/package.h"

namespace builder {
namespace {

// Walks a package image once and prints what it finds, counting each departure through Report and
// carrying on wherever the rest can still be read; only an unreadable container ends the walk at
// once. The string bundles are loaded early because the template list takes its names from them.
// In the version resource, each item's number leads to a file entry and a delta, and the sums
// gathered from the entries are compared with the header's totals after the loop.
constexpr std::size_t kVersionHead = sizeof(VERSIONENTRY);
constexpr std::size_t kItemHead = sizeof(VERSIONITEM);
constexpr std::size_t kEntryRecord = sizeof(FILEENTRY);

// The stamp is taken as signed 32-bit seconds and shown in UTC, so the result does not depend on
// the machine's time zone: 0xFFFFFFFF gives 1969-12-31 23:59:59.
std::string Date(uint32_t stamp) {
  const time_t t = time_t(int32_t(stamp));
  struct tm tm;
  char buf[32];
  if (!gmtime_r(&t, &tm) || !std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm)) return "?";
  return buf;
}

// Text from the package, shown so that no byte of it can upset a terminal.
std::string Shown(std::string_view text) {
  std::string s;
  for (unsigned char c : text) {
    // The backslash is escaped as well, so that text which merely looks like an escape cannot be
    // mistaken for one: byte 0x1B shows as \x1B, a literal backslash as \x5C.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      s += char(c);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", c);
      s += esc;
    }
  }
  return s;
}

// Ends at the first NUL or '|', or at the end of the field when it has neither, so an unterminated
// label does not run into the next one: "1.0|x" gives "1.0".
std::string Label(std::span<const uint8_t> field) {
  std::string s;
  for (uint8_t c : field) {
    if (c == '\0' || c == '|') break;
    s += char(c);
  }
  return s;
}

// Decoded size of a compressed resource, or the reason it does not decode.
std::string Unpacked(std::span<const uint8_t> res, uint64_t& size) {
  size = 0;
  // The callback accepts every piece and keeps none, so memory does not grow with the decoded
  // size. After an error, `size` holds only what was delivered before it.
  return UnpackResource(res, [&](std::span<const uint8_t> piece) {
    size += piece.size();
    return true;
  });
}

// Prints each problem as it is found, so it stands next to the part of the report it concerns, and
// keeps the count that becomes the result. The stream is borrowed and left open.
class Report {
 public:
  explicit Report(std::FILE* out) : out_(out) {}
  void Problem(const std::string& text) {
    std::fprintf(out_, "  PROBLEM: %s\n", text.c_str());
    ++problems_;
  }
  int Problems() const { return problems_; }

 private:
  std::FILE* out_;
  int problems_ = 0;
};

// Width of the table's name column: the longest name the item list holds as
// shown, so that long names do not push their row's columns out of line.
int NameColumnWidth(std::span<const uint8_t> v, uint32_t count) {
  // The caller has checked that v holds the header, and `at` only moves to just past a NUL found
  // inside v. It therefore stays at or below v.size(), and the unsigned subtraction in the loop
  // cannot wrap.
  std::size_t width = 14, at = kVersionHead;
  for (uint32_t i = 0; i < count && v.size() - at >= kItemHead + 1; ++i) {
    const auto nul = std::find(v.begin() + long(at + kItemHead), v.end(), 0);
    if (nul == v.end()) break;
    width = std::max(width, Shown(std::string(v.begin() + long(at + kItemHead), nul)).size());
    at = std::size_t(nul - v.begin()) + 1;
  }
  // The cap keeps one huge name from padding every row of the table to its length; a longer name
  // is still printed whole.
  return int(std::min<std::size_t>(width, 255));
}

const char* OperationName(uint32_t op) {
  switch (op) {
    case OP_UPGRADE: return "rebuilt";
    case OP_REPLACE: return "replaced";
    case OP_WITHDRAW: return "withdrawn";
    case kOperationAdded: return "added";
    default: return "unknown";
  }
}

}  // namespace

int InspectImage(std::span<const uint8_t> image, std::FILE* out) {
  Report report(out);
  std::string why;
  auto reader = container::ZipReader::Open(image, &why);
  if (!reader) {
    std::fprintf(out, "%zu bytes\n", image.size());
    report.Problem("no resource container: " + why);
    return report.Problems();
  }

  std::fprintf(out, "%zu bytes, %zu resources, container at offset %zu\n", image.size(), reader->Entries().size(),
               reader->ArchiveOffset());
  // The installer, the same in every package made with it, and what this
  // package adds to it (InstallerPart).
  const uint64_t installer = InstallerPart(*reader);
  std::fprintf(out, "installer %" PRIu64 " bytes, payload %" PRIu64 " bytes\n", installer, image.size() - installer);
  // A package without a stamp is not counted as a problem; only a stamp of the wrong size is.
  if (auto stamp = reader->Find(container::ResourceName(9, RESID_CREATED))) {
    const std::string text(stamp->begin(), stamp->end());
    std::fprintf(out, "made %s\n", Shown(text).c_str());
    if (stamp->size() != CCHCREATED) report.Problem("the creation stamp 9/2 is not of 20 characters");
  }
  if (auto stored = reader->StoredSum()) {
    const std::size_t at = *reader->StoredSumOffset();
    // The sum leaves out its own four bytes, which cannot be part of the value they hold. With the
    // sum at offset 100, bytes 0 to 99 and those from 104 on are added, modulo 2^32.
    const uint32_t computed = container::ByteSum(image.subspan(0, at)) + container::ByteSum(image.subspan(at + 4));
    std::fprintf(out, "package sum: stored 0x%08" PRIX32 ", computed 0x%08" PRIX32 "%s\n", *stored, computed,
                 *stored == computed ? "" : "  MISMATCH");
    if (*stored != computed) report.Problem("the package sum does not match the file");
  } else {
    report.Problem("no package sum");
  }

  std::fprintf(out, "\nresources:\n");
  for (const auto& [name, bytes] : reader->Entries())
    std::fprintf(out, "  %-12s %10zu bytes\n", Shown(name).c_str(), bytes.size());
  // A second pass, so that the problems follow the complete list instead of breaking it up.
  for (const auto& [name, bytes] : reader->Entries())
    if (!container::ParseResourceName(name))
      report.Problem("entry \"" + Shown(name) + "\" is not named TYPE/ID; the program cannot reach it");

  container::StringTable strings;
  for (const auto& [name, bytes] : reader->Entries()) {
    auto id = container::ParseResourceName(name);
    // Names that do not parse were reported above, so they are passed over silently here.
    if (!id || id->first != container::kStringResourceType) continue;
    // The number is tested first, so AddBundle sees only numbers from 1 to kLastBundle.
    if (id->second == 0 || id->second > container::kLastBundle)
      report.Problem("string bundle " + name + " would hold string ids past 4294967295 (they wrap)");
    else if (!strings.AddBundle(id->second, bytes))
      report.Problem("string bundle " + name + " is damaged");
  }

  std::map<uint32_t, unsigned> byOperation;
  uint64_t oldTotal = 0, newTotal = 0, packedTotal = 0;
  auto version = reader->Find(container::ResourceName(9, RESID_VERSION));
  // Every fixed offset read from the header below depends on this check: the last field starts at
  // 80 and ends at byte 84.
  if (!version || version->size() < kVersionHead) {
    report.Problem(version ? "the version resource is shorter than its 84-byte header" : "no version resource");
  } else {
    const auto v = *version;
    const uint32_t count = GetLE32(v, 76);
    std::fprintf(out, "\nversion: \"%s\" -> \"%s\", %" PRIu32 " files, needs %" PRIu32 " KB\n",
                 Shown(Label(v.subspan(0, 30))).c_str(), Shown(Label(v.subspan(30, 30))).c_str(), count,
                 GetLE32(v, 80));
    std::fprintf(
        out, "  size totals old %" PRIu32 " new %" PRIu32 "; content totals old 0x%08" PRIX32 " new 0x%08" PRIX32 "\n",
        GetLE32(v, 60), GetLE32(v, 64), GetLE32(v, 68), GetLE32(v, 72));
    // These are the last bytes of the two 30-byte labels, which start at 0 and 30.
    for (std::size_t field : {29u, 59u})
      if (v[field] != 0) report.Problem("a release label is not ended by a NUL in its 30th byte");
    // Reported, but the walk goes on; what bounds the loop is the bytes left in the resource, so
    // even a count of 4294967295 stops at the end of the list.
    if (count > MAX_FILEENTRIES) report.Problem("more than 255 files: " + std::to_string(count));

    const int nameWidth = NameColumnWidth(v, count);
    std::fprintf(out, "\n%4s %-*s %2s %10s %8s %19s %10s %8s %19s %7s %10s %10s\n", "n", nameWidth, "name", "op",
                 "old size", "old crc", "old date", "new size", "new crc", "new date", "deltas", "stream", "packed");
    std::size_t at = kVersionHead;
    // These wrap at 32 bits like the header fields they are compared with, while oldTotal and
    // newTotal keep the true sums. Two files of 3000000000 bytes give 1705032704 here and
    // 6000000000 there.
    uint32_t oldSizes = 0, newSizes = 0, oldRegs = 0, newRegs = 0;
    std::set<uint32_t> numbers;
    for (uint32_t i = 0; i < count; ++i) {
      // An item needs its fixed part and at least the NUL of an empty name. As `at` never passes
      // v.size(), the subtraction cannot wrap.
      if (v.size() - at < kItemHead + 1) {
        report.Problem("the item list ends after " + std::to_string(i) + " items");
        break;
      }
      const uint32_t nameLen = GetLE32(v, at), op = GetLE32(v, at + 4), n = GetLE32(v, at + 8);
      const std::size_t nameStart = at + kItemHead;
      // The name's end is found by its NUL, not by the stated length, which is only compared
      // afterwards; a wrong length therefore cannot lead the walk astray.
      const auto nul = std::find(v.begin() + long(nameStart), v.end(), 0);
      if (nul == v.end()) {
        report.Problem("an item's name runs off the end of the version resource");
        break;
      }
      const std::string name(v.begin() + long(nameStart), nul);
      // Moved on before any of the `continue` statements below, so a rejected item is stepped over
      // and the next one is read from the right place.
      at = std::size_t(nul - v.begin()) + 1;
      if (nameLen != name.size())
        report.Problem("item " + Shown(name) + " states a name length of " + std::to_string(nameLen));
      if (n == 0 || n > count) {
        report.Problem("item " + Shown(name) + " names file entry " + std::to_string(n) + ", outside 1 to " +
                       std::to_string(count));
        continue;
      }
      // A repeated number is still processed, so its entry goes into the sums twice and the totals
      // may be reported as well.
      if (!numbers.insert(n).second) report.Problem("file entry " + std::to_string(n) + " is listed twice");
      // Counted before the file entry is looked up, so the figures by operation also include items
      // that get no row in the table.
      ++byOperation[op];

      auto entry = reader->Find(container::ResourceName(9, RESID_FILEENTRY_BASE + n));
      auto delta = reader->Find(container::ResourceName(RESTYPE_DELTA_BASE + n, RESID_DELTA));
      // An entry is the name, a NUL and a fixed record. Demanding the exact size keeps the reads
      // below in bounds: for "a.txt" the record starts at byte 6.
      if (!entry || entry->size() != name.size() + 1 + kEntryRecord) {
        report.Problem("file " + std::to_string(n) + " (" + Shown(name) + ") has no file entry of the right size");
        continue;
      }
      const auto e = entry->subspan(name.size() + 1);
      if (std::string(entry->begin(), entry->begin() + long(name.size())) != name || (*entry)[name.size()] != 0)
        report.Problem("file entry " + std::to_string(n) + " names another file than the item list");
      if (GetLE32(e, 0) != op)
        report.Problem("the operation of " + Shown(name) + " differs between item list and file entry");
      oldSizes += GetLE32(e, 4);
      newSizes += GetLE32(e, 8);
      // The content totals add up the complement of each CRC, which is the CRC-32 register before
      // its final inversion, modulo 2^32. An entry with CRC 0xFFFFFFFF thus adds 0.
      oldRegs += ~GetLE32(e, 12);
      newRegs += ~GetLE32(e, 16);
      oldTotal += GetLE32(e, 4);
      newTotal += GetLE32(e, 8);
      std::string packed = "missing";
      std::string stream = "-";
      // A missing or damaged delta does not drop the row: the columns say "missing" or "damaged"
      // and the file's other values are still printed.
      if (delta) {
        uint64_t size = 0;
        const auto err = Unpacked(*delta, size);
        packed = std::to_string(delta->size());
        packedTotal += delta->size();
        stream = err.empty() ? std::to_string(size) : "damaged";
        if (!err.empty()) report.Problem("delta of " + Shown(name) + ": " + err);
      } else {
        report.Problem("file " + Shown(name) + " has no delta resource");
      }
      std::fprintf(out,
                   "%4" PRIu32 " %-*s %2" PRIu32 " %10" PRIu32 " %08" PRIX32 " %19s %10" PRIu32 " %08" PRIX32
                   " %19s %7" PRIu32 " %10s %10s\n",
                   n, nameWidth, Shown(name).c_str(), op, GetLE32(e, 4), GetLE32(e, 12), Date(GetLE32(e, 20)).c_str(),
                   GetLE32(e, 8), GetLE32(e, 16), Date(GetLE32(e, 24)).c_str(), GetLE32(e, 28), stream.c_str(),
                   packed.c_str());
    }
    // After an early break `at` still points at the item that could not be read, so one cut-off
    // list can bring this problem as well.
    if (at < v.size())
      report.Problem("the version resource has " + std::to_string(v.size() - at) + " bytes after the item list");
    // Items skipped above added nothing to the sums, so a missing file entry usually shows up here
    // a second time.
    if (oldSizes != GetLE32(v, 60) || newSizes != GetLE32(v, 64))
      report.Problem("size totals do not match the file entries");
    if (oldRegs != GetLE32(v, 68) || newRegs != GetLE32(v, 72))
      report.Problem("content totals do not match the file entries");
    // The division rounds down, so a part of a KB is not demanded: new files of 2047 bytes in
    // total are satisfied by a stated 1 KB.
    if (GetLE32(v, 80) < newTotal / 1024) report.Problem("the needed disk space is less than the new files' sizes");
    if (!byOperation.empty()) {
      std::fprintf(out, "  files by operation:");
      for (const auto& [op, files] : byOperation)
        std::fprintf(out, " %u %s (%" PRIu32 ")", files, OperationName(op), op);
      std::fprintf(out, "; old %" PRIu64 ", new %" PRIu64 ", compressed %" PRIu64 " bytes\n", oldTotal, newTotal,
                   packedTotal);
    }
    // The map has one key per operation, so an unknown one is reported once with its number of
    // files, not once for each file.
    for (const auto& [op, files] : byOperation)
      if (op < 1 || op > 4)
        report.Problem(std::to_string(files) + " file(s) of unknown operation " + std::to_string(op));
  }

  std::fprintf(out, "\ntemplates:\n");
  // Templates are expected to be numbered without gaps: the first number with neither a resource
  // nor a name ends the list, and later ones are not looked at. The counter is wider than 16 bits
  // so that it can pass 0xFFFF and end the loop.
  for (uint32_t t = FIRST_TEMPLATE; t <= 0xFFFF; ++t) {
    auto res = reader->Find(container::ResourceName(t, RESID_TEMPLATE));
    auto nameIt = strings.Texts().find(t);
    if (!res && nameIt == strings.Texts().end()) break;
    uint64_t size = 0;
    // A missing resource is treated as an error text like a failed decode, so the one test below
    // covers both.
    const std::string err = res ? Unpacked(*res, size) : "no resource";
    const std::string name = nameIt == strings.Texts().end() ? "(no name)" : Shown(nameIt->second);
    std::fprintf(out, "  %3" PRIu32 " %-20s %10s %10s\n", t, name.c_str(),
                 err.empty() ? std::to_string(size).c_str() : "damaged",
                 res ? std::to_string(res->size()).c_str() : "-");
    // At most one problem per template: when the resource is bad and the name is missing too, only
    // the resource's error is given.
    if (!err.empty() || nameIt == strings.Texts().end())
      report.Problem("template " + std::to_string(t) + ": " + (err.empty() ? "no name" : err));
  }
  std::fprintf(out, "\nstrings:\n");
  for (const auto& [id, text] : strings.Texts()) std::fprintf(out, "  %5" PRIu32 " %s\n", id, Shown(text).c_str());

  if (report.Problems())
    std::fprintf(out, "\n%d problem(s) found\n", report.Problems());
  else
    std::fprintf(out, "\nno problems found\n");
  return report.Problems();
}

}  // namespace builder
