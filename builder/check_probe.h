/*
** What the installer itself finds in an installation, for `check`: the
** package is made the program's own module, the directory the current
** directory (as the wizard makes it), and the installer's own code runs
** over it: the space query, the mode decision and the verification, with
** its log lines caught.  Beside them each listed file is looked at the way
** the upgrade run will meet it: there or not, its checksum, whether it
** opens for update, its backup and its temporary file.  Nothing is
** written; files are only opened for reading, or for update without
** truncating and closed untouched, as the installer's verification does.
*/
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace builder {

struct ProbedFile {
  uint32_t number = 0;  // file-entry number n
  uint32_t operation = 0;
  std::string name;
  bool entry_found = false;  // its file entry is there and names it
  uint32_t old_crc = 0, new_crc = 0;
  uint32_t old_size = 0, new_size = 0;
  bool present = false;  // opens for reading
  uint32_t crc = 0;      // when present
  bool opens_for_update = false;
  bool read_only = false;  // no write bits
  std::string backup;      // NAMEnnn.ZQV, empty when the name does not fit
  bool backup_present = false;
  std::string temporary;  // UPTMPnnn.TMP
  bool temporary_present = false;
  bool temporary_writable = false;
};

struct Probe {
  std::string error;        // why nothing could be probed (the directory, the package)
  std::string guest_dir;    // the directory as the installer names it, C:\VELTA
  bool version_ok = false;  // the version resource is there and its list within it
  bool list_ok = false;     // numbers 1 to N once each, entries naming the list's files
  std::string old_label, new_label;
  uint32_t needed_kb = 0, free_kb = 0;
  bool product_running = false;   // the installer's own test: it waits until the product is closed
  int mode = 3;                   // the installer's decision: 1 upgrade, 2 revert, 3 none
  bool verified = false;          // its verification passed (only run for mode 1 or 2)
  std::vector<std::string> log;   // the lines the installer logged meanwhile
  std::vector<ProbedFile> files;  // in list order
};

// Runs the installer's identification over the installation in the host
// directory `dir` with `package` as its own module.
Probe ProbeInstallation(const std::string& package, const std::string& dir);

}  // namespace builder
