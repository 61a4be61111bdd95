/*
** The package writer: turns what the builder knows of a release pair (the
** two labels, each file's sizes, checksums, dates and delta stream, the
** templates) into the package's resources, in the container that travels
** with the installer.  It checks what the installer relies on (label
** lengths, bare unique file names, at most 255 files) before writing any.
**
** It leaves to others computing the deltas and checksums (the delta
** generator) and the program's own resources (the compiled resource
** script), which it amends only where the package owns a string: id 0,
** the release-transition label, and ids 101 on, the template names.
*/
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "container/zipstore.h"
#include "package/package.h"

namespace builder {

inline constexpr std::size_t kMaxLabel = 29;
inline constexpr std::size_t kMaxFiles = 255;
inline constexpr std::size_t kMaxName = 255;

struct PackageFile {
  std::string name;        // bare name in the program directory
  uint32_t operation = 1;  // 1 rebuilt, 2 replaced whole, 4 withdrawn
  uint32_t oldSize = 0, newSize = 0;
  uint32_t oldCrc = 0, newCrc = 0;
  int32_t oldDate = 0, newDate = 0;  // seconds since 1970
  uint32_t totalDeltas = 0;
  std::vector<uint8_t> deltas;  // the decompressed delta stream
};

struct PackageTemplate {
  std::string name;  // file name in the data directory
  std::vector<uint8_t> bytes;
};

struct PackageContents {
  std::string oldLabel, newLabel;
  std::vector<PackageFile> files;  // file n is files[n - 1]
  std::vector<PackageTemplate> templates;
};

// 4-byte little-endian size, then one implode stream (4096-byte dictionary,
// binary literals).
std::vector<uint8_t> CompressedResource(std::span<const uint8_t> raw);

// The 84-byte header and the item list.
std::vector<uint8_t> VersionResource(const PackageContents& contents);
// The 32-byte record, little-endian.
std::vector<uint8_t> EncodeFileEntry(const FILEENTRY& entry);
// The name, its NUL and the 32-byte record.
std::vector<uint8_t> FileEntryResource(const PackageFile& file);
// The 30-byte label field: text, bars up to 29 characters, NUL.
std::vector<uint8_t> LabelField(std::string_view label);

// What is wrong with the contents for a package, or empty.
std::string CheckContents(const PackageContents& contents);

// Checks, then adds every package resource to the container. Returns an
// error text, empty on success; on error nothing has been added.
std::string WritePackage(const PackageContents& contents, container::ZipWriter& out);

}  // namespace builder
