// The acceptance suite's machinery: release trees read from disk, packages
// built from two of them, a scratch machine whose drives are host
// directories, and runs of the real package program on it with a scripted
// person, read back as exit status, transcript and UPGRADE.LOG.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <source_location>
#include <string>
#include <vector>

namespace acceptance {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

struct TreeFile {
  Bytes bytes;
  int64_t date = 0;  // modification time, seconds since 1970
  bool operator==(const TreeFile&) const = default;
};
// A flat directory: file name -> contents and date.
using Tree = std::map<std::string, TreeFile>;

Tree ReadTree(const fs::path& dir);
void WriteTree(const fs::path& dir, const Tree& tree);
Bytes ReadBytes(const fs::path& file);
void WriteBytes(const fs::path& file, const Bytes& bytes);
// The same names with the same contents, dates aside.
bool SameBytes(const Tree& a, const Tree& b);

// A new host directory of its own under TMPDIR.
fs::path MakeScratchDir(const std::string& prefix);
// One removed with all it holds.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix) : path(MakeScratchDir(prefix)) {}
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir(ScratchDir&& other) noexcept : path(std::move(other.path)) { other.path.clear(); }
  fs::path path;
};

// What a package moves between, and its labels.
struct PackageSource {
  fs::path oldDir, newDir, templatesDir;  // templatesDir may be empty
  std::string oldLabel = "4.1", newLabel = "4.2";
};

// Writes the trees as old/, new/ and templates/ (none when `templates` is
// empty) under `dir`, and names them.
PackageSource LayOutSource(const fs::path& dir, const Tree& oldTree, const Tree& newTree, const Tree& templates = {});

// The package made by stepwright-build package with the built upvelta,
// written to `out`; the builder's message, or empty on success.
std::string BuildPackage(const PackageSource& source, const fs::path& out);

// One file of a package as its resources describe it, in file-entry order.
struct PackageItem {
  std::string name;
  uint32_t operation = 0;
  uint32_t fileEntry = 0;
};
std::vector<PackageItem> ReadPackageItems(const fs::path& package);

// A package a test program builds once and shares: its trees, read back
// from the source, the file and its items.
struct BuiltPackage {
  Tree oldTree, newTree, templates;
  fs::path package;
  std::vector<PackageItem> items;
};
// Builds it (throws with the builder's message) and removes `removeAtExit`
// (the package, or a directory with it) when the program ends.
BuiltPackage BuildSharedPackage(const PackageSource& source, const fs::path& file, const fs::path& removeAtExit);

// "001" for file entry 1: the number in the names of a run's files.
std::string Num3(uint32_t n);
// The name an upgrade gives the old copy of a file it replaces whole or
// withdraws: CORE.DLL, entry 3 -> CORE003.ZQV.
std::string BackupName(const PackageItem& item);
// The new release as an upgrade leaves it: with the backups of the files
// replaced whole and withdrawn, taken from the installed old release.
Tree Upgraded(const Tree& newTree, const Tree& installedOld, const std::vector<PackageItem>& items);
// The disk space the package asks for, in KB.
uint32_t ReadNeededKB(const fs::path& package);

// Rewrites a package's resource through `edit` and seals it again, so that
// the integrity check passes and only the edited record is wrong.
void EditPackageResource(const fs::path& package, const std::string& name, void (*edit)(Bytes&));

struct LogBlock {
  std::vector<std::string> header;  // the four header lines
  std::vector<std::string> body;
};
// The blocks of an UPGRADE.LOG, in order; each ends with two empty lines.
std::vector<LogBlock> ReadLog(const fs::path& file);

struct RunResult {
  int status = -1;  // exit status; -1 when the program did not exit normally
  std::string transcript;
  std::string err;        // standard error
  bool Complete() const;  // the script ran to its end without a failure
};

// A machine of scratch drives: C always, D when asked, each a host
// directory.  The product lives in the program directory with VELTA.INI
// beside it naming the data directory, and that directory is on PATH.
class Machine {
 public:
  explicit Machine(bool withDriveD = false);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The host path of a guest path such as "C:\VELTA\DATA".
  fs::path Host(const std::string& guest) const;
  // Lays out `tree` in the guest directory (created), keeping dates.
  void Lay(const std::string& guestDir, const Tree& tree) const;
  // A product installation: the release in `programDir`, which PATH
  // names, and the data directory its VELTA.INI names (C:\VELTA\DATA, in
  // C:\OS2\VELTA.INI, for a release without one), created.
  void InstallProduct(const Tree& release, const std::string& programDir = "C:\\VELTA");
  // Puts the package on the machine as C:\INSTALL\UPVELTA.EXE.
  void CopyPackage(const fs::path& package);
  fs::path PackagePath() const;
  // The files of a program directory, UPGRADE.LOG left out.
  Tree ProgramFiles(const std::string& programDir = "C:\\VELTA") const;

  // Runs the package from C:\INSTALL with the script, the arguments and
  // the extra environment ("NAME=VALUE").
  RunResult Run(const std::string& script, const std::vector<std::string>& args = {},
                const std::vector<std::string>& env = {}) const;

  std::string path;  // the PATH the program sees
  std::string temp = "C:\\TEMP";
  std::string clock = "2026-03-05 14:07:09";  // the local time the program sees

 private:
  fs::path root_;
  bool driveD_;
};

// Paths of the built programs and the generated example.
fs::path UpveltaProgram();
fs::path BuilderProgram();
fs::path ExampleDir();

// ---- What a test expects of a run ----------------------------------------
// Each reports its failures at the line that called it.
using Where = std::source_location;

// The program exited with 0 and the script ran to its end.
void ExpectFinished(const RunResult& r, Where at = Where::current());
// File for file with dates: a name missing, one too many, other bytes or
// another date each fail by name.
void ExpectSameTree(const Tree& actual, const Tree& expected, Where at = Where::current());
// The program directory (UPGRADE.LOG aside) is `expected`.
void ExpectProgramFiles(const Machine& m, const Tree& expected, const std::string& programDir = "C:\\VELTA",
                        Where at = Where::current());
// The log holds exactly one block a body, with these bodies.
void ExpectLogBodies(const Machine& m, const std::vector<std::vector<std::string>>& bodies,
                     const std::string& log = "C:\\VELTA\\UPGRADE.LOG", Where at = Where::current());

}  // namespace acceptance
