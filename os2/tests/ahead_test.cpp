// Opens announced ahead (_fopenahead): what the caller's opens and reads
// answer is what opening the files one by one answers, in every outcome;
// a change of our own ends the batch; nothing is left open.
#define OS2_NO_CRT_NAMES  // the layer's calls by their own names
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "os2/layer.h"
#include "os2/crt.h"
#include "os2/tests/holder.h"
#include "os2/tests/testdir.h"

namespace {

namespace fs = std::filesystem;

std::string Pattern(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(n, '\0');
  for (char& c : out) c = char('a' + random() % 26);
  return out;
}

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// What an open for update and the reads after it answered.
struct Outcome {
  bool opened = false;
  int error = 0;
  std::string trace;  // what the reads gave
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << (o.opened ? "opened " : "refused ") << o.error << " [" << o.trace.size() << " bytes of trace]";
}

// Reads as verification does: unbuffered, 256 KB at a time, until a short read.
std::string ReadLikeVerification(FILE* f) {
  std::setvbuf(f, nullptr, _IONBF, 0);
  std::string out;
  std::vector<char> buffer(256 * 1024);
  while (true) {
    const size_t n = Os2_fread(buffer.data(), 1, buffer.size(), f);
    out.append(buffer.data(), n);
    out += "|" + std::to_string(n) + (std::feof(f) ? "e" : "") + (std::ferror(f) ? "x" : "") + "|";
    if (n < buffer.size()) break;
  }
  return out;
}

class OpensAhead : public os2test::ScratchDriveTest {
 protected:
  void TearDown() override {
    Os2_endahead();
    os2::EnableOpensAhead(true);
    os2test::ScratchDriveTest::TearDown();
  }

  // Opens each name for update in turn, announced first (and given time
  // for the helpers to open every one of them) or not, and reads it with
  // `read`; `before` runs between the announcement and the first open.
  std::vector<Outcome> OpenEach(const std::vector<std::string>& names, bool ahead,
                                const std::function<std::string(FILE*)>& read = ReadLikeVerification,
                                const std::function<void()>& before = {}) {
    os2::EnableOpensAhead(ahead);
    std::vector<const char*> list;
    for (const auto& name : names) list.push_back(name.c_str());
    Os2_fopenahead(list.data(), unsigned(list.size()), "r+b");
    os2::WaitForOpensAhead();
    if (before) before();
    std::vector<Outcome> outcomes;
    for (const auto& name : names) {
      Outcome o;
      errno = 0;
      FILE* f = Os2_fopen(name.c_str(), "r+b");
      o.opened = f != nullptr;
      o.error = f ? 0 : errno;
      if (f) {
        o.trace = read(f);
        Os2_fclose(f);
      }
      outcomes.push_back(o);
    }
    Os2_endahead();
    return outcomes;
  }
};

// Every kind of file verification meets, judged both ways that the layer
// learns that another process runs a file: the same answers, the same bytes
// and ends, and the files that open are opened ahead.
TEST_F(OpensAhead, EveryOutcomeIsTheOneOfOpeningTheFilesOneByOne) {
  dir.Write("PLAIN.TXT", "plain text\n");
  dir.Write("EMPTY.DAT", "");
  dir.Write("WHOLE.BIN", Pattern(256 * 1024, 1));       // exactly the part read whole
  dir.Write("LARGE.BIN", Pattern(300 * 1024 + 17, 2));  // more than the first block
  dir.Write("LAST.BIN", Pattern(256 * 1024 - 1, 3));
  dir.Write("RO.DLL", "read-only");
  fs::permissions(dir / "RO.DLL", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  dir.Write("LOCKED.DLL", "locked whole");
  dir.Write("RECORD.DLL", "locked in part");
  dir.Write("mixed.txt", "found without case");
  dir.Write("TARGET.TXT", "through a link");
  fs::create_symlink(dir / "TARGET.TXT", dir / "LINK.TXT");
  fs::create_directories(dir / "SUBDIR");
  os2test::HolderProcess flocked([&] {
    const int fd = ::open((dir / "LOCKED.DLL").c_str(), O_RDONLY);
    return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
  });
  os2test::HolderProcess recordLocked([&] {
    const int fd = ::open((dir / "RECORD.DLL").c_str(), O_RDWR);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 2;
    lock.l_len = 3;
    return fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0;
  });
  ASSERT_TRUE(flocked.held() && recordLocked.held());
  os2test::RunningCopy running(dir / "RUNNING.EXE");
  ASSERT_TRUE(running.running());
  const std::vector<std::string> names = {"PLAIN.TXT", "EMPTY.DAT",   "WHOLE.BIN",   "LARGE.BIN",    "LAST.BIN",
                                          "RO.DLL",    "LOCKED.DLL",  "RECORD.DLL",  "MIXED.TXT",    "LINK.TXT",
                                          "SUBDIR",    "MISSING.TXT", "RUNNING.EXE", "C:\\PLAIN.TXT"};
  for (const os2test::InUseWay& way : os2test::kInUseWays) {
    if (!os2test::CanJudge(way)) continue;
    SCOPED_TRACE(way.name);
    os2test::JudgedBy judged(way);
    const auto oneByOne = OpenEach(names, false);
    const uint64_t takenBefore = os2::OpensTakenAhead();
    EXPECT_EQ(OpenEach(names, true), oneByOne);
    // The regular files in the directory that open for update, and none
    // where only a look at the processes would tell.
    EXPECT_EQ(os2::OpensTakenAhead() - takenBefore, way.looks ? 0u : 6u);
    EXPECT_TRUE(oneByOne[0].opened && !oneByOne[5].opened && !oneByOne[12].opened);
    EXPECT_EQ(oneByOne[5].error, EACCES);
    EXPECT_EQ(oneByOne[6].error, EBUSY);
    EXPECT_EQ(oneByOne[11].error, ENOENT);
  }
}

// A stream opened ahead starts with bytes read from the file's start: it
// still reads, tells, seeks and writes as any other stream of the layer.
TEST_F(OpensAhead, AStreamOpenedAheadReadsSeeksAndWritesAsAnyOther) {
  const std::string large = Pattern(300 * 1024 + 5, 4);
  auto trace = [](FILE* f, long pos, const std::string& what) {
    return what + "@" + std::to_string(pos) + (std::feof(f) ? "e" : "") + ";";
  };
  struct Case {
    const char* what;
    std::function<std::string(FILE*)> read;
  } cases[] = {
      {"a little, told, sought past, more",
       [&](FILE* f) {
         char b[64] = {};
         std::string out(b, Os2_fread(b, 1, 10, f));
         out += trace(f, std::ftell(f), "");
         std::fseek(f, 5, SEEK_CUR);
         out += std::string(b, Os2_fread(b, 1, 20, f));
         return out + trace(f, std::ftell(f), "");
       }},
      {"written after a read, read back",
       [&](FILE* f) {
         char b[100];
         std::string out(b, Os2_fread(b, 1, sizeof b, f));
         std::fseek(f, 0, SEEK_CUR);
         Os2_fwrite("XYZ", 1, 3, f);
         std::fflush(f);
         std::rewind(f);
         out += ReadLikeVerification(f);
         return out;
       }},
      {"a character at a time, buffered",
       [&](FILE* f) {
         std::string out;
         for (int c; (c = std::fgetc(f)) != EOF;) out += char(c);
         return out + trace(f, std::ftell(f), "");
       }},
      {"in chunks that do not divide it",
       [&](FILE* f) {
         std::string out;
         char b[7001];
         for (size_t n; (n = Os2_fread(b, 1, sizeof b, f)) > 0;) out += std::string(b, n) + "|";
         return out + trace(f, std::ftell(f), "");
       }},
      {"to the end, then from the end",
       [&](FILE* f) {
         std::string out = ReadLikeVerification(f);
         std::fseek(f, -3, SEEK_END);
         char b[8];
         return out + std::string(b, Os2_fread(b, 1, sizeof b, f)) + trace(f, std::ftell(f), "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<Outcome>> both;
    std::vector<std::string> files;
    for (bool ahead : {false, true}) {
      dir.Write("SMALL.TXT", "small file of a few bytes");
      dir.Write("LARGE.BIN", large);
      both.push_back(OpenEach({"SMALL.TXT", "LARGE.BIN"}, ahead, c.read));
      files.push_back(dir.Read("SMALL.TXT") + dir.Read("LARGE.BIN"));
    }
    EXPECT_EQ(both[1], both[0]);
    EXPECT_EQ(files[1], files[0]);
  }
}

// A change of our own ends the batch first: whatever the helpers opened or
// read before it is never handed out after it.
TEST_F(OpensAhead, AChangeOfOurOwnEndsTheBatchAndNothingStaleIsUsed) {
  FILE* earlier = nullptr;
  struct Case {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"written anew",
       [] {
         FILE* f = Os2_fopen("B.DLL", "wb");
         Os2_fputs("new b", f);
         Os2_fclose(f);
       }},
      {"replaced", [&] { EXPECT_EQ(Os2_replace("NEW.DLL", "B.DLL"), 0); }},
      {"removed and made again",
       [] {
         EXPECT_EQ(Os2_remove("B.DLL"), 0);
         FILE* f = Os2_fopen("B.DLL", "w");
         Os2_fputs("new b", f);
         Os2_fclose(f);
       }},
      {"written through a stream opened before",
       [&] {
         Os2_fwrite("new", 1, 3, earlier);
         std::fflush(earlier);
       }},
      {"made read-only", [] { EXPECT_EQ(Os2_chmod("B.DLL", S_IREAD), 0); }},
      {"renamed away and another renamed in",
       [] {
         EXPECT_EQ(Os2_rename("B.DLL", "GONE.DLL"), 0);
         EXPECT_EQ(Os2_rename("NEW.DLL", "B.DLL"), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<Outcome>> both;
    for (bool ahead : {false, true}) {
      for (const char* name : {"A.DLL", "B.DLL", "C.DLL", "GONE.DLL"}) fs::remove(dir / name);
      dir.Write("A.DLL", "old a");
      dir.Write("B.DLL", "old b, longer");
      dir.Write("C.DLL", "old c");
      dir.Write("NEW.DLL", "new b");
      earlier = Os2_fopen("B.DLL", "r+b");
      ASSERT_NE(earlier, nullptr);
      both.push_back(OpenEach({"A.DLL", "B.DLL", "C.DLL"}, ahead, ReadLikeVerification, c.change));
      Os2_fclose(earlier);
    }
    EXPECT_EQ(both[1], both[0]);
    const Outcome& b = both[0][1];
    EXPECT_TRUE(b.opened ? b.trace.find("new") != std::string::npos : b.error == EACCES);
    fs::permissions(dir / "B.DLL", fs::perms::owner_write, fs::perm_options::add);
  }
}

// Whatever ends a batch (its end, a change, every name reached) leaves no
// descriptor open (one open for update would keep others from running the
// file) and no lock held on any file it named.
TEST_F(OpensAhead, NothingIsLeftOpenOrLockedWhenABatchEnds) {
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) {
    names.push_back("F" + std::to_string(i) + ".DLL");
    dir.Write(names.back(), Pattern(1000 + 997 * std::size_t(i), unsigned(i)));
  }
  std::vector<const char*> list;
  for (const auto& name : names) list.push_back(name.c_str());
  struct Case {
    const char* what;
    std::size_t opened;  // names opened before the end
    std::function<void()> end;
    bool settled = true;  // the helpers done with what they may take up first
  } cases[] = {
      {"ended after three", 3, [] { Os2_endahead(); }},
      {"ended before any", 0, [] { Os2_endahead(); }},
      {"ended at once, helpers at work", 0, [] { Os2_endahead(); }, false},
      {"a change of our own", 5, [] { EXPECT_EQ(Os2_mkdir("NEWDIR"), 0); }},
      {"a change of our own, helpers at work", 1, [] { EXPECT_EQ(Os2_mkdir("NEWDIR"), 0); }, false},
      {"every name reached", 20, [] {}},
  };
  // What the layer keeps for good (the drive's held directories) is taken first.
  Os2_fopenahead(list.data(), 1, "r+b");
  Os2_endahead();
  os2::WaitForOpensAhead();
  const std::size_t before = OpenDescriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Helpers at work end at any point of their opens: several rounds.
    for (int round = 0; round < (c.settled ? 1 : 20); ++round) {
      fs::remove(dir / "NEWDIR");
      Os2_fopenahead(list.data(), unsigned(list.size()), "r+b");
      if (c.settled) os2::WaitForOpensAhead();
      for (std::size_t i = 0; i < c.opened; ++i) {
        FILE* f = Os2_fopen(list[i], "r+b");
        ASSERT_NE(f, nullptr);
        const std::string bytes = dir.Read(names[i]);
        EXPECT_EQ(ReadLikeVerification(f).substr(0, bytes.size()), bytes);
        Os2_fclose(f);
      }
      c.end();  // waits for a helper still opening a file
      EXPECT_EQ(OpenDescriptors(), before);
    }
    for (const auto& name : names) {
      os2test::HolderProcess locker([&] {
        const int fd = ::open((dir / name).c_str(), O_RDONLY);
        return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      });
      EXPECT_TRUE(locker.held()) << name;
    }
  }
  Os2_endahead();
}

// A file another process replaces between the announcement and its open is
// read as it was found at one moment: the one the helper opened, or the one
// the caller's own open finds, never part of each.
TEST_F(OpensAhead, AFileReplacedMeanwhileIsReadWholeAsFoundAtOneMoment) {
  const std::string oldBytes = Pattern(300 * 1024, 5), newBytes = Pattern(300 * 1024 + 99, 6);
  auto read = [](FILE* f) {
    std::string out;
    char b[64 * 1024];
    for (size_t n; (n = Os2_fread(b, 1, sizeof b, f)) > 0;) out.append(b, n);
    return out;
  };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    dir.Write("X.DLL", oldBytes);
    dir.Write("X.NEW", newBytes);
    const char* names[] = {"X.DLL"};
    Os2_fopenahead(names, 1, "r+b");
    if (round % 2 == 0) os2::WaitForOpensAhead();  // else it may be at any point of its open
    fs::rename(dir / "X.NEW", dir / "X.DLL");
    FILE* f = Os2_fopen("X.DLL", "r+b");
    ASSERT_NE(f, nullptr);
    const std::string got = read(f);
    Os2_fclose(f);
    if (round % 2 == 0)
      EXPECT_TRUE(got == oldBytes);  // opened ahead, before the replacement
    else
      EXPECT_TRUE(got == oldBytes || got == newBytes);
  }
}

}  // namespace
