/*
** Test-only: an installation to upgrade.  A scratch drive C holds the
** program directory C:\PROG (the current directory), the data directory
** C:\DATA and the working log's C:\TEMP; a package made by the builder's
** generator and writer is installed as the program's own module; the
** wizard's two gauges and its current-file label are windows that record
** what they are sent.
*/
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "builder/writer/writer.h"
#include "container/zipwriter.h"
#include "engine/tests/delta_files.h"
#include "os2/tests/testdir.h"

// One file of a release pair: what it holds in each release (nothing when
// the release has no such file) and the package's operation for it.
struct ReleaseFile {
  std::string name;
  std::optional<ByteVector> old_bytes;
  std::optional<ByteVector> new_bytes;
  uint32_t operation = OP_UPGRADE;
  int32_t old_date = 1000000000;  // 2001-09-09
  int32_t new_date = 1100000000;  // 2004-11-09
};

// A file with both releases of a text and operation 1.
ReleaseFile TextFile(const std::string& name, const std::string& old_text, const std::string& new_text);
// The same, replaced whole (operation 2).
ReleaseFile ReplacedWhole(const std::string& name, const std::string& old_text, const std::string& new_text);
// A file of the old release only, withdrawn by the new one (operation 4).
ReleaseFile Withdrawn(const std::string& name, const std::string& old_text);

// The package record of a file: sizes, checksums, dates and a stream that
// rebuilds it in each direction its operation rebuilds it.
builder::PackageFile PackageFileFor(const ReleaseFile& file);
// What the package of these files and templates holds, from "Release 1"
// to "Release 2" (file n is files[n - 1]).
builder::PackageContents ContentsOf(const std::vector<ReleaseFile>& files,
                                    const std::vector<builder::PackageTemplate>& templates = {});

struct Gauged {
  int gauge;  // 1 current file, 2 total
  ULONG command;
  ULONG value;
  bool operator==(const Gauged&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Gauged& g);

class Installation : public os2test::ScratchDriveTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The package of these files (file n is files[n - 1]), with templates.
  // Resources() may change it further; InstallModule makes it the
  // program's own module.
  void MakePackage(const std::vector<ReleaseFile>& files, const std::vector<builder::PackageTemplate>& templates = {});
  container::ZipWriter& Resources() { return module_; }
  void InstallModule();
  // All three: the package made and installed, and the old (upgrade) or
  // new (revert) release in the program directory.
  void InstallPackage(const std::vector<ReleaseFile>& files, bool old_release,
                      const std::vector<builder::PackageTemplate>& templates = {});

  // Puts the old (upgrade) or new (revert) release of every file into the
  // program directory, with mode 0755 and its date.
  void InstallRelease(const std::vector<ReleaseFile>& files, bool old_release);
  // Every file of the program directory is the given release's, dated
  // and (without a path given) of the mode `mode`.
  void ExpectRelease(const std::vector<ReleaseFile>& files, bool old_release);

  std::string Prog(const std::string& name) const { return dir / ("PROG/" + name); }
  std::string Data(const std::string& name) const { return dir / ("DATA/" + name); }
  std::vector<std::string> ProgramDirectory() const;  // names, sorted

  // Body of the working log: every line after the header and its two
  // empty lines.
  std::vector<std::string> LogBody() const;
  std::vector<Gauged> Total() const;   // commands to the total gauge
  std::vector<Gauged> Gauges() const;  // to both, in order
  std::string Label() const;           // the wizard's item 1015

 private:
  os2test::SavedEnv savedTemp_{"TEMP"};
  container::ZipWriter module_{std::vector<uint8_t>(64, 0x90)};
  std::vector<std::string> texts_;
  int modules_ = 0;
};

// Host file helpers.
ByteVector ReadHost(const std::string& path);
void WriteHost(const std::string& path, const ByteVector& bytes);
unsigned ModeOf(const std::string& path);
int64_t MtimeOf(const std::string& path);
