// Test-only: a window of a private class whose procedure keeps every
// WM_COMMAND, made the current-file gauge while a GaugeRecorder lives.
#include "engine/tests/gauge_recorder.h"

#include <memory>

#include "os2/pmlayer.h"
#include "shell/globals.h"

namespace {

// Setting up a recorder starts the window system, registers RecordingProc and points ghProgress1
// at a fresh window, so WM_COMMANDs sent to that gauge land in g_commands. The list and the
// handles are file-wide, so recorders share them and two must not overlap.
constexpr const char* kRecorderClass = "DELTATESTGAUGE";
std::vector<GaugeCommand> g_commands;

MRESULT RecordingProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  if (msg == WM_COMMAND) {
    g_commands.push_back({LONGFROMMP(mp1), LONGFROMMP(mp2)});
    return MRFROMLONG(0);
  }
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

struct WindowSystem {
  HAB hab = NULLHANDLE;
  HMQ hmq = NULLHANDLE;
  HWND window = NULLHANDLE;
};
WindowSystem g_pm;

}  // namespace

GaugeRecorder::GaugeRecorder() {
  // The list outlives a recorder, so commands from an earlier one would otherwise show up here.
  g_commands.clear();
  os2::SetDisplay(std::make_shared<os2::NullDisplay>());
  g_pm.hab = WinInitialize(0);
  g_pm.hmq = WinCreateMsgQueue(g_pm.hab, 0);
  WinRegisterClass(g_pm.hab, kRecorderClass, RecordingProc, 0, 0);
  g_pm.window =
      WinCreateWindow(HWND_DESKTOP, kRecorderClass, "", 0, 0, 0, 100, 10, NULLHANDLE, HWND_TOP, 1, nullptr, nullptr);
  ghProgress1 = g_pm.window;
}

GaugeRecorder::~GaugeRecorder() {
  ghProgress1 = NULLHANDLE;
  WinDestroyWindow(g_pm.window);
  WinDestroyMsgQueue(g_pm.hmq);
  WinTerminate(g_pm.hab);
  g_pm = {};
}

// If window creation failed, both handles are null and equal, hence the separate null test.
bool GaugeRecorder::Active() const { return ghProgress1 != NULLHANDLE && ghProgress1 == g_pm.window; }

const std::vector<GaugeCommand>& GaugeRecorder::Commands() const { return g_commands; }

void GaugeRecorder::Clear() { g_commands.clear(); }
