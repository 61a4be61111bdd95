/*
** The anchor block and the one thread's message queue: posting, sending,
** peeking, getting and dispatching.  Posted messages come out in the order
** they were posted, WM_QUIT among them; a window that needs painting gets a
** WM_PAINT only when no posted message is waiting.  When the program finds
** its queue empty, the display back end gets a turn so that the person at
** the screen can act; when no one will act, a waiting read ends instead of
** hanging (WinGetMsg then returns FALSE as for WM_QUIT).
*/
#include <algorithm>

#include "os2/pm_internal.h"

namespace os2::pm {
namespace {

constexpr HAB kAnchorBlock = 1;
constexpr HMQ kQueue = 1;

bool Matches(const QMSG& q, HWND filter, ULONG first, ULONG last) {
  if (filter != NULLHANDLE && q.hwnd != filter) return false;
  if (first == 0 && last == 0) return true;
  return q.msg >= first && q.msg <= last;
}

// The first message that fits the filter, taken out of the queue if asked.
bool FindMessage(QMSG& out, HWND filter, ULONG first, ULONG last, bool remove) {
  auto& posted = S().posted;
  auto it = std::find_if(posted.begin(), posted.end(), [&](const QMSG& q) { return Matches(q, filter, first, last); });
  if (it != posted.end()) {
    out = *it;
    if (remove) posted.erase(it);
    return true;
  }
  const bool wantsPaint = (first == 0 && last == 0) || (WM_PAINT >= first && WM_PAINT <= last);
  if (wantsPaint) {
    if (const HWND hwnd = NextWindowToPaint(filter)) {
      out = MakeMsg(hwnd, WM_PAINT, MPVOID, MPVOID);
      return true;
    }
  }
  return false;
}

}  // namespace

bool TakeMessage(QMSG& qmsg) { return FindMessage(qmsg, NULLHANDLE, 0, 0, true); }

bool HasQueue() { return S().hmq != NULLHANDLE; }

QMSG MakeMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  QMSG q{};
  q.hwnd = hwnd;
  q.msg = msg;
  q.mp1 = mp1;
  q.mp2 = mp2;
  q.time = ++S().time;
  return q;
}

void DropMessagesFor(HWND hwnd) {
  std::erase_if(S().posted, [hwnd](const QMSG& q) { return q.hwnd == hwnd; });
}

Got WaitMessage(QMSG& qmsg) {
  for (;;) {
    if (TakeMessage(qmsg)) return qmsg.msg == WM_QUIT ? Got::Quit : Got::Message;
    ReportPages();
    if (CurrentDisplay().Poll(Waiting::ForPerson, DesktopAccess()) != Turn::Acted) return Got::Stalled;
  }
}

}  // namespace os2::pm

using namespace os2::pm;
using os2::CurrentDisplay;
using os2::Turn;
using os2::Waiting;

HAB WinInitialize(ULONG) {
  S().hab = kAnchorBlock;
  return S().hab;
}

BOOL WinTerminate(HAB hab) {
  auto& s = S();
  if (hab == NULLHANDLE || hab != s.hab) return FALSE;
  if (s.hmq) WinDestroyMsgQueue(s.hmq);
  s.hab = NULLHANDLE;
  return TRUE;
}

HMQ WinCreateMsgQueue(HAB hab, LONG) {
  auto& s = S();
  if (hab == NULLHANDLE || hab != s.hab) {
    SetError(PMERR_INVALID_PARAMETER);
    return NULLHANDLE;
  }
  if (s.hmq) {
    SetError(PMERR_QUEUE_EXISTS);
    return NULLHANDLE;
  }
  s.hmq = kQueue;
  return s.hmq;
}

// As on the platform, the thread's windows go with its queue.
BOOL WinDestroyMsgQueue(HMQ hmq) {
  auto& s = S();
  if (hmq == NULLHANDLE || hmq != s.hmq) return FALSE;
  DestroyAllWindows();
  s.posted.clear();
  s.hmq = NULLHANDLE;
  return TRUE;
}

ULONG WinGetLastError(HAB) {
  const ULONG error = S().lastError;
  S().lastError = PMERR_OK;
  return error;
}

// A null window posts to the queue itself (WM_QUIT is posted that way).
BOOL WinPostMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  if (!HasQueue()) {
    SetError(PMERR_NO_MSG_QUEUE);
    return FALSE;
  }
  if (hwnd != NULLHANDLE && !Find(hwnd)) {
    SetError(PMERR_INVALID_HWND);
    return FALSE;
  }
  S().posted.push_back(MakeMsg(hwnd, msg, mp1, mp2));
  return TRUE;
}

// A send to a null or vanished window does nothing and answers 0.
MRESULT WinSendMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  const Window* w = Find(hwnd);
  if (!w) return MRFROMLONG(0);
  const PFNWP proc = w->proc;
  return proc ? proc(hwnd, msg, mp1, mp2) : MRFROMLONG(0);
}

BOOL WinPeekMsg(HAB, PQMSG pqmsg, HWND hwndFilter, ULONG msgFilterFirst, ULONG msgFilterLast, ULONG fl) {
  if (!pqmsg) return FALSE;
  *pqmsg = QMSG{};
  if (!HasQueue()) {
    SetError(PMERR_NO_MSG_QUEUE);
    return FALSE;
  }
  const bool remove = fl & PM_REMOVE;
  if (FindMessage(*pqmsg, hwndFilter, msgFilterFirst, msgFilterLast, remove)) return TRUE;
  // Nothing waiting: the person may act now, while the program works.
  ReportPages();
  if (CurrentDisplay().Poll(Waiting::WhileBusy, DesktopAccess()) == Turn::Acted &&
      FindMessage(*pqmsg, hwndFilter, msgFilterFirst, msgFilterLast, remove))
    return TRUE;
  *pqmsg = QMSG{};
  return FALSE;
}

BOOL WinGetMsg(HAB, PQMSG pqmsg, HWND hwndFilter, ULONG msgFilterFirst, ULONG msgFilterLast) {
  if (!pqmsg) return FALSE;
  *pqmsg = QMSG{};
  if (!HasQueue()) {
    SetError(PMERR_NO_MSG_QUEUE);
    return FALSE;
  }
  for (;;) {
    if (FindMessage(*pqmsg, hwndFilter, msgFilterFirst, msgFilterLast, true)) return pqmsg->msg != WM_QUIT;
    ReportPages();
    if (CurrentDisplay().Poll(Waiting::ForPerson, DesktopAccess()) != Turn::Acted) {
      // No one will ever post anything: end the caller's loop as a quit would.
      *pqmsg = MakeMsg(NULLHANDLE, WM_QUIT, MPVOID, MPVOID);
      return FALSE;
    }
  }
}

MRESULT WinDispatchMsg(HAB, PQMSG pqmsg) {
  if (!pqmsg || pqmsg->hwnd == NULLHANDLE) return MRFROMLONG(0);
  const bool paint = pqmsg->msg == WM_PAINT;
  if (paint) ++S().queuedPaints;
  const MRESULT result = WinSendMsg(pqmsg->hwnd, pqmsg->msg, pqmsg->mp1, pqmsg->mp2);
  if (paint) --S().queuedPaints;
  // A procedure that leaves a window invalid would get WM_PAINT forever.
  if (pqmsg->msg == WM_PAINT)
    if (Window* w = Find(pqmsg->hwnd)) w->invalid = false;
  return result;
}
