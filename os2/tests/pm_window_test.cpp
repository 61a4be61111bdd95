// Windows and classes: creation and its messages, window words, position
// and size, visibility, text, focus, destruction; painting on a canvas;
// system values and the pointer.
#include <cstring>
#include <vector>

#include "os2/tests/pm_fixture.h"

namespace {

using os2test::PmTest;
using os2test::Received;

// Checks the window calls by their effects: the messages a recording procedure gets, the values
// that queries read back, and what painting leaves on a canvas. The fixture registers that
// procedure as a class and creates a visible frame; tests create windows of the class under it,
// clear the record, act and compare what was recorded. A window procedure is a plain function that
// cannot reach the test object, so the record and the refusal switch are globals, which SetUp
// resets before each test.
std::vector<Received> gReceived;
CREATESTRUCT gCreate;
// The structure copy keeps only the pointer to the text, so the characters are copied separately
// and can be compared after creation has returned.
std::string gCreateText;
bool gRefuseCreate = false;

// Records a message before answering it, so even a refused creation leaves its WM_CREATE in the
// record. WM_CREATE is answered here and does not reach the default procedure.
MRESULT Recorder(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  gReceived.push_back({hwnd, msg, mp1, mp2});
  if (msg == WM_CREATE) {
    gCreate = *static_cast<PCREATESTRUCT>(PVOIDFROMMP(mp2));
    // A string cannot be built from a null pointer, so each window of this class is created with a
    // text, if only an empty one.
    gCreateText = gCreate.pszText;
    return MRFROMLONG(gRefuseCreate ? TRUE : FALSE);
  }
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

// Reduces the record to message numbers, so a test can compare the whole sequence at once and
// notice an extra message as well as a missing one.
std::vector<ULONG> Messages() {
  std::vector<ULONG> msgs;
  for (const auto& r : gReceived) msgs.push_back(r.msg);
  return msgs;
}

class Windows : public PmTest {
 protected:
  void SetUp() override {
    // The base class goes first: it provides the anchor block that registration uses and the queue
    // without which no window is created.
    PmTest::SetUp();
    gReceived.clear();
    gRefuseCreate = false;
    // The last argument gives each window 12 bytes of data, room for three 32-bit words at 0, 4
    // and 8.
    ASSERT_TRUE(WinRegisterClass(hab, "RECORDER", Recorder, 0, 12));
    parent = WinCreateWindow(HWND_DESKTOP, WC_FRAME, "Parent", WS_VISIBLE, 0, 0, 300, 200, NULLHANDLE, HWND_TOP, 7,
                             nullptr, nullptr);
    ASSERT_NE(parent, NULLHANDLE);
  }
  // Makes a recording window owned by its parent. The default style leaves it hidden; a test with
  // several children gives them different ids so that each can be found.
  HWND Child(ULONG style = 0, ULONG id = 42) {
    return WinCreateWindow(parent, "RECORDER", "child text", style, 5, 6, 70, 30, parent, HWND_TOP, id, nullptr,
                           nullptr);
  }
  HWND parent = NULLHANDLE;
};

TEST_F(Windows, CreationSendsCreateWithItsParametersThenSize) {
  const HWND w = Child(WS_VISIBLE);
  ASSERT_NE(w, NULLHANDLE);
  // Exactly two messages: a window created visible gets no WM_SHOW for it.
  ASSERT_EQ(Messages(), (std::vector<ULONG>{WM_CREATE, WM_SIZE}));
  EXPECT_EQ(gCreate.x, 5);
  EXPECT_EQ(gCreate.y, 6);
  EXPECT_EQ(gCreate.cx, 70);
  EXPECT_EQ(gCreate.cy, 30);
  EXPECT_EQ(gCreate.id, 42u);
  EXPECT_EQ(gCreate.hwndParent, parent);
  EXPECT_EQ(gCreate.hwndOwner, parent);
  EXPECT_EQ(gCreate.flStyle, WS_VISIBLE);
  EXPECT_EQ(gCreateText, "child text");
  // WM_SIZE packs the new size into mp2, width in the low half and height in the high half: 70 and
  // 30 arrive as 30 * 65536 + 70.
  EXPECT_EQ(SHORT1FROMMP(gReceived[1].mp2), 70);
  EXPECT_EQ(SHORT2FROMMP(gReceived[1].mp2), 30);
  EXPECT_EQ(WinWindowFromID(parent, 42), w);

  // The switch stays on for the rest of this test.
  gRefuseCreate = true;  // a procedure that answers WM_CREATE with TRUE refuses the window
  EXPECT_EQ(Child(0, 43), NULLHANDLE);
  EXPECT_EQ(WinWindowFromID(parent, 43), NULLHANDLE);
  EXPECT_EQ(WinCreateWindow(parent, "NOSUCHCLASS", "", 0, 0, 0, 1, 1, parent, HWND_TOP, 1, nullptr, nullptr),
            NULLHANDLE);
  EXPECT_FALSE(WinRegisterClass(hab, WC_BUTTON, Recorder, 0, 0));  // built-in names are taken
}

TEST_F(Windows, WindowWordsStartAtZeroAndStayInsideTheWindowData) {
  const HWND w = Child();
  EXPECT_EQ(WinQueryWindowULong(w, 8), 0u);
  EXPECT_TRUE(WinSetWindowULong(w, 0, 0xDEADBEEF));
  EXPECT_TRUE(WinSetWindowULong(w, 8, 7));
  EXPECT_EQ(WinQueryWindowULong(w, 0), 0xDEADBEEFu);
  EXPECT_EQ(WinQueryWindowULong(w, 8), 7u);
  // 12 bytes of window data: words may start at 0 to 8.
  for (const LONG bad : {9, 12, -4}) {
    // A word takes four bytes, so one at 9 would end at 13, past the 12 available, and -4 lies
    // before the data. A query answers 0 for a bad offset and for a zero word alike; only the set
    // call tells them apart.
    EXPECT_FALSE(WinSetWindowULong(w, bad, 1)) << bad;
    EXPECT_EQ(WinQueryWindowULong(w, bad), 0u) << bad;
  }
  EXPECT_FALSE(WinSetWindowULong(parent, 0, 1));  // a frame has no window data
}

TEST_F(Windows, PositionSizeAndRectangle) {
  const HWND w = Child();
  gReceived.clear();
  ASSERT_TRUE(WinSetWindowPos(w, NULLHANDLE, 11, 12, 90, 40, SWP_MOVE | SWP_SIZE));
  // Moving and sizing in one call gives a single WM_SIZE; the move itself is not announced.
  ASSERT_EQ(Messages(), (std::vector<ULONG>{WM_SIZE}));
  EXPECT_EQ(SHORT1FROMMP(gReceived[0].mp1), 70);  // old size
  EXPECT_EQ(SHORT1FROMMP(gReceived[0].mp2), 90);  // new size
  SWP swp;
  ASSERT_TRUE(WinQueryWindowPos(w, &swp));
  EXPECT_EQ(swp.x, 11);
  EXPECT_EQ(swp.y, 12);
  EXPECT_EQ(swp.cx, 90);
  EXPECT_EQ(swp.cy, 40);
  RECTL rcl;
  ASSERT_TRUE(WinQueryWindowRect(w, &rcl));
  // The rectangle is in the window's own coordinates: its right edge is the width, 90, not 11 + 90
  // = 101.
  EXPECT_EQ(rcl.xRight, 90);
  EXPECT_EQ(rcl.yTop, 40);
  EXPECT_EQ(os2::CanvasOf(w).Width(), 90);

  gReceived.clear();
  // Without SWP_SIZE the zero width and height are ignored, so the window keeps its size and no
  // WM_SIZE follows.
  WinSetWindowPos(w, NULLHANDLE, 1, 2, 0, 0, SWP_MOVE);
  EXPECT_TRUE(gReceived.empty());
  EXPECT_FALSE(WinQueryWindowPos(NULLHANDLE, &swp));
  // The structure still held 90 from the earlier query, so the zero shows that the failed call
  // wrote to it.
  EXPECT_EQ(swp.cx, 0);  // defined on failure too
}

TEST_F(Windows, VisibilityFollowsTheParentsAndStateChangesAreAnnounced) {
  const HWND w = Child();
  gReceived.clear();
  EXPECT_FALSE(WinIsWindowVisible(w));
  WinShowWindow(w, TRUE);
  EXPECT_TRUE(WinIsWindowVisible(w));
  // Hiding the parent makes the child invisible without changing the child's own state, so showing
  // the parent is enough to bring it back.
  WinShowWindow(parent, FALSE);
  EXPECT_FALSE(WinIsWindowVisible(w));
  WinShowWindow(parent, TRUE);
  EXPECT_TRUE(WinIsWindowEnabled(w));
  WinEnableWindow(w, FALSE);
  EXPECT_FALSE(WinIsWindowEnabled(w));
  WinEnableWindow(w, FALSE);  // no change, no message
  // The child hears only of its own changes: one show and the first disable. Hiding and showing
  // the parent sends it nothing.
  EXPECT_EQ(Messages(), (std::vector<ULONG>{WM_SHOW, WM_ENABLE}));
  EXPECT_EQ(SHORT1FROMMP(gReceived[1].mp1), FALSE);
}

TEST_F(Windows, TextIsCutToTheBufferAndAlwaysTerminated) {
  const HWND w = Child();
  char buf[8];
  struct Case {
    // The limit counts the terminating zero while the result does not: a limit of 8 copies 7
    // characters, and a limit of 1 leaves an empty text.
    LONG cchMax;
    LONG copied;
    const char* text;
  } const cases[] = {{8, 7, "child t"}, {11, 10, "child text"}, {1, 0, ""}};
  for (const auto& c : cases) {
    std::memset(buf, 'x', sizeof buf);
    char big[32];
    char* out = c.cchMax <= LONG(sizeof buf) ? buf : big;
    EXPECT_EQ(WinQueryWindowText(w, c.cchMax, out), c.copied) << c.cchMax;
    EXPECT_STREQ(out, c.text);
  }
  ASSERT_TRUE(WinSetDlgItemText(parent, 42, "new"));
  EXPECT_EQ(WinQueryDlgItemText(parent, 42, 256, buf), 3u);
  EXPECT_STREQ(buf, "new");
  // The old content proves that a query for a missing item empties the buffer instead of leaving
  // it alone.
  std::strcpy(buf, "stale");
  EXPECT_EQ(WinQueryDlgItemText(parent, 999, 256, buf), 0u);
  EXPECT_STREQ(buf, "");
}

TEST_F(Windows, FocusMovesWithSetFocusMessages) {
  const HWND one = Child(WS_VISIBLE, 1), two = Child(WS_VISIBLE, 2);
  gReceived.clear();
  ASSERT_TRUE(WinSetFocus(HWND_DESKTOP, one));
  ASSERT_TRUE(WinSetFocus(HWND_DESKTOP, two));
  EXPECT_EQ(WinQueryFocus(HWND_DESKTOP), two);
  // The first call gives one message, to the window gaining the focus. The second gives two, the
  // loser being told before the winner.
  ASSERT_EQ(gReceived.size(), 3u);
  EXPECT_EQ(gReceived[1].hwnd, one);  // losing it
  EXPECT_EQ(SHORT1FROMMP(gReceived[1].mp2), FALSE);
  EXPECT_EQ(gReceived[2].hwnd, two);
  EXPECT_EQ(SHORT1FROMMP(gReceived[2].mp2), TRUE);
  WinDestroyWindow(two);
  // Destroying the focus window leaves no focus at all; it does not go back to the window that had
  // it before.
  EXPECT_EQ(WinQueryFocus(HWND_DESKTOP), NULLHANDLE);
}

TEST_F(Windows, DestroySendsDestroyToTheWindowThenItsChildren) {
  const HWND w = Child();
  const HWND grandchild = WinCreateWindow(w, "RECORDER", "", 0, 0, 0, 1, 1, w, HWND_TOP, 5, nullptr, nullptr);
  gReceived.clear();
  ASSERT_TRUE(WinDestroyWindow(w));
  ASSERT_EQ(gReceived.size(), 2u);
  EXPECT_EQ(gReceived[0].hwnd, w);
  EXPECT_EQ(gReceived[1].hwnd, grandchild);
  EXPECT_EQ(WinWindowFromID(parent, 42), NULLHANDLE);
  EXPECT_FALSE(WinDestroyWindow(grandchild));
  EXPECT_FALSE(WinDestroyWindow(HWND_DESKTOP));
}

// ---- Painting ------------------------------------------------------------

MRESULT Painter(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  if (msg != WM_PAINT) return WinDefWindowProc(hwnd, msg, mp1, mp2);
  // Beginning the paint also validates the window. Without that, WM_PAINT would come up again at
  // each read and a loop that empties the queue would not end.
  const HPS hps = WinBeginPaint(hwnd, NULLHANDLE, nullptr);
  // Saved before the first colour change, so that restoring brings back the default colour.
  const LONG saved = GpiSavePS(hps);
  GpiSetColor(hps, CLR_RED);
  POINTL p{0, 0}, q{9, 4};
  GpiMove(hps, &p);
  GpiBox(hps, DRO_OUTLINEFILL, &q, 0, 0);
  GpiSetColor(hps, CLR_GREEN);
  POINTL t{3, 2};
  // The count of 2 decides how much is drawn, so the exclamation mark is left out.
  GpiCharStringAt(hps, &t, 2, "ok!");
  GpiRestorePS(hps, saved);
  // The restored state draws in the default colour again, an outline only.
  POINTL r{12, 0}, s{15, 3};
  GpiMove(hps, &r);
  GpiBox(hps, DRO_OUTLINE, &s, 0, 0);
  WinEndPaint(hps);
  return MRFROMLONG(0);
}

TEST_F(Windows, PaintDrawsOnTheCanvasWhenTheQueueIsReadOrAtUpdate) {
  ASSERT_TRUE(WinRegisterClass(hab, "PAINTER", Painter, 0, 0));
  const HWND w =
      WinCreateWindow(parent, "PAINTER", "", WS_VISIBLE, 0, 0, 20, 10, parent, HWND_TOP, 1, nullptr, nullptr);
  const os2::Canvas& canvas = os2::CanvasOf(w);
  // Creating a visible window only marks it for painting; nothing is drawn until the queue is read
  // or an update is forced.
  EXPECT_EQ(canvas.At(0, 0), os2::Canvas::kBlank);  // invalid, not yet painted

  QMSG q;
  while (WinPeekMsg(hab, &q, NULLHANDLE, 0, 0, PM_REMOVE)) WinDispatchMsg(hab, &q);
  EXPECT_EQ(canvas.At(0, 0), CLR_RED);
  EXPECT_EQ(canvas.At(9, 4), CLR_RED);  // both corners are inside the box
  EXPECT_EQ(canvas.At(10, 4), os2::Canvas::kBlank);
  EXPECT_EQ(canvas.At(9, 5), os2::Canvas::kBlank);
  EXPECT_EQ(canvas.At(12, 0), CLR_NEUTRAL);
  EXPECT_EQ(canvas.At(13, 1), os2::Canvas::kBlank);  // inside an outline
  // The window is 20 wide, so columns run from 0 to 19. Outside them there is no value, which
  // differs from a blank pixel.
  EXPECT_EQ(canvas.At(20, 0), std::nullopt);
  ASSERT_EQ(canvas.Texts().size(), 1u);
  EXPECT_EQ(canvas.Texts()[0].text, "ok");
  EXPECT_EQ(canvas.Texts()[0].start.x, 3);
  EXPECT_EQ(canvas.Texts()[0].start.y, 2);
  EXPECT_EQ(canvas.Texts()[0].color, CLR_GREEN);

  // A repaint paints over the old text instead of piling it up.
  WinInvalidateRect(w, nullptr, FALSE);
  // Paints at once, without a queue read, and so leaves no WM_PAINT for the peek below.
  EXPECT_TRUE(WinUpdateWindow(w));
  EXPECT_EQ(canvas.Texts().size(), 1u);
  EXPECT_FALSE(WinPeekMsg(hab, &q, NULLHANDLE, 0, 0, PM_NOREMOVE));
}

// The blanks at a break are dropped, while those inside a line stay. A word longer than the width
// is cut: at width 5, "abcdefghijkl mn" gives "abcde" and "fghij", and the remaining "kl mn" just
// fits.
TEST(WrapText, BreaksAtBlanksCutsLongWordsAndKeepsTheRest) {
  struct Case {
    const char* text;
    std::size_t width;
    // When true, a tab or a line end starts a new line, "\r\n" counts as one and "\n\n" leaves an
    // empty line between. When false, a tab stays in the text as an ordinary character.
    bool breaks;
    std::vector<std::string> lines;
  } const cases[] = {
      {"", 10, false, {""}},
      {"short", 10, false, {"short"}},
      {"exactly ten", 11, false, {"exactly ten"}},
      {"Press Next to begin upgrading Velta, press Close to exit Installer.",
       49,
       false,
       {"Press Next to begin upgrading Velta, press Close", "to exit Installer."}},
      {"two  blanks stay  inside", 12, false, {"two  blanks", "stay  inside"}},
      {"abcdefghijkl mn", 5, false, {"abcde", "fghij", "kl mn"}},
      {"word   ", 4, false, {"word"}},
      {"a\tb", 10, false, {"a\tb"}},
      {"a\tb\r\nc\n\nd", 10, true, {"a", "b", "c", "", "d"}},
      {"Command Line Help.\tNOCHECKSUM - skip it.", 12, true, {"Command Line", "Help.", "NOCHECKSUM -", "skip it."}},
  };
  for (const auto& c : cases) EXPECT_EQ(os2::WrapText(c.text, c.width, c.breaks), c.lines) << c.text;
}

// A word-wrapped static text paints one run per line, each line as wide as
// the window allows, as long as some of a line is inside it.
TEST_F(Windows, WrappedStaticTextPaintsItsLines) {
  const char* text = "Installer did not find the correct version of Velta in C:\\VELTA.  Please check to ensure "
                     "this is the correct directory. See the file UPGRADE.LOG for more information.";
  struct Case {
    ULONG style;
    LONG cy;
    std::vector<std::string> lines;
    // Each line is 12 high with its baseline 10 below its top, so a height of 45 gives 35, 23, 11
    // and -1; the last line still shows its upper part. At height 24 a third baseline would be
    // -10, wholly below the window, and that line is not painted.
    std::vector<LONG> baselines;
  } const cases[] = {
      {SS_TEXT | DT_WORDBREAK,
       45,
       {"Installer did not find the correct version of Velta", "in C:\\VELTA.  Please check to ensure this is the",
        "correct directory. See the file UPGRADE.LOG for", "more information."},
       {35, 23, 11, -1}},
      {SS_TEXT | DT_WORDBREAK,
       24,
       {"Installer did not find the correct version of Velta", "in C:\\VELTA.  Please check to ensure this is the"},
       {14, 2}},
      {SS_TEXT, 45, {text}, {35}},
  };
  for (const auto& c : cases) {
    // At 6 per character a width of 307 holds 51, exactly the length of the first wrapped line.
    // Without DT_WORDBREAK the text stays one run, however far it exceeds the width.
    const HWND w = WinCreateWindow(parent, WC_STATIC, text, WS_VISIBLE | c.style, 0, 0, 307, c.cy, parent, HWND_TOP, 9,
                                   nullptr, nullptr);
    ASSERT_TRUE(WinUpdateWindow(w));
    const auto& runs = os2::CanvasOf(w).Texts();
    ASSERT_EQ(runs.size(), c.lines.size()) << c.cy;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].text, c.lines[i]);
      EXPECT_EQ(runs[i].start.x, 0);
      EXPECT_EQ(runs[i].start.y, c.baselines[i]);
    }
    WinDestroyWindow(w);
  }
}

TEST_F(Windows, PresentationSpaceStateAndBadCalls) {
  const HPS hps = WinBeginPaint(parent, NULLHANDLE, nullptr);
  FONTMETRICS fm;
  ASSERT_TRUE(GpiQueryFontMetrics(hps, sizeof fm, &fm));
  EXPECT_EQ(fm.lAveCharWidth, 6);
  EXPECT_EQ(fm.lXHeight, 7);
  EXPECT_EQ(fm.lMaxBaselineExt, 12);
  // Saving returns the depth of the stack. Restoring to 1 discards the second state along with the
  // first.
  EXPECT_EQ(GpiSavePS(hps), 1);
  EXPECT_EQ(GpiSavePS(hps), 2);
  EXPECT_TRUE(GpiRestorePS(hps, 1));
  EXPECT_FALSE(GpiRestorePS(hps, -1));  // nothing saved any more
  EXPECT_FALSE(GpiSetPattern(hps, 99));
  EXPECT_FALSE(GpiSetColor(hps, 1000));
  POINTL p{0, 0};
  EXPECT_EQ(GpiBox(hps, 7, &p, 0, 0), GPI_ERROR);
  EXPECT_TRUE(WinEndPaint(hps));
  // Ending the paint retires the handle, so ending again, setting a colour and drawing text all
  // fail.
  EXPECT_FALSE(WinEndPaint(hps));
  EXPECT_FALSE(GpiSetColor(hps, CLR_RED));
  EXPECT_EQ(GpiCharStringAt(hps, &p, 1, "x"), GPI_ERROR);
}

// ---- System values and the pointer -------------------------------------

TEST_F(Windows, ScreenSizeComesFromTheSettingOrATest) {
  os2::SetScreenSize(800, 600);
  EXPECT_EQ(WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN), 800);
  EXPECT_EQ(WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN), 600);
  RECTL rcl;
  WinQueryWindowRect(HWND_DESKTOP, &rcl);
  EXPECT_EQ(rcl.xRight, 800);
  // A zero size withdraws the test's setting. The default of 1024 by 768 is then checked only if
  // the environment does not set a size of its own.
  os2::SetScreenSize(0, 0);
  if (!std::getenv("OS2_SCREEN")) {
    EXPECT_EQ(WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN), 1024);
    EXPECT_EQ(WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN), 768);
  }
}

TEST_F(Windows, PointerChangesAtOnce) {
  const HPOINTER wait = WinQuerySysPointer(HWND_DESKTOP, SPTR_WAIT, FALSE);
  const HPOINTER arrow = WinQuerySysPointer(HWND_DESKTOP, SPTR_ARROW, FALSE);
  ASSERT_NE(wait, NULLHANDLE);
  // If the two handles were equal, the checks below could not show that the pointer changes.
  ASSERT_NE(wait, arrow);
  ASSERT_TRUE(WinSetPointer(HWND_DESKTOP, wait));
  WinShowPointer(HWND_DESKTOP, FALSE);
  EXPECT_EQ(os2::CurrentPointer(), wait);
  EXPECT_FALSE(os2::PointerVisible());
  WinSetPointer(HWND_DESKTOP, arrow);
  WinShowPointer(HWND_DESKTOP, TRUE);
  EXPECT_EQ(os2::CurrentPointer(), arrow);
  EXPECT_TRUE(os2::PointerVisible());
  // An unknown handle is refused and the current pointer stays.
  EXPECT_FALSE(WinSetPointer(HWND_DESKTOP, 12345));
  EXPECT_EQ(os2::CurrentPointer(), arrow);
}

}  // namespace
