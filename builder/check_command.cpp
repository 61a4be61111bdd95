// stepwright-build check: see check_command.h.
#include "builder/check_command.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "builder/check_probe.h"
#include "builder/cli.h"
#include "builder/writer/writer.h"
#include "builder/safe_file.h"
#include "container/zipstore.h"
#include "env/created.h"

namespace builder {
namespace {

const OptionSyntax kOptions[] = {
    {"json", 0, "", "the findings as one JSON object, for scripts"},
};

// Exactly two operands are asked for. The closing false says that no output file is written, so
// AllOptions leaves --force out.
const CommandSyntax kCheck{"check",
                           "PACKAGE DIR",
                           "What PACKAGE would do to the installation whose program directory is DIR, without "
                           "changing anything;\nexit status 0 when it would run to its end, 1 when it would refuse.",
                           2,
                           2,
                           kOptions,
                           false};

// The operation number is copied from the package's list without a range check, so the default
// case can be reached. The same words go into the table and the JSON.
const char* OperationName(uint32_t op) {
  switch (op) {
    case 1: return "rebuilt";
    case 2: return "replaced";
    case kOperationAdded: return "added";
    case 4: return "withdrawn";
    default: return "unknown";
  }
}

// Which release's copy the installed file is.
const char* Found(const ProbedFile& f) {
  // The order of the tests matters. A missing file has no checksum to compare, and without its
  // file entry both release checksums are still 0, so neither case may get as far as the
  // comparisons.
  if (!f.present) return "missing";
  if (!f.entry_found) return "?";
  // Equality with both is tested first. Otherwise a file that is the same in both releases would
  // be shown as "old".
  if (f.crc == f.old_crc && f.crc == f.new_crc) return "old=new";
  if (f.crc == f.old_crc) return "old";
  if (f.crc == f.new_crc) return "new";
  return "neither";
}

// Replaced and withdrawn files take no part in identification. An upgrade moves them to a backup
// and a revert brings them back from it, which is why the backup checks in Decide apply to these
// two operations alone.
bool PassedOver(const ProbedFile& f) { return f.operation == 2 || f.operation == 4; }

// Whether the run builds a temporary file for the entry.
bool Builds(const ProbedFile& f, bool upgrade) {
  // A rebuilt file needs its installed copy as the source, so nothing is built when that is
  // missing.
  if (f.operation == 1) return f.present;
  if (f.operation == 4) return false;
  // Upgrading builds the new file, while reverting takes the old one from its backup.
  if (f.operation == 2) return upgrade;
  return true;  // added: the stream alone, both ways
}

// One entry in reasons is enough for a refusal. Warnings are only shown and leave the verdict as
// it is.
struct Findings {
  std::string verdict;  // "upgrade", "revert", "refuse"
  std::vector<std::string> reasons, warnings;
  std::string decided_by;  // the file that settled the mode
};

// Turns the probe's facts into a verdict. It goes on after a reason is found, so that the user
// sees all obstacles in one run. The exception is an unreadable version resource, after which
// there is nothing left to judge.
Findings Decide(const Probe& p, bool sum_ok, const std::string& drive) {
  Findings d;
  auto& why = d.reasons;
  if (!sum_ok)
    why.push_back("the package is damaged: the sum stored in it does not match its bytes, and the installer's "
                  "integrity check stops there (unless it is started with nochecksum)");
  // ProbeInstallation stops early in this case and leaves its defaults: no files, 0 KB needed and
  // free, mode 3. Going on would add a misleading "neither release is installed".
  if (!p.version_ok) {
    why.push_back("the package has no version resource that the installer can read (\"There are no version "
                  "resources in this executable.\")");
    d.verdict = "refuse";
    return d;
  }
  // Equality is enough: with 500 KB needed and 500 KB free there is no complaint, with 499 KB free
  // there is.
  if (p.needed_kb > p.free_kb)
    why.push_back("not enough free space: the package needs " + Grouped(p.needed_kb) + " KB on drive " + drive + ", " +
                  Grouped(p.free_kb) + " KB are free");
  if (!p.list_ok) why.push_back("the package's file list is damaged: the installer's run refuses it");
  if (p.product_running)
    d.warnings.push_back("the product is running (a process has its ZIROVE module loaded): the installer waits "
                         "until it is closed");
  const bool upgrade = p.mode == 1, revert = p.mode == 2;
  if (!upgrade && !revert) {
    // Counts the files that are there yet match neither release, to tell a foreign or altered
    // installation from a directory that holds none of the files.
    std::size_t present = 0;
    for (const ProbedFile& f : p.files) present += !PassedOver(f) && f.present;
    why.push_back(present ? "neither release is installed: none of the " + std::to_string(present) +
                                " listed files there that identification reads is the old or the new release's copy"
                          : "neither release is installed: none of the files that identification reads is there");
  } else {
    // The mode itself comes from the installer's code. This search only finds a name to report:
    // the first listed file, in list order, that identification reads and whose checksum is one of
    // the two releases'.
    for (const ProbedFile& f : p.files)
      if (!PassedOver(f) && f.present && (f.crc == f.old_crc || f.crc == f.new_crc)) {
        d.decided_by = f.name;
        break;
      }
    // The installer's log lines give the cause. They are joined with semicolons and empty ones are
    // dropped, so the lines "a", "" and "b" become "verification fails: a; b".
    if (!p.verified) {
      std::string logged;
      for (const std::string& line : p.log)
        if (!line.empty()) logged += (logged.empty() ? "" : "; ") + line;
      why.push_back("verification fails" + (logged.empty() ? std::string() : ": " + logged));
    }
    for (const ProbedFile& f : p.files) {
      // This is no reason to refuse, because Builds is false for such a file and the run goes on
      // without it.
      if (f.operation == 1 && !f.present)
        d.warnings.push_back(f.name + " is missing: the run passes it over, and the installation stays without it");
      // A file that is not there needs no backup, so only present ones are tested. The chain
      // reports at most one obstacle for each file, beginning with the lack of a usable name.
      if (PassedOver(f) && upgrade && f.present) {
        if (f.backup.empty())
          why.push_back(f.name + " cannot be backed up: its backup name would be longer than 255 characters");
        else if (f.backup_present)
          why.push_back("backing up " + f.name + " to " + f.backup + " would fail: " + f.backup +
                        " is there already, and a move never replaces a file");
        else if (!f.opens_for_update && !f.read_only)
          why.push_back(f.name + " is in use by another process: it cannot be moved to its backup " + f.backup);
      }
      // Whether the file itself is present does not matter here: the old release's copy can come
      // from nowhere but the backup, so a missing backup is a refusal in itself.
      if (PassedOver(f) && revert) {
        if (f.backup.empty() || !f.backup_present)
          why.push_back("no backup " + (f.backup.empty() ? "name" : f.backup) + " of " + f.name + ": the revert " +
                        "cannot bring back " + f.name + " of release " + p.old_label +
                        " (only an upgrade by this package makes it)");
        else if (f.temporary_present)
          why.push_back("restoring " + f.backup + " would fail: " + f.temporary + " is there already");
      }
      // A leftover temporary file stops the run only if it cannot be opened for writing. Builds is
      // false for replaced and withdrawn files on a revert, so the same temporary file is not
      // reported by both this test and the restore test above.
      if (Builds(f, upgrade) && f.temporary_present) {
        if (!f.temporary_writable)
          why.push_back(f.temporary +
                        " is there and cannot be written (a run that was cut short leaves the only "
                        "copy of a file that way); the run cannot build " +
                        f.name + " into it");
        else
          d.warnings.push_back(f.temporary + " is there; the run writes " + f.name + " over it");
      }
    }
  }
  // With no reasons the mode must be 1 or 2, since any other mode has added a reason above.
  // Testing for the upgrade alone therefore settles the rest.
  d.verdict = !why.empty() ? "refuse" : upgrade ? "upgrade" : "revert";
  return d;
}

// Leading zeros are kept so that the table's columns line up: 0x1AF gives 000001AF.
std::string Hex(uint32_t v) {
  char s[16];
  std::snprintf(s, sizeof s, "%08" PRIX32, v);
  return s;
}

std::string Json(const std::string& text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);  // the 8-bit code page's bytes, one each
      out += esc;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// An empty list gives "[]", so scripts find an array in either case.
std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + Json(items[i]);
  return out + "]";
}

// The backup an entry's run makes or needs, as the table shows it.
std::string BackupColumn(const ProbedFile& f, int mode) {
  // LookAt works out a backup name for each file it examines, but rebuilt and added files do not
  // use theirs.
  if (!PassedOver(f)) return "-";
  if (f.backup.empty()) return "(no name fits)";
  // On an upgrade an existing backup is an obstacle, on a revert it is what is needed, so the same
  // fact gets opposite wording in the two modes.
  if (mode == 1) return f.backup + (f.backup_present ? " IN THE WAY" : f.present ? " (made now)" : "");
  if (mode == 2) return f.backup + (f.backup_present ? " there" : " MISSING");
  return f.backup + (f.backup_present ? " there" : " absent");
}

// The object is printed piece by piece, with text from the package or the host escaped by Json.
// The c_str() pointers refer to temporaries that live until the end of their printf statement, so
// they must not be kept in variables beyond it.
void PrintJson(const std::string& package, const Probe& p, const Findings& d, const std::string& made,
               std::size_t templates) {
  std::printf("{\n  \"package\": %s,\n  \"directory\": %s,\n", Json(package).c_str(), Json(p.guest_dir).c_str());
  std::printf("  \"old_label\": %s,\n  \"new_label\": %s,\n  \"made\": %s,\n", Json(p.old_label).c_str(),
              Json(p.new_label).c_str(), made.empty() ? "null" : Json(made).c_str());
  std::printf("  \"identified\": %s,\n  \"decided_by\": %s,\n",
              p.mode == 1   ? "\"old\""
              : p.mode == 2 ? "\"new\""
                            : "null",
              d.decided_by.empty() ? "null" : Json(d.decided_by).c_str());
  std::printf("  \"verdict\": %s,\n  \"reasons\": %s,\n  \"warnings\": %s,\n", Json(d.verdict).c_str(),
              JsonList(d.reasons).c_str(), JsonList(d.warnings).c_str());
  std::printf("  \"needed_kb\": %" PRIu32 ",\n  \"free_kb\": %" PRIu32 ",\n  \"templates\": %zu,\n", p.needed_kb,
              p.free_kb, templates);
  std::printf("  \"product_running\": %s,\n", p.product_running ? "true" : "false");
  std::printf("  \"files\": [");
  for (std::size_t i = 0; i < p.files.size(); ++i) {
    const ProbedFile& f = p.files[i];
    // Checksums are decimal numbers here, unlike the table's hexadecimal. A missing file gets
    // null, because 0 could be taken for a real checksum.
    std::printf("%s\n    {\"n\": %" PRIu32 ", \"name\": %s, \"operation\": \"%s\", \"found\": \"%s\", \"crc\": %s, "
                "\"old_crc\": %" PRIu32 ", \"new_crc\": %" PRIu32 ", \"backup\": ",
                i ? "," : "", f.number, Json(f.name).c_str(), OperationName(f.operation), Found(f),
                f.present ? std::to_string(f.crc).c_str() : "null", f.old_crc, f.new_crc);
    // The name is null both for operations that make no backup and when no backup name fits.
    if (PassedOver(f) && !f.backup.empty())
      std::printf("{\"name\": %s, \"present\": %s}}", Json(f.backup).c_str(), f.backup_present ? "true" : "false");
    else
      std::printf("null}");
  }
  // Without files the closing bracket directly follows the opening one.
  std::printf("%s],\n  \"installer_log\": %s\n}\n", p.files.empty() ? "" : "\n  ", JsonList(p.log).c_str());
}

void PrintTable(const std::string& package, const Probe& p, const Findings& d, const std::string& made,
                std::size_t templates, const std::string& drive) {
  // The labels and the file count are filled in only when the version resource could be read.
  if (p.version_ok)
    std::printf("package    %s: %s -> %s, %zu files, %zu templates%s%s\n", package.c_str(), p.old_label.c_str(),
                p.new_label.c_str(), p.files.size(), templates, made.empty() ? "" : ", made ", made.c_str());
  else
    std::printf("package    %s: no version resource\n", package.c_str());
  std::printf("directory  %s\n", p.guest_dir.c_str());
  if (p.mode == 1 || p.mode == 2)
    std::printf("identified %s (the %s release), by %s\n", (p.mode == 1 ? p.old_label : p.new_label).c_str(),
                p.mode == 1 ? "old" : "new", d.decided_by.c_str());
  else if (p.version_ok)
    std::printf("identified neither release\n");
  if (p.version_ok)
    std::printf("space      needs %s KB, %s KB free on drive %s\n", Grouped(p.needed_kb).c_str(),
                Grouped(p.free_kb).c_str(), drive.c_str());
  if (!p.files.empty()) {
    // The name column is as wide as the longest name, but at least 12 characters. The header and
    // the rows share this width.
    std::size_t width = 12;
    for (const ProbedFile& f : p.files) width = std::max(width, f.name.size());
    std::printf("\n%4s %-*s %-9s %-8s %-8s %-8s %-8s %s\n", "n", int(width), "name", "operation", "found", "crc",
                "old crc", "new crc", "backup");
    for (const ProbedFile& f : p.files)
      std::printf("%4" PRIu32 " %-*s %-9s %-8s %-8s %-8s %-8s %s\n", f.number, int(width), f.name.c_str(),
                  OperationName(f.operation), Found(f), f.present ? Hex(f.crc).c_str() : "-", Hex(f.old_crc).c_str(),
                  Hex(f.new_crc).c_str(), BackupColumn(f, p.mode).c_str());
    std::printf("\n");
  }
  for (const std::string& w : d.warnings) std::printf("warning    %s\n", w.c_str());
  if (d.verdict == "upgrade")
    std::printf("verdict    would upgrade %s to %s\n", p.old_label.c_str(), p.new_label.c_str());
  else if (d.verdict == "revert")
    std::printf("verdict    would revert %s to %s\n", p.new_label.c_str(), p.old_label.c_str());
  else
    for (std::size_t i = 0; i < d.reasons.size(); ++i)
      std::printf("%s%s\n", i ? "           and: " : "verdict    would refuse: ", d.reasons[i].c_str());
}

}  // namespace

// Exit status 1 stands both for a refusal and for a failure to examine the package or directory;
// in the latter case a message goes to stderr and no report is printed.
int RunCheck(std::span<char* const> args) {
  CommandLine line;
  // A value here means that the command is already over, after --help or a usage error.
  if (auto rc = ParseCommandLine(kCheck, args, line)) return *rc;
  std::string error;
  const auto in = ReadInput(line.operands[0], error);
  if (!in) return Fail("%s", error.c_str());
  const std::vector<uint8_t>& image = in->bytes;
  std::string why;
  const auto reader = container::ZipReader::Open(image, &why);
  if (!reader) return Fail("%s is no package: %s", in->file.Path().c_str(), why.c_str());
  bool sum_ok = false;
  if (auto stored = reader->StoredSum()) {
    // The four bytes of the stored sum are left out of the sum. With the sum at offset 100 of a
    // 1000-byte package, bytes 0 to 99 and 104 to 999 are added. A package without a stored sum
    // leaves sum_ok false and is refused as damaged.
    const std::size_t at = *reader->StoredSumOffset();
    const std::span<const uint8_t> all(image);
    sum_ok = *stored == container::ByteSum(all.subspan(0, at)) + container::ByteSum(all.subspan(at + 4));
  }
  std::string made;
  // A stamp of any other length is ignored, and the report then shows no creation date.
  if (auto stamp = reader->Find(container::ResourceName(9, RESID_CREATED)))
    if (stamp->size() == CCHCREATED) made.assign(stamp->begin(), stamp->end());
  // Counts templates numbered from 101 without a gap. The first missing number ends the count, so
  // 101, 102 and 104 count as two.
  std::size_t templates = 0;
  while (reader->Find(container::ResourceName(uint32_t(101 + templates), 1027))) ++templates;

  const std::string& dir = line.operands[1];
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return SystemFail(errno, "cannot read %s", dir.c_str());
  if (!S_ISDIR(st.st_mode)) return Fail("%s is not a directory", dir.c_str());
  char real[PATH_MAX];
  // Both paths are made absolute before the probe, which changes the current directory and would
  // otherwise leave relative ones pointing elsewhere.
  if (!::realpath(dir.c_str(), real)) return SystemFail(errno, "cannot read %s", dir.c_str());
  char package_real[PATH_MAX];
  if (!::realpath(in->file.Path().c_str(), package_real))
    return SystemFail(errno, "cannot read %s", in->file.Path().c_str());

  const Probe probe = ProbeInstallation(package_real, real);
  if (!probe.error.empty()) return Fail("%s", probe.error.c_str());
  // The probe has returned without an error, so guest_dir begins with a drive letter and a colon.
  const std::string drive = probe.guest_dir.substr(0, 1);
  const Findings findings = Decide(probe, sum_ok, drive);
  // Under -q the exit status alone says it.
  if (!Quiet() && line.Has("json")) PrintJson(in->file.Path(), probe, findings, made, templates);
  if (!Quiet() && !line.Has("json")) PrintTable(in->file.Path(), probe, findings, made, templates, drive);
  std::fflush(stdout);
  return findings.verdict == "refuse" ? kExitFailure : kExitOk;
}

}  // namespace builder
