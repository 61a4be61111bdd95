/*
** The terminal session (term_session.h).  What the signal handlers touch
** lives in plain globals and is used only through async-signal-safe calls:
** write, tcsetattr, sigaction, raise.
*/
#include "display/term_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iterator>

namespace display::term {
namespace {

// CAN first, so that a sequence cut short by a signal ends harmlessly.
constexpr char kLeave[] = "\x18\x1b[?2026l\x1b[0m\x1b[?7h\x1b[?25h\x1b[?1049l";
// The attributes are reset before the clear, because terminals may erase with the current
// background colour.
constexpr char kEnter[] = "\x1b[?1049h\x1b[?7l\x1b[?25l\x1b[0m\x1b[2J";

constexpr int kFatalSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGABRT, SIGFPE, SIGSEGV, SIGBUS, SIGTERM};
constexpr int kOtherSignals[] = {SIGWINCH, SIGCONT, SIGTSTP};

volatile sig_atomic_t gOpen = 0;    // a session exists
volatile sig_atomic_t gActive = 0;  // the terminal is in the session's state
volatile sig_atomic_t gRedraw = 0;
volatile sig_atomic_t gEnded = 0;  // the terminal has been given back for good
int gIn = -1, gOut = -1;
// A pipe the signal handlers write to and Wait selects on; both ends are -1 while no session is
// open.
int gWake[2] = {-1, -1};
termios gSaved, gRaw;
// The earlier actions by signal number; an entry counts where gInstalled is true.
struct sigaction gOld[NSIG];
bool gInstalled[NSIG];
std::terminate_handler gOldTerminate = nullptr;
bool gAtExit = false;

// Goes on after a partial write or an interruption; at another failure the rest is dropped without
// a report.
void WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= std::size_t(w);
  }
}

void Leave() {
  if (!gActive) return;
  // Cleared before the writing, so a signal that arrives meanwhile, or a later call from the
  // destructor or exit, does not send the sequence a second time.
  gActive = 0;
  WriteAll(gOut, kLeave, sizeof kLeave - 1);
  ::tcsetattr(gIn, TCSANOW, &gSaved);
}

void Enter() {
  if (gActive || !gOpen || gEnded) return;
  ::tcsetattr(gIn, TCSANOW, &gRaw);
  WriteAll(gOut, kEnter, sizeof kEnter - 1);
  gActive = 1;
}

void Wake() {
  const char byte = 1;
  // The pipe does not block, so when it is full the byte is dropped. That loses nothing, as bytes
  // already waiting there wake the reader.
  if (gWake[1] >= 0) (void)!::write(gWake[1], &byte, 1);
}

// The signal is blocked while its handler runs, so the raised one is delivered after the return,
// to the earlier action put back here.
void OnFatal(int sig) {
  const int saved = errno;
  Leave();
  // What the signal would have done without us: ends the process, mostly.
  ::sigaction(sig, &gOld[sig], nullptr);
  ::raise(sig);
  errno = saved;
}

void OnOther(int sig) {
  const int saved = errno;
  if (sig == SIGTSTP) {
    // The terminal is given back before SIGSTOP halts the process. Execution resumes after the
    // raise, and Enter takes the terminal up again unless End has been called.
    Leave();
    ::raise(SIGSTOP);
    Enter();  // continued
  } else if (sig == SIGCONT && gActive) {
    // Stopped from outside: whoever had the terminal meanwhile may have
    // changed it.
    ::tcsetattr(gIn, TCSANOW, &gRaw);
    WriteAll(gOut, kEnter, sizeof kEnter - 1);
  }
  // The flag is set before the wake byte goes out, so a reader woken by the byte finds it.
  gRedraw = 1;
  Wake();
  errno = saved;
}

void LeaveAtExit() { Leave(); }

[[noreturn]] void LeaveOnTerminate() {
  Leave();
  if (gOldTerminate) gOldTerminate();
  // Reached when there was no earlier handler or it returned; a terminate handler must not return.
  std::abort();
}

void Install(int sig, void (*handler)(int)) {
  struct sigaction old {};
  if (::sigaction(sig, nullptr, &old) != 0) return;
  // A signal the process was told to ignore stays ignored.
  if (old.sa_handler == SIG_IGN) return;
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // Interrupted reads and writes elsewhere in the program are restarted, but select is not, which
  // is why Wait handles EINTR itself.
  sa.sa_flags = SA_RESTART;
  if (::sigaction(sig, &sa, &gOld[sig]) == 0) gInstalled[sig] = true;
}

}  // namespace

std::unique_ptr<Session> Session::Open(int in, int out, std::string& why) {
  if (gOpen) {
    why = "a terminal session is already open";
    return nullptr;
  }
  // The checks up to the pipe come before any change to the terminal, so a failed Open leaves it
  // as it was.
  if (!::isatty(in) || !::isatty(out)) {
    why = "standard input and output are not both a terminal";
    return nullptr;
  }
  if (::tcgetattr(in, &gSaved) != 0) {
    why = "the terminal's settings cannot be read";
    return nullptr;
  }
  // Starting from the saved settings keeps those not named below, the output flags among them.
  // With ICRNL off, Enter arrives as a carriage return; with ISIG off, Ctrl-C arrives as byte 3.
  gRaw = gSaved;
  gRaw.c_iflag &= ~tcflag_t(BRKINT | ICRNL | INLCR | IGNCR | INPCK | ISTRIP | IXON);
  gRaw.c_lflag &= ~tcflag_t(ECHO | ICANON | IEXTEN | ISIG);
  gRaw.c_cflag |= CS8;
  // A read returns as soon as one byte is there, with no timer between bytes.
  gRaw.c_cc[VMIN] = 1;
  gRaw.c_cc[VTIME] = 0;
  if (::pipe2(gWake, O_CLOEXEC | O_NONBLOCK) != 0) {
    why = "no pipe for waking the display";
    return nullptr;
  }
  gIn = in;
  gOut = out;
  gOpen = 1;
  gEnded = 0;
  gRedraw = 0;
  if (!gAtExit) {
    std::atexit(LeaveAtExit);
    gAtExit = true;
  }
  gOldTerminate = std::set_terminate(LeaveOnTerminate);
  // The handlers go in before Enter changes the terminal, and gOpen is set by then because Enter
  // does nothing without it.
  for (int sig : kFatalSignals) Install(sig, OnFatal);
  for (int sig : kOtherSignals) Install(sig, OnOther);
  Enter();
  return std::unique_ptr<Session>(new Session());
}

Session::~Session() {
  Leave();
  // The earlier actions come back before the pipe is closed, so no handler of the session writes
  // to a closed descriptor.
  for (int sig = 1; sig < NSIG; ++sig)
    if (gInstalled[sig]) {
      ::sigaction(sig, &gOld[sig], nullptr);
      gInstalled[sig] = false;
    }
  std::set_terminate(gOldTerminate);
  gOpen = 0;
  ::close(gWake[0]);
  ::close(gWake[1]);
  gWake[0] = gWake[1] = -1;
}

void Session::Size(int& cols, int& rows) const {
  winsize ws{};
  // The input is asked when the output fails or reports a zero size. The structure starts zeroed,
  // so if neither answers, both defaults apply.
  if (::ioctl(gOut, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) ::ioctl(gIn, TIOCGWINSZ, &ws);
  cols = ws.ws_col ? ws.ws_col : 80;
  rows = ws.ws_row ? ws.ws_row : 24;
}

bool Session::TakeRedraw() {
  if (!gRedraw) return false;
  // Cleared before draining: a signal during the drain sets the flag again, so its request
  // survives even if its byte is read here.
  gRedraw = 0;
  char drain[64];
  while (::read(gWake[0], drain, sizeof drain) > 0) {
  }
  return true;
}

Session::Event Session::Wait(std::string& input, int timeoutMs) {
  for (;;) {
    // Looked at before select, so a pending redraw is reported ahead of waiting input. A signal
    // between this line and select leaves a byte in the pipe, which ends the wait at once.
    if (TakeRedraw()) return Event::Resized;
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(gIn, &fds);
    FD_SET(gWake[0], &fds);
    // 1500 ms becomes 1 s and 500000 µs; a negative timeout passes no timeval, so select waits
    // without limit.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    const int n = ::select(std::max(gIn, gWake[0]) + 1, &fds, nullptr, nullptr, timeoutMs < 0 ? nullptr : &tv);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Event::Closed;
    }
    if (n == 0) return Event::Timeout;
    if (FD_ISSET(gWake[0], &fds) && TakeRedraw()) return Event::Resized;
    if (FD_ISSET(gIn, &fds)) {
      char buf[4096];
      const ssize_t got = ::read(gIn, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Zero bytes means end of input, reported like a read error.
      if (got <= 0) return Event::Closed;
      input.append(buf, std::size_t(got));
      return Event::Input;
    }
  }
}

void Session::Write(std::string_view bytes) { WriteAll(gOut, bytes.data(), bytes.size()); }

void Session::End(std::string_view line) {
  // Leaving first brings back the normal screen, where the line must stand to remain visible.
  Leave();
  gEnded = 1;  // a stop and continue no longer takes the terminal up again
  std::string out(line);
  out += '\n';
  WriteAll(gOut, out.data(), out.size());
}

}  // namespace display::term
