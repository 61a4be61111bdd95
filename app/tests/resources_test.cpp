// The program's resources as compiled from upvelta.rc: the message table
// to the letter, and the two dialogs as the program will find them.
#include <cstring>

#include "display/scripted.h"
#include "os2/resformat.h"
#include "os2/tests/pm_fixture.h"
#include "shell/gauge.h"

namespace {

using os2test::PmTest;

// Each test runs on the PM environment that PmTest sets up and reads from the compiled resource
// file instead of a sealed package, so it sees what the resource compiler wrote, before any
// release label is added.
class Resources : public PmTest {
 protected:
  void SetUp() override {
    PmTest::SetUp();
    // The tests pass NULLHANDLE as the module, which means the program's own file, so this call
    // decides which file every later resource lookup reads. It comes after the base set-up, as in
    // the checksum tests.
    os2::SetOwnModuleFile(UPVELTA_RES);
  }
};

TEST_F(Resources, MessageTableHoldsIdsOneToThirtySix) {
  // The comparison is exact, down to double spaces, tabs and %s markers, so a text edited in the
  // resources must be edited here too. The scripts in the checksum tests quote messages 3, 4 and 5
  // and need the same change.
  struct Message {
    ULONG id;
    const char* text;
  } const messages[] = {
      {1, "Stepwright"},
      {2,
       "Command Line Help.\tNOCHECKSUM - skip Application Integrity Verification.\tNOUSER - automatic upgrade mode."},
      {3, "Verifying application integrity. Please wait."},
      {4, "This executable failed integrity verification. It is unusable."},
      {5, "Unable to open this executable for verificaion. Exiting."},
      {6, "Quarn Velta is running.  Please close it before pressing OK to continue."},
      {7, "Unable to open log file UPGRADE.LOG. Exiting."},
      {8, "Unable to find the Quarn Velta program files. Using default directory."},
      {9, "Unable to find the Quarn Velta data files.  Using default directory."},
      {10, "CreateDialog() failed.  Exiting."},
      {11, "Next"},
      {12, "Back"},
      {13, "Close"},
      {14, "Welcome to the Quarn Velta Stepwright."},
      {15, "Velta program files have been found in:"},
      {16, "and Velta data files have been found in:"},
      {17, "Press Next to begin upgrading Velta, press Close to exit Installer."},
      {18, "Invalid Program directory"},
      {19, "Invalid Data directory"},
      {20, "Identifying the installed release of Velta."},
      {21, "Identified Release %s. Press Next to begin upgrading to Release %s"},
      {22, "Identified Release %s. Press Next to begin reverting to Release %s"},
      {23, "Installer did not find the correct version of Velta in %s.  Please check to ensure this is the correct "
           "directory. See the file UPGRADE.LOG for more information."},
      {24, "Upgrading Velta..."},
      {25, "Reverting Velta..."},
      {26, "Upgrading Templates..."},
      {27, "Current file:"},
      {28, "Total:"},
      {29, "There are no version resources in this executable. It is either corrupt or built wrong."},
      {30, "There is insufficent disk space available on %s.  You need %s Kbytes, but have only %s Kbytes."},
      {31, "Failed to upgrade Velta.  See the file UPGRADE.LOG for more information."},
      {32, "Failed to upgrade Templates. See the file UPGRADE.LOG for more information."},
      {33, "Congratulations, you have successfully upgraded this product."},
      {34, "Congratulations, you have successfully reverted this product."},
      {35, "If you abort now your Velta installation will be unchanged.  Are you sure you want to abort?"},
      {36, "Aborted by user."},
  };
  for (const auto& m : messages) {
    // The buffer has to hold the longest message with its terminating zero, so 255 characters is
    // the limit. A longer one would come back cut off and fail the length check below.
    char buf[256];
    const LONG n = WinLoadString(hab, NULLHANDLE, m.id, sizeof buf, buf);
    // WinLoadString returns the length without the terminating zero, which is why it can be
    // compared with strlen.
    EXPECT_EQ(n, LONG(std::strlen(m.text))) << m.id;
    EXPECT_STREQ(buf, m.text) << m.id;
  }
  char buf[256];
  // Strings are stored in bundles of sixteen, so these ids cover two kinds of absence. 0 shares a
  // bundle with 1 to 15, and 37, 38 and 47 share one with 32 to 36 (47 / 16 = 36 / 16 = 2): the
  // bundle exists but the slot is empty. 101 falls in bundle range 96 to 111, where the table has
  // no message at all. String 0 must stay free because a package carries its release label there.
  for (const ULONG absent : {0u, 37u, 38u, 47u, 101u})
    EXPECT_EQ(WinLoadString(hab, NULLHANDLE, absent, sizeof buf, buf), 0) << absent;
  ULONG size = 0;
  EXPECT_EQ(DosQueryResourceSize(NULLHANDLE, RT_POINTER, 1, &size), ULONG(NO_ERROR));
  EXPECT_GT(size, 0u);
}

// The style bits of both templates: frames, tab stops, word wrapping,
// centring, and the texts that stand until the program replaces them.
TEST_F(Resources, DialogTemplatesCarryTheirStyles) {
  // Parsing comes before DosFreeResource because the parser reads the bytes at p. The checks are
  // EXPECT, as ASSERT cannot be used in a lambda that returns a value; a template that fails to
  // parse comes back default-constructed, so the caller never dereferences an empty optional.
  auto Template = [](ULONG id) {
    ULONG size = 0;
    PVOID p = nullptr;
    EXPECT_EQ(DosQueryResourceSize(NULLHANDLE, RT_DIALOG, id, &size), ULONG(NO_ERROR)) << id;
    EXPECT_EQ(DosGetResource(NULLHANDLE, RT_DIALOG, id, &p), ULONG(NO_ERROR)) << id;
    auto dlg = os2::res::ParseDialogTemplate({static_cast<const uint8_t*>(p), size});
    DosFreeResource(p);
    EXPECT_TRUE(dlg) << id;
    return dlg.value_or(os2::res::DialogTemplate{});
  };
  constexpr uint32_t kFrame = WS_VISIBLE | FS_DLGBORDER, kTitled = FCF_TITLEBAR | FCF_SYSMENU | FCF_DLGBORDER;
  constexpr uint32_t kButton = WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;
  constexpr uint32_t kEntry = WS_TABSTOP | ES_MARGIN | ES_AUTOSCROLL;
  constexpr uint32_t kWrapped = SS_TEXT | DT_WORDBREAK;
  // A style bit named in neither mask is not checked, while ctlData is compared whole. For item
  // 1003, the wrapping bits must be present and WS_VISIBLE absent: it wraps its text but starts
  // hidden.
  struct Item {
    uint16_t id;
    uint32_t set, clear, ctlData;  // style bits that must be set and clear
    const char* text;              // nullptr: not checked
  };
  // The first entry of each dialog is its frame and the rest are its controls, in template order.
  // Order matters because entries are matched by index: dialog 400 has 17 entries, a frame and 16
  // controls.
  const struct {
    ULONG id;
    std::vector<Item> items;
  } dialogs[] = {
      {400,
       {{100, kFrame, WS_SAVEBITS, kTitled, nullptr},
        {1001, kButton, 0, 0, nullptr},
        {1002, kButton, 0, 0, nullptr},
        {1025, kButton, 0, 0, nullptr},
        {1003, kWrapped, WS_VISIBLE, 0, nullptr},
        {1004, kWrapped, WS_VISIBLE, 0, nullptr},
        {1005, kEntry, WS_VISIBLE, 0, nullptr},
        {1007, kWrapped, WS_VISIBLE, 0, nullptr},
        {1008, kEntry, WS_VISIBLE, 0, nullptr},
        {1010, kWrapped, WS_VISIBLE, 0, nullptr},
        {1, WS_VISIBLE | SS_ICON, 0, 0, nullptr},
        {1011, WS_VISIBLE | SS_TEXT, DT_WORDBREAK, 0, nullptr},
        {1012, kWrapped, WS_VISIBLE, 0, nullptr},
        {1015, kWrapped, WS_VISIBLE, 0, nullptr},
        {1016, kWrapped, WS_VISIBLE, 0, nullptr},
        {1013, SS_TEXT, WS_VISIBLE | DT_WORDBREAK, 0, nullptr},
        {1014, SS_TEXT, WS_VISIBLE | DT_WORDBREAK, 0, nullptr}}},
      {401,
       {{101, kFrame | WS_CLIPSIBLINGS | WS_SAVEBITS, 0, 0, ""},
        {1002, WS_VISIBLE | kWrapped | DT_CENTER, 0, 0, "Checksum Dialog"},
        {1001, WS_VISIBLE | SS_TEXT, DT_WORDBREAK, 0, ""},
        {1025, kButton, 0, 0, "Cancel"}}},
  };
  for (const auto& d : dialogs) {
    const auto dlg = Template(d.id);
    EXPECT_EQ(dlg.codepage, 437) << d.id;
    // This must be an ASSERT: the loop indexes the parsed items by the expected count, and a
    // shorter list would be read past its end.
    ASSERT_EQ(dlg.items.size(), d.items.size()) << d.id;
    for (std::size_t i = 0; i < d.items.size(); ++i) {
      const auto& want = d.items[i];
      const auto& got = dlg.items[i];
      EXPECT_EQ(got.id, want.id) << d.id << " item " << i;
      // Comparing with the whole mask demands every bit in it; a plain non-zero test would pass
      // with just one of them.
      EXPECT_EQ(got.flStyle & want.set, want.set) << d.id << "/" << want.id;
      EXPECT_EQ(got.flStyle & want.clear, 0u) << d.id << "/" << want.id;
      EXPECT_EQ(got.flCtlData, want.ctlData) << d.id << "/" << want.id;
      if (want.text) {
        EXPECT_EQ(got.text, want.text) << d.id << "/" << want.id;
      }
    }
  }
}

// Dialog 400 as laid out in its template, read once it is on screen.
TEST_F(Resources, WizardItemsStandWhereTheTemplateSays) {
  // The dialog procedure is passed as a plain function pointer, so the lambda can capture nothing
  // and reports through a static. It is reset by assignment because a static's initialiser would
  // not run again if the test were repeated in one process.
  static bool checked;
  checked = false;
  auto proc = [](HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) -> MRESULT {
    // Measuring waits for a posted message, since WM_INITDLG arrives before the dialog is shown
    // and its items would not yet count as visible. WM_INITDLG itself still goes on to the default
    // procedure.
    if (msg == WM_INITDLG) WinPostMsg(hwnd, WM_USER, MPVOID, MPVOID);
    if (msg != WM_USER) return WinDefDlgProc(hwnd, msg, mp1, mp2);
    struct Item {
      ULONG id;
      const char* cls;
      LONG x, y, cx, cy;
      bool visible;
    } const items[] = {
        {1001, WC_BUTTON, 39, 17, 40, 14, true},  {1002, WC_BUTTON, 79, 17, 40, 14, true},
        {1025, WC_BUTTON, 130, 17, 40, 14, true}, {1003, WC_STATIC, 7, 139, 188, 16, false},
        {1004, WC_STATIC, 7, 128, 193, 8, false}, {1005, WC_ENTRYFIELD, 7, 115, 152, 8, false},
        {1007, WC_STATIC, 7, 98, 204, 8, false},  {1008, WC_ENTRYFIELD, 7, 85, 150, 8, false},
        {1010, WC_STATIC, 7, 59, 199, 16, false}, {1, WC_STATIC, 7, 14, 20, 16, true},
        {1011, WC_STATIC, 10, 2, 20, 8, true},    {1012, WC_STATIC, 7, 129, 205, 30, false},
        {1015, WC_STATIC, 7, 98, 154, 8, false},  {1016, WC_STATIC, 7, 73, 151, 8, false},
        {1013, WC_STATIC, 7, 85, 152, 8, false},  {1014, WC_STATIC, 7, 59, 151, 8, false},
    };
    SWP swp;
    WinQueryWindowPos(hwnd, &swp);
    // Expected pixels are converted from dialog units here, so no pixel size is written into the
    // test.
    EXPECT_EQ(swp.cx, os2::DialogUnitsToPixelsX(215));
    EXPECT_EQ(swp.cy, os2::DialogUnitsToPixelsY(165));
    for (const auto& item : items) {
      const HWND h = WinWindowFromID(hwnd, item.id);
      EXPECT_NE(h, NULLHANDLE) << item.id;
      WinQueryWindowPos(h, &swp);
      EXPECT_EQ(swp.x, os2::DialogUnitsToPixelsX(item.x)) << item.id;
      EXPECT_EQ(swp.y, os2::DialogUnitsToPixelsY(item.y)) << item.id;
      EXPECT_EQ(swp.cx, os2::DialogUnitsToPixelsX(item.cx)) << item.id;
      EXPECT_EQ(swp.cy, os2::DialogUnitsToPixelsY(item.cy)) << item.id;
      EXPECT_EQ(bool(WinIsWindowVisible(h)), item.visible) << item.id;
      EXPECT_TRUE(WinIsWindowEnabled(h)) << item.id;
    }
    // Set only after the loop, this shows that the measurements were made; without it, a dialog
    // that ended with 0 before WM_USER arrived would pass unmeasured.
    checked = true;
    WinDismissDlg(hwnd, 0);
    return MRFROMLONG(0);
  };
  EXPECT_EQ(WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, proc, NULLHANDLE, 400, nullptr), 0u);
  EXPECT_TRUE(checked);
}

// Dialog 401: the gauge over the placeholder covers Cancel until it is
// hidden again.
TEST_F(Resources, IntegrityGaugeCoversCancelUntilHidden) {
  ASSERT_TRUE(ggRegisterGasGauge(hab));
  // Static for the same reason as above: the procedure cannot capture the loop variable, so each
  // round stores its choice here before opening the dialog.
  static bool hideGauge;
  auto proc = [](HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) -> MRESULT {
    if (msg == WM_INITDLG) {
      const HWND gauge = ggReplaceWithGauge(hwnd, 1001);
      WinShowWindow(gauge, !hideGauge);
      return MRFROMLONG(FALSE);
    }
    // Only a press that really reaches Cancel ends the dialog with 0, which sets it apart from the
    // DID_ERROR expected when the press is refused.
    if (msg == WM_COMMAND && SHORT1FROMMP(mp1) == 1025) {
      WinDismissDlg(hwnd, 0);
      return MRFROMLONG(0);
    }
    return WinDefDlgProc(hwnd, msg, mp1, mp2);
  };
  // The same script runs twice. With the gauge shown, pressing 1025 fails and the dialog ends with
  // DID_ERROR; with it hidden, the press gets through and the result is 0.
  for (const bool hidden : {false, true}) {
    hideGauge = hidden;
    auto script = std::make_shared<display::Scripted>("expect-text 1002 \"Checksum Dialog\"\npress 1025\n");
    os2::SetDisplay(script);
    EXPECT_EQ(WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, proc, NULLHANDLE, 401, nullptr), hidden ? 0u : ULONG(DID_ERROR));
    if (hidden) {
      EXPECT_TRUE(script->Complete()) << script->Transcript();
    } else {
      // Exactly one failure means the expect-text step passed and only the press was refused. The
      // ASSERT also protects the index into the list on the next line.
      ASSERT_EQ(script->Failures().size(), 1u) << script->Transcript();
      EXPECT_NE(script->Failures()[0].find("push button 1025 is covered"), std::string::npos);
      // The gauge draws 0% because this procedure sends it neither a range nor a position.
      EXPECT_NE(script->Transcript().find("GASGAUGE 8888 \"\" drawn \"0%\""), std::string::npos)
          << script->Transcript();
    }
  }
}

}  // namespace
