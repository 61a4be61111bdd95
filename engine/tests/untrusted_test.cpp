// A package from anywhere and directories others may write: crafted
// packages (names, sizes, records, container) and files planted under the
// names the run creates, each run through identification, verification,
// the run and the template step on a scratch drive.  Whatever the package
// or the planted file, nothing outside the program and data directories
// and the working log changes, nothing waits for ever, and nothing is
// reported done that is not exactly the new release.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "builder/writer/writer.h"
#include "container/stringtable.h"
#include "engine/tests/installation.h"
#include "engine/velta.h"
#include "env/log.h"
#include "os2/layer.h"
#include "package/package.h"
#include "release/release.h"
#include "os2/os2.h"
#include "shell/globals.h"

extern FILE* gfLogFile;

namespace {

namespace fs = std::filesystem;

enum class Outcome { Refused, Failed, TemplatesFailed, Upgraded };

const char* NameOf(Outcome o) {
  switch (o) {
    case Outcome::Refused: return "refused";
    case Outcome::Failed: return "failed";
    case Outcome::TemplatesFailed: return "templates failed";
    case Outcome::Upgraded: return "upgraded";
  }
  return "?";
}

// Every entry of a host tree: its kind, bytes (for a file), mode and date.
struct Entry {
  std::string kind;
  ByteVector bytes;
  unsigned mode = 0;
  int64_t mtime = 0;
  bool operator==(const Entry&) const = default;
};
using Snapshot = std::map<std::string, Entry>;

Snapshot Take(const fs::path& root, const std::string& skip) {
  Snapshot out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (rel == skip || rel.starts_with(skip + "/")) continue;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    Entry e;
    e.mode = st.st_mode;
    if (S_ISLNK(st.st_mode)) {
      e.kind = "link " + fs::read_symlink(it->path()).string();
      it.disable_recursion_pending();
    } else if (S_ISREG(st.st_mode)) {
      e.kind = "file";
      e.bytes = ReadHost(it->path());
      e.mtime = st.st_mtime;
    } else if (S_ISDIR(st.st_mode)) {
      e.kind = "dir";
    } else {
      e.kind = "other";
    }
    out[rel] = e;
  }
  return out;
}

// What changed between two snapshots, outside the given top directories.
std::vector<std::string> ChangedOutside(const Snapshot& before, const Snapshot& after,
                                        const std::vector<std::string>& inside) {
  auto within = [&](const std::string& rel) {
    for (const auto& top : inside)
      if (rel == top || rel.starts_with(top + "/")) return true;
    return false;
  };
  std::vector<std::string> changed;
  for (const auto& [rel, e] : after)
    if (!within(rel) && (!before.contains(rel) || !(before.at(rel) == e))) changed.push_back(rel);
  for (const auto& [rel, e] : before)
    if (!within(rel) && !after.contains(rel)) changed.push_back(rel + " (gone)");
  return changed;
}

class Untrusted : public Installation {
 public:  // the crafting lambdas of the table reach in
  void SetUp() override {
    Installation::SetUp();
    ::alarm(60);  // a run that waits for ever ends the test program
    files = {TextFile("A.DLL", "the old release of a, with some text to change", "the new release of a, changed"),
             ReplacedWhole("R.DLL", "old r", "a new r, replaced whole"), Withdrawn("W.DLL", "withdrawn")};
    templates = {{"A.TPL", ByteVector(5000, 'T')}};
    contents = ContentsOf(files, templates);
    fs::create_directories(dir / "OS2");
    WriteHost(dir / "OS2/VELTA.INI", BytesOf("Directory=C:\\DATA\n"));
  }
  void TearDown() override {
    ::alarm(0);
    Installation::TearDown();
  }
  container::ZipWriter& Zip() { return Resources(); }

  // The files' records written as they stand in `contents`, names and all,
  // past the checks of the package writer.
  void WriteRecords() {
    Resources().Add(RT_RCDATA, 1, builder::VersionResource(contents));
    for (std::size_t i = 0; i < contents.files.size(); ++i)
      Resources().Add(RT_RCDATA, uint32_t(1001 + i), builder::FileEntryResource(contents.files[i]));
  }
  void SetTemplateName(uint32_t id, const std::string& name) {
    container::StringTable strings;
    ASSERT_TRUE(strings.Set(id, name));
    for (const auto& [bundle, bytes] : strings.Bundles()) Resources().Add(RT_STRING, bundle, bytes);
  }
  // The resource's first four bytes (a compressed resource's stated size).
  void SetStated(const std::string& name, uint32_t stated) {
    ByteVector bytes(Resources().Get(name)->begin(), Resources().Get(name)->end());
    std::memcpy(bytes.data(), &stated, 4);
    Resources().Add(name, bytes);
  }

  Outcome RunAll() {
    char src[256] = "", dst[256] = "";
    if (IdentifyVeltaVersion(src, dst) != 2 || VerifyVeltaVersion() != 2) return Outcome::Refused;
    if (UpgradeVeltaVersion() != 1) return Outcome::Failed;
    const LONG templates_found = CountTemplates();
    if (templates_found > 0 && UpgradeTemplateFiles(templates_found) != 1) return Outcome::TemplatesFailed;
    return Outcome::Upgraded;
  }

  // A working log of this case's lines alone.
  void NewLog() {
    if (gfLogFile) fclose(gfLogFile), gfLogFile = nullptr;
    (fs::remove)(dir / "TEMP/UPGRADE.LOG");
    ASSERT_TRUE(LogInit());
  }

  // A case of a table: its own working log, empty program and data
  // directories.
  void NewCase() {
    NewLog();
    for (const char* sub : {"PROG", "DATA"}) fs::remove_all(dir / sub), fs::create_directories(dir / sub);
  }

  std::string Log() const {
    std::string all;
    for (const auto& line : LogBody()) all += line + "\n";
    return all;
  }

  // Runs the package on the old release and checks the outcome and what
  // it may have changed: nothing outside the program and data directories
  // (and TEMP); nothing at all unless it upgraded; the whole new release
  // and its templates when it did.
  void Expect(Outcome expected, const std::string& logged) {
    InstallRelease(files, true);
    const Snapshot before = Take(dir.path(), "TEMP");
    const Outcome got = RunAll();
    EXPECT_EQ(NameOf(got), std::string(NameOf(expected))) << Log();
    const Snapshot after = Take(dir.path(), "TEMP");
    const std::vector<std::string> inside = got == Outcome::Upgraded || got == Outcome::TemplatesFailed
                                                ? std::vector<std::string>{"PROG", "DATA"}
                                                : std::vector<std::string>{};
    EXPECT_EQ(ChangedOutside(before, after, inside), std::vector<std::string>{});
    if (got == Outcome::Upgraded) {
      ExpectRelease(files, false);
      EXPECT_TRUE(ReadHost(Data("A.TPL")) == templates[0].bytes);
    }
    if (!logged.empty()) {
      EXPECT_NE(Log().find(logged), std::string::npos) << Log();
    }
  }

  std::vector<ReleaseFile> files;
  std::vector<builder::PackageTemplate> templates;
  builder::PackageContents contents;
};

const std::string kDamaged = "The package is damaged or not genuine: ";

// The crafted corpus: each package with the outcome it must have and the
// line that says why.
TEST_F(Untrusted, CraftedPackagesEndAsTheyMust) {
  struct Case {
    const char* what;
    std::function<void(Untrusted&)> craft;
    Outcome outcome;
    std::string logged;
  };
  auto itemName = [](std::string name) {
    return [name](Untrusted& t) {
      t.contents.files[0].name = name;
      t.WriteRecords();
    };
  };
  auto templateName = [](std::string name) { return [name](Untrusted& t) { t.SetTemplateName(101, name); }; };
  const std::vector<Case> cases = {
      {"the package as built", [](Untrusted&) {}, Outcome::Upgraded, ""},
      // Names.
      {"item ..\\X", itemName("..\\EVIL.DLL"), Outcome::Refused, "is not a bare name (it holds a path separator)"},
      {"item \\X", itemName("\\EVIL.DLL"), Outcome::Refused, "it holds a path separator"},
      {"item C:\\X", itemName("C:\\OS2\\VELTA.INI"), Outcome::Refused, "it holds a drive"},
      {"item C:X", itemName("C:EVIL.DLL"), Outcome::Refused, "it holds a drive"},
      {"item /X", itemName("/EVIL.DLL"), Outcome::Refused, "it holds a path separator"},
      {"item through a name", itemName("A.DLL\\..\\..\\EVIL.DLL"), Outcome::Refused, "it holds a path separator"},
      {"item ..", itemName(".."), Outcome::Refused, "it names a directory"},
      {"item .", itemName("."), Outcome::Refused, "it names a directory"},
      {"item with a control character", itemName("A\x1b.DLL"), Outcome::Refused, "it holds a control character"},
      {"item of 249 characters", itemName(std::string(249, 'A')), Outcome::Refused, "longer than 248 characters"},
      {"item named as the log", itemName("upgrade.log"), Outcome::Refused, "is one of the installer's own"},
      {"item named as a temporary file", itemName("UPTMP002.TMP"), Outcome::Refused, "is one of the installer's own"},
      {"item named as a backup", itemName("R002.ZQV"), Outcome::Refused, "is one of the installer's own"},
      {"two items of one name", itemName("r.dll"), Outcome::Refused, "the file R.DLL is listed twice"},
      {"template ..\\X", templateName("..\\PROG\\A.DLL"), Outcome::Refused, "the template name"},
      {"template C:\\X", templateName("C:\\OS2\\VELTA.INI"), Outcome::Refused, "it holds a drive"},
      {"template /X", templateName("/EVIL.TPL"), Outcome::Refused, "it holds a path separator"},
      {"template ..", templateName(".."), Outcome::Refused, "it names a directory"},
      // Template table.
      {"a template named but not there", [](Untrusted& t) { t.Zip().Remove(container::ResourceName(101, 1027)); },
       Outcome::Refused, "the template A.TPL has no resource"},
      {"a template there but not named",
       [](Untrusted& t) {
         std::vector<std::string> bundles;
         for (const auto& [name, bytes] : t.Zip().Entries())
           if (name.starts_with("5/")) bundles.push_back(name);
         for (const auto& name : bundles) t.Zip().Remove(name);
       },
       Outcome::Refused, "the template 101 has no name"},
      // Sizes.
      {"a new size of 0xFFFFFF00",
       [](Untrusted& t) {
         t.contents.files[0].newSize = 0xFFFFFF00u;
         t.WriteRecords();
       },
       Outcome::Refused, "the sizes of A.DLL are more than its delta can produce"},
      {"a delta stating 4 GB", [](Untrusted& t) { t.SetStated(container::ResourceName(1001, 1026), 0xFFFFFFF0u); },
       Outcome::Refused, "the delta of A.DLL states more than its resource can hold"},
      {"a template stating 200 MB", [](Untrusted& t) { t.SetStated(container::ResourceName(101, 1027), 200000000u); },
       Outcome::Refused, "the template A.TPL states more than its resource can hold"},
      {"more records than the stream holds",
       [](Untrusted& t) {
         t.contents.files[0].totalDeltas = 1000;
         t.WriteRecords();
       },
       Outcome::Refused, "the delta of A.DLL cannot hold its 1000 records"},
      {"less room asked for than the files need",
       [](Untrusted& t) {
         ByteVector v = builder::VersionResource(t.contents);
         std::memset(v.data() + 80, 0, 4);
         t.Zip().Add(RT_RCDATA, 1, v);
       },
       Outcome::Refused, "its files need more room than the 0 KB it states"},
      {"a size total that is not the entries'",
       [](Untrusted& t) {
         ByteVector v = builder::VersionResource(t.contents);
         v[64] ^= 1;
         t.Zip().Add(RT_RCDATA, 1, v);
       },
       Outcome::Refused, "the release totals"},
      // Records: a size the stream cannot produce exactly, found before
      // anything is written.
      {"a new size one byte longer than the records make",
       [](Untrusted& t) {
         t.contents.files[0].newSize += 1;
         t.WriteRecords();
       },
       Outcome::Failed, "\tFailed"},
      {"a new size one byte shorter than the records make",
       [](Untrusted& t) {
         t.contents.files[0].newSize -= 1;
         t.WriteRecords();
       },
       Outcome::Failed, ""},
      {"an entry of operation 4 under an item of operation 1",
       [](Untrusted& t) {
         ByteVector e = builder::FileEntryResource(t.contents.files[0]);
         e[e.size() - 32] = OP_WITHDRAW;
         t.Zip().Add(RT_RCDATA, 1001, e);
       },
       Outcome::Refused, "the file entry of A.DLL gives operation 4, the file list 1"},
      {"an operation that does not exist",
       [](Untrusted& t) {
         t.contents.files[0].operation = 7;
         t.WriteRecords();
       },
       Outcome::Refused, "the file A.DLL has operation 7"},
      {"a file entry that runs on past its record",
       [](Untrusted& t) {
         ByteVector e = builder::FileEntryResource(t.contents.files[0]);
         e.push_back(0);
         t.Zip().Add(RT_RCDATA, 1001, e);
       },
       Outcome::Refused, "the file entry 1 does not name A.DLL"},
      {"a delta that is missing", [](Untrusted& t) { t.Zip().Remove(container::ResourceName(1002, 1026)); },
       Outcome::Refused, "the delta resource of R.DLL is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NewCase();
    Resources() = container::ZipWriter(std::vector<uint8_t>(64, 0x90));
    contents = ContentsOf(files, templates);
    MakePackage(files, templates);
    c.craft(*this);
    InstallModule();
    Expect(c.outcome, c.logged.empty() ? "" : c.outcome == Outcome::Refused ? kDamaged : c.logged);
    if (c.outcome == Outcome::Refused && !c.logged.empty()) {
      EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    }
  }
}

// A resource whose bytes are not the ones its container entry's CRC-32
// states is missing, whatever the package sum says.
TEST_F(Untrusted, AResourceThatIsNotItsContainersIsMissing) {
  MakePackage(files, templates);
  std::vector<uint8_t> image = Resources().Finish();
  auto reader = container::ZipReader::Open(image);
  ASSERT_TRUE(reader);
  const auto entry = *reader->Find(container::ResourceName(RT_RCDATA, 1001));
  image[std::size_t(entry.data() - image.data()) + entry.size() - 4] ^= 0x10;  // dwNewDate
  const std::string path = dir / "FLIPPED.EXE";
  WriteHost(path, image);
  os2::SetOwnModuleFile(path);
  Expect(Outcome::Refused, kDamaged + "the file entry 1 is missing");
}

// Files planted under the names the run and the template step create, in
// the program and data directories: never written through, followed or
// waited on; a temporary file of the run cannot be made, so the run stops
// with nothing committed; a template's goes through a fresh name of our
// own, and the planted file stays as it was.
TEST_F(Untrusted, PlantedFilesAreNeverWrittenThrough) {
  const std::string victim = "OS2/VELTA.INI";
  struct Plant {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Plant> plants = {
      {"a link into the drive", [&](const fs::path& p) { fs::create_symlink(dir / victim, p); }},
      {"a relative link", [&](const fs::path& p) { fs::create_symlink("../OS2/VELTA.INI", p); }},
      {"a dangling link", [&](const fs::path& p) { fs::create_symlink(dir / "OS2/NEW.DLL", p); }},
      {"a hard link", [&](const fs::path& p) { fs::create_hard_link(dir / victim, p); }},
      {"a FIFO", [&](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }},
      {"a directory", [&](const fs::path& p) { fs::create_directory(p); }},
      {"a person's own file", [&](const fs::path& p) { WriteHost(p, BytesOf("mine")); }},
  };
  struct Where {
    const char* name;
    Outcome outcome;
    std::string logged;
  };
  const std::vector<Where> wheres = {
      {"PROG/UPTMP001.TMP", Outcome::Failed, "Failed to open the temp file UPTMP001.TMP."},
      {"PROG/UPTMP002.TMP", Outcome::Failed, "Failed to open the temp file UPTMP002.TMP."},
      {"DATA/UPTMP101.TMP", Outcome::Upgraded, "C:\\DATA\\UPTMP101.TMP is not ours; the template is written through"},
  };
  MakePackage(files, templates);
  InstallModule();
  for (const auto& where : wheres) {
    for (const auto& plant : plants) {
      SCOPED_TRACE(std::string(where.name) + ", " + plant.what);
      NewCase();
      (fs::remove)(dir / "OS2/NEW.DLL");
      plant.make(dir / where.name);
      Expect(where.outcome, where.logged);
      // The planted file is as it was, and nothing came of it.
      EXPECT_EQ(dir.Read(victim), "Directory=C:\\DATA\n");
      EXPECT_FALSE(fs::exists(dir / "OS2/NEW.DLL"));
      EXPECT_TRUE(fs::exists(fs::symlink_status(dir / where.name)));
      if (std::string(plant.what) == "a person's own file") {
        EXPECT_EQ(dir.Read(where.name), "mine");
      }
    }
  }
}

// A FIFO where a file is read (a product file, the template's target, a
// backup that a revert restores) is never opened to wait on: each run ends,
// and what it reports is true.
TEST_F(Untrusted, AFifoWhereAFileIsReadNeverHangs) {
  MakePackage(files, templates);
  InstallModule();
  struct Case {
    const char* name;
    bool revert;
    Outcome outcome;
  } cases[] = {
      {"PROG/A.DLL", false, Outcome::Refused},  // the only file that tells the releases apart
      {"DATA/A.TPL", false, Outcome::TemplatesFailed},
      {"PROG/R002.ZQV", true, Outcome::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewCase();
    if (!c.revert) {
      InstallRelease(files, true);
      (fs::remove)(dir / c.name);
      ASSERT_EQ(::mkfifo((dir / c.name).c_str(), 0666), 0);
      const Snapshot before = Take(dir.path(), "TEMP");
      EXPECT_EQ(NameOf(RunAll()), std::string(NameOf(c.outcome))) << Log();
      if (c.outcome == Outcome::Refused) {
        EXPECT_EQ(Take(dir.path(), "TEMP"), before);
      }
    } else {
      InstallRelease(files, false);
      WriteHost(Prog("W003.ZQV"), *files[2].old_bytes);
      ASSERT_EQ(::mkfifo(Prog("R002.ZQV").c_str(), 0666), 0);
      const Snapshot before = Take(dir.path(), "TEMP");
      EXPECT_EQ(NameOf(RunAll()), std::string(NameOf(Outcome::Refused))) << "no mode yet";
      giMode = MODE_REVERT;
      EXPECT_EQ(VerifyVeltaVersion(), 2) << Log();
      EXPECT_EQ(UpgradeVeltaVersion(), 0) << Log();
      EXPECT_NE(Log().find("Failed Restoring R002.ZQV to UPTMP002.TMP"), std::string::npos) << Log();
      EXPECT_EQ(Take(dir.path(), "TEMP"), before);
    }
    EXPECT_TRUE(fs::is_fifo(dir / c.name));
  }
}

}  // namespace
