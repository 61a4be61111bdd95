// The message queue: posting and sending, peeking with and without
// removal, the order of WM_QUIT and of paint, filters, null handles, and
// waits that must end when no one will act.
#include <vector>

#include "os2/tests/pm_fixture.h"

namespace {

using os2test::PmTest;
using os2test::Received;

std::vector<Received> gReceived;

MRESULT Recorder(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  gReceived.push_back({hwnd, msg, mp1, mp2});
  if (msg == WM_USER + 9) return MRFROMLONG(LONGFROMMP(mp1) * 2);
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

class Queue : public PmTest {
 protected:
  void SetUp() override {
    PmTest::SetUp();
    gReceived.clear();
    ASSERT_TRUE(WinRegisterClass(hab, "RECORDER", Recorder, 0, 0));
    a = WinCreateWindow(HWND_DESKTOP, "RECORDER", "a", 0, 0, 0, 10, 10, NULLHANDLE, HWND_TOP, 1, nullptr, nullptr);
    b = WinCreateWindow(HWND_DESKTOP, "RECORDER", "b", 0, 0, 0, 10, 10, NULLHANDLE, HWND_TOP, 2, nullptr, nullptr);
    ASSERT_TRUE(a && b);
    gReceived.clear();
  }
  HWND a = NULLHANDLE, b = NULLHANDLE;
};

TEST_F(Queue, SendIsHandledBeforeItReturnsAndPostOnlyWhenDispatched) {
  EXPECT_EQ(LONGFROMMR(WinSendMsg(a, WM_USER + 9, MPFROMLONG(21), MPVOID)), 42u);
  ASSERT_EQ(gReceived.size(), 1u);

  ASSERT_TRUE(WinPostMsg(b, WM_USER + 1, MPFROMLONG(5), MPVOID));
  EXPECT_EQ(gReceived.size(), 1u);
  QMSG q;
  ASSERT_TRUE(WinGetMsg(hab, &q, NULLHANDLE, 0, 0));
  EXPECT_EQ(q.hwnd, b);
  EXPECT_EQ(q.msg, WM_USER + 1u);
  EXPECT_EQ(LONGFROMMP(q.mp1), 5u);
  WinDispatchMsg(hab, &q);
  ASSERT_EQ(gReceived.size(), 2u);
  EXPECT_EQ(gReceived[1].hwnd, b);
}

// Posted messages come out in order, WM_QUIT among them.
TEST_F(Queue, GetMsgKeepsPostingOrderAndEndsAtQuit) {
  WinPostMsg(a, WM_USER + 1, MPVOID, MPVOID);
  WinPostMsg(NULLHANDLE, WM_QUIT, MPVOID, MPVOID);
  WinPostMsg(b, WM_USER + 2, MPVOID, MPVOID);
  struct Expected {
    HWND hwnd;
    ULONG msg;
    BOOL result;
  } const expected[] = {{a, WM_USER + 1, TRUE}, {NULLHANDLE, WM_QUIT, FALSE}, {b, WM_USER + 2, TRUE}};
  for (const auto& e : expected) {
    QMSG q;
    EXPECT_EQ(WinGetMsg(hab, &q, NULLHANDLE, 0, 0), e.result) << "message " << e.msg;
    EXPECT_EQ(q.hwnd, e.hwnd);
    EXPECT_EQ(q.msg, e.msg);
  }
}

TEST_F(Queue, PeekWithoutRemovalLeavesTheMessageAndWithRemovalTakesIt) {
  WinPostMsg(a, WM_USER + 1, MPVOID, MPVOID);
  WinPostMsg(a, WM_USER + 2, MPVOID, MPVOID);
  QMSG q;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(WinPeekMsg(hab, &q, NULLHANDLE, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(q.msg, WM_USER + 1u);
  }
  ASSERT_TRUE(WinPeekMsg(hab, &q, NULLHANDLE, 0, 0, PM_REMOVE));
  EXPECT_EQ(q.msg, WM_USER + 1u);
  ASSERT_TRUE(WinPeekMsg(hab, &q, NULLHANDLE, 0, 0, PM_REMOVE));
  EXPECT_EQ(q.msg, WM_USER + 2u);
  EXPECT_FALSE(WinPeekMsg(hab, &q, NULLHANDLE, 0, 0, PM_REMOVE));
  EXPECT_EQ(q.msg, 0u);  // defined also when nothing is there
}

TEST_F(Queue, FiltersPickByWindowAndByMessageRange) {
  WinPostMsg(a, WM_USER + 1, MPVOID, MPVOID);
  WinPostMsg(b, WM_USER + 2, MPVOID, MPVOID);
  WinPostMsg(a, WM_USER + 3, MPVOID, MPVOID);
  QMSG q;
  ASSERT_TRUE(WinPeekMsg(hab, &q, b, 0, 0, PM_REMOVE));
  EXPECT_EQ(q.msg, WM_USER + 2u);
  ASSERT_TRUE(WinPeekMsg(hab, &q, NULLHANDLE, WM_USER + 3, WM_USER + 9, PM_REMOVE));
  EXPECT_EQ(q.msg, WM_USER + 3u);
  EXPECT_FALSE(WinPeekMsg(hab, &q, b, 0, 0, PM_NOREMOVE));
  ASSERT_TRUE(WinGetMsg(hab, &q, NULLHANDLE, 0, 0));
  EXPECT_EQ(q.msg, WM_USER + 1u);
}

// Paint waits until no posted message is left, and comes once.
TEST_F(Queue, PaintComesAfterPostedMessagesAndOnlyWhileInvalid) {
  WinShowWindow(a, TRUE);
  WinPostMsg(b, WM_USER + 1, MPVOID, MPVOID);
  QMSG q;
  ASSERT_TRUE(WinGetMsg(hab, &q, NULLHANDLE, 0, 0));
  EXPECT_EQ(q.msg, WM_USER + 1u);
  ASSERT_TRUE(WinPeekMsg(hab, &q, NULLHANDLE, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(q.msg, ULONG(WM_PAINT));
  EXPECT_EQ(q.hwnd, a);
  WinGetMsg(hab, &q, NULLHANDLE, 0, 0);
  WinDispatchMsg(hab, &q);  // the default procedure validates
  EXPECT_FALSE(WinPeekMsg(hab, &q, NULLHANDLE, 0, 0, PM_NOREMOVE));
  // A hidden window is not painted, however invalid.
  WinInvalidateRect(b, nullptr, FALSE);
  EXPECT_FALSE(WinPeekMsg(hab, &q, NULLHANDLE, 0, 0, PM_NOREMOVE));
}

// The loop of a long operation: dispatch what waits, stop at a quit request
// and leave it for the next reader.
TEST_F(Queue, PeekingStopsAtQuitAndLeavesIt) {
  WinPostMsg(a, WM_USER + 1, MPVOID, MPVOID);
  WinPostMsg(NULLHANDLE, WM_QUIT, MPVOID, MPVOID);
  WinPostMsg(a, WM_USER + 2, MPVOID, MPVOID);
  QMSG q;
  int dispatched = 0;
  while (WinPeekMsg(hab, &q, NULLHANDLE, 0, 0, PM_NOREMOVE) && q.msg != WM_QUIT) {
    WinGetMsg(hab, &q, NULLHANDLE, 0, 0);
    WinDispatchMsg(hab, &q);
    ++dispatched;
  }
  EXPECT_EQ(dispatched, 1);
  ASSERT_TRUE(WinPeekMsg(hab, &q, NULLHANDLE, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(q.msg, ULONG(WM_QUIT));
}

TEST_F(Queue, NullAndVanishedHandlesDoNothing) {
  EXPECT_EQ(LONGFROMMR(WinSendMsg(NULLHANDLE, WM_COMMAND, MPFROMSHORT(103), MPFROMLONG(5))), 0u);
  EXPECT_FALSE(WinSetDlgItemText(NULLHANDLE, 1015, "x"));
  EXPECT_FALSE(WinSetDlgItemText(a, 1015, "x"));  // no such item
  EXPECT_FALSE(WinSetWindowText(NULLHANDLE, "x"));
  EXPECT_FALSE(WinEnableWindow(NULLHANDLE, TRUE));
  EXPECT_FALSE(WinShowWindow(NULLHANDLE, TRUE));
  EXPECT_EQ(WinWindowFromID(NULLHANDLE, 1), NULLHANDLE);

  // A command posted to no window is taken from the queue and goes nowhere.
  ASSERT_TRUE(WinPostMsg(NULLHANDLE, WM_COMMAND, MPFROMSHORT(1), MPVOID));
  QMSG q;
  ASSERT_TRUE(WinGetMsg(hab, &q, NULLHANDLE, 0, 0));
  EXPECT_EQ(LONGFROMMR(WinDispatchMsg(hab, &q)), 0u);

  WinPostMsg(a, WM_USER + 1, MPVOID, MPVOID);
  ASSERT_TRUE(WinDestroyWindow(a));
  const std::size_t received = gReceived.size();
  EXPECT_EQ(LONGFROMMR(WinSendMsg(a, WM_USER + 9, MPFROMLONG(1), MPVOID)), 0u);
  EXPECT_EQ(gReceived.size(), received);
  EXPECT_FALSE(WinPostMsg(a, WM_USER + 1, MPVOID, MPVOID));
  EXPECT_FALSE(WinPeekMsg(hab, &q, NULLHANDLE, 0, 0, PM_NOREMOVE));  // its message went with it
}

// Nothing is queued and no one will act: the wait ends as a quit would.
TEST_F(Queue, GetMsgOnAnEmptyQueueWithoutAPersonEnds) {
  QMSG q;
  EXPECT_FALSE(WinGetMsg(hab, &q, NULLHANDLE, 0, 0));
  EXPECT_EQ(q.msg, ULONG(WM_QUIT));
}

int gChosen = 0;
std::shared_ptr<os2::Display> CountedChoice() {
  ++gChosen;
  return std::make_shared<os2::NullDisplay>();
}

// The layer picks no display: the program's choice is asked when a wait
// first needs a person, once; without one the wait ends and says why.
TEST_F(Queue, TheProgramsChoiceOfDisplayIsAskedWhenFirstNeeded) {
  QMSG q;
  os2::SetDisplay(nullptr);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(WinGetMsg(hab, &q, NULLHANDLE, 0, 0));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("display: the program chose no display;"), std::string::npos);

  os2::SetDisplay(nullptr);
  gChosen = 0;
  os2::SetDisplayChooser(CountedChoice);
  WinPostMsg(NULLHANDLE, WM_USER, MPVOID, MPVOID);
  EXPECT_TRUE(WinGetMsg(hab, &q, NULLHANDLE, 0, 0));
  EXPECT_EQ(gChosen, 0);  // a queued message needs no one
  EXPECT_FALSE(WinGetMsg(hab, &q, NULLHANDLE, 0, 0));
  EXPECT_FALSE(WinGetMsg(hab, &q, NULLHANDLE, 0, 0));
  EXPECT_EQ(gChosen, 1);
  os2::SetDisplayChooser(nullptr);
}

TEST(Queueless, CallsThatNeedAQueueFail) {
  os2::SetDisplay(std::make_shared<os2::NullDisplay>());
  QMSG q;
  EXPECT_FALSE(WinPostMsg(NULLHANDLE, WM_QUIT, MPVOID, MPVOID));
  EXPECT_FALSE(WinGetMsg(1, &q, NULLHANDLE, 0, 0));
  EXPECT_EQ(WinCreateWindow(HWND_DESKTOP, WC_STATIC, "", 0, 0, 0, 1, 1, NULLHANDLE, HWND_TOP, 1, nullptr, nullptr),
            NULLHANDLE);
  EXPECT_EQ(WinGetLastError(1), ULONG(PMERR_NO_MSG_QUEUE));
  EXPECT_EQ(WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, "text", "caption", 0, MB_OK), ULONG(MBID_ERROR));
  EXPECT_EQ(WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, nullptr, 0, 400, nullptr), ULONG(DID_ERROR));

  const HAB hab = WinInitialize(0);
  const HMQ hmq = WinCreateMsgQueue(hab, 0);
  ASSERT_NE(hmq, NULLHANDLE);
  EXPECT_EQ(WinCreateMsgQueue(hab, 0), NULLHANDLE);  // one queue per thread
  EXPECT_TRUE(WinDestroyMsgQueue(hmq));
  EXPECT_TRUE(WinTerminate(hab));
}

}  // namespace
