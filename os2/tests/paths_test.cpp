#include <cstdlib>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <strings.h>
#include <vector>

#include "os2/internal.h"
#include "os2/crt.h"
#include "os2/tests/testdir.h"

namespace {

using os2test::ScratchDir;

class Drives : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("c/Velta/Data/old.txt", "x");
    dir.Write("d/tools/run.cmd", "y");
    os2::ConfigureDrives("C=" + (dir / "c") + ";D=" + (dir / "d") + "/");
  }
  void TearDown() override {
    std::filesystem::current_path(start);
    os2::ConfigureDrives("C=/");
  }
  std::filesystem::path start = std::filesystem::current_path();
  ScratchDir dir;
};

TEST_F(Drives, GuestPathsMapOntoTheDriveTable) {
  struct Case {
    const char* guest;
    std::string host;
  } cases[] = {
      {"C:\\Velta\\Data\\old.txt", dir / "c/Velta/Data/old.txt"},
      {"c:/Velta/Data", dir / "c/Velta/Data"},
      {"C:\\Velta/Data\\.\\..\\Data", dir / "c/Velta/Data"},
      {"C:\\..\\..\\Velta", dir / "c/Velta"},  // ".." stops at the root
      {"D:\\", dir / "d"},
      {"D:tools", dir / "d/tools"},  // relative to D's current directory, its root
      {"\\Velta", dir / "c/Velta"},  // the current drive is C
  };
  for (const auto& c : cases) EXPECT_EQ(os2::HostPath(c.guest), c.host) << c.guest;
  EXPECT_FALSE(os2::HostPath("Q:\\nothing"));
  EXPECT_FALSE(os2::HostPath(""));
}

TEST_F(Drives, ExistingComponentsAreFoundWithoutCaseAndNewNamesKeepTheirs) {
  EXPECT_EQ(os2::HostPath("C:\\VELTA\\DATA\\OLD.TXT"), dir / "c/Velta/Data/old.txt");
  EXPECT_EQ(os2::HostPath("C:\\VELTA\\DATA\\NEW.TXT"), dir / "c/Velta/Data/NEW.TXT");
  EXPECT_EQ(os2::HostPath("C:\\VELTA\\NEWDIR\\Sub"), dir / "c/Velta/NEWDIR/Sub");
}

// A missing name is looked for without case in the directory's listing;
// an entry made, renamed or removed since (by anyone) is seen at once.
TEST_F(Drives, LookupsWithoutCaseSeeEveryChangeOfTheDirectory) {
  const std::string data = dir / "c/Velta/Data";
  EXPECT_EQ(os2::HostPath("C:\\VELTA\\DATA\\LATE.TXT"), data + "/LATE.TXT");  // not there yet
  dir.Write("c/Velta/Data/late.txt", "z");
  EXPECT_EQ(os2::HostPath("C:\\VELTA\\DATA\\LATE.TXT"), data + "/late.txt");
  std::filesystem::rename(data + "/late.txt", data + "/Later.txt");
  EXPECT_EQ(os2::HostPath("C:\\VELTA\\DATA\\LATE.TXT"), data + "/LATE.TXT");
  EXPECT_EQ(os2::HostPath("C:\\VELTA\\DATA\\LATER.TXT"), data + "/Later.txt");
  std::filesystem::remove(data + "/Later.txt");
  EXPECT_EQ(os2::HostPath("C:\\VELTA\\DATA\\LATER.TXT"), data + "/LATER.TXT");
}

// The layer's own changes in a directory are written into the listing kept
// of it: the next lookup without case sees them without reading the
// directory again.  A change made by anyone else still has it read.
TEST_F(Drives, TheLayersOwnChangesMendTheKeptListing) {
  const std::string data = dir / "c/Velta/Data";
  struct Case {
    const char* what;
    std::function<bool()> change;
    const char* gone;   // a name without case that must not be found now
    const char* found;  // one that must, and the host name it finds
    const char* host;
  } cases[] = {
      {"create new",
       [] {
         FILE* f = Os2_fopen("C:\\Velta\\Data\\made.tmp", "wbx");
         return f && fclose(f) == 0;
       },
       nullptr, "C:\\Velta\\Data\\MADE.TMP", "made.tmp"},
      {"move", [] { return DosMove("C:\\Velta\\Data\\made.tmp", "C:\\Velta\\Data\\moved.tmp") == NO_ERROR; },
       "C:\\Velta\\Data\\MADE.TMP", "C:\\Velta\\Data\\MOVED.TMP", "moved.tmp"},
      {"link", [] { return Os2_link("C:\\Velta\\Data\\moved.tmp", "C:\\Velta\\Data\\second.tmp") == 0; }, nullptr,
       "C:\\Velta\\Data\\SECOND.TMP", "second.tmp"},
      {"replace",
       [] {
         FILE* f = Os2_fopen("C:\\Velta\\Data\\other.tmp", "wbx");
         return f && fclose(f) == 0 && Os2_replace("C:\\Velta\\Data\\other.tmp", "C:\\Velta\\Data\\moved.tmp") == 0;
       },
       "C:\\Velta\\Data\\OTHER.TMP", "C:\\Velta\\Data\\MOVED.TMP", "moved.tmp"},
      {"remove", [] { return Os2_remove("C:\\Velta\\Data\\second.tmp") == 0; }, "C:\\Velta\\Data\\SECOND.TMP",
       "C:\\Velta\\Data\\OLD.TXT", "old.txt"},
      {"mkdir", [] { return Os2_mkdir("C:\\Velta\\Data\\sub") == 0; }, nullptr, "C:\\Velta\\Data\\SUB", "sub"},
  };
  // The listing is kept from a first lookup of a missing name (the
  // directories on the way are named exactly, as the program names them).
  EXPECT_EQ(os2::HostPath("C:\\Velta\\Data\\NONE.TXT"), data + "/NONE.TXT");
  for (const auto& c : cases) {
    const std::size_t read = os2::DirectoryListingsRead();
    ASSERT_TRUE(c.change()) << c.what;
    if (c.gone) {
      const std::string asked = c.gone;
      EXPECT_EQ(os2::HostPath(c.gone), data + "/" + asked.substr(asked.rfind('\\') + 1)) << c.what;
    }
    EXPECT_EQ(os2::HostPath(c.found), data + "/" + c.host) << c.what;
    EXPECT_EQ(os2::DirectoryListingsRead(), read) << c.what;
  }
  // Someone else's entry: the directory's times have the listing read anew.
  const std::size_t read = os2::DirectoryListingsRead();
  dir.Write("c/Velta/Data/theirs.txt", "t");
  EXPECT_EQ(os2::HostPath("C:\\Velta\\Data\\THEIRS.TXT"), data + "/theirs.txt");
  EXPECT_EQ(os2::DirectoryListingsRead(), read + 1);
}

// _dirnames answers from the kept listing while it is current: the layer's
// own change costs no new listing, anyone else's is seen.  Names come as on
// disk; a visit that answers nonzero stops it.
TEST_F(Drives, DirectoryNamesComeFromTheKeptListingAndSeeEveryChange) {
  auto names = [](const char* path, std::size_t stopAfter = SIZE_MAX) {
    struct Seen {
      std::set<std::string> names;
      std::size_t stopAfter;
    } seen{{}, stopAfter};
    const int rc = Os2_dirnames(
        path,
        [](const char* name, void* context) {
          auto* s = static_cast<Seen*>(context);
          s->names.insert(name);
          return s->names.size() >= s->stopAfter ? 1 : 0;
        },
        &seen);
    return rc == 0 ? std::optional(seen.names) : std::nullopt;
  };
  using Names = std::set<std::string>;
  EXPECT_EQ(names("C:\\VELTA\\DATA"), (Names{".", "..", "old.txt"}));
  const std::size_t read = os2::DirectoryListingsRead();
  FILE* f = Os2_fopen("C:\\Velta\\Data\\Made.tmp", "wbx");
  ASSERT_TRUE(f && fclose(f) == 0);
  EXPECT_EQ(names("C:\\Velta\\Data"), (Names{".", "..", "old.txt", "Made.tmp"}));
  EXPECT_EQ(os2::DirectoryListingsRead(), read);
  dir.Write("c/Velta/Data/theirs.txt", "t");
  EXPECT_EQ(names("C:\\Velta\\Data"), (Names{".", "..", "old.txt", "Made.tmp", "theirs.txt"}));
  EXPECT_EQ(os2::DirectoryListingsRead(), read + 1);
  EXPECT_EQ(names("C:\\Velta\\Data", 1)->size(), 1u);

  EXPECT_FALSE(names("C:\\Velta\\Nowhere"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(names("C:\\Velta\\Data\\old.txt"));
  EXPECT_EQ(errno, ENOTDIR);
  os2::FailNth(os2::Op::Stat, 1, EIO);
  EXPECT_FALSE(names("C:\\Velta\\Data"));
  EXPECT_EQ(errno, EIO);
  os2::ResetFaults();
}

// Names that differ only in case, made, moved, linked, replaced and removed
// by the layer in any order (names taken exactly): the kept listing holds
// just what the directory holds, without being read again, and a lookup
// without case finds the first listed of the names it matches.
TEST_F(Drives, TheKeptListingFollowsOwnChangesOfNamesDifferingInCase) {
  const std::string data = dir / "c/Velta/Data";
  const char* pool[] = {"x.tmp", "X.tmp", "x.TMP", "X.TMP", "y.tmp", "Y.TMP"};
  auto guest = [](const std::string& name) { return "C:\\Velta\\Data\\" + name; };
  auto kept = [] {
    std::vector<std::string> names;
    EXPECT_EQ(Os2_dirnames(
                  "C:\\Velta\\Data",
                  [](const char* name, void* context) {
                    static_cast<std::vector<std::string>*>(context)->push_back(name);
                    return 0;
                  },
                  &names),
              0);
    return names;
  };
  EXPECT_EQ(os2::HostPath(guest("NONE.TXT")), data + "/NONE.TXT");  // the listing is kept from here
  const std::size_t read = os2::DirectoryListingsRead();
  std::mt19937 random(21);
  auto any = [&] { return std::string(pool[random() % std::size(pool)]); };
  for (int step = 0; step < 300; ++step) {
    Os2_exactnames(1);
    const std::string a = guest(any()), b = guest(any());
    switch (random() % 5) {
      case 0:
        if (FILE* f = Os2_fopen(a.c_str(), "wbx")) fclose(f);
        break;
      case 1: Os2_remove(a.c_str()); break;
      case 2: DosMove(a.c_str(), b.c_str()); break;
      case 3: Os2_link(a.c_str(), b.c_str()); break;
      case 4: Os2_replace(a.c_str(), b.c_str()); break;
    }
    Os2_exactnames(0);
    const std::vector<std::string> names = kept();
    std::set<std::string> fresh = {".", ".."};
    for (const auto& entry : std::filesystem::directory_iterator(data)) fresh.insert(entry.path().filename());
    ASSERT_EQ(std::set<std::string>(names.begin(), names.end()), fresh) << "step " << step;
    ASSERT_EQ(names.size(), fresh.size()) << "step " << step;
    // Asked in a case none of the names has, each finds the first listed.
    for (const char* asked : {"x.tMp", "y.tMp"}) {
      std::string first = asked;
      for (const std::string& name : names)
        if (::strcasecmp(name.c_str(), asked) == 0) {
          first = name;
          break;
        }
      ASSERT_EQ(os2::HostPath(guest(asked)), data + "/" + first) << "step " << step << ", " << asked;
    }
  }
  EXPECT_EQ(os2::DirectoryListingsRead(), read);
}

TEST_F(Drives, EachDriveKeepsItsOwnCurrentDirectory) {
  ASSERT_EQ(DosSetCurrentDir("D:\\TOOLS"), NO_ERROR);  // D's directory; C stays current
  ASSERT_EQ(DosSetCurrentDir("\\velta\\data"), NO_ERROR);
  EXPECT_EQ(os2::HostPath("old.txt"), dir / "c/Velta/Data/old.txt");
  EXPECT_EQ(os2::HostPath("D:run.cmd"), dir / "d/tools/run.cmd");

  char buf[256];
  EXPECT_STREQ(Os2_getcwd(buf, sizeof buf), "C:\\Velta\\Data");
  ULONG len = sizeof buf;
  ASSERT_EQ(DosQueryCurrentDir(4, reinterpret_cast<PBYTE>(buf), &len), NO_ERROR);
  EXPECT_STREQ(buf, "tools");
  ULONG drive = 0, map = 0;
  DosQueryCurrentDisk(&drive, &map);
  EXPECT_EQ(drive, 3u);
  EXPECT_EQ(map, (1u << 2) | (1u << 3));

  ASSERT_EQ(DosSetDefaultDisk(4), NO_ERROR);
  EXPECT_EQ(os2::HostPath("run.cmd"), dir / "d/tools/run.cmd");
  ASSERT_EQ(DosSetCurrentDir("\\"), NO_ERROR);
  len = sizeof buf;
  ASSERT_EQ(DosQueryCurrentDir(0, reinterpret_cast<PBYTE>(buf), &len), NO_ERROR);
  EXPECT_STREQ(buf, "");  // the root: no directory at all
  EXPECT_EQ(DosSetCurrentDir("C:\\Velta\\Data\\old.txt"), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(DosSetDefaultDisk(26), ERROR_INVALID_DRIVE);
}

TEST_F(Drives, HostPathsComeBackInGuestForm) {
  EXPECT_EQ(os2::GuestPath(dir / "c/Velta/Data"), "C:\\Velta\\Data");
  EXPECT_EQ(os2::GuestPath(dir / "c"), "C:\\");
  EXPECT_EQ(os2::GuestPath(dir / "d/x/y.z"), "D:\\x\\y.z");
  EXPECT_EQ(os2::GuestPath("/usr/bin"), "/usr/bin");  // no drive covers it

  const std::string savedTemp = std::getenv("TEMP") ? std::getenv("TEMP") : "";
  const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("TEMP", (dir / "c/Velta").c_str(), 1);
  ::setenv("PATH", (dir / "d/tools:" + dir / "c").c_str(), 1);
  EXPECT_STREQ(Os2_getenv("TEMP"), "C:\\Velta");
  EXPECT_STREQ(Os2_getenv("PATH"), "D:\\tools;C:\\");
  ::setenv("TEMP", "C:\\ALREADY", 1);
  EXPECT_STREQ(Os2_getenv("TEMP"), "C:\\ALREADY");
  ::setenv("PATH", savedPath.c_str(), 1);
  if (savedTemp.empty())
    ::unsetenv("TEMP");
  else
    ::setenv("TEMP", savedTemp.c_str(), 1);
}

TEST_F(Drives, SearchEnvLooksInTheCurrentDirectoryThenAlongTheVariable) {
  ::setenv("SWSEARCH", "C:\\NOWHERE;D:\\TOOLS;C:\\VELTA", 1);
  char found[256];
  Os2_searchenv("RUN.CMD", "SWSEARCH", found);
  EXPECT_STREQ(found, "D:\\tools\\run.cmd");
  Os2_searchenv("MISSING.INI", "SWSEARCH", found);
  EXPECT_STREQ(found, "");
  ASSERT_EQ(DosSetCurrentDir("C:\\VELTA\\DATA"), NO_ERROR);
  Os2_searchenv("old.txt", "SWSEARCH", found);
  EXPECT_STREQ(found, "C:\\Velta\\Data\\old.txt");
}

}  // namespace
