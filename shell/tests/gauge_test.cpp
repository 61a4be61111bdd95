// The progress gauge, read back from its canvas.
#include <cstdint>

#include "os2/tests/pm_fixture.h"
#include "shell/gauge.h"
#include "shell/globals.h"

namespace {

using os2test::PmTest;

class Gauge : public PmTest {
 protected:
  void SetUp() override {
    PmTest::SetUp();
    ASSERT_TRUE(ggRegisterGasGauge(hab));
    dialog = WinCreateWindow(HWND_DESKTOP, WC_FRAME, "Dialog", WS_VISIBLE, 0, 0, 400, 200, NULLHANDLE, HWND_TOP, 1,
                             nullptr, nullptr);
    ASSERT_NE(dialog, NULLHANDLE);
  }

  // A gauge over a placeholder, shown, `width` pixels wide and 13 high.
  HWND MakeGauge(LONG width, ULONG placeholderId = 1013) {
    const HWND placeholder = WinCreateWindow(dialog, WC_STATIC, "", WS_VISIBLE | SS_TEXT, 10, 20, width - 1, 12, dialog,
                                             HWND_BOTTOM, placeholderId, nullptr, nullptr);
    EXPECT_NE(placeholder, NULLHANDLE);
    const HWND gauge = ggReplaceWithGauge(dialog, LONG(placeholderId));
    EXPECT_NE(gauge, NULLHANDLE);
    WinShowWindow(gauge, TRUE);
    return gauge;
  }

  static ULONG Send(HWND gauge, USHORT command, ULONG value) {
    return LONGFROMMR(WinSendMsg(gauge, WM_COMMAND, MPFROMSHORT(command), MPFROMLONG(value)));
  }

  // Blue columns from the left, and the rest white, on every row.
  static LONG Bar(HWND gauge) {
    const os2::Canvas& c = os2::CanvasOf(gauge);
    const LONG blue = c.CountInRow(0, CLR_BLUE);
    for (LONG y = 0; y < c.Height(); ++y) {
      EXPECT_EQ(c.CountInRow(y, CLR_BLUE), blue) << "row " << y;
      EXPECT_EQ(c.CountInRow(y, CLR_WHITE), c.Width() - blue) << "row " << y;
      for (LONG x = 0; x < blue; ++x) EXPECT_EQ(c.At(x, y), CLR_BLUE) << x << "," << y;
    }
    return blue;
  }

  static std::string Text(HWND gauge) {
    const auto& runs = os2::CanvasOf(gauge).Texts();
    if (runs.size() != 1) return "(" + std::to_string(runs.size()) + " runs)";
    EXPECT_EQ(runs[0].color, CLR_BLACK);
    return runs[0].text;
  }

  HWND dialog = NULLHANDLE;
};

TEST_F(Gauge, ReplacesItsPlaceholderOnePixelLargerAndHidden) {
  const HWND placeholder = WinCreateWindow(dialog, WC_STATIC, "", WS_VISIBLE | SS_TEXT, 6, 10, 207, 22, dialog,
                                           HWND_BOTTOM, 1001, nullptr, nullptr);
  const HWND gauge = ggReplaceWithGauge(dialog, 1001);
  ASSERT_NE(gauge, NULLHANDLE);
  EXPECT_EQ(WinWindowFromID(dialog, 1001), placeholder);  // still there, hidden
  EXPECT_FALSE(WinIsWindowVisible(placeholder));
  EXPECT_FALSE(WinIsWindowVisible(gauge));
  EXPECT_EQ(WinWindowFromID(dialog, GG_WINDOWID), gauge);
  SWP swp;
  WinQueryWindowPos(gauge, &swp);
  EXPECT_EQ(swp.x, 6);
  EXPECT_EQ(swp.y, 10);
  EXPECT_EQ(swp.cx, 208);
  EXPECT_EQ(swp.cy, 23);
  const ULONG expectedWords[] = {100, 0, 208, 23, ULONG(CLR_WHITE), ULONG(CLR_BLUE)};
  for (LONG i = 0; i < 6; ++i) EXPECT_EQ(WinQueryWindowULong(gauge, i * 4), expectedWords[i]) << "word " << i;
}

TEST_F(Gauge, ANewGaugeReadsZeroOnWhite) {
  const HWND gauge = MakeGauge(201);
  WinUpdateWindow(gauge);
  EXPECT_EQ(Bar(gauge), 0);
  EXPECT_EQ(Text(gauge), "0%");
  const auto& run = os2::CanvasOf(gauge).Texts()[0];
  EXPECT_EQ(run.start.x, (201 - 6) / 2);  // half a character left of the middle
  EXPECT_EQ(run.start.y, (13 - 7) / 2);
}

// Each operand loses its low bits as a single-precision number would, the
// product is truncated, and the text gives the share of filled pixels.
TEST_F(Gauge, PositionFillsItsShareOfTheWidth) {
  struct Case {
    LONG width;
    ULONG range, position;
    LONG filled;
    const char* text;
  } const cases[] = {
      {201, 4, 1, 50, "24%"},
      {150, 3, 1, 50, "33%"},
      {200, 1u << 25, (1u << 24) + 1, 100, "50%"},
      {256, (1u << 24) + 1, 1u << 16, 1, "0%"},  // the range loses its low bit: exactly 1 pixel
      {201, 4, 4, 201, "100%"},
      {201, 10, 20, 201, "100%"},  // above the range: held at the range
      {201, 0, 0, 201, "100%"},    // nothing to do is all done
      {201, 0xFFFFFFFFu, 0x7FFFFFFFu, 100, "49%"},
      {2, 3, 1, 0, "0%"},
  };
  for (const auto& c : cases) {
    const HWND gauge = MakeGauge(c.width, 2000 + c.width);
    Send(gauge, GG_SETRANGE, c.range);
    Send(gauge, GG_SETPOSITION, c.position);
    EXPECT_EQ(Bar(gauge), c.filled) << c.width << " " << c.range << " " << c.position;
    EXPECT_EQ(Text(gauge), c.text) << c.width << " " << c.range << " " << c.position;
    WinDestroyWindow(gauge);
  }
}

TEST_F(Gauge, RangeBelowThePositionPullsThePositionDown) {
  const HWND gauge = MakeGauge(101);
  Send(gauge, GG_SETPOSITION, 60);
  Send(gauge, GG_SETRANGE, 20);
  EXPECT_EQ(WinQueryWindowULong(gauge, GGW_POSITION), 20u);
  Send(gauge, GG_SETRANGE, 40);  // raising the range again leaves it
  EXPECT_EQ(WinQueryWindowULong(gauge, GGW_POSITION), 20u);
  WinUpdateWindow(gauge);
  EXPECT_EQ(Bar(gauge), 50);
  EXPECT_EQ(Text(gauge), "49%");
}

// Only set position paints before it returns; the rest wait for a paint.
TEST_F(Gauge, RangeAloneShowsNothingUntilTheNextPaint) {
  const HWND gauge = MakeGauge(201);
  WinUpdateWindow(gauge);
  Send(gauge, GG_SETPOSITION, 50);
  EXPECT_EQ(Text(gauge), "49%");
  Send(gauge, GG_SETRANGE, 200);
  EXPECT_EQ(Text(gauge), "49%");
  WinUpdateWindow(gauge);
  EXPECT_EQ(Text(gauge), "24%");

  // Also a hidden gauge is painted at once by set position.
  WinShowWindow(gauge, FALSE);
  Send(gauge, GG_SETPOSITION, 200);
  EXPECT_EQ(Text(gauge), "100%");
}

// Set position leaves alone a bar it would paint as it stands; what shows
// is always what a fresh paint of the same state shows, also after the
// gauge was marked for repainting by something else (shown again, resized).
TEST_F(Gauge, SetPositionShowsWhatAFreshPaintShows) {
  const HWND gauge = MakeGauge(61);
  const HWND fresh = MakeGauge(61, 1014);
  WinUpdateWindow(gauge);
  Send(gauge, GG_SETRANGE, 700);
  Send(fresh, GG_SETRANGE, 700);
  for (ULONG position = 0; position <= 700; position += 3) {
    if (position == 300) {  // the bar is marked for repainting, and stays as drawn until then
      WinShowWindow(gauge, FALSE);
      WinShowWindow(gauge, TRUE);
    }
    if (position == 450) WinSetWindowPos(gauge, NULLHANDLE, 0, 0, 31, 14, SWP_SIZE);
    if (position == 450) WinSetWindowPos(fresh, NULLHANDLE, 0, 0, 31, 14, SWP_SIZE);
    Send(gauge, GG_SETPOSITION, position);
    WinSetWindowULong(fresh, GGW_POSITION, position);
    WinInvalidateRect(fresh, NULL, FALSE);
    WinUpdateWindow(fresh);
    ASSERT_EQ(Bar(gauge), Bar(fresh)) << position;
    ASSERT_EQ(Text(gauge), Text(fresh)) << position;
  }
}

TEST_F(Gauge, ColourCommandsAreStoredButNotPainted) {
  const HWND gauge = MakeGauge(101);
  Send(gauge, GG_SETBARCOLOR, 0x12340000u | ULONG(CLR_RED));
  Send(gauge, GG_SETBKCOLOR, ULONG(CLR_YELLOW));
  EXPECT_EQ(WinQueryWindowULong(gauge, GGW_BARCOLOR), ULONG(CLR_RED));  // low 16 bits only
  EXPECT_EQ(WinQueryWindowULong(gauge, GGW_BKCOLOR), ULONG(CLR_YELLOW));
  Send(gauge, GG_SETPOSITION, 50);
  EXPECT_EQ(Bar(gauge), 50);  // still blue on white
}

TEST_F(Gauge, EveryCommandAnswersTrueAndUnknownOnesChangeNothing) {
  const HWND gauge = MakeGauge(101);
  Send(gauge, GG_SETPOSITION, 30);
  for (const USHORT command : {0, 99, 104, 1002, 0xFFFF}) {
    EXPECT_EQ(Send(gauge, command, 77), ULONG(TRUE)) << command;
    EXPECT_EQ(WinQueryWindowULong(gauge, GGW_RANGE), 100u) << command;
    EXPECT_EQ(WinQueryWindowULong(gauge, GGW_POSITION), 30u) << command;
  }
  for (const USHORT command : {GG_SETBARCOLOR, GG_SETBKCOLOR, GG_SETRANGE, GG_SETPOSITION})
    EXPECT_EQ(Send(gauge, command, 50), ULONG(TRUE)) << command;
}

TEST_F(Gauge, SizeChangeTakesTheNewSize) {
  const HWND gauge = MakeGauge(101);
  WinSetWindowPos(gauge, NULLHANDLE, 0, 0, 60, 9, SWP_SIZE);
  EXPECT_EQ(WinQueryWindowULong(gauge, GGW_WIDTH), 60u);
  EXPECT_EQ(WinQueryWindowULong(gauge, GGW_HEIGHT), 9u);
  Send(gauge, GG_SETPOSITION, 50);
  EXPECT_EQ(Bar(gauge), 30);
}

// A gauge narrower than a character, or of no width at all, still paints.
TEST_F(Gauge, TinyGaugesDoNotFail) {
  const HWND gauge = MakeGauge(1);
  Send(gauge, GG_SETPOSITION, 50);
  EXPECT_EQ(Text(gauge), "0%");
  EXPECT_LT(os2::CanvasOf(gauge).Texts()[0].start.x, 0);
  WinSetWindowPos(gauge, NULLHANDLE, 0, 0, 0, 13, SWP_SIZE);
  Send(gauge, GG_SETPOSITION, 60);
  EXPECT_EQ(os2::CanvasOf(gauge).Width(), 0);
  EXPECT_EQ(Text(gauge), "100%");
}

}  // namespace
