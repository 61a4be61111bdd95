/*
** Test-only stand-in for the window system's WinSendMsg, until the window
** system is part of the layer: messages to the recording handle are kept,
** messages to any other handle (the null handle included) do nothing.
*/
#include "engine/tests/gauge_recorder.h"

#include "app/globals.h"
#include "os2/pmwin.h"

namespace {

constexpr HWND kRecordingWindow = 0x7E57;
std::vector<GaugeCommand> g_commands;

}  // namespace

MRESULT WinSendMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  if (hwnd == kRecordingWindow && msg == WM_COMMAND) g_commands.push_back({LONGFROMMP(mp1), LONGFROMMP(mp2)});
  return MRFROMLONG(0);
}

GaugeRecorder::GaugeRecorder() {
  g_commands.clear();
  ghProgress1 = kRecordingWindow;
}

GaugeRecorder::~GaugeRecorder() { ghProgress1 = NULLHANDLE; }

const std::vector<GaugeCommand>& GaugeRecorder::Commands() const { return g_commands; }

void GaugeRecorder::Clear() { g_commands.clear(); }
