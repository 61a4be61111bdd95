// The installer's own identification over an installation (check_probe.h).
// Everything here goes through the platform layer, as in the installer:
// file names are the package's bare names, opened in the current directory.
#include "builder/check_probe.h"

#include <cstring>

#include "engine/velta.h"
#include "env/discover.h"
#include "os2/layer.h"
#include "os2/os2.h"
#include "package/package.h"
#include "release/release.h"
#include "shell/globals.h"
#include "shell/utils.h"

// ProbeInstallation points it at a temporary file while the installer's code runs, then puts the
// former value back.
extern FILE* gfLogFile;  // the installer's working log (env/log.cpp)

namespace builder {
namespace {

// The log lines written to `log` since it was opened.
std::vector<std::string> LinesOf(FILE* log) {
  // The stream has just been written to, so it must be flushed and rewound before it can be read
  // from the start.
  std::vector<std::string> lines;
  std::fflush(log);
  std::rewind(log);
  // A log line longer than this buffer comes back as several entries.
  char line[2 * CCHMAXTEXT];
  while (std::fgets(line, sizeof line, log)) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    lines.push_back(text);
  }
  return lines;
}

// A label field up to its NUL, cut at its bars, as the installer copies it.
std::string Label(const char* field) {
  // The buffer starts zeroed and the copy stops one short of its end, so the text is terminated
  // even if the field has no NUL.
  char text[CCHLABEL] = {};
  std::memcpy(text, field, strnlen(field, CCHLABEL - 1));
  StripString(text);
  return text;
}

// Fills in what the run will meet for one listed file. The caller must have checked the number,
// entered the program directory and selected the package as the module, because the lookups here
// use bare names and resource numbers.
void LookAt(ProbedFile& f) {
  FILEENTRY fe;
  ULONG size = 0;
  if (PVOID res = FindAndLoadRes(f.number, RES_FILEENTRY, &size)) {
    const char* name = ReadFileEntry(res, size, &fe);
    // An entry counts only if it names the same file as the list. The comparison is made while the
    // resource is still loaded.
    f.entry_found = name && f.name == name;
    DosFreeResource(res);
  }
  if (f.entry_found) {
    f.old_crc = fe.dwOldCksm;
    f.new_crc = fe.dwNewCksm;
    f.old_size = fe.dwOldSize;
    f.new_size = fe.dwNewSize;
  }
  // A file that exists but cannot be opened for reading also counts as missing.
  if (FILE* in = fopen(f.name.c_str(), "rb")) {
    f.present = true;
    f.crc = GetFileChecksum(in);
    fclose(in);
    // The mode "r+b" neither creates nor truncates, so opening and closing leaves the contents as
    // they were.
    if (FILE* update = fopen(f.name.c_str(), "r+b")) {  // as verification opens it: nothing written
      f.opens_for_update = true;
      fclose(update);
    }
    struct stat st;
    // Kept apart from opens_for_update so that Decide can tell a write-protected file from one in
    // use. Mode 0444 is read-only, 0644 is not.
    f.read_only = stat(f.name.c_str(), &st) == 0 && !(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH));
  }
  char backup[CCHMAXTEXT];
  // When no name fits, backup stays empty, which Decide takes as an obstacle for files that need
  // one.
  if (GetBackupName(f.name.c_str(), f.number, backup)) {
    f.backup = backup;
    f.backup_present = DoesFileExist(backup);
  }
  char temporary[CCHMAXTEXT];
  std::snprintf(temporary, sizeof temporary, TEMP_NAME_FORMAT, (unsigned long)f.number);
  f.temporary = temporary;
  f.temporary_present = DoesFileExist(temporary);
  if (f.temporary_present)
    if (FILE* t = fopen(temporary, "r+b")) {
      f.temporary_writable = true;
      fclose(t);
    }
}

}  // namespace

// A directory that cannot be used sets error, an unreadable package leaves version_ok false, and
// otherwise the probe is complete. The module, current directory and gpVeltaProgram stay changed
// afterwards, so this suits a process that makes one probe and ends.
Probe ProbeInstallation(const std::string& package, const std::string& dir) {
  Probe p;
  os2::SetOwnModuleFile(package);
  p.guest_dir = os2::GuestPath(dir);
  if (p.guest_dir.size() < 3 || p.guest_dir[1] != ':' || DriveNumberOf(p.guest_dir[0]) == 0) {
    p.error = dir + " lies on no drive of the installer's (OS2_DRIVES)";
    return p;
  }
  if (p.guest_dir.size() >= CCHMAXTEXT) {
    p.error = "the installer's program directory is at most 255 characters: " + p.guest_dir;
    return p;
  }
  // As the wizard leaves it: the program directory and its drive current.
  static char program[CCHMAXTEXT + 1];
  // The buffer is static because gpVeltaProgram still points to it after the return.
  std::snprintf(program, sizeof program, "%s", p.guest_dir.c_str());
  gpVeltaProgram = program;
  if (DosSetCurrentDir(program) != NO_ERROR || DosSetDefaultDisk(DriveNumberOf(program[0])) != NO_ERROR) {
    p.error = "the installer cannot enter " + p.guest_dir;
    return p;
  }

  PBYTE version = static_cast<PBYTE>(FindAndLoadRes(0, RES_VERSION, nullptr));
  // The error stays empty here, so the caller reports a refusal by the installer instead of a
  // failure of its own.
  if (!version) return p;
  ULONG size = 0;
  DosQueryResourceSize(NULLHANDLE, RT_RCDATA, RESID_VERSION, &size);
  VERSIONENTRY ve;
  ULONG count = 0;
  // The header is copied only if the resource is long enough to hold it. A shorter one leaves
  // version_ok false.
  if (size >= ITEM_LIST_OFFSET) {
    std::memcpy(&ve, version, sizeof ve);
    count = ve.dwNumFileEntry;
    p.version_ok = count <= MAX_FILEENTRIES;
  }
  ULONG at = ITEM_LIST_OFFSET;
  // One element more than the count lets numbers from 1 up be used as indexes directly.
  std::vector<bool> numbered(count + 1);
  p.list_ok = p.version_ok;
  for (ULONG i = 0; p.version_ok && i < count; ++i) {
    VERSIONITEM vi;
    // Each call moves the offset on to the next item. A null name means that the list cannot be
    // read to its end, which spoils the whole version resource, not just the list.
    const char* name = ReadVersionItem(version, size, &at, &vi);
    if (!name) {
      p.version_ok = false;
      break;
    }
    ProbedFile f;
    f.number = vi.dwFileEntry;
    f.operation = vi.dwOperand;
    f.name = name;
    // The range is tested before the number is used as an index. With three items numbered 1, 3
    // and 3, the last one makes list_ok false, but it is still recorded so that the report shows
    // it.
    if (f.number < 1 || f.number > count || numbered[f.number] || f.name.empty() || f.name.size() >= CCHMAXTEXT)
      p.list_ok = false;
    else
      numbered[f.number] = true;
    p.files.push_back(f);
  }
  if (!p.version_ok) {
    p.files.clear();
    DosFreeResource(version);
    return p;
  }
  p.old_label = Label(ve.canOldVersion);
  p.new_label = Label(ve.canNewVersion);
  p.needed_kb = ve.dwNeededDiskSpace;
  p.free_kb = GetAvailableSpace(gpVeltaProgram);
  p.product_running = IsVeltaRunning();

  // The installer's decision and verification, its log caught.
  FILE* log = std::tmpfile();
  FILE* const saved_log = gfLogFile;
  gfLogFile = log;
  const LONG saved_mode = giMode;
  p.mode = int(DetermineMode(version + ITEM_LIST_OFFSET, count));
  if (p.mode == MODE_UPGRADE || p.mode == MODE_REVERT) {
    // The mode is set only for the verification and restored below, as is the log.
    giMode = p.mode;
    p.verified = VerifyFiles(version + ITEM_LIST_OFFSET, count) == 2;
  }
  giMode = saved_mode;
  gfLogFile = saved_log;
  DosFreeResource(version);
  if (log) {
    // The log is closed only after gfLogFile has stopped pointing to it.
    p.log = LinesOf(log);
    fclose(log);
  }
  for (ProbedFile& f : p.files) {
    // Items with a number out of range are not looked up. Their entry_found stays false, which
    // marks the list as damaged.
    if (f.number >= 1 && f.number <= count) LookAt(f);
    if (!f.entry_found) p.list_ok = false;
  }
  return p;
}

}  // namespace builder
