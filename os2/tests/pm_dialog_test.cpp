// Modal dialogs from templates and message boxes, driven by the scripted
// display; the string table.
#include <cstring>
#include <vector>

#include "display/scripted.h"
#include "os2/tests/pm_fixture.h"

namespace {

using os2test::PmTest;
using os2test::ResourceModule;

// What SampleProc saw and measured, kept in a global because a window procedure is a plain
// function pointer with no state of its own. visibleAfterDismiss starts as true, so the check that
// the dialog was hidden passes only if the OK branch really ran.
struct DialogLog {
  std::vector<ULONG> messages;
  std::string entryAtOk;
  bool visibleAfterDismiss = true;
  int laterMessages = 0;  // handled after the dialog was dismissed
} gLog;

// Dialog 300's procedure: OK reads the entry field, dismisses with 7 and
// goes on working; Cancel dismisses with 2; WM_USER + 5 counts.
MRESULT SampleProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  // Logged before the switch, so messages passed on to the default procedure are recorded too. An
  // empty log therefore proves that the procedure was never called.
  gLog.messages.push_back(msg);
  switch (msg) {
    case WM_INITDLG: WinSetDlgItemText(hwnd, 30, "Ready"); return MRFROMLONG(FALSE);
    case WM_COMMAND:
      if (SHORT1FROMMP(mp1) == 10) {
        char buf[256];
        WinQueryDlgItemText(hwnd, 20, sizeof buf, buf);
        gLog.entryAtOk = buf;
        // 7 is no button's id: the default procedure would have dismissed with 10, so a result of
        // 7 can only come from here.
        WinDismissDlg(hwnd, 7);
        gLog.visibleAfterDismiss = WinIsWindowVisible(hwnd);
        // Still handled: the dismissal waits for this message to end.
        WinSendMsg(hwnd, WM_USER + 5, MPVOID, MPVOID);
        // A posted message stays queued until the current one returns, and by then the dismissal
        // has ended the dialog's loop. Were it handled, laterMessages would be 2.
        WinPostMsg(hwnd, WM_USER + 5, MPVOID, MPVOID);  // never handled
      } else if (SHORT1FROMMP(mp1) == 11) {
        WinDismissDlg(hwnd, DID_CANCEL);
      }
      // Commands end here instead of going on to WinDefDlgProc, which would dismiss the dialog
      // with the command's id.
      return MRFROMLONG(0);
    case WM_USER + 5: ++gLog.laterMessages; return MRFROMLONG(0);
    case WM_USER + 6: {  // a box from inside the dialog
      // The box asks while the dialog is still handling this message. Its answer goes into label
      // 30, where a later script step can check it.
      const ULONG answer = WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, "Really?", "Caption", 0, MB_YESNO);
      WinSetDlgItemText(hwnd, 30, answer == MBID_YES ? "yes" : answer == MBID_NO ? "no" : "error");
      return MRFROMLONG(0);
    }
    default: return WinDefDlgProc(hwnd, msg, mp1, mp2);
  }
}

// Installs dialog 300 for each test. A test that needs input calls Script before Run, as the
// dialog takes its steps from the display set at that time.
class Dialogs : public PmTest {
 protected:
  void SetUp() override {
    PmTest::SetUp();
    // The log is global and outlives a test, so each test starts with a fresh one. Several runs
    // inside one test still add to the same log.
    gLog = DialogLog{};
    module.AddDialog(300, os2test::SampleDialog());
    module.Install();
  }
  // The script is shared with the layer, so the test can still ask for Complete, Failures and
  // Transcript after the dialog has ended.
  std::shared_ptr<display::Scripted> Script(std::string_view text) {
    auto script = std::make_shared<display::Scripted>(text);
    os2::SetDisplay(script);
    return script;
  }
  ULONG Run(PFNWP proc = SampleProc) { return WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, proc, 0, 300, nullptr); }
  ResourceModule module;
};

TEST_F(Dialogs, TypedTextAndPressReachTheProcedureAndDismissalWaitsForTheMessageInHand) {
  auto script = Script("expect-dialog 300\n"
                       "expect-text 30 \"Ready\"\n"
                       "type 20 \"C:\\VELTA\"\n"
                       "press 10\n");
  EXPECT_EQ(Run(), 7u);
  EXPECT_TRUE(script->Complete()) << script->Transcript();
  EXPECT_EQ(gLog.entryAtOk, "C:\\VELTA");
  EXPECT_FALSE(gLog.visibleAfterDismiss);  // hidden at once
  EXPECT_EQ(gLog.laterMessages, 1);        // the sent one only
  // front and back on an empty vector are undefined, so the test stops here if nothing was logged.
  ASSERT_FALSE(gLog.messages.empty());
  EXPECT_EQ(gLog.messages.front(), ULONG(WM_INITDLG));
  // WM_DESTROY as the last entry shows that the window was destroyed before WinDlgBox returned.
  EXPECT_EQ(gLog.messages.back(), ULONG(WM_DESTROY));
}

TEST_F(Dialogs, ItemsArePlacedInPixelsFromDialogUnits) {
  HWND seen = NULLHANDLE;
  // A lambda converts to a window procedure only if it captures nothing, so it reaches the local
  // handle through a static pointer, set anew on each run.
  static HWND* out;
  out = &seen;
  auto proc = [](HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) -> MRESULT {
    if (msg == WM_INITDLG) {
      *out = hwnd;
      SWP swp;
      WinQueryWindowPos(WinWindowFromID(hwnd, 20), &swp);
      EXPECT_EQ(swp.x, 15);  // 10 x units of 1.5 pixels
      EXPECT_EQ(swp.y, 60);  // 40 y units
      // At 1.5 pixels a unit, 150 by 12 pixels are 100 by 8 units.
      EXPECT_EQ(swp.cx, 150);
      EXPECT_EQ(swp.cy, 12);
      WinQueryWindowPos(hwnd, &swp);
      EXPECT_EQ(swp.cx, 240);
      EXPECT_EQ(swp.cy, 150);
      char title[32];
      WinQueryWindowText(hwnd, sizeof title, title);
      EXPECT_STREQ(title, "Sample");
      EXPECT_FALSE(WinIsWindowEnabled(WinWindowFromID(hwnd, 99)));
      // Dismissing during WM_INITDLG ends the dialog before it needs any input, which is why this
      // test sets no script.
      WinDismissDlg(hwnd, 3);
      return MRFROMLONG(FALSE);
    }
    return WinDefDlgProc(hwnd, msg, mp1, mp2);
  };
  EXPECT_EQ(Run(proc), 3u);
  EXPECT_NE(seen, NULLHANDLE);
  EXPECT_EQ(WinWindowFromID(seen, 20), NULLHANDLE);  // the dialog is gone
}

// The default dialog procedure ends the dialog with any command's id.
TEST_F(Dialogs, DefaultProcedureDismissesWithTheCommand) {
  auto script = Script("press 11\n");
  // The result is the button's own id. SampleProc would have turned the same press into
  // DID_CANCEL.
  EXPECT_EQ(Run(WinDefDlgProc), 11u);
  EXPECT_TRUE(script->Complete()) << script->Transcript();
}

TEST_F(Dialogs, MissingOrDamagedTemplatesFail) {
  EXPECT_EQ(WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, SampleProc, 0, 301, nullptr), ULONG(DID_ERROR));
  EXPECT_EQ(WinGetLastError(hab), ULONG(PMERR_RESOURCE_NOT_FOUND));

  ResourceModule damaged;
  auto bytes = *os2::res::WriteDialogTemplate(os2test::SampleDialog());
  bytes.resize(bytes.size() - 1);  // the last text runs past the end
  damaged.Add(RT_DIALOG, 300, bytes);
  auto unknownClass = os2test::SampleDialog();
  // This template is well formed and fails only because no window class has the name.
  unknownClass.items[1].className = "NOSUCHCLASS";
  damaged.AddDialog(302, unknownClass);
  // From here on, id 300 is the cut template and no longer the fixture's good one.
  damaged.Install();
  EXPECT_EQ(Run(), ULONG(DID_ERROR));
  EXPECT_EQ(WinGetLastError(hab), ULONG(PMERR_INVALID_TEMPLATE));
  EXPECT_EQ(WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, SampleProc, 0, 302, nullptr), ULONG(DID_ERROR));
  // None of the three failed runs sent the procedure even a WM_INITDLG.
  EXPECT_TRUE(gLog.messages.empty());
}

// What the person cannot do makes the step fail and the dialog end.
TEST_F(Dialogs, PressOrTypeOutOfReachFails) {
  // The id must belong to a control of the right kind: 10 is a push button, so typing into it
  // fails. A button that exists but lies under another window, such as 12, cannot be pressed
  // either.
  struct Case {
    const char* step;
    const char* why;
  } const cases[] = {
      {"press 31", "has no push button 31"},
      {"press 12", "push button 12 is covered by another window"},
      {"type 10 \"x\"", "has no entry field 10"},
      {"press 99", "has no push button 99"},
  };
  for (const auto& c : cases) {
    auto script = Script(std::string(c.step) + "\n");
    EXPECT_EQ(Run(), ULONG(DID_ERROR)) << c.step;
    // The first failed step ends the dialog, so there is exactly one failure; the assertion also
    // guards the index below.
    ASSERT_EQ(script->Failures().size(), 1u) << c.step;
    EXPECT_NE(script->Failures()[0].find(c.why), std::string::npos) << script->Failures()[0];
  }
  auto disabled = [](HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) -> MRESULT {
    if (msg == WM_INITDLG) WinEnableWindow(WinWindowFromID(hwnd, 10), FALSE);
    return WinDefDlgProc(hwnd, msg, mp1, mp2);
  };
  // The first step passes and only the press fails, which leaves one failure.
  auto script = Script("expect-disabled 10\npress 10\n");
  EXPECT_EQ(Run(disabled), ULONG(DID_ERROR));
  ASSERT_EQ(script->Failures().size(), 1u);
  EXPECT_NE(script->Failures()[0].find("push button 10 is disabled"), std::string::npos);
}

TEST_F(Dialogs, RunningOutOfScriptEndsTheDialogWithAnError) {
  // The text is typed, but no step dismisses the dialog. It ends with an error instead of waiting
  // for ever.
  auto script = Script("type 20 \"abc\"\n");
  EXPECT_EQ(Run(), ULONG(DID_ERROR));
  ASSERT_EQ(script->Failures().size(), 1u);
  EXPECT_NE(script->Failures()[0].find("dialog 300 waits for the person"), std::string::npos);
  // Afterwards nothing is answered, and nothing waits.
  EXPECT_EQ(Run(), ULONG(DID_ERROR));
  EXPECT_EQ(WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, "t", "c", 0, MB_OK), ULONG(MBID_ERROR));
}

TEST_F(Dialogs, QuitRequestEndsTheDialogAsCancelAndStaysQueued) {
  auto script = Script("quit\n");
  EXPECT_EQ(Run(), ULONG(DID_CANCEL));
  QMSG q;
  // PM_NOREMOVE leaves WM_QUIT in the queue, because the box below must still find it there to
  // close as Cancel.
  ASSERT_TRUE(WinPeekMsg(hab, &q, NULLHANDLE, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(q.msg, ULONG(WM_QUIT));
  // A box that comes up while the session ends closes as Cancel.
  EXPECT_EQ(WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, "t", "c", 0, MB_OKCANCEL), ULONG(MBID_CANCEL));
  EXPECT_TRUE(script->Complete());
}

TEST_F(Dialogs, MessageBoxAnswersComeFromTheScript) {
  // Quoted text need only be part of the box's text, and button names match without case: "cancel"
  // presses Cancel.
  struct Case {
    const char* script;
    ULONG style;
    ULONG result;
    bool failed;
  } const cases[] = {
      {"box OK\n", MB_OK | MB_ERROR, MBID_OK, false},
      {"box \"Invalid Program\" OK\n", MB_OK | MB_ERROR, MBID_OK, false},
      {"box cancel\n", MB_OKCANCEL, MBID_CANCEL, false},
      {"box CANCEL\n", MB_OK, MBID_ERROR, true},  // not a button of this box
      {"box \"Something else\" OK\n", MB_OK, MBID_ERROR, true},
      {"press 10\n", MB_OK, MBID_ERROR, true},  // the script expected the dialog
      {"", MB_OK, MBID_ERROR, true},
  };
  for (const auto& c : cases) {
    auto script = Script(c.script);
    EXPECT_EQ(WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, "Invalid Program directory", "Stepwright", 0, c.style),
              c.result)
        << c.script;
    EXPECT_EQ(!script->Failures().empty(), c.failed) << c.script;
    // The box is written to the transcript even when the script has no valid answer for it.
    EXPECT_NE(script->Transcript().find("box \"Invalid Program directory\" caption \"Stepwright\""), std::string::npos);
  }
}

TEST_F(Dialogs, BoxInsideADialogChecksThePageBeneathThenAnswers) {
  auto proc = [](HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) -> MRESULT {
    // Posted, not sent: a sent message would bring up the box before SampleProc has set label 30
    // to "Ready", which the first step expects.
    if (msg == WM_INITDLG) WinPostMsg(hwnd, WM_USER + 6, MPVOID, MPVOID);
    return SampleProc(hwnd, msg, mp1, mp2);
  };
  auto script = Script("expect-text 30 \"Ready\"\n"
                       "box \"Really\" NO\n"
                       "expect-text 30 \"no\"\n"
                       "press 11\n");
  EXPECT_EQ(Run(proc), ULONG(DID_CANCEL));
  EXPECT_TRUE(script->Complete()) << script->Transcript();
}

// The dialog manager's focus: a press on OK disables it and posts work.
// The work finds the focus moved on to Cancel, and the page with it and
// the label's new text already reported; it then hides Cancel and enables
// OK again, and the focus goes back to OK.
TEST_F(Dialogs, FocusMovesOnFromADisabledControlAndComesBack) {
  // Static so that the captureless procedure can reach them, and reset below because they keep
  // their values if the test is repeated.
  static HWND focusAtWork;
  static std::string transcriptAtWork;
  static display::Scripted* script;
  focusAtWork = NULLHANDLE;
  transcriptAtWork.clear();
  auto proc = [](HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) -> MRESULT {
    if (msg == WM_COMMAND && SHORT1FROMMP(mp1) == 10) {
      WinEnableWindow(WinWindowFromID(hwnd, 10), FALSE);
      WinSetDlgItemText(hwnd, 30, "Working");
      // Posting lets the dialog manager move the focus and report the page between this message
      // and the work. A sent message would run before either.
      WinPostMsg(hwnd, WM_USER + 7, MPVOID, MPVOID);
      return MRFROMLONG(0);
    }
    if (msg == WM_USER + 7) {
      // Both snapshots are taken before the work changes the controls again.
      focusAtWork = WinQueryFocus(HWND_DESKTOP);
      transcriptAtWork = script->Transcript();
      // Cancel holds the focus at this point, so hiding it makes the focus move; OK is enabled
      // next and can take it.
      WinShowWindow(WinWindowFromID(hwnd, 11), FALSE);
      WinEnableWindow(WinWindowFromID(hwnd, 10), TRUE);
      return MRFROMLONG(0);
    }
    return SampleProc(hwnd, msg, mp1, mp2);
  };
  auto scripted = Script("press 10\nexpect-focus 10\nquit\n");
  // Set before Run because the procedure reads the transcript through it; the shared pointer keeps
  // the script alive.
  script = scripted.get();
  Run(proc);
  EXPECT_TRUE(scripted->Complete()) << scripted->Transcript();
  ASSERT_NE(focusAtWork, NULLHANDLE);
  // Cut at the press, so that the page reported before it cannot satisfy the searches below.
  const std::string atWork = transcriptAtWork.substr(transcriptAtWork.find("> press 10"));
  EXPECT_NE(atWork.find("  button 10 \"~OK\" disabled\n  button 11 \"Cancel\" focus\n"), std::string::npos)
      << transcriptAtWork;
  EXPECT_NE(atWork.find("text 30 \"Working\""), std::string::npos) << transcriptAtWork;
}

// A box lets waiting messages through before it asks.
TEST_F(Dialogs, BoxDispatchesWhatWaitsFirst) {
  auto script = Script("box OK\n");
  static int handled;
  handled = 0;
  ASSERT_TRUE(WinRegisterClass(
      hab, "COUNTER",
      [](HWND h, ULONG m, MPARAM a, MPARAM b) -> MRESULT {
        if (m == WM_USER) ++handled;
        return WinDefWindowProc(h, m, a, b);
      },
      0, 0));
  const HWND w = WinCreateWindow(HWND_DESKTOP, "COUNTER", "", 0, 0, 0, 1, 1, NULLHANDLE, HWND_TOP, 1, nullptr, nullptr);
  // The test runs no message loop of its own, so only the box can dispatch this message.
  WinPostMsg(w, WM_USER, MPVOID, MPVOID);
  EXPECT_EQ(WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, "t", "c", 0, MB_OK), ULONG(MBID_OK));
  EXPECT_EQ(handled, 1);
}

// ---- Strings -------------------------------------------------------------

class Strings : public PmTest {
 protected:
  void SetUp() override {
    PmTest::SetUp();
    // A bundle holds 16 strings and id n lies in bundle n / 16 + 1: 15 is the last slot of bundle
    // 1, 16 the first of bundle 2, and 40 falls in bundle 3.
    module.AddStrings(
        {{1, "Stepwright"}, {15, "end of bundle 1"}, {16, "start of bundle 2"}, {17, ""}, {40, std::string(300, 'x')}});
    module.Install();
  }
  ResourceModule module;
};

// A display that keeps every page it hears of, presses 10 and then 11.
class PageRecorder final : public os2::Display {
 public:
  void DialogStarted(const os2::DialogView&) override {}
  void PageChanged(const os2::DialogView& dialog) override { pages.push_back(dialog); }
  void DialogEnded(const os2::DialogView&, ULONG) override {}
  ULONG AnswerMessageBox(const os2::MessageBoxView&, os2::Desktop&) override { return MBID_ERROR; }
  void MessageBoxEnded(const os2::MessageBoxView&, ULONG) override {}
  os2::Turn Poll(os2::Waiting waiting, os2::Desktop& d) override {
    desktop = &d;
    if (waiting == os2::Waiting::WhileBusy) return os2::Turn::Nothing;
    std::string why;
    return d.Press(presses++ == 0 ? 10 : 11, why) ? os2::Turn::Acted : os2::Turn::GaveUp;
  }
  std::vector<os2::DialogView> pages;
  os2::Desktop* desktop = nullptr;
  int presses = 0;
};

// Work that changes one thing a page shows at a time, reading its queue
// after each (as the run does once per file): every change, whatever its
// kind, is heard of as a page, and the page heard of is the dialog as it
// stands, though a page is made again only from the items that changed.
std::shared_ptr<PageRecorder> gRecorder;
std::vector<std::string> gPageFaults;

TEST_F(Dialogs, EveryKindOfChangeReachesThePageAsItStands) {
  gRecorder = std::make_shared<PageRecorder>();
  gPageFaults.clear();
  os2::SetDisplay(gRecorder);
  auto proc = [](HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) -> MRESULT {
    if (msg != WM_COMMAND || SHORT1FROMMP(mp1) != 10) return WinDefDlgProc(hwnd, msg, mp1, mp2);
    const HWND label = WinWindowFromID(hwnd, 30), ok = WinWindowFromID(hwnd, 10);
    struct Change {
      const char* what;
      void (*make)(HWND dlg, HWND label, HWND ok);
    } const changes[] = {
        {"text", [](HWND dlg, HWND, HWND) { WinSetDlgItemText(dlg, 30, "file 1"); }},
        {"hidden text", [](HWND dlg, HWND, HWND) { WinSetDlgItemText(dlg, 31, "not painted"); }},
        {"disabled", [](HWND, HWND, HWND ok) { WinEnableWindow(ok, FALSE); }},
        {"enabled", [](HWND, HWND, HWND ok) { WinEnableWindow(ok, TRUE); }},
        {"hidden", [](HWND, HWND label, HWND) { WinShowWindow(label, FALSE); }},
        {"shown", [](HWND, HWND label, HWND) { WinShowWindow(label, TRUE); }},
        {"moved", [](HWND, HWND label, HWND) { WinSetWindowPos(label, NULLHANDLE, 12, 90, 0, 0, SWP_MOVE); }},
        {"sized", [](HWND, HWND label, HWND) { WinSetWindowPos(label, NULLHANDLE, 0, 0, 60, 12, SWP_SIZE); }},
        {"raised", [](HWND, HWND, HWND ok) { WinSetWindowPos(ok, HWND_TOP, 0, 0, 0, 0, SWP_ZORDER); }},
        {"focused", [](HWND dlg, HWND, HWND) { WinSetFocus(HWND_DESKTOP, WinWindowFromID(dlg, 11)); }},
        {"covered", [](HWND, HWND label,
                       HWND) { WinSetWindowPos(label, NULLHANDLE, 155, 110, 0, 0, SWP_MOVE); }},  // under label 32
        {"retitled", [](HWND dlg, HWND, HWND) { WinSetWindowText(dlg, "Sample 2"); }},
        {"drawn",
         [](HWND, HWND label, HWND) {
           RECTL r;
           const HPS hps = WinBeginPaint(label, NULLHANDLE, &r);
           POINTL at{1, 1};
           GpiCharStringAt(hps, &at, 5, "extra");
           WinEndPaint(hps);
         }},
    };
    for (const Change& c : changes) {
      const std::size_t before = gRecorder->pages.size();
      c.make(hwnd, label, ok);
      QMSG q;
      while (WinPeekMsg(WinInitialize(0), &q, NULLHANDLE, 0, 0, PM_NOREMOVE) && q.msg != WM_QUIT) {
        WinGetMsg(WinInitialize(0), &q, NULLHANDLE, 0, 0);
        WinDispatchMsg(WinInitialize(0), &q);
      }
      if (gRecorder->pages.size() != before + 1)
        gPageFaults.push_back(std::string(c.what) + ": " + std::to_string(gRecorder->pages.size() - before) + " pages");
      else if (gRecorder->pages.back() != *gRecorder->desktop->View(hwnd))
        gPageFaults.push_back(std::string(c.what) + ": the page is not the dialog as it stands");
    }
    return MRFROMLONG(0);
  };
  EXPECT_EQ(Run(proc), 11u);
  EXPECT_TRUE(gPageFaults.empty()) << ::testing::PrintToString(gPageFaults);
  ASSERT_FALSE(gRecorder->pages.empty());
  const os2::ItemView* label = gRecorder->pages.back().Item(30);
  ASSERT_TRUE(label);
  EXPECT_TRUE(label->covered);  // the move under label 32 took
  EXPECT_EQ(label->drawnText.back(), "extra");
  gRecorder.reset();
}

TEST_F(Strings, LoadStringCopiesCutsAndTerminates) {
  // cchMax counts the terminating zero, while the result does not: with 5, "Stepwright" gives
  // "Step" and 4.
  struct Case {
    ULONG id;
    LONG cchMax;
    LONG copied;
    std::string text;
  } const cases[] = {
      {1, 256, 10, "Stepwright"},
      {15, 256, 15, "end of bundle 1"},
      {16, 256, 17, "start of bundle 2"},
      {1, 5, 4, "Step"},
      {1, 1, 0, ""},
      {17, 256, 0, ""},                       // empty
      {2, 256, 0, ""},                        // unset slot
      {100, 256, 0, ""},                      // no such bundle
      {40, 256, 255, std::string(255, 'x')},  // a long text is cut
  };
  for (const auto& c : cases) {
    char buf[300];
    // The filler makes a missing terminator show up as trailing question marks in the comparison.
    std::memset(buf, '?', sizeof buf);
    EXPECT_EQ(WinLoadString(hab, NULLHANDLE, c.id, c.cchMax, buf), c.copied) << c.id << "/" << c.cchMax;
    EXPECT_EQ(std::string(buf), c.text) << c.id << "/" << c.cchMax;
  }
  char buf[4] = "abc";
  EXPECT_EQ(WinLoadString(hab, NULLHANDLE, 1, 0, buf), 0);
  EXPECT_STREQ(buf, "abc");  // no room: nothing written
}

TEST_F(Strings, DamagedBundleLosesTheSlotsItCuts) {
  ResourceModule damaged;
  container::StringTable table;
  table.Set(0, "first");
  table.Set(1, "second");
  // Bundle 1 holds ids 0 to 15, and it is added below under that same number.
  auto bytes = table.Bundles().at(1);
  bytes.resize(2 + 5 + 2 + 3);  // "second" is cut short
  damaged.Add(RT_STRING, 1, bytes);
  damaged.Install();
  char buf[256];
  EXPECT_EQ(WinLoadString(hab, NULLHANDLE, 0, sizeof buf, buf), 5);
  EXPECT_EQ(WinLoadString(hab, NULLHANDLE, 1, sizeof buf, buf), 0);
  // Id 2 lies behind the cut, so it comes back empty as well; the slot before the cut still loads.
  EXPECT_EQ(WinLoadString(hab, NULLHANDLE, 2, sizeof buf, buf), 0);
}

}  // namespace
