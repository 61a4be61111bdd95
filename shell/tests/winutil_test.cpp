// Window and directory helpers: centring, the queue pump, directory checks.
#include <string>
#include <vector>

#include "os2/tests/pm_fixture.h"
#include "shell/globals.h"
#include "shell/utils.h"

namespace {

using os2test::PmTest;
using os2test::ScratchDir;

class WinUtil : public PmTest {
 protected:
  void SetUp() override {
    PmTest::SetUp();
    ghab = hab;
    os2::ConfigureDrives("C=" + root.path().string());
    root.Write("DIR/FILE.TXT", "x");
    // Disk 3 is C:, counting from A: as 1.
    ASSERT_EQ(DosSetDefaultDisk(3), 0u);
    ASSERT_EQ(DosSetCurrentDir("C:\\"), 0u);
  }
  void TearDown() override {
    ghab = NULLHANDLE;
    os2::ConfigureDrives("");
    PmTest::TearDown();
  }
  static std::string Current() {
    char canDir[CCHMAXTEXT];
    EXPECT_TRUE(GetCurrentDirectory(sizeof(canDir), canDir));
    return canDir;
  }
  ScratchDir root;
};

TEST_F(WinUtil, CentresOnTheScreenWithSignedHalves) {
  // The expected places imply a 1024 by 768 screen: (1024 - 300) / 2 = 362 and (768 - 200) / 2 =
  // 284. A window larger than the screen gets negative coordinates, (1024 - 1100) / 2 = -38, which
  // unsigned arithmetic would turn into a huge value.
  struct Case {
    LONG cx, cy, x, y;
  } cases[] = {{300, 200, 362, 284}, {301, 201, 361, 283}, {1100, 800, -38, -16}};
  for (const Case& c : cases) {
    const HWND hwnd =
        WinCreateWindow(HWND_DESKTOP, WC_FRAME, "", 0, 5, 5, c.cx, c.cy, NULLHANDLE, HWND_TOP, 1, nullptr, nullptr);
    CenterWindow(hwnd);
    SWP swp = {};
    WinQueryWindowPos(hwnd, &swp);
    EXPECT_EQ(swp.x, c.x) << c.cx << "x" << c.cy;
    EXPECT_EQ(swp.y, c.y) << c.cx << "x" << c.cy;
    EXPECT_EQ(swp.cx, c.cx);
    // The window was created without WS_VISIBLE, so CenterWindow itself must have shown it.
    EXPECT_TRUE(WinIsWindowVisible(hwnd));
    WinDestroyWindow(hwnd);
  }
}

std::vector<ULONG> gSeen;
// Answers 0 to each message and passes none on to the default procedure; a 0 for WM_CREATE lets
// the window come into being.
MRESULT Recorder(HWND, ULONG msg, MPARAM, MPARAM) {
  gSeen.push_back(msg);
  return 0;
}

TEST_F(WinUtil, PumpDispatchesUntilEmptyAndStopsAtQuitLeavingIt) {
  ASSERT_TRUE(WinRegisterClass(hab, "RECORDER", Recorder, 0, 0));
  const HWND hwnd =
      WinCreateWindow(HWND_DESKTOP, "RECORDER", "", 0, 0, 0, 10, 10, NULLHANDLE, HWND_TOP, 2, nullptr, nullptr);
  EXPECT_TRUE(CheckMsgQueue());  // empty queue
  // Creating the window may already have reached the recorder, so its list is emptied before the
  // posted messages are compared.
  gSeen.clear();
  WinPostMsg(hwnd, WM_USER + 1, 0, 0);
  WinPostMsg(hwnd, WM_USER + 2, 0, 0);
  EXPECT_TRUE(CheckMsgQueue());
  EXPECT_EQ(gSeen, (std::vector<ULONG>{WM_USER + 1, WM_USER + 2}));

  gSeen.clear();
  WinPostMsg(hwnd, WM_USER + 3, 0, 0);
  WinPostMsg(hwnd, WM_QUIT, 0, 0);
  // Posted behind the quit request, this message must stay undispatched: a pump that went past
  // WM_QUIT would record it.
  WinPostMsg(hwnd, WM_USER + 4, 0, 0);
  EXPECT_FALSE(CheckMsgQueue());
  EXPECT_FALSE(CheckMsgQueue());  // the quit request is still first
  EXPECT_EQ(gSeen, (std::vector<ULONG>{WM_USER + 3}));
  QMSG qmsg;
  ASSERT_TRUE(WinPeekMsg(hab, &qmsg, NULLHANDLE, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(qmsg.msg, ULONG(WM_QUIT));
  WinDestroyWindow(hwnd);
}

TEST_F(WinUtil, CurrentDirectoryInDriveForm) {
  EXPECT_EQ(Current(), "C:\\");
  ASSERT_EQ(DosSetCurrentDir("C:\\DIR"), 0u);
  EXPECT_EQ(Current(), "C:\\DIR");
  char canShort[4];
  // Four bytes hold three characters and the NUL, so C:\DIR is cut to C:\.
  GetCurrentDirectory(sizeof(canShort), canShort);
  EXPECT_STREQ(canShort, "C:\\");
}

TEST_F(WinUtil, ValidDirectoryLeavesTheCurrentOneAlone) {
  ASSERT_EQ(DosSetCurrentDir("C:\\DIR"), 0u);
  EXPECT_TRUE(IsValidDirectory("C:\\"));
  EXPECT_EQ(Current(), "C:\\DIR");
  EXPECT_FALSE(IsValidDirectory("C:\\MISSING"));
  EXPECT_EQ(Current(), "C:\\DIR");
  EXPECT_FALSE(IsValidDirectory("C:\\DIR\\FILE.TXT"));
  EXPECT_EQ(Current(), "C:\\DIR");
}

// Each drive has a current directory of its own, so checking a path on D: could disturb D: even
// while C: stays unchanged.
TEST_F(WinUtil, ValidDirectoryOnAnotherDriveLeavesThatDrivesDirectoryAlone) {
  ScratchDir d;
  d.Write("SUB/DEEP/FILE.TXT", "x");
  os2::ConfigureDrives("C=" + root.path().string() + ";D=" + d.path().string());
  ASSERT_EQ(DosSetDefaultDisk(3), 0u);
  ASSERT_EQ(DosSetCurrentDir("C:\\DIR"), 0u);
  ASSERT_EQ(DosSetCurrentDir("D:\\SUB"), 0u);
  auto DriveD = [] {
    BYTE canDir[CCHMAXTEXT] = {};
    ULONG cbDir = sizeof(canDir);
    // Drive 4 is D:; the call gives the path without drive letter or leading backslash, hence SUB.
    EXPECT_EQ(DosQueryCurrentDir(4, canDir, &cbDir), 0u);
    return std::string(reinterpret_cast<char*>(canDir));
  };
  // d:DEEP is relative to the current directory of D:, so it is found only if the first check left
  // that at SUB.
  for (const char* dir : {"D:\\SUB\\DEEP", "d:DEEP", "D:\\"}) {
    EXPECT_TRUE(IsValidDirectory(dir)) << dir;
    EXPECT_EQ(Current(), "C:\\DIR") << dir;
    EXPECT_EQ(DriveD(), "SUB") << dir;
  }
  EXPECT_FALSE(IsValidDirectory("D:\\MISSING"));
  EXPECT_EQ(DriveD(), "SUB");
}

TEST_F(WinUtil, DialogItemDirectoryKeepsTheTextWhenItFails) {
  const HWND dlg =
      WinCreateWindow(HWND_DESKTOP, WC_FRAME, "", 0, 0, 0, 100, 100, NULLHANDLE, HWND_TOP, 3, nullptr, nullptr);
  WinCreateWindow(dlg, WC_ENTRYFIELD, "", 0, 0, 0, 50, 8, dlg, HWND_TOP, 1005, nullptr, nullptr);
  char canDir[CCHMAXTEXT] = "stale";
  // SetUp has already set a directory, so the call counts start afresh here for the zero expected
  // below.
  os2::ResetFaults();
  EXPECT_FALSE(CheckDlgItemDir(dlg, 1005, canDir));
  EXPECT_STREQ(canDir, "");
  EXPECT_EQ(os2::CallCount(os2::Op::SetDir), 0u);  // an empty field is refused before any directory is tried
  WinSetDlgItemText(dlg, 1005, "C:\\DIR\\FILE.TXT");
  EXPECT_FALSE(CheckDlgItemDir(dlg, 1005, canDir));
  EXPECT_STREQ(canDir, "C:\\DIR\\FILE.TXT");
  // The text comes back as typed, not in the case of the directory on disk.
  WinSetDlgItemText(dlg, 1005, "c:\\dir");
  EXPECT_TRUE(CheckDlgItemDir(dlg, 1005, canDir));
  EXPECT_STREQ(canDir, "c:\\dir");
  WinDestroyWindow(dlg);
}

}  // namespace
