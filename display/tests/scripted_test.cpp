// The scripted display: its syntax, its transcript, steps taken while the
// program works, and failures that end waits instead of hanging.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "display/display.h"
#include "display/scripted.h"
#include "os2/tests/pm_fixture.h"
#include "os2/tests/testdir.h"

namespace {

using display::Scripted;
using os2test::PmTest;
using os2test::ResourceModule;

// Each faulty script must yield exactly one failure and never count as complete. The number 70000
// does not fit a 16-bit id and must be refused, not wrapped to 4464. The jump case shows that
// comments and blank lines count in the line number, while leading blanks are left out of the
// quoted step.
TEST(ScriptSyntax, AWrongLineIsAFailureAndTheScriptAnswersNothing) {
  struct Case {
    const char* script;
    const char* why;
  } const cases[] = {
      {"press\n", "line 1 (press): press needs one id"},
      {"press 70000\n", "press needs one id"},
      {"press ten\n", "press needs one id"},
      {"# fine\n\n  jump 3\n", "line 3 (jump 3): unknown step \"jump\""},
      {"type 1005 C:\\VELTA\n", "type needs an item id and a quoted text"},
      {"type 1005 \"C:\\VELTA\n", "a quoted text is not closed"},
      {"box MAYBE\n", "unknown answer \"MAYBE\""},
      {"box \"text\"\n", "unknown answer \"text\""},
      {"busy box OK\n", "a box step cannot be busy"},
      {"busy 0 press 1\n", "busy counts looks from 1"},
      {"busy 2\n", "busy needs a step"},
      {"quit now\n", "quit takes nothing more"},
      {"expect-title Stepwright\n", "expect-title needs one quoted text"},
  };
  for (const auto& c : cases) {
    Scripted script(c.script);
    // ASSERT leaves the test when the count is wrong, so the next line never indexes an empty
    // list.
    ASSERT_EQ(script.Failures().size(), 1u) << c.script;
    EXPECT_NE(script.Failures()[0].find(c.why), std::string::npos) << script.Failures()[0];
    EXPECT_FALSE(script.Complete());
  }
  // The accepted forms in one script: a comment, a blank line, a CR LF ending, an indented step, a
  // counted busy step, a box step naming its text and an answer in lower case.
  Scripted fine("# a comment\n\npress 1002\r\n  busy 3 press 1025\nbox \"Invalid\" ok\nexpect-text 1012 \"a b\"\n");
  EXPECT_TRUE(fine.Failures().empty());
}

// Dialog 300 (pm_fixture.h) with a procedure that works through five
// files when OK is pressed, reading its queue once per file as a long
// operation does, and ends with Cancel.
int gFilesDone;
// Files finished after Cancel was handled, including the one in hand when it came.
int gFilesAfterCancel;
bool gCancelled;

// One file of a long operation: its name in item 30, then the queue read
// as far as it holds messages.
void ShowFileAndReadQueue(HWND hwnd, int file) {
  WinSetDlgItemText(hwnd, 30, ("file " + std::to_string(file)).c_str());
  QMSG q;
  while (WinPeekMsg(WinInitialize(0), &q, NULLHANDLE, 0, 0, PM_NOREMOVE) && q.msg != WM_QUIT) {
    WinGetMsg(WinInitialize(0), &q, NULLHANDLE, 0, 0);
    WinDispatchMsg(WinInitialize(0), &q);
  }
}

MRESULT WorkProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  if (msg == WM_COMMAND && SHORT1FROMMP(mp1) == 11) {
    gCancelled = true;
    WinDismissDlg(hwnd, DID_CANCEL);
    return MRFROMLONG(0);
  }
  if (msg == WM_COMMAND && SHORT1FROMMP(mp1) == 10) {
    for (int file = 1; file <= 5; ++file) {
      ShowFileAndReadQueue(hwnd, file);
      ++gFilesDone;
      if (gCancelled) ++gFilesAfterCancel;
    }
    WinPostMsg(hwnd, WM_COMMAND, MPFROMSHORT(10), MPVOID);  // what would follow: never handled after Cancel
    return MRFROMLONG(0);
  }
  return WinDefDlgProc(hwnd, msg, mp1, mp2);
}

class ScriptedRun : public PmTest {
 protected:
  void SetUp() override {
    PmTest::SetUp();
    // The procedure has no object to keep its state in, so it uses globals, which would carry over
    // from one test to the next.
    gFilesDone = gFilesAfterCancel = 0;
    gCancelled = false;
    module.AddDialog(300, os2test::SampleDialog());
    module.Install();
  }
  // Must be called before the dialog runs, since it puts the script in place as the display. The
  // returned pointer lets the test read the failures and the transcript afterwards.
  std::shared_ptr<Scripted> Script(std::string_view text) {
    auto script = std::make_shared<Scripted>(text);
    os2::SetDisplay(script);
    return script;
  }
  ULONG Run() { return WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, WorkProc, 0, 300, nullptr); }
  ResourceModule module;
};

// Press 10 starts the work, and the step marked busy 3 is taken at the third look into the queue,
// during file 3. Files 3, 4 and 5 are then counted after Cancel, which gives the expected 3.
TEST_F(ScriptedRun, CloseDuringWorkEndsTheDialogOnceTheWorkIsDone) {
  auto script = Script("press 10\nbusy 3 press 11\n");
  EXPECT_EQ(Run(), ULONG(DID_CANCEL));
  EXPECT_TRUE(script->Complete()) << script->Transcript();
  EXPECT_EQ(gFilesDone, 5);         // the work ran to its end
  EXPECT_EQ(gFilesAfterCancel, 3);  // Cancel came while file 3 was in hand
  const std::string t = script->Transcript();
  EXPECT_NE(t.find("page 300 \"Sample\"\n"), std::string::npos) << t;
  EXPECT_NE(t.find("text 30 \"file 2\""), std::string::npos) << t;  // seen at a look into the queue
  EXPECT_NE(t.find("> busy 3 press 11\n"), std::string::npos) << t;
}

// A check that does not hold ends the waiting dialog with an error.
TEST_F(ScriptedRun, FailedChecksEndTheDialog) {
  struct Case {
    const char* step;
    const char* why;
  } const cases[] = {
      {"expect-dialog 400", "the active dialog is dialog 300"},
      {"expect-title \"Wizard\"", "the title reads \"Sample\""},
      {"expect-text 30 \"Nope\"", "it reads \"Label\""},
      {"expect-text 77 \"x\"", "dialog 300 has no item 77"},
      {"expect-hidden 30", "it is shown"},
      {"expect-shown 31", "it is hidden"},
      {"expect-disabled 10", "it is enabled"},
      {"expect-focus 11", "the focus is on item 10"},
  };
  // The press after each check would end the dialog with DID_CANCEL. DID_ERROR therefore shows
  // that the failed check stopped the script before that step.
  for (const auto& c : cases) {
    auto script = Script(std::string(c.step) + "\npress 11\n");
    EXPECT_EQ(Run(), ULONG(DID_ERROR)) << c.step;
    ASSERT_EQ(script->Failures().size(), 1u) << c.step;
    // The message is compared from its line number through the step as written to the reason, so
    // it must point a script's author to the right step.
    EXPECT_NE(script->Failures()[0].find(std::string("line 1 (") + c.step + "): " + c.why), std::string::npos)
        << script->Failures()[0];
  }
}

// A busy step needs a program at work. Here the dialog merely waits, so the step could never come
// due, and the script must end the dialog with an error instead of hanging.
TEST_F(ScriptedRun, BusyStepsAreNotTakenWhileTheProgramWaits) {
  auto script = Script("busy press 11\n");
  EXPECT_EQ(Run(), ULONG(DID_ERROR));
  ASSERT_EQ(script->Failures().size(), 1u);
  EXPECT_NE(script->Failures()[0].find("dialog 300 waits for the person; the program is not busy"), std::string::npos);
}

// The dialog ends normally at the first step, so nothing has failed yet when Run returns. Finish
// is what turns the leftover step into a failure and writes the closing line, hence the check on
// both sides of it.
TEST_F(ScriptedRun, ABusyStepThatIsNeverReachedFailsAtTheEnd) {
  auto script = Script("press 11\nbusy press 10\n");
  EXPECT_EQ(Run(), ULONG(DID_CANCEL));
  EXPECT_TRUE(script->Failures().empty());
  script->Finish();
  ASSERT_EQ(script->Failures().size(), 1u);
  EXPECT_NE(script->Failures()[0].find("line 2 (busy press 10): the program ended before this step"),
            std::string::npos);
  EXPECT_NE(script->Transcript().find("script FAILED\n"), std::string::npos);
}

// Compares the whole transcript, so order and spacing count too. Typing writes no page of its own:
// the new entry text appears in the page after press 10. The tab in the box text is written as \t,
// and the expect-focus step that holds leaves no line.
TEST_F(ScriptedRun, TranscriptShowsPagesBoxesAndTheEnd) {
  auto proc = [](HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) -> MRESULT {
    if (msg == WM_COMMAND && SHORT1FROMMP(mp1) == 10) {
      // Both changes are made before the box opens, so a single page ahead of the box line shows
      // them together.
      WinEnableWindow(WinWindowFromID(hwnd, 10), FALSE);
      WinShowWindow(WinWindowFromID(hwnd, 31), TRUE);
      WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, "Invalid\tdirectory", "Stepwright", 0, MB_OK | MB_ERROR);
      return MRFROMLONG(0);
    }
    return WinDefDlgProc(hwnd, msg, mp1, mp2);
  };
  // The focus cannot stay on the button that has been disabled: it moves on
  // to the next tab stop before the box comes up.
  auto script = Script("type 20 \"C:\\X\"\npress 10\nbox OK\nexpect-focus 11\npress 11\n");
  // This procedure leaves item 11 to the default one, which ends the dialog with the command's id,
  // so the result is 11 and not DID_CANCEL as with WorkProc.
  EXPECT_EQ(WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, proc, 0, 300, nullptr), 11u);
  script->Finish();
  const std::string expected = "dialog 300 started \"Sample\"\n"
                               "  text 32 \"Covering label\"\n"
                               "  button 10 \"~OK\" focus\n"
                               "  button 11 \"Cancel\"\n"
                               "  entry 20 \"\"\n"
                               "  text 30 \"Label\"\n"
                               "  button 12 \"Under\" covered\n"
                               "> type 20 \"C:\\X\"\n"
                               "> press 10\n"
                               "page 300 \"Sample\"\n"
                               "  text 32 \"Covering label\"\n"
                               "  button 10 \"~OK\" disabled\n"
                               "  button 11 \"Cancel\" focus\n"
                               "  entry 20 \"C:\\X\"\n"
                               "  text 30 \"Label\"\n"
                               "  text 31 \"Hidden\"\n"
                               "  button 12 \"Under\" covered\n"
                               "box \"Invalid\\tdirectory\" caption \"Stepwright\" MB_OK | MB_ERROR -> OK\n"
                               "> press 11\n"
                               "dialog 300 ended 11\n"
                               "script complete\n";
  EXPECT_EQ(script->Transcript(), expected);
}

// Work that reads its queue twice per step: a page goes to the transcript
// once for each change a person could see, none for a look that finds the
// page as it was, and one again when a text goes back to what it was two
// pages before.
TEST_F(ScriptedRun, APageIsWrittenOncePerVisibleChange) {
  auto proc = [](HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) -> MRESULT {
    if (msg == WM_COMMAND && SHORT1FROMMP(mp1) == 10) {
      // Five labels with two looks each make ten looks but four pages: the repeated "file 1"
      // changes nothing, while its return after "file 2" is a change again.
      for (const char* label : {"file 1", "file 1", "file 2", "file 1", "file 3"}) {
        WinSetDlgItemText(hwnd, 30, label);
        // The second look comes with the label unchanged and must add no page.
        for (int look = 0; look < 2; ++look) {
          QMSG q;
          while (WinPeekMsg(WinInitialize(0), &q, NULLHANDLE, 0, 0, PM_NOREMOVE) && q.msg != WM_QUIT) {
            WinGetMsg(WinInitialize(0), &q, NULLHANDLE, 0, 0);
            WinDispatchMsg(WinInitialize(0), &q);
          }
        }
      }
      return MRFROMLONG(0);
    }
    return WinDefDlgProc(hwnd, msg, mp1, mp2);
  };
  auto script = Script("press 10\nexpect-text 30 \"file 3\"\npress 11\n");
  EXPECT_EQ(WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, proc, 0, 300, nullptr), 11u);
  EXPECT_TRUE(script->Complete()) << script->Transcript();
  const std::string t = script->Transcript();
  std::vector<std::string> labels;  // item 30 of each page, in order
  // The leading line feed ties the match to the start of a line. The first picture stands under
  // "dialog 300 started" and is not counted, so the original label is missing from the list.
  for (std::size_t at = t.find("\npage 300"); at != std::string::npos; at = t.find("\npage 300", at + 1)) {
    const std::size_t item = t.find("  text 30 \"", at), end = t.find('\n', item);
    // The prefix up to the opening quote is 11 characters, and 12 takes off the closing quote as
    // well: a line of 18 characters leaves the 6 of "file 1".
    labels.push_back(t.substr(item + 11, end - item - 12));
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"file 1", "file 2", "file 1", "file 3"})) << t;
}

// A transcript file holds every page shown during the work by the time the
// person acts after it: a procedure reads the file when the person's
// press arrives.
std::string gTranscriptAtPress;
std::string gTranscriptPath;

TEST_F(ScriptedRun, ATranscriptFileIsWholeWhenThePersonActs) {
  os2test::ScratchDir dir;
  gTranscriptPath = dir / "transcript.txt";
  gTranscriptAtPress.clear();
  auto proc = [](HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) -> MRESULT {
    if (msg == WM_COMMAND && SHORT1FROMMP(mp1) == 10) {
      for (int file = 1; file <= 5; ++file) ShowFileAndReadQueue(hwnd, file);
      return MRFROMLONG(0);
    }
    if (msg == WM_COMMAND && SHORT1FROMMP(mp1) == 11) {
      if (std::FILE* f = std::fopen(gTranscriptPath.c_str(), "rb")) {
        char chunk[4096];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) gTranscriptAtPress.append(chunk, n);
        std::fclose(f);
      }
    }
    return WinDefDlgProc(hwnd, msg, mp1, mp2);
  };
  auto script = std::make_shared<Scripted>("press 10\nexpect-text 30 \"file 5\"\npress 11\n", gTranscriptPath);
  os2::SetDisplay(script);
  EXPECT_EQ(WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, proc, 0, 300, nullptr), 11u);
  EXPECT_TRUE(script->Complete());
  EXPECT_NE(gTranscriptAtPress.find("  text 30 \"file 5\""), std::string::npos) << gTranscriptAtPress;
  EXPECT_TRUE(gTranscriptAtPress.ends_with("> press 11\n")) << gTranscriptAtPress;
  os2::SetDisplay(nullptr);
}

// A script that cannot be read still gives an object, which carries the reason as its one failure.
TEST(ScriptFiles, AMissingScriptIsAFailure) {
  auto script = Scripted::FromFile("/nonexistent/script.txt", "");
  ASSERT_EQ(script->Failures().size(), 1u);
  EXPECT_NE(script->Failures()[0].find("cannot read the script /nonexistent/script.txt"), std::string::npos);
}

// The back end is chosen from environment variables, which belong to the whole process; they are
// unset at the end so that later tests do not inherit them.
TEST(ScriptFiles, SettingsChooseTheBackEnd) {
  os2test::ScratchDir dir;
  dir.Write("run.script", "press 1002\n");
  ::setenv("OS2_DISPLAY", ("script:" + (dir / "run.script")).c_str(), 1);
  ::setenv("OS2_TRANSCRIPT", (dir / "transcript.txt").c_str(), 1);
  {
    // Both pointers live in this block, so they are gone before the transcript file is read below.
    // No dialog runs, which leaves the script's one step unreached.
    auto chosen = display::FromSettings();
    auto scripted = std::dynamic_pointer_cast<Scripted>(chosen);
    ASSERT_TRUE(scripted);
    EXPECT_TRUE(scripted->Failures().empty());
  }
  // The transcript went to its file, closed with the unreached step.
  EXPECT_NE(dir.Read("transcript.txt").find("FAILED line 1 (press 1002): the program ended before this step"),
            std::string::npos);

  ::setenv("OS2_DISPLAY", "window", 1);
  // With this setting the result must be the null display, not a scripted one.
  EXPECT_TRUE(std::dynamic_pointer_cast<os2::NullDisplay>(display::FromSettings()));
  ::unsetenv("OS2_DISPLAY");
  ::unsetenv("OS2_TRANSCRIPT");
}

}  // namespace
