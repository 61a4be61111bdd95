// Links and changes: nothing is changed through a link that leaves the
// drive, and in a directory that others may write no link is followed for
// writing.  All of it must hold for root, which the host lets go anywhere.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "os2/internal.h"
#include "os2/crt.h"
#include "os2/tests/testdir.h"

namespace {

using os2test::ScratchDir;
namespace fs = std::filesystem;

class Links : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("outside/victim.txt", "keep me");
    dir.Write("d/real/target.txt", "inside");
    dir.Write("d/mine.txt", "mine");
    dir.Write("d/TEMP/.keep", "");
    fs::permissions(dir / "d/TEMP", fs::perms::all | fs::perms::sticky_bit);
    os2::ConfigureDrives("C=/;D=" + (dir / "d"));
  }
  void TearDown() override {
    fs::current_path(start);
    os2::ConfigureDrives("C=/");
  }
  void Link(const std::string& target, const std::string& at) const { fs::create_symlink(target, dir / at); }
  bool OutsideUntouched() const {
    // Same text, still writable, still alone there.
    return dir.Read("outside/victim.txt") == "keep me" &&
           (fs::status(dir / "outside/victim.txt").permissions() & fs::perms::owner_write) != fs::perms::none &&
           std::distance(fs::directory_iterator(dir / "outside"), fs::directory_iterator()) == 1;
  }
  ScratchDir dir;
  fs::path start = fs::current_path();
};

// Every changing call through the path fails with EACCES.
void ExpectEveryChangeRefused(const std::string& file, const std::string& inDir) {
  struct Change {
    const char* what;
    std::function<bool()> succeeds;
  } changes[] = {
      {"fopen w",
       [&] {
         FILE* f = Os2_fopen(file.c_str(), "w");
         return f && Os2_fclose(f) == 0;
       }},
      {"fopen r+",
       [&] {
         FILE* f = Os2_fopen(file.c_str(), "r+b");
         return f && Os2_fclose(f) == 0;
       }},
      {"fopen a",
       [&] {
         FILE* f = Os2_fopen(file.c_str(), "a");
         return f && Os2_fclose(f) == 0;
       }},
      {"fopen new",
       [&] {
         FILE* f = Os2_fopen((inDir + "\\NEW.TXT").c_str(), "w");
         return f && Os2_fclose(f) == 0;
       }},
      {"remove", [&] { return Os2_remove(file.c_str()) == 0; }},
      {"rename out", [&] { return Os2_rename(file.c_str(), "D:\\TAKEN.TXT") == 0; }},
      {"rename in", [&] { return Os2_rename("D:\\mine.txt", (inDir + "\\MINE.TXT").c_str()) == 0; }},
      {"DosMove",
       [&] {
         const APIRET rc = DosMove(file.c_str(), "D:\\TAKEN.TXT");
         errno = rc == ERROR_ACCESS_DENIED ? EACCES : 0;  // the Control Program's word for it
         return rc == NO_ERROR;
       }},
      {"mkdir", [&] { return Os2_mkdir((inDir + "\\NEWDIR").c_str()) == 0; }},
      {"chmod", [&] { return Os2_chmod(file.c_str(), S_IREAD) == 0; }},
      {"utime",
       [&] {
         const utimbuf times{1000, 1000};
         return Os2_utime(file.c_str(), &times) == 0;
       }},
  };
  for (const auto& c : changes) {
    errno = 0;
    EXPECT_FALSE(c.succeeds()) << c.what << " on " << file;
    EXPECT_EQ(errno, EACCES) << c.what << " on " << file;
  }
}

TEST_F(Links, NothingChangesThroughALinkThatLeavesTheDrive) {
  Link(dir / "outside", "d/esc");                  // absolute, to a host directory
  Link("../outside", "d/rel");                     // relative, above the root
  Link("../../outside", "d/real/up");              // from a subdirectory
  Link(dir / "outside/victim.txt", "d/leaf.txt");  // the file itself
  for (const char* through : {"D:\\esc", "D:\\rel", "D:\\real\\up"}) {
    SCOPED_TRACE(through);
    ExpectEveryChangeRefused(std::string(through) + "\\victim.txt", through);
    EXPECT_TRUE(OutsideUntouched());
    // Reading stays as it was.
    FILE* f = Os2_fopen((std::string(through) + "\\victim.txt").c_str(), "rb");
    ASSERT_TRUE(f);
    Os2_fclose(f);
  }
  errno = 0;
  EXPECT_EQ(Os2_fopen("D:\\leaf.txt", "w"), nullptr);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(Os2_chmod("D:\\leaf.txt", S_IREAD), -1);
  EXPECT_TRUE(OutsideUntouched());
  // Removing the link removes the link, not what it names.
  EXPECT_EQ(Os2_remove("D:\\leaf.txt"), 0);
  EXPECT_FALSE(fs::is_symlink(dir / "d/leaf.txt"));
  EXPECT_TRUE(OutsideUntouched());
}

TEST_F(Links, ADanglingLinkOutOfTheDriveCreatesNothing) {
  Link(dir / "outside/planted.txt", "d/dangle.txt");
  for (const char* mode : {"w", "w+", "a", "a+"}) {
    errno = 0;
    EXPECT_EQ(Os2_fopen("D:\\dangle.txt", mode), nullptr) << mode;
    EXPECT_EQ(errno, EACCES);
  }
  EXPECT_FALSE(fs::exists(dir / "outside/planted.txt"));
}

TEST_F(Links, LinksInsideTheDriveWorkAsBefore) {
  Link(dir / "d/real", "d/abs");  // absolute, naming the drive's own directory
  Link("real", "d/relin");
  Link("real/made.txt", "d/dangling.txt");
  for (const char* file : {"D:\\abs\\target.txt", "D:\\relin\\target.txt"}) {
    FILE* f = Os2_fopen(file, "a");
    ASSERT_TRUE(f) << file << ": " << std::strerror(errno);
    Os2_fputs("+", f);
    Os2_fclose(f);
  }
  EXPECT_EQ(dir.Read("d/real/target.txt"), "inside++");
  FILE* f = Os2_fopen("D:\\dangling.txt", "w");
  ASSERT_TRUE(f);
  Os2_fclose(f);
  EXPECT_TRUE(fs::is_regular_file(dir / "d/real/made.txt"));
  EXPECT_EQ(Os2_rename("D:\\abs\\made.txt", "D:\\relin\\moved.txt"), 0);
  EXPECT_EQ(Os2_mkdir("D:\\abs\\sub"), 0);
  EXPECT_EQ(Os2_remove("D:\\relin\\moved.txt"), 0);
  EXPECT_TRUE(fs::is_directory(dir / "d/real/sub"));
  EXPECT_FALSE(fs::exists(dir / "d/real/moved.txt"));
}

TEST_F(Links, InASharedDirectoryNoLinkIsFollowedForWriting) {
  fs::create_directories(dir / "d/OPEN");
  fs::permissions(dir / "d/OPEN", fs::perms::all);  // world-writable, not sticky
  for (const std::string shared : {"TEMP", "OPEN"}) {
    SCOPED_TRACE(shared);
    // Both links stay inside the drive; in such a directory that is not enough.
    Link(dir / "d/real/target.txt", "d/" + shared + "/UPGRADE.LOG");
    Link(dir / "d/real", "d/" + shared + "/sub");
    const std::string log = "D:\\" + shared + "\\UPGRADE.LOG";
    for (const char* mode : {"w+", "a+", "r+"}) {
      errno = 0;
      EXPECT_EQ(Os2_fopen(log.c_str(), mode), nullptr) << mode;
      EXPECT_EQ(errno, EACCES);
    }
    errno = 0;
    EXPECT_EQ(Os2_fopen(("D:\\" + shared + "\\sub\\new.txt").c_str(), "w"), nullptr);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(dir.Read("d/real/target.txt"), "inside");
    EXPECT_FALSE(fs::exists(dir / "d/real/new.txt"));
    // Reading through them, and removing the link itself, are fine.
    FILE* f = Os2_fopen(log.c_str(), "r");
    ASSERT_TRUE(f);
    Os2_fclose(f);
    EXPECT_EQ(Os2_remove(log.c_str()), 0);
    EXPECT_EQ(dir.Read("d/real/target.txt"), "inside");
  }
}

TEST_F(Links, InASharedDirectoryOnlyARegularFileOfOneNameIsWritten) {
  ASSERT_EQ(::mkfifo((dir / "d/TEMP/UPGRADE.LOG").c_str(), 0666), 0);
  errno = 0;
  EXPECT_EQ(Os2_fopen("D:\\TEMP\\UPGRADE.LOG", "w+"), nullptr);  // refused, not left hanging
  EXPECT_EQ(errno, EACCES);
  fs::remove(dir / "d/TEMP/UPGRADE.LOG");

  fs::create_hard_link(dir / "outside/victim.txt", dir / "d/TEMP/UPGRADE.LOG");
  EXPECT_EQ(Os2_fopen("D:\\TEMP\\UPGRADE.LOG", "w+"), nullptr);
  EXPECT_EQ(dir.Read("outside/victim.txt"), "keep me");
  fs::remove(dir / "d/TEMP/UPGRADE.LOG");

  dir.Write("d/TEMP/UPGRADE.LOG", "earlier run");
  FILE* f = Os2_fopen("D:\\TEMP\\UPGRADE.LOG", "w+");
  ASSERT_TRUE(f);
  Os2_fclose(f);
  EXPECT_EQ(dir.Read("d/TEMP/UPGRADE.LOG"), "");
}

TEST_F(Links, TheDrivesRootItselfIsNoFile) {
  for (const char* mode : {"w", "a+", "r+"}) EXPECT_EQ(Os2_fopen("D:\\", mode), nullptr) << mode;
  EXPECT_EQ(Os2_remove("D:\\"), -1);
  EXPECT_EQ(DosMove("D:\\", "D:\\real\\root"), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(fs::exists(dir / "d/mine.txt"));
}

// A change to a name in the current directory starts from the directory
// the drive holds, as long as its path still names that directory: one
// renamed, removed or replaced since (by another, or by a link) is walked
// anew from the root, with the rules for links as ever.
TEST_F(Links, TheHeldCurrentDirectoryStandsForItsPathOnly) {
  struct Case {
    const char* what;
    std::function<void(const ScratchDir&)> change;  // done while D:\PROG is held
    int created;                                    // errno of creating D:NEW.TXT, 0 for success
    const char* landsIn;                            // where NEW.TXT then is
    const char* updated;                            // the A.TXT that D:A.TXT then opens for update
  };
  const Case cases[] = {
      {"as it was", [](const ScratchDir&) {}, 0, "d/PROG", "d/PROG"},
      {"renamed, another made in its place",
       [](const ScratchDir& d) { fs::rename(d / "d/PROG", d / "d/OLD"), fs::create_directory(d / "d/PROG"); }, 0,
       "d/PROG", nullptr},
      {"removed", [](const ScratchDir& d) { fs::remove_all(d / "d/PROG"); }, ENOENT, nullptr, nullptr},
      {"replaced by a link out of the drive",
       [](const ScratchDir& d) {
         fs::rename(d / "d/PROG", d / "d/OLD"), fs::create_symlink(d / "outside", d / "d/PROG");
       },
       EACCES, nullptr, nullptr},
      {"replaced by a link inside the drive",
       [](const ScratchDir& d) {
         fs::rename(d / "d/PROG", d / "d/OLD"), fs::create_symlink("real", d / "d/PROG");
         d.Write("d/real/A.TXT", "real");
       },
       0, "d/real", "d/real"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "d/OLD"), fs::remove_all(dir / "d/PROG"), fs::remove(dir / "d/real/NEW.TXT");
    fs::remove(dir / "d/real/A.TXT");
    dir.Write("d/PROG/A.TXT", "a");
    ASSERT_EQ(DosSetCurrentDir("D:\\PROG"), NO_ERROR);
    FILE* f = Os2_fopen("D:A.TXT", "r+b");  // a change through the held directory
    ASSERT_TRUE(f);
    Os2_fclose(f);
    c.change(dir);
    // A file opened for update by its name in the held directory is the
    // one its path names now, or none.
    f = Os2_fopen("D:A.TXT", "r+b");
    EXPECT_EQ(f != nullptr, c.updated != nullptr);
    if (f) {
      ASSERT_EQ(Os2_fwrite("U", 1, 1, f), 1u);
      Os2_fclose(f);
      EXPECT_EQ(dir.Read(std::string(c.updated) + "/A.TXT").substr(0, 1), "U");
    }
    errno = 0;
    f = Os2_fopen("D:NEW.TXT", "w");
    EXPECT_EQ(f ? 0 : errno, c.created);
    if (f) Os2_fclose(f);
    for (const char* where : {"d/PROG", "d/OLD", "d/real", "outside"}) {
      if (fs::is_symlink(dir / where)) continue;  // not a place of its own
      EXPECT_EQ(fs::exists(dir / (std::string(where) + "/NEW.TXT")), c.landsIn && where == std::string(c.landsIn))
          << where;
    }
    EXPECT_TRUE(OutsideUntouched());
  }

  // A link planted under a name of the held directory is judged as anywhere.
  fs::remove_all(dir / "d/PROG"), fs::remove_all(dir / "d/OLD");
  dir.Write("d/PROG/A.TXT", "a");
  ASSERT_EQ(DosSetCurrentDir("D:\\PROG"), NO_ERROR);
  ASSERT_EQ(Os2_remove("D:A.TXT"), 0);
  Link(dir / "outside/victim.txt", "d/PROG/A.TXT");
  for (const char* mode : {"w", "r+b", "a"}) {
    errno = 0;
    EXPECT_EQ(Os2_fopen("D:A.TXT", mode), nullptr) << mode;
    EXPECT_EQ(errno, EACCES) << mode;
  }
  EXPECT_EQ(Os2_chmod("D:A.TXT", S_IREAD), -1);
  EXPECT_EQ(Os2_remove("D:A.TXT"), 0);  // the link itself
  EXPECT_TRUE(OutsideUntouched());
  // Paths that climb out of the held directory start higher up.
  dir.Write("d/PROG/B.TXT", "b");
  EXPECT_EQ(Os2_rename("D:B.TXT", "D:..\\real\\B.TXT"), 0);
  EXPECT_EQ(dir.Read("d/real/B.TXT"), "b");
}

}  // namespace
