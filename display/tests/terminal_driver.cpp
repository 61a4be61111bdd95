// A small program for driving the terminal display in a real terminal: it
// runs the program's own dialogs (401, then 400) from the compiled
// resources, with dialog procedures that do what the installer's pages do
// to them: texts set, items shown and hidden, buttons enabled and
// disabled, gauges driven through thousands of positions, a message box,
// two entry fields, long work that reads its queue once per file.  What
// happened goes to a results file, one "key value" line each, for the
// tests to read once the program has ended.
//
//   terminal_driver [--results FILE] [--check pass|fail|skip] [--help-box]
//                   [--program DIR] [--data DIR] [--files N] [--positions N]
//                   [--file-ms MS] [--throw-in-run]
//
// The module is OS2_MODULE or the compiled upvelta.res.  Pages of the
// wizard: 0 directories, 1 identified (after a gauge run that reads no
// messages), 2 the run (both gauges, the queue read after each file), 3 the
// run's end with both gauges full and Next enabled, 4 finished.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "display/choose.h"
#include "os2/layer.h"
#include "os2/pmgpi.h"
#include "os2/pmwin.h"
#include "shell/gauge.h"
#include "shell/globals.h"
#include "shell/utils.h"

namespace {

// Two modal dialogs share one flow: main reads the options, sets up the window system and runs
// CheckProc; only a result of 1 leads on to WizardProc. Long work is never done inside a button
// command: Configure lays out a page and posts kIdentify or kUpgrade, and the work runs when the
// dialog's loop delivers that message. The page number in gOut.state moves only when Configure
// accepts the new page. gOpt is fixed once parsed, while gOut gathers what the procedures count,
// for main to record after the wizard ends.
constexpr ULONG kIdentify = WM_USER + 1;
// Used by WizardProc alone. kIdentify is used by both dialogs with a different meaning in each,
// which works because each message goes to the procedure of the window it was posted to.
constexpr ULONG kUpgrade = WM_USER + 2;

struct Options {
  std::string results;
  std::string check = "pass";
  bool helpBox = false;
  std::string program = "/";
  std::string data = "/";
  int files = 8;
  int positions = 2000;
  int fileMs = 0;
  bool throwInRun = false;
} gOpt;

// Global because Close can arrive while Upgrade is still on the stack: CheckMsgQueue inside its
// loop lets WizardProc run nested, and the two see each other's progress only through these
// fields.
struct Outcome {
  int state = 0;
  int cancelCommands = 0;
  int filesDone = 0;
  int filesAfterClose = 0;
  bool closedDuringRun = false;
  bool running = false;
  bool closed = false;
} gOut;

std::ofstream gResults;

// Without an open results file this does nothing, so callers need no check. The flush after each
// line keeps what was recorded even when the process later dies or is killed.
void Record(const std::string& key, const std::string& value) {
  if (!gResults.is_open()) return;
  gResults << key << ' ' << value << '\n';
  gResults.flush();
}

// Needs ghab, so it works only after WinInitialize in main. A string that fails to load gives
// empty text, and a longer one is cut to the buffer.
std::string Message(ULONG id) {
  char buf[256];
  return WinLoadString(ghab, NULLHANDLE, id, sizeof buf, buf) > 0 ? buf : "";
}

// Sent, not posted: the gauge has handled the command before this returns, so a loop of calls
// moves it without the message queue being read.
void Gauge(HWND gauge, ULONG command, ULONG value) {
  WinSendMsg(gauge, WM_COMMAND, MPFROMLONG(command), MPFROMLONG(value));
}

void Show(HWND dlg, ULONG id, bool show) { WinShowWindow(WinWindowFromID(dlg, id), show); }
void Enable(HWND dlg, ULONG id, bool enable) { WinEnableWindow(WinWindowFromID(dlg, id), enable); }
void SetText(HWND dlg, ULONG id, const std::string& text) { WinSetDlgItemText(dlg, id, text.c_str()); }

// The resource string itself is the printf format, so it may hold at most two conversions, both
// %s. An unused argument is ignored.
std::string Format(ULONG id, const char* a, const char* b = "") {
  char buf[512];
  std::snprintf(buf, sizeof buf, Message(id).c_str(), a, b);
  return buf;
}

// ---- Dialog 401 ---------------------------------------------------------------

MRESULT CheckProc(HWND dlg, ULONG msg, MPARAM mp1, MPARAM mp2) {
  switch (msg) {
    case WM_INITDLG:
      SetText(dlg, 1002, Message(3));
      hTotalGauge = ggReplaceWithGauge(dlg, 1001);
      WinShowWindow(hTotalGauge, TRUE);
      CenterWindow(dlg);
      // Posted so that the summing starts after WM_INITDLG has returned, not in the middle of it.
      WinPostMsg(dlg, kIdentify, MPVOID, MPVOID);
      return MRFROMLONG(FALSE);
    case kIdentify: {
      // Sums the "file" without reading a message, moving the gauge.
      const ULONG size = 200000, tick = size / 100;
      Gauge(hTotalGauge, GG_SETRANGE, size);
      for (ULONG dw = 0; dw < size; dw += tick) Gauge(hTotalGauge, GG_SETPOSITION, dw);
      // The loop stops one tick short: with a tick of 2000 its last position is 198000, so this
      // call brings the gauge to 200000.
      Gauge(hTotalGauge, GG_SETPOSITION, size);
      if (gOpt.check == "pass") {
        // The 1 is what main tests before it opens the wizard. With "fail" the dialog stays up
        // until button 1025 dismisses it with 0, and the wizard is not run.
        WinDismissDlg(dlg, 1);
        return MRFROMLONG(TRUE);
      }
      SetText(dlg, 1002, Message(4));
      WinShowWindow(hTotalGauge, FALSE);
      Show(dlg, 1002, true);
      return MRFROMLONG(FALSE);
    }
    case WM_COMMAND:
      if (SHORT1FROMMP(mp1) == 1025) {
        WinDismissDlg(dlg, 0);
        return MRFROMLONG(0);
      }
      break;
    default: break;
  }
  return WinDefDlgProc(dlg, msg, mp1, mp2);
}

// ---- Dialog 400 ---------------------------------------------------------------

bool IsDirectory(const std::string& text) {
  if (text.empty()) return false;
  const auto host = os2::HostPath(text);
  std::error_code ec;
  return host && std::filesystem::is_directory(*host, ec);
}

void HideProgress(HWND dlg) {
  WinShowWindow(ghProgress1, FALSE);
  WinShowWindow(ghProgress2, FALSE);
  Show(dlg, 1015, false);
  Show(dlg, 1016, false);
}

// Lays out the page for a state and returns whether it may be entered. Only state 1 can refuse.
// The caller changes gOut.state afterwards, so work that a page needs is posted and finds the new
// state in place.
bool Configure(HWND dlg, int state) {
  switch (state) {
    case 0:
      Enable(dlg, 1001, false);
      Enable(dlg, 1002, true);
      Show(dlg, 1012, false);
      WinShowWindow(ghProgress1, FALSE);
      // Coming back from page 1 needs this, since that page hid the fields and labels. The typed
      // directories survive, because WM_INITDLG fills the fields only once.
      for (ULONG id : {1003u, 1004u, 1007u, 1010u, 1005u, 1008u, 1001u, 1002u}) Show(dlg, id, true);
      SetText(dlg, 1003, Message(14));
      SetText(dlg, 1004, Message(15));
      SetText(dlg, 1007, Message(16));
      SetText(dlg, 1010, Message(17));
      return true;
    case 1: {
      char program[256], data[256];
      WinQueryDlgItemText(dlg, 1005, sizeof program, program);
      WinQueryDlgItemText(dlg, 1008, sizeof data, data);
      if (!IsDirectory(program) || !IsDirectory(data)) {
        // When both directories are bad, only the program's is reported and gets the focus; the
        // data field is reported on a later try.
        const bool programBad = !IsDirectory(program);
        WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, Message(programBad ? 18 : 19).c_str(), Message(1).c_str(), 0,
                      MB_OK | MB_ERROR);
        WinSetFocus(HWND_DESKTOP, WinWindowFromID(dlg, programBad ? 1005 : 1008));
        return false;
      }
      // Written each time the page is accepted, so going Back and then Next again adds a second
      // pair of lines.
      Record("program", program);
      Record("data", data);
      SetText(dlg, 1012, Message(20));
      Show(dlg, 1012, true);
      // Both buttons stay off until Identify has finished and enables them.
      Enable(dlg, 1002, false);
      Enable(dlg, 1001, false);
      for (ULONG id : {1005u, 1008u, 1003u, 1004u, 1007u, 1010u}) Show(dlg, id, false);
      WinPostMsg(dlg, kIdentify, MPVOID, MPVOID);
      return true;
    }
    case 2:
      SetText(dlg, 1012, Message(24));
      Show(dlg, 1012, true);
      // Only the second gauge is shown here; Identify has already shown the first.
      WinShowWindow(ghProgress2, TRUE);
      Show(dlg, 1015, true);
      Show(dlg, 1016, true);
      SetText(dlg, 1015, Message(27));
      SetText(dlg, 1016, Message(28));
      WinPostMsg(dlg, kUpgrade, MPVOID, MPVOID);
      return true;
    case 3:
      SetText(dlg, 1012, "The run has ended. Press Next.");
      Enable(dlg, 1002, true);
      return true;
    case 4:
      HideProgress(dlg);
      SetText(dlg, 1012, Message(33));
      Enable(dlg, 1002, false);
      return true;
    default: return true;
  }
}

void Identify(HWND dlg) {
  WinShowWindow(ghProgress1, TRUE);
  // Verification reads no messages: only the gauge moves.
  Gauge(ghProgress1, GG_SETRANGE, ULONG(gOpt.positions));
  for (int p = 1; p <= gOpt.positions; ++p) Gauge(ghProgress1, GG_SETPOSITION, ULONG(p));
  SetText(dlg, 1012, Format(21, "1.0", "1.1"));
  Enable(dlg, 1001, true);
  Enable(dlg, 1002, true);
}

// Runs the whole job in one message. Every position is a separate send, so the defaults of 8 files
// and 2000 positions give 16000 repositionings of the first gauge.
void Upgrade(HWND dlg) {
  Enable(dlg, 1001, false);
  Enable(dlg, 1002, false);
  gOut.running = true;
  Gauge(ghProgress2, GG_SETRANGE, ULONG(gOpt.files));
  for (int f = 1; f <= gOpt.files; ++f) {
    char name[64];
    std::snprintf(name, sizeof name, "%s FILE%02d.DAT", Message(27).c_str(), f);
    SetText(dlg, 1015, name);
    Gauge(ghProgress1, GG_SETRANGE, ULONG(gOpt.positions));
    for (int p = 1; p <= gOpt.positions; ++p) Gauge(ghProgress1, GG_SETPOSITION, ULONG(p));
    // Thrown before the file is counted: with 8 files it comes in the fourth, leaving filesDone at
    // 3 and running still true. With one file, 1 / 2 is 0 and nothing is thrown.
    if (gOpt.throwInRun && f == gOpt.files / 2) throw std::runtime_error("the driver throws in the run");
    if (gOpt.fileMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gOpt.fileMs));
    Gauge(ghProgress2, GG_SETPOSITION, ULONG(f));
    ++gOut.filesDone;
    // Tested before the queue is read, so the file after which Close arrives is not counted. If
    // Close is read after file 3 of 8 and the loop goes on to its end, files 4 to 8 give 5.
    if (gOut.closed) ++gOut.filesAfterClose;
    CheckMsgQueue();
  }
  gOut.running = false;
  // Acts as a press of Next, though the button is disabled. It is posted, so page 3 is configured
  // after this function has returned.
  WinPostMsg(dlg, WM_COMMAND, MPFROMSHORT(1002), MPVOID);
}

MRESULT WizardProc(HWND dlg, ULONG msg, MPARAM mp1, MPARAM mp2) {
  switch (msg) {
    case WM_INITDLG:
      ghWnd = dlg;
      WinSetWindowText(dlg, (Message(1) + " Release 1.0 -> 1.1").c_str());
      SetText(dlg, 1011, "v3.1");
      SetText(dlg, 1001, "~" + Message(12));
      SetText(dlg, 1002, "~" + Message(11));
      SetText(dlg, 1025, "~" + Message(13));
      // Both gauges must exist before Configure, which hides the first through its global handle.
      ghProgress1 = ggReplaceWithGauge(dlg, 1013);
      ghProgress2 = ggReplaceWithGauge(dlg, 1014);
      gOut.state = 0;
      Configure(dlg, 0);
      SetText(dlg, 1005, gOpt.program);
      SetText(dlg, 1008, gOpt.data);
      CenterWindow(dlg);
      return MRFROMLONG(FALSE);
    case WM_COMMAND:
      switch (SHORT1FROMMP(mp1)) {
        case 1025:
          gOut.closed = true;
          // Tells a close in the middle of Upgrade's loop from one on a resting page.
          gOut.closedDuringRun = gOut.running;
          WinDismissDlg(dlg, 0);
          break;
        case 1002:
          if (Configure(dlg, gOut.state + 1)) ++gOut.state;
          break;
        case 1001:
          // The guard matters because Configure accepts unknown states: without it, Back on page 0
          // would move the state to -1.
          if (gOut.state > 0 && Configure(dlg, gOut.state - 1)) --gOut.state;
          break;
        case DID_CANCEL:
          ++gOut.cancelCommands;  // ignored, as every other command
          break;
        default: break;
      }
      return MRFROMLONG(0);
    case kIdentify: Identify(dlg); return MRFROMLONG(0);
    case kUpgrade: Upgrade(dlg); return MRFROMLONG(0);
    default: return WinDefDlgProc(dlg, msg, mp1, mp2);
  }
}

bool ReadOptions(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument whatever it looks like and steps past it. A missing value is empty,
    // so a trailing --files becomes 1 and a trailing --check fails the final test.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--results")
      gOpt.results = value();
    else if (a == "--check")
      gOpt.check = value();
    else if (a == "--help-box")
      gOpt.helpBox = true;
    else if (a == "--program")
      gOpt.program = value();
    else if (a == "--data")
      gOpt.data = value();
    else if (a == "--files")
      gOpt.files = std::max(1, std::atoi(value().c_str()));
    else if (a == "--positions")
      gOpt.positions = std::max(1, std::atoi(value().c_str()));
    else if (a == "--file-ms")
      gOpt.fileMs = std::atoi(value().c_str());
    else if (a == "--throw-in-run")
      gOpt.throwInRun = true;
    else
      return false;
  }
  return gOpt.check == "pass" || gOpt.check == "fail" || gOpt.check == "skip";
}

}  // namespace

int main(int argc, char** argv) {
  if (!ReadOptions(argc, argv)) {
    std::fprintf(stderr, "usage: %s [--results FILE] [--check pass|fail|skip] [--help-box] ...\n", argv[0]);
    return 2;
  }
  if (!gOpt.results.empty()) gResults.open(gOpt.results, std::ios::out | std::ios::trunc);
  Record("pid", std::to_string(::getpid()));
  if (!std::getenv("OS2_MODULE")) os2::SetOwnModuleFile(UPVELTA_RES);

  ChooseDisplay();  // as the installer does
  ghab = WinInitialize(0);
  const HMQ hmq = WinCreateMsgQueue(ghab, 0);
  if (gOpt.helpBox) {
    const ULONG answer =
        WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, Message(2).c_str(), Message(1).c_str(), 0, MB_OK | MB_ERROR);
    Record("help-box", std::to_string(answer));
  }
  ggRegisterGasGauge(ghab);
  // Starts at 1 so that "skip" goes straight to the wizard.
  ULONG check = 1;
  if (gOpt.check != "skip") {
    check = WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, CheckProc, NULLHANDLE, 401, nullptr);
    Record("check", std::to_string(check));
  }
  if (check == 1) {
    const ULONG result = WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, WizardProc, NULLHANDLE, 400, nullptr);
    Record("wizard", std::to_string(result));
    Record("state", std::to_string(gOut.state));
    Record("cancel-commands", std::to_string(gOut.cancelCommands));
    Record("closed-during-run", gOut.closedDuringRun ? "yes" : "no");
    Record("files-done", std::to_string(gOut.filesDone));
    Record("files-after-close", std::to_string(gOut.filesAfterClose));
  }
  WinDestroyMsgQueue(hmq);
  WinTerminate(ghab);
  // Written after the window system is shut down, so a results file without this line means the
  // program did not get that far. The exit code is 0 even when the check failed; the outcome is in
  // the recorded values.
  Record("end", "0");
  return 0;
}
