// What drawing costs a run: a 30 MB file rebuilt by UpgradeFile (one gauge
// position per KB, 30720 of them) and checked, inside the wizard's dialog
// with the current-file gauge shown, once with the null display, once with
// the scripted one and once with the terminal display writing to a
// pseudo-terminal of 100 x 32 that a thread reads; then the same number of
// position commands alone.  Each round runs the three in turn; printed are
// the medians of each round's ratio to the null display.
//
//   gauge_bench [MEGABYTES] [ROUNDS]
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>
#include <vector>

#include "display/scripted.h"
#include "display/terminal.h"
#include "engine/tests/delta_files.h"
#include "os2/layer.h"
#include "os2/pmlayer.h"
#include "release/release.h"
#include "shell/gauge.h"
#include "shell/globals.h"
#include "shell/utils.h"

namespace {

ByteVector gOld, gDelta;
FILEENTRY gEntry;
double gSeconds, gCpuSeconds, gGaugeSeconds;
ULONG gChecksum;

double ThreadCpu() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Old and new differ by 64 bytes in every megabyte: one XOR record each.
void MakeRun(std::size_t megabytes) {
  gOld.resize(megabytes << 20);
  uint32_t x = 12345;
  for (auto& b : gOld) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
  ByteVector fresh = gOld;
  uint32_t records = 0;
  for (std::size_t at = 4096; at + 64 <= fresh.size(); at += 1u << 20) {
    DELTAENTRY de{records, uint32_t(at), uint32_t(at), 64, 64};
    const auto* head = reinterpret_cast<const uint8_t*>(&de);
    gDelta.insert(gDelta.end(), head, head + sizeof de);
    for (std::size_t i = 0; i < 64; ++i) {
      fresh[at + i] ^= uint8_t(0x5A + i);
      gDelta.push_back(uint8_t(gOld[at + i] ^ fresh[at + i]));
    }
    ++records;
  }
  gEntry = EntryFor(gOld, fresh, records);
}

MRESULT RunProc(HWND dlg, ULONG msg, MPARAM mp1, MPARAM mp2) {
  if (msg == WM_INITDLG) {
    WinSetWindowText(dlg, "Stepwright Release 1.0 -> 1.1");
    WinSetDlgItemText(dlg, 1012, "Upgrading Velta...");
    WinSetDlgItemText(dlg, 1015, "Current file: BIG.DAT");
    WinShowWindow(WinWindowFromID(dlg, 1012), TRUE);
    WinShowWindow(WinWindowFromID(dlg, 1015), TRUE);
    ghProgress1 = ggReplaceWithGauge(dlg, 1013);
    WinShowWindow(ghProgress1, TRUE);
    CenterWindow(dlg);
    WinPostMsg(dlg, WM_USER, MPVOID, MPVOID);
    return MRFROMLONG(FALSE);
  }
  if (msg == WM_USER) {
    FilePtr source = StreamWith(gOld);
    FilePtr temporary(std::tmpfile());
    const auto start = std::chrono::steady_clock::now();
    const double cpu = ThreadCpu();
    const BYTE ok = UpgradeFile(source.get(), temporary.get(), gDelta.data(), ULONG(gDelta.size()), &gEntry);
    std::fflush(temporary.get());
    std::rewind(temporary.get());
    gChecksum = GetFileChecksum(temporary.get());
    gCpuSeconds = ThreadCpu() - cpu;
    gSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The position commands alone, as many as the run sent.
    const ULONG positions = ULONG(gOld.size() >> 10);
    const auto gaugeStart = std::chrono::steady_clock::now();
    WinSendMsg(ghProgress1, WM_COMMAND, MPFROMLONG(GG_SETRANGE), MPFROMLONG(positions));
    for (ULONG p = 1; p <= positions; ++p)
      WinSendMsg(ghProgress1, WM_COMMAND, MPFROMLONG(GG_SETPOSITION), MPFROMLONG(p));
    gGaugeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - gaugeStart).count();
    if (!ok || gChecksum != gEntry.dwNewCksm) std::fprintf(stderr, "the rebuilt file is wrong\n"), std::exit(1);
    WinDismissDlg(dlg, 1);
    return MRFROMLONG(0);
  }
  return WinDefDlgProc(dlg, msg, mp1, mp2);
}

struct Times {
  std::vector<double> wall, cpu, gauge;
};

void RunWith(std::shared_ptr<os2::Display> display, Times& times) {
  os2::SetDisplay(std::move(display));
  if (WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, RunProc, NULLHANDLE, 400, nullptr) != 1)
    std::fprintf(stderr, "the dialog did not run\n"), std::exit(1);
  times.wall.push_back(gSeconds);
  times.cpu.push_back(gCpuSeconds);
  times.gauge.push_back(gGaugeSeconds);
}

double Fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::size_t(std::atoi(argv[1])) : 30;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  if (!std::getenv("OS2_MODULE")) os2::SetOwnModuleFile(UPVELTA_RES);
  MakeRun(megabytes);

  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_col = 100;
  ws.ws_row = 32;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    std::perror("openpty");
    return 1;
  }
  std::atomic<std::size_t> drained{0};
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) drained += std::size_t(n);
  });

  ghab = WinInitialize(0);
  const HMQ hmq = WinCreateMsgQueue(ghab, 0);
  ggRegisterGasGauge(ghab);
  os2::SetScreenSize(1024, 768);

  std::string why;
  auto session = display::term::Session::Open(slave, slave, why);
  if (!session) {
    std::fprintf(stderr, "no terminal session: %s\n", why.c_str());
    return 1;
  }
  display::TerminalLook look;  // colour and line drawing: the most a terminal is sent
  auto terminal = std::make_shared<display::Terminal>(std::move(session), look);
  auto null = std::make_shared<os2::NullDisplay>();

  Times withNull, withScript, withTerminal;
  std::size_t terminalBytes = 0;
  // Each round runs the three in another order, so that none always
  // follows the same one (the file system's write-back is part of a run).
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 3; ++k) {
      switch ((r + k) % 3) {
        case 0: RunWith(null, withNull); break;
        case 1: RunWith(std::make_shared<display::Scripted>(""), withScript); break;
        default: {
          const std::size_t before = drained;
          RunWith(terminal, withTerminal);
          std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the reader catches up
          terminalBytes = drained - before;
          break;
        }
      }
    }
  }
  os2::SetDisplay(null);
  terminal.reset();  // puts the terminal back

  // The machine may be shared: each round compares the displays with the
  // null one run beside it, and the median of those ratios is the figure.
  const std::size_t positions = gOld.size() >> 10;
  auto pairedRatio = [&](const Times& t, std::vector<double> Times::*field) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < (t.*field).size(); ++i) ratios.push_back((t.*field)[i] / (withNull.*field)[i]);
    return Median(ratios);
  };
  std::printf("%zu MB rebuilt by UpgradeFile and checked, %zu gauge positions, %d rounds\n", megabytes, positions,
              rounds);
  std::printf("  %-10s %12s %12s %20s %14s\n", "display", "fastest ms", "median ms", "per position us (med)",
              "run / null");
  for (const auto& [name, t] :
       {std::pair<const char*, Times*>{"null", &withNull}, {"scripted", &withScript}, {"terminal", &withTerminal}})
    std::printf("  %-10s %12.1f %12.1f %20.3f %14.3f\n", name, Fastest(t->wall) * 1e3, Median(t->wall) * 1e3,
                Median(t->gauge) / double(positions) * 1e6, pairedRatio(*t, &Times::wall));
  const double extra = pairedRatio(withTerminal, &Times::gauge) - pairedRatio(withScript, &Times::gauge);
  std::printf("  position commands alone, terminal / null %.3f, scripted / null %.3f (%+.1f%% for drawing)\n",
              pairedRatio(withTerminal, &Times::gauge), pairedRatio(withScript, &Times::gauge), extra * 100.0);
  std::printf("  %zu bytes to the terminal in the last run\n", terminalBytes);

  WinDestroyMsgQueue(hmq);
  WinTerminate(ghab);
  ::close(slave);
  ::close(master);
  reader.join();
  return 0;
}
