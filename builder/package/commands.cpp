/* Builder subcommands: see commands.h. */
#include "builder/package/commands.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "builder/le32.h"
#include "builder/package/writer.h"
#include "container/stringtable.h"
#include "container/zipstore.h"
#include "dcl/dcl.h"

namespace builder {
namespace {

// Packs or unpacks one compressed resource between two files, or prints a package's records while
// checking them against each other. Each command reads its input whole into memory and reports
// failure through its exit code. Decompression goes through Unpack both for a single file and for
// a package's deltas and templates, so both are judged by the same rules. Inspection checks the
// sum first, then the version header, whose item list leads to the file entries and deltas, and
// last the strings, which supply the template names. It counts most inconsistencies and carries
// on, so that one run shows as much as possible.
bool WriteBytes(const char* path, std::span<const uint8_t> bytes) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first in the expression so that the file is closed even after a short write. Its
  // result counts too, since buffered bytes may fail to reach the disk only then. A failed write
  // can leave a partial file behind.
  return std::fclose(f) == 0 && ok;
}

// Decodes a compressed resource; an error text, or empty with `out` filled.
std::string Unpack(std::span<const uint8_t> res, std::vector<uint8_t>& out) {
  // The four size bytes must be present before GetLE32 and subspan touch them.
  if (res.size() < 4) return "shorter than its size field";
  const uint32_t stated = GetLE32(res, 0);
  const auto code = dcl::Explode(res.subspan(4), out);
  if (code != dcl::Result::Ok) return "stream does not decode (code " + std::to_string(unsigned(code)) + ")";
  // A stream can decode cleanly and still disagree with its size field, so both lengths are
  // compared. On this error the decoded bytes stay in out.
  if (out.size() != stated)
    return "decodes to " + std::to_string(out.size()) + " bytes, not the stated " + std::to_string(stated);
  return {};
}

std::string Date(uint32_t stamp) {
  // The stamp is read as signed seconds, so values from 0x80000000 up fall before 1970: 0xFFFFFFFF
  // prints as 1969-12-31 23:59:59.
  const time_t t = time_t(int32_t(stamp));
  struct tm tm;
  char buf[32];
  if (!gmtime_r(&t, &tm) || !std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm)) return "?";
  return buf;
}

// Strips the padding from a fixed-width label field by stopping at the first bar or NUL: "1.0|||"
// gives "1.0". A field with neither is taken whole, so no terminator is needed.
std::string Label(std::span<const uint8_t> field) {
  std::string s;
  for (uint8_t c : field) {
    if (c == '\0' || c == '|') break;
    s += char(c);
  }
  return s;
}

}  // namespace

int RunImplode(std::span<char* const> args) {
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: stepwright-build implode IN OUT\n");
    return 2;
  }
  auto in = container::ReadWholeFile(args[0]);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", args[0]);
    return 1;
  }
  // The size field ahead of the stream has 32 bits, so a larger input could not be stated and is
  // refused before compression.
  if (in->size() > UINT32_MAX) {
    std::fprintf(stderr, "%s is larger than 4 GB\n", args[0]);
    return 1;
  }
  const auto res = CompressedResource(*in);
  if (!WriteBytes(args[1], res)) {
    std::fprintf(stderr, "cannot write %s\n", args[1]);
    return 1;
  }
  std::printf("%zu -> %zu bytes\n", in->size(), res.size());
  return 0;
}

int RunExplode(std::span<char* const> args) {
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: stepwright-build explode IN OUT\n");
    return 2;
  }
  auto in = container::ReadWholeFile(args[0]);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", args[0]);
    return 1;
  }
  std::vector<uint8_t> out;
  // The output is opened only after the whole stream has decoded, so a damaged input leaves an
  // existing OUT file untouched.
  if (auto e = Unpack(*in, out); !e.empty()) {
    std::fprintf(stderr, "%s: %s\n", args[0], e.c_str());
    return 1;
  }
  if (!WriteBytes(args[1], out)) {
    std::fprintf(stderr, "cannot write %s\n", args[1]);
    return 1;
  }
  return 0;
}

int RunInspect(std::span<char* const> args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: stepwright-build inspect PACKAGE\n");
    return 2;
  }
  auto image = container::ReadWholeFile(args[0]);
  if (!image) {
    std::fprintf(stderr, "cannot read %s\n", args[0]);
    return 1;
  }
  auto reader = container::ZipReader::Open(*image);
  if (!reader) {
    std::fprintf(stderr, "%s holds no resource container\n", args[0]);
    return 1;
  }
  int problems = 0;
  auto problem = [&](const std::string& text) {
    std::printf("  PROBLEM: %s\n", text.c_str());
    ++problems;
  };

  std::printf("%s: %zu bytes, %zu resources, container at offset %zu\n", args[0], image->size(),
              reader->Entries().size(), reader->ArchiveOffset());
  if (auto stored = reader->StoredSum()) {
    const std::size_t at = *reader->StoredSumOffset();
    // The stored sum cannot include itself, so its four bytes are skipped: the bytes before them
    // and those after are summed separately and added modulo 2^32.
    const uint32_t computed = container::ByteSum(std::span(*image).subspan(0, at)) +
                              container::ByteSum(std::span(*image).subspan(at + 4));
    std::printf("package sum: stored 0x%08" PRIX32 ", computed 0x%08" PRIX32 "%s\n", *stored, computed,
                *stored == computed ? "" : "  MISMATCH");
    // Counted directly instead of through problem(), because the line above has already printed
    // the mismatch.
    if (*stored != computed) ++problems;
  } else {
    problem("no package sum");
  }

  std::printf("\nresources:\n");
  for (const auto& [name, bytes] : reader->Entries()) std::printf("  %-12s %10zu bytes\n", name.c_str(), bytes.size());

  auto version = reader->Find("9/1");
  // The fixed header is 84 bytes, and the reads below up to offset 80 rely on this check. Without
  // a header there is no item list to follow, so inspection ends here.
  if (!version || version->size() < 84) {
    problem("no version resource");
    return 1;
  }
  const auto v = *version;
  const uint32_t count = GetLE32(v, 76);
  std::printf("\nversion: \"%s\" -> \"%s\", %" PRIu32 " files, needs %" PRIu32 " KB\n", Label(v.subspan(0, 30)).c_str(),
              Label(v.subspan(30, 30)).c_str(), count, GetLE32(v, 80));
  std::printf("  size totals old %" PRIu32 " new %" PRIu32 "; content totals old 0x%08" PRIX32 " new 0x%08" PRIX32 "\n",
              GetLE32(v, 60), GetLE32(v, 64), GetLE32(v, 68), GetLE32(v, 72));

  std::printf("\n%4s %-14s %2s %10s %8s %19s %10s %8s %19s %7s %10s %10s\n", "n", "name", "op", "old size", "old crc",
              "old date", "new size", "new crc", "new date", "deltas", "stream", "packed");
  std::size_t at = 84;
  uint32_t oldSizes = 0, newSizes = 0, oldRegs = 0, newRegs = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // An item needs at least 13 bytes: 12 before its name and one for the NUL. The subtraction
    // cannot wrap, because at never passes the end of the resource. This also stops a count larger
    // than the list.
    if (v.size() - at < 13) {
      problem("item list ends after " + std::to_string(i) + " items");
      break;
    }
    const uint32_t op = GetLE32(v, at + 4), n = GetLE32(v, at + 8);
    const auto nameStart = at + 12;
    const auto nul = std::find(v.begin() + long(nameStart), v.end(), 0);
    if (nul == v.end()) {
      problem("item list name runs off the end");
      break;
    }
    const std::string name(v.begin() + long(nameStart), nul);
    // Steps past the NUL to the next item. An item at 84 named "A.DLL" has its name at 96 and its
    // NUL at 101, so the next starts at 102.
    at = std::size_t(nul - v.begin()) + 1;

    // Resources are found by the item's own number n, not its position i in the list. File 3 has
    // its entry under type 9, id 1003, and its delta under type 1003, id 1026.
    auto entry = reader->Find(container::ResourceName(9, 1000 + n));
    auto delta = reader->Find(container::ResourceName(1000 + n, 1026));
    // The entry is the name, its NUL and a 32-byte record, hence 33 more than the name. The fixed
    // offsets below depend on this exact size. A skipped file adds nothing to the totals, so these
    // may then be reported as well.
    if (!entry || entry->size() != name.size() + 33) {
      problem("file " + std::to_string(n) + " (" + name + ") has no file entry of the right size");
      continue;
    }
    const auto e = entry->subspan(name.size() + 1);
    if (std::string(entry->begin(), entry->begin() + long(name.size())) != name || (*entry)[name.size()] != 0)
      problem("file entry " + std::to_string(n) + " names another file than the item list");
    if (GetLE32(e, 0) != op) problem("operation of " + name + " differs between item list and file entry");
    oldSizes += GetLE32(e, 4);
    newSizes += GetLE32(e, 8);
    // The content totals add up the complement of each CRC, not the CRC itself, and wrap at 32
    // bits like the header's fields.
    oldRegs += ~GetLE32(e, 12);
    newRegs += ~GetLE32(e, 16);
    std::string packed = "missing";
    std::string stream = "-";
    if (delta) {
      std::vector<uint8_t> raw;
      const auto err = Unpack(*delta, raw);
      packed = std::to_string(delta->size());
      stream = err.empty() ? std::to_string(raw.size()) : "damaged";
      if (!err.empty()) problem("delta of " + name + ": " + err);
    } else {
      problem("file " + name + " has no delta resource");
    }
    std::printf("%4" PRIu32 " %-14s %2" PRIu32 " %10" PRIu32 " %08" PRIX32 " %19s %10" PRIu32 " %08" PRIX32
                " %19s %7" PRIu32 " %10s %10s\n",
                n, name.c_str(), op, GetLE32(e, 4), GetLE32(e, 12), Date(GetLE32(e, 20)).c_str(), GetLE32(e, 8), GetLE32(e, 16),
                Date(GetLE32(e, 24)).c_str(), GetLE32(e, 28), stream.c_str(), packed.c_str());
  }
  // After an early break, at still points to the item that failed, so the unread rest of the list
  // is reported here too.
  if (at != v.size()) problem("version resource has " + std::to_string(v.size() - at) + " bytes after the item list");
  if (oldSizes != GetLE32(v, 60) || newSizes != GetLE32(v, 64)) problem("size totals do not match the file entries");
  if (oldRegs != GetLE32(v, 68) || newRegs != GetLE32(v, 72)) problem("content totals do not match the file entries");

  // All string bundles are loaded before the templates are listed, because a template's name is
  // the string whose id equals the template's number.
  container::StringTable strings;
  for (const auto& [name, bytes] : reader->Entries()) {
    auto id = container::ParseResourceName(name);
    if (id && id->first == container::kStringResourceType && !strings.AddBundle(id->second, bytes))
      problem("string bundle " + name + " is damaged");
  }
  std::printf("\ntemplates:\n");
  for (uint32_t t = 101;; ++t) {
    auto res = reader->Find(container::ResourceName(t, 1027));
    auto nameIt = strings.Texts().find(t);
    // The list ends at the first number with neither resource nor name. If only one of the two is
    // present, the row is printed and counted as a problem, and the search goes on.
    if (!res && nameIt == strings.Texts().end()) break;
    std::vector<uint8_t> raw;
    const std::string err = res ? Unpack(*res, raw) : "no resource";
    // The temporary strings behind these c_str() calls live until the end of the full expression,
    // so the pointers stay valid throughout printf.
    std::printf("  %3" PRIu32 " %-20s %10s %10s\n", t, nameIt == strings.Texts().end() ? "(no name)" : nameIt->second.c_str(),
                err.empty() ? std::to_string(raw.size()).c_str() : "damaged", res ? std::to_string(res->size()).c_str() : "-");
    if (!err.empty() || nameIt == strings.Texts().end()) problem("template " + std::to_string(t) + ": " + (err.empty() ? "no name" : err));
  }
  std::printf("\nstrings:\n");
  for (const auto& [id, text] : strings.Texts()) std::printf("  %5" PRIu32 " %s\n", id, text.c_str());

  if (problems) std::printf("\n%d problem(s) found\n", problems);
  return problems ? 1 : 0;
}

}  // namespace builder
