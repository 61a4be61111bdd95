// A whole installation upgraded and reverted through UpgradeVeltaVersion:
// the old release is real files of this machine (programs from /usr/bin,
// data from /usr/share), the new release is derived from it by scripted
// edits with a fixed seed, and the package comes from the builder's
// generator and writer.
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "engine/tests/installation.h"
#include "engine/velta.h"
#include "os2/doscalls.h"
#include "shell/globals.h"

namespace {

namespace fs = std::filesystem;

struct Picked {
  fs::path path;
  unsigned mode;
};

// Regular files of a tree between the two sizes, in a fixed order, at most
// `count`, looking at no more than `scan` entries.
std::vector<Picked> PickFiles(const fs::path& root, std::uintmax_t min_size, std::uintmax_t max_size, std::size_t count,
                              std::size_t scan) {
  std::vector<Picked> found;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (std::size_t seen = 0; it != end && seen < scan; it.increment(ec), ++seen) {
    if (ec) break;
    const fs::directory_entry& e = *it;
    if (e.is_symlink(ec) || !e.is_regular_file(ec)) continue;
    const auto size = e.file_size(ec);
    if (ec || size < min_size || size > max_size) continue;
    struct stat st;
    if (::stat(e.path().c_str(), &st) != 0 || !(st.st_mode & S_IRUSR)) continue;
    found.push_back({e.path(), unsigned(st.st_mode & 0777)});
  }
  std::sort(found.begin(), found.end(), [](const Picked& a, const Picked& b) { return a.path < b.path; });
  if (found.size() > count) found.resize(count);
  return found;
}

// The next release of a file: insertions, deletions, changed bytes and a
// moved block, a few of each, where the seed says.
ByteVector Edited(ByteVector bytes, std::mt19937& rng) {
  auto pick = [&](std::size_t below) { return below == 0 ? 0 : std::size_t(rng() % below); };
  const int edits = 1 + int(rng() % 6);
  for (int i = 0; i < edits; ++i) {
    const std::size_t at = pick(bytes.size() + 1);
    switch (rng() % 4) {
      case 0: {  // insertion of new bytes
        ByteVector inserted(1 + pick(400));
        for (auto& b : inserted) b = uint8_t(rng());
        bytes.insert(bytes.begin() + long(at), inserted.begin(), inserted.end());
        break;
      }
      case 1: {  // deletion
        const std::size_t n = std::min(bytes.size() - at, 1 + pick(700));
        bytes.erase(bytes.begin() + long(at), bytes.begin() + long(at + n));
        break;
      }
      case 2: {  // changed bytes, scattered over a stretch
        const std::size_t stop = std::min(bytes.size(), at + 1 + pick(200));
        for (std::size_t k = at; k < stop; k += 1 + pick(5)) bytes[k] ^= uint8_t(1 + rng() % 255);
        break;
      }
      default: {  // a block copied from elsewhere in the file
        if (bytes.empty()) break;
        const std::size_t from = pick(bytes.size());
        const std::size_t n = std::min(bytes.size() - from, 1 + pick(1500));
        ByteVector block(bytes.begin() + long(from), bytes.begin() + long(from + n));
        bytes.insert(bytes.begin() + long(std::min(at, bytes.size())), block.begin(), block.end());
        break;
      }
    }
  }
  return bytes;
}

class Releases : public Installation {
 protected:
  struct Installed {
    ReleaseFile file;
    unsigned mode;
  };

  void InstallTree(const std::vector<Installed>& tree, bool old_release) {
    for (const Installed& i : tree) {
      const auto& bytes = old_release ? i.file.old_bytes : i.file.new_bytes;
      if (!bytes) continue;
      WriteHost(Prog(i.file.name), *bytes);
      ::chmod(Prog(i.file.name).c_str(), i.mode);
      struct utimbuf t;
      t.actime = t.modtime = old_release ? i.file.old_date : i.file.new_date;
      ::utime(Prog(i.file.name).c_str(), &t);
    }
  }

  // Every file of the release exact, dated and of its mode; nothing else
  // in the program directory but the backups named.
  void ExpectTree(const std::vector<Installed>& tree, bool old_release, std::vector<std::string> backups) {
    std::vector<std::string> names = backups;
    for (const Installed& i : tree) {
      SCOPED_TRACE(i.file.name);
      const auto& bytes = old_release ? i.file.old_bytes : i.file.new_bytes;
      if (!bytes) {
        EXPECT_FALSE(fs::exists(Prog(i.file.name)));
        continue;
      }
      names.push_back(i.file.name);
      EXPECT_TRUE(ReadHost(Prog(i.file.name)) == *bytes);
      EXPECT_EQ(MtimeOf(Prog(i.file.name)), old_release ? i.file.old_date : i.file.new_date);
      if (i.mode != 0) {
        EXPECT_EQ(ModeOf(Prog(i.file.name)), i.mode);
      }
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(ProgramDirectory(), names);
  }
};

TEST_F(Releases, AnInstallationOfRealFilesGoesUpAndBackExactly) {
  std::vector<Picked> programs = PickFiles("/usr/bin", 4096, 160 * 1024, 30, 4000);
  std::vector<Picked> data = PickFiles("/usr/share", 1024, 64 * 1024, 16, 6000);
  ASSERT_GE(programs.size(), 10u);
  ASSERT_GE(data.size(), 5u);

  std::mt19937 rng(20260101);
  std::vector<Installed> tree;
  int index = 0;
  for (const auto* set : {&programs, &data}) {
    for (const Picked& p : *set) {
      ++index;
      char name[16];
      std::snprintf(name, sizeof name, set == &programs ? "B%03d.EXE" : "S%03d.DAT", index);
      ReleaseFile f;
      f.name = name;
      f.old_bytes = ReadHost(p.path.string());
      f.new_bytes = Edited(*f.old_bytes, rng);
      f.old_date = int32_t(MtimeOf(p.path.string()));
      f.new_date = 1700000000 + index * 61;
      tree.push_back({f, p.mode});
    }
  }
  // One file the new release withdraws, one it replaces whole, and one it
  // adds (an operation of its own: built from the stream alone both ways,
  // so that the revert leaves it empty and the commit takes it away).
  tree[3].file.operation = OP_WITHDRAW;
  tree[3].file.new_bytes.reset();
  tree[5].file.operation = OP_REPLACE;
  ReleaseFile added;
  added.name = "ADDED.DAT";
  added.new_bytes = Edited(*tree[0].file.old_bytes, rng);
  added.operation = 3;
  added.new_date = 1750000000;
  tree.push_back({added, 0});  // the program directory's default mode

  std::vector<ReleaseFile> files;
  for (const Installed& i : tree) files.push_back(i.file);
  // The writer knows operations 1, 2 and 4; the added file's entries are
  // made with its encoders.
  std::vector<ReleaseFile> written = files;
  written.back().operation = OP_REPLACE;
  MakePackage(written);
  builder::PackageContents contents;
  for (const ReleaseFile& f : files) contents.files.push_back(PackageFileFor(f));
  Resources().Add(RT_RCDATA, 1, builder::VersionResource(contents));
  const auto n = uint32_t(files.size());
  Resources().Add(RT_RCDATA, 1000 + n, builder::FileEntryResource(contents.files.back()));
  InstallModule();

  InstallTree(tree, true);
  giMode = MODE_UPGRADE;
  ASSERT_EQ(UpgradeVeltaVersion(), 1);
  char withdrawn[256], replaced[256];
  ASSERT_TRUE(GetBackupName(tree[3].file.name.c_str(), 4, withdrawn));
  ASSERT_TRUE(GetBackupName(tree[5].file.name.c_str(), 6, replaced));
  EXPECT_STREQ(withdrawn, "B004004.ZQV");
  ExpectTree(tree, false, {withdrawn, replaced});
  EXPECT_EQ(ModeOf(Prog("ADDED.DAT")) & 0111, 0u);  // a new file is not made executable

  giMode = MODE_REVERT;
  ASSERT_EQ(UpgradeVeltaVersion(), 1);
  ExpectTree(tree, true, {});

  // The log holds each file's lines and the commit's renames, no failure:
  // every file of the pair but the withdrawn one is renamed into place on
  // the way up, all but the added one on the way back.
  std::size_t renamed = 0;
  for (const std::string& line : LogBody()) {
    EXPECT_EQ(line.find("Fail"), std::string::npos) << line;
    renamed += line.rfind("\tRenamed ", 0) == 0;
  }
  EXPECT_EQ(renamed, 2 * (tree.size() - 1));
  std::uintmax_t bytes = 0;
  for (const Installed& i : tree) bytes += i.file.old_bytes ? i.file.old_bytes->size() : 0;
  RecordProperty("files", int(tree.size()));
  RecordProperty("old_release_bytes", std::to_string(bytes));
}

}  // namespace
