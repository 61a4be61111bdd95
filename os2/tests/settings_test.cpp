// Settings that stand in for the host: a drive's free space and the clock.
#include <cstring>
#include <ctime>

#include "os2/internal.h"
#include "os2/crt.h"
#include "os2/tests/testdir.h"

namespace {

using os2test::ScratchDir;

uint64_t FreeKb(const FSALLOCATE& info) { return uint64_t(info.cSectorUnit) * info.cUnitAvail * info.cbSector / 1024; }

TEST(FreeSpace, TheSettingStatesADrivesFreeSpaceInKb) {
  ScratchDir dir;
  os2::ConfigureDrives("C=/;D=" + dir.path().string());
  FSALLOCATE host = {};
  ASSERT_EQ(DosQueryFSInfo(4, FSIL_ALLOC, &host, sizeof host), NO_ERROR);
  struct Case {
    uint64_t kb;
    uint64_t reported;  // a count beyond 32 bits of KB loses only what its unit cannot hold
  } cases[] = {{0, 0},
               {1, 1},
               {1048576, 1048576},
               {5ull << 20, 5ull << 20},  // 5 GiB
               {0xFFFFFFFFull, 0xFFFFFFFFull},
               {(1ull << 32) + 1, 1ull << 32}};
  for (const auto& c : cases) {
    ASSERT_TRUE(os2::ConfigureFreeSpace("C=" + std::to_string(c.kb)));
    FSALLOCATE info = {};
    ASSERT_EQ(DosQueryFSInfo(3, FSIL_ALLOC, &info, sizeof info), NO_ERROR);
    EXPECT_EQ(FreeKb(info), c.reported) << c.kb;
    EXPECT_EQ(info.cUnit, info.cUnitAvail);
    // A drive the setting does not name keeps the host's figure.
    FSALLOCATE other = {};
    ASSERT_EQ(DosQueryFSInfo(4, FSIL_ALLOC, &other, sizeof other), NO_ERROR);
    EXPECT_EQ(other.cSectorUnit, host.cSectorUnit);
    EXPECT_EQ(other.cUnit, host.cUnit);
  }
  ASSERT_TRUE(os2::ConfigureFreeSpace("c=10;D=20"));
  FSALLOCATE info = {};
  ASSERT_EQ(DosQueryFSInfo(4, FSIL_ALLOC, &info, sizeof info), NO_ERROR);
  EXPECT_EQ(FreeKb(info), 20u);
  for (const char* bad : {"C", "C=", "C=12k", "1=5", "C=-1"}) EXPECT_FALSE(os2::ConfigureFreeSpace(bad)) << bad;
  ASSERT_EQ(DosQueryFSInfo(3, FSIL_ALLOC, &info, sizeof info), NO_ERROR);
  EXPECT_EQ(FreeKb(info), 10u);  // a refused table changes nothing
  ASSERT_TRUE(os2::ConfigureFreeSpace(""));
  ASSERT_EQ(DosQueryFSInfo(4, FSIL_ALLOC, &info, sizeof info), NO_ERROR);
  EXPECT_EQ(info.cUnit, host.cUnit);
  os2::ConfigureDrives("C=/");
}

TEST(Clock, TheTimeServiceReturnsTheSetLocalTime) {
  ASSERT_TRUE(os2::ConfigureClock("2026-03-05 14:07:09"));
  time_t stored = 0;
  const time_t now = Os2_time(&stored);
  EXPECT_EQ(stored, now);
  struct tm tm = {};
  ASSERT_TRUE(localtime_r(&now, &tm));
  char text[32];
  ASSERT_TRUE(asctime_r(&tm, text));
  EXPECT_STREQ(text, "Thu Mar  5 14:07:09 2026\n");
  EXPECT_EQ(Os2_time(nullptr), now);  // it does not move

  for (const char* bad :
       {"2026-02-30 10:00:00", "2026-13-01 10:00:00", "2026-03-05", "2026-03-05 24:00:00", "2026/03/05 14:07:09"})
    EXPECT_FALSE(os2::ConfigureClock(bad)) << bad;
  EXPECT_EQ(Os2_time(nullptr), now);

  ASSERT_TRUE(os2::ConfigureClock(""));
  const time_t host = std::time(nullptr);
  EXPECT_LE(std::labs(long(Os2_time(nullptr) - host)), 2);
}

TEST(Strupr, UpperCasesLettersAToZInPlace) {
  char text[] = "c:\\velta/data-1.x\xe4";
  EXPECT_EQ(Os2_strupr(text), text);
  EXPECT_STREQ(text, "C:\\VELTA/DATA-1.X\xe4");
}

TEST(Stricmp, ComparesWithoutTheCaseOfLettersAToZ) {
  struct Case {
    const char *a, *b;
    size_t n;               // strnicmp's count; stricmp compares the whole texts
    int stricmp, strnicmp;  // the sign of each result
  } const cases[] = {
      {"UPGRADE.LOG", "upgrade.log", 99, 0, 0},
      {"uptmp001.tmp", "UPTMP", 5, 1, 0},  // a prefix: strnicmp stops at n
      {"ABC", "abd", 2, -1, 0},
      {"abc", "ab", 3, 1, 1},       // the longer text sorts after
      {"[", "a", 1, -1, -1},        // '[' (0x5B) against 'a', not 'A' (0x41)
      {"\xc4", "\xe4", 1, -1, -1},  // bytes beyond ASCII keep their case
      {"\xe4", "a", 1, 1, 1},       // and compare as unsigned
      {"x", "y", 0, -1, 0},
  };
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const Case& c : cases) {
    EXPECT_EQ(sign(Os2_stricmp(c.a, c.b)), c.stricmp) << c.a << " " << c.b;
    EXPECT_EQ(sign(Os2_stricmp(c.b, c.a)), -c.stricmp) << c.b << " " << c.a;
    EXPECT_EQ(sign(Os2_strnicmp(c.a, c.b, c.n)), c.strnicmp) << c.a << " " << c.b << " " << c.n;
  }
}

}  // namespace
