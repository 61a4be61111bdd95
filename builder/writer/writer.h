/*
** The package writer: turns what the builder knows of a release pair (the
** two labels, each file's sizes, checksums, dates and delta stream, the
** templates) into the package's resources, in the container that travels
** with the installer.  It checks what the installer relies on (label
** lengths, bare unique file names, at most 255 files, operations 1 to 4)
** before writing any.
**
** Operation 3 is a file that only the new release has: the installer's
** upgrade run treats any operation other than 1, 2 and 4 as "built from the
** stream alone, both ways"; forwards that gives the new file, backwards an
** empty temporary file, which the commit turns into removing the file.  So
** its file entry states an old size and checksum of 0.
**
** It leaves to others computing the deltas and checksums (the delta
** generator) and the program's own resources (the compiled resource
** script), which it amends only where the package owns a string: id 0,
** the release-transition label, and ids 101 on, the template names.
**
** Where the program's resources come from (the package command): the
** installer executable carries them in its own appended container (its
** message table, dialogs 400 and 401, icon), since the program reads its
** texts from its own file even without a package.  The package command
** reads that container, drops whatever package resources an earlier
** package left in it, adds this package's through WritePackage and writes
** prefix and container anew; an installer without a container of its own
** takes a compiled resource file (--resources).
*/
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "container/zipstore.h"
#include "container/zipwriter.h"
#include "package/package.h"

namespace builder {

inline constexpr std::size_t kMaxLabel = 29;
inline constexpr std::size_t kMaxFiles = 255;
inline constexpr std::size_t kMaxName = 255;

inline constexpr uint32_t kOperationAdded = 3;

struct PackageFile {
  std::string name;        // bare name in the program directory
  uint32_t operation = 1;  // 1 rebuilt, 2 replaced whole, 3 added, 4 withdrawn
  uint32_t oldSize = 0, newSize = 0;
  uint32_t oldCrc = 0, newCrc = 0;
  int32_t oldDate = 0, newDate = 0;  // seconds since 1970
  uint32_t totalDeltas = 0;
  std::vector<uint8_t> deltas;  // the decompressed delta stream
  // Its compressed resource when the caller has made it already (in
  // parallel); empty: made here from `deltas`.
  std::vector<uint8_t> packed = {};
};

struct PackageTemplate {
  std::string name;  // file name in the data directory
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> packed = {};  // as for PackageFile
};

// How much of a package is the installer: the program before the container
// and the resources it brings whatever the package (icon 1, dialogs 4,
// strings 5); the rest, the payload, is what this package adds.
inline uint64_t InstallerPart(const container::ZipReader& reader) {
  uint64_t size = reader.ArchiveOffset();
  for (const auto& [name, bytes] : reader.Entries())
    if (auto id = container::ParseResourceName(name); id && (id->first == 1 || id->first == 4 || id->first == 5))
      size += bytes.size();
  return size;
}

// The resources a package owns in a container (version, file entries,
// deltas, templates); the string ids it owns are amended by WritePackage.
bool IsPackageResource(std::string_view name);

// Length of the creation stamp: "13:05:09 Feb  7 2026".
inline constexpr std::size_t kCreatedText = 20;

struct PackageContents {
  std::string oldLabel, newLabel;
  // When the package was made, "hh:mm:ss Mmm dd yyyy", for line 3 of the
  // customer's log (RT_RCDATA 2); empty: none, and the installer gives its
  // own build time there.
  std::string created = {};
  std::vector<PackageFile> files;  // file n is files[n - 1]
  std::vector<PackageTemplate> templates;
};

// 4-byte little-endian size, then one implode stream (4096-byte dictionary,
// binary literals), its matches found on up to `threads` threads (the bytes
// are the same for any number).
std::vector<uint8_t> CompressedResource(std::span<const uint8_t> raw, unsigned threads = 1);

// The 84-byte header and the item list.
std::vector<uint8_t> VersionResource(const PackageContents& contents);
// The 32-byte record, little-endian.
std::vector<uint8_t> EncodeFileEntry(const FILEENTRY& entry);
// The name, its NUL and the 32-byte record.
std::vector<uint8_t> FileEntryResource(const PackageFile& file);
// The installer's record of a file's sizes, checksums, dates and operation.
FILEENTRY EntryOf(const PackageFile& file);
// Names are matched the way the installer matches them: without case.
std::string NameKey(std::string_view name);
// The 30-byte label field: text, bars up to 29 characters, NUL.
std::vector<uint8_t> LabelField(std::string_view label);

// What is wrong with the contents for a package, or empty.
std::string CheckContents(const PackageContents& contents);

// Checks, then adds every package resource to the container. Returns an
// error text, empty on success; on error nothing has been added.
std::string WritePackage(const PackageContents& contents, container::ZipWriter& out);

}  // namespace builder
