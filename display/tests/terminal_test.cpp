// The terminal display without a terminal: keys from input bytes, the
// difference output, and the wizard's dialog from the program's resources
// drawn into cells (where each item lands, what a gauge's repaint writes)
// with the terminal's input and output in memory.  The real terminal is
// the tmux tests' business (terminal_tmux_test.sh).
#include <deque>
#include <functional>

#include "display/terminal.h"
#include "os2/tests/pm_fixture.h"
#include "shell/gauge.h"
#include "shell/globals.h"
#include "shell/utils.h"

namespace {

using display::Terminal;
using display::TerminalLook;
using display::term::Cell;
using display::term::Color;
using display::term::Grid;
using display::term::Key;
using display::term::KeyCode;
using display::term::Rendition;
using display::term::Screen;
using display::term::Style;
using display::term::TakeKey;

TEST(TerminalKeys, BytesBecomeKeys) {
  struct Case {
    std::string bytes;
    std::vector<Key> keys;
  } const cases[] = {
      {"\t\x1b[Z\r\n ",
       {{KeyCode::Tab, ""}, {KeyCode::BackTab, ""}, {KeyCode::Enter, ""}, {KeyCode::Enter, ""}, {KeyCode::Char, " "}}},
      {"\x1b[A\x1b[B\x1bOC\x1b[1;5D",
       {{KeyCode::Up, ""}, {KeyCode::Down, ""}, {KeyCode::Right, ""}, {KeyCode::Left, ""}}},
      {"\x1b[H\x1b[F\x1b[1~\x1b[4~\x1bOH\x1b[8~",
       {{KeyCode::Home, ""},
        {KeyCode::End, ""},
        {KeyCode::Home, ""},
        {KeyCode::End, ""},
        {KeyCode::Home, ""},
        {KeyCode::End, ""}}},
      {"\x1b[2~\x1b[3~\x7f\x08\x03",
       {{KeyCode::Insert, ""},
        {KeyCode::Delete, ""},
        {KeyCode::Backspace, ""},
        {KeyCode::Backspace, ""},
        {KeyCode::Interrupt, ""}}},
      {"\x1b"
       "b\x1bN\xc3\xa9\x1b\xc3\xa9",
       {{KeyCode::Alt, "b"}, {KeyCode::Alt, "N"}, {KeyCode::Char, "\xc3\xa9"}, {KeyCode::Alt, "\xc3\xa9"}}},
      {"\x1b\x1b[A\x1b[15~x", {{KeyCode::Escape, ""}, {KeyCode::Up, ""}, {KeyCode::Other, ""}, {KeyCode::Char, "x"}}},
  };
  for (const auto& c : cases) {
    std::string input = c.bytes;
    std::vector<Key> got;
    while (auto key = TakeKey(input, false)) got.push_back(*key);
    EXPECT_EQ(got, c.keys) << testing::PrintToString(c.bytes);
    EXPECT_TRUE(input.empty());
  }
}

TEST(TerminalKeys, AStartedSequenceWaitsUnlessNothingMoreComes) {
  for (const std::string start : {"\x1b", "\x1b[", "\x1b[1;", "\xc3", "\x1b\xc3"}) {
    std::string input = start;
    EXPECT_EQ(TakeKey(input, false), std::nullopt) << testing::PrintToString(start);
    EXPECT_EQ(input, start);
    EXPECT_TRUE(TakeKey(input, true).has_value());
  }
  std::string lone = "\x1b";
  EXPECT_EQ(TakeKey(lone, true), (Key{KeyCode::Escape, ""}));
  std::string rest = "\x1b[";
  ASSERT_EQ(TakeKey(rest, false), std::nullopt);
  rest += "C";
  EXPECT_EQ(TakeKey(rest, false), (Key{KeyCode::Right, ""}));
}

TEST(TerminalScreen, WritesOnlyWhatDiffers) {
  Screen screen(Rendition::Color);
  screen.Cleared(10, 2);
  Grid next(10, 2);
  std::string out;
  screen.Update(next, out);
  EXPECT_EQ(out, "");  // blank on blank
  next.Put(2, 1, "ab", Style{Color::Black, Color::Blue});
  screen.Update(next, out);
  EXPECT_EQ(out, "\x1b[2;3H\x1b[0;30;44mab");
  out.clear();
  screen.Update(next, out);
  EXPECT_EQ(out, "");
  next.Put(3, 1, "c", Style{Color::Black, Color::Blue});
  next.Put(9, 0, "z", Style{});
  screen.Update(next, out, 0, 1, 10, 1);  // only the second row
  EXPECT_EQ(out, "\x1b[2;4Hc");
  out.clear();
  screen.Update(next, out);
  EXPECT_EQ(out, "\x1b[1;10H\x1b[0mz");

  // Without colour the attributes stay; plain writes characters only.
  Style focus{Color::White, Color::Blue};
  focus.reverse = true;
  EXPECT_EQ(Screen(Rendition::Mono).Sgr(focus), "\x1b[0;7m");
  EXPECT_EQ(Screen(Rendition::Plain).Sgr(focus), "");
  Screen plain(Rendition::Plain);
  plain.Cleared(3, 1);
  Grid g(3, 1);
  g.Put(0, 0, "x\xc3\xa9\xff", focus);
  out.clear();
  plain.Update(g, out);
  EXPECT_EQ(out, "\x1b[1;1Hx\xc3\xa9?");
}

// ---- The wizard's dialog on a terminal in memory -------------------------------

// A terminal whose input comes from a list and whose output is kept.  When
// the display waits for input that is not there, `idle` runs first (the
// test looks at the picture then); after it the input has ended.
class MemoryIo final : public display::term::Io {
 public:
  void Size(int& c, int& r) const override { c = cols, r = rows; }
  // Chunks are typed apart: what waits for the rest of a sequence gets
  // nothing.
  Event Wait(std::string& input, int timeoutMs) override {
    if (timeoutMs > 0) return Event::Timeout;
    if (chunks.empty() && timeoutMs < 0 && idle) std::exchange(idle, nullptr)();
    if (chunks.empty()) return timeoutMs < 0 ? Event::Closed : Event::Timeout;
    input += chunks.front();
    chunks.pop_front();
    return Event::Input;
  }
  bool TakeRedraw() override { return std::exchange(resized, false); }
  void Write(std::string_view bytes) override { written += bytes; }
  void End(std::string_view line) override { ended += std::string(line) + "\n"; }

  int cols = 100, rows = 32;
  std::deque<std::string> chunks;
  std::function<void()> idle;
  std::string written;
  std::string ended;  // what was left after the terminal was given back
  bool resized = false;
};

MemoryIo* gIo;
std::shared_ptr<Terminal> gTerminal;

struct Drawn {
  std::string text;
  int col, row;
};

// Where a text stands in the picture; col -1 when it is nowhere.
Drawn Find(const Grid& g, const std::string& text) {
  for (int r = 0; r < g.Rows(); ++r) {
    const std::string row = g.RowText(r);
    // Columns count characters; the border's are wider in bytes.
    const std::size_t at = row.find(text);
    if (at != std::string::npos) return {text, int(display::term::Characters(row.substr(0, at)).size()), r};
  }
  return {text, -1, -1};
}

class TerminalWizard : public os2test::PmTest {
 protected:
  void SetUp() override {
    PmTest::SetUp();
    os2::SetOwnModuleFile(UPVELTA_RES);
    os2::SetScreenSize(1024, 768);
    auto io = std::make_unique<MemoryIo>();
    gIo = io.get();
    TerminalLook look;
    look.lineDrawing = false;
    gTerminal = std::make_shared<Terminal>(std::move(io), look);
    os2::SetDisplay(gTerminal);
    ghab = hab;
    ASSERT_TRUE(ggRegisterGasGauge(hab));
  }
  void TearDown() override {
    gTerminal.reset();
    PmTest::TearDown();
  }
};

// The run's page: status, both labels and both gauges shown, the fields
// and first-page texts hidden.
MRESULT RunPageProc(HWND dlg, ULONG msg, MPARAM mp1, MPARAM mp2) {
  if (msg != WM_INITDLG) return WinDefDlgProc(dlg, msg, mp1, mp2);
  WinSetWindowText(dlg, "Stepwright Release 1.0 -> 1.1");
  WinSetDlgItemText(dlg, 1011, "v3.1");
  WinSetDlgItemText(dlg, 1001, "~Back");
  WinSetDlgItemText(dlg, 1002, "~Next");
  WinSetDlgItemText(dlg, 1025, "~Close");
  WinSetDlgItemText(dlg, 1012, "Upgrading Velta...");
  WinSetDlgItemText(dlg, 1015, "Current file:");
  WinSetDlgItemText(dlg, 1016, "Total:");
  for (ULONG id : {1012u, 1015u, 1016u}) WinShowWindow(WinWindowFromID(dlg, id), TRUE);
  WinEnableWindow(WinWindowFromID(dlg, 1001), FALSE);
  ghProgress1 = ggReplaceWithGauge(dlg, 1013);
  ghProgress2 = ggReplaceWithGauge(dlg, 1014);
  WinShowWindow(ghProgress1, TRUE);
  WinShowWindow(ghProgress2, TRUE);
  CenterWindow(dlg);
  return MRFROMLONG(FALSE);
}

TEST_F(TerminalWizard, ItemsLandOnTheCellsOfTheirTemplatePlaces) {
  Grid picture;
  gIo->idle = [&] { picture = gTerminal->Picture(); };
  EXPECT_EQ(WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, RunPageProc, NULLHANDLE, 400, nullptr), ULONG(DID_ERROR));
  ASSERT_EQ(picture.Rows(), 32);
  // A dialog of 322 x 247 pixels centred on 1024 x 768 in 100 x 32 cells:
  // 54 x 20 cells from (23, 6), the border around them.
  const Drawn expected[] = {
      {"+------", 22, 5},
      {"|", 22, 6},
      {"Stepwright Release 1.0 -> 1.1", 35, 6},
      {"Upgrading Velta...", 25, 7},
      {"Current file:", 25, 13},
      {"0%", 43, 15},
      {"Total:", 25, 16},
      {"( Back )", 34, 23},
      {"[>Next<]", 44, 23},
      {"[ Close ]", 56, 23},
      {"<#>", 26, 23},
      {"v3.1", 26, 25},
  };
  for (const auto& e : expected) {
    const Drawn got = Find(picture, e.text);
    EXPECT_EQ(got.col, e.col) << e.text;
    EXPECT_EQ(got.row, e.row) << e.text;
  }
  EXPECT_EQ(picture.RowText(5).find_last_of('+'), 77u);
  EXPECT_EQ(picture.RowText(26).substr(20, 4), "  +-");
  EXPECT_EQ(picture.RowText(26).find_last_of('+'), 77u);
  EXPECT_EQ(picture.RowText(27).find_first_not_of(' '), std::string::npos);
  // Both gauges: 38 white cells with the text in black, the second on row 18.
  for (int row : {15, 18}) {
    for (int col = 25; col < 63; ++col) EXPECT_EQ(picture.At(col, row).style.bg, Color::White) << col << "," << row;
    EXPECT_EQ(picture.At(24, row).style.bg, Color::Gray);
    EXPECT_EQ(picture.At(63, row).style.bg, Color::Gray);
    EXPECT_EQ(picture.At(43, row).Glyph(), "0");
    EXPECT_EQ(picture.At(43, row).style.fg, Color::Black);
  }
  // The title bar, the disabled button and the focus have their looks.
  EXPECT_EQ(picture.At(30, 6).style.bg, Color::Blue);
  EXPECT_TRUE(picture.At(36, 23).style.dim);
  EXPECT_TRUE(picture.At(46, 23).style.reverse);
  EXPECT_TRUE(picture.At(46, 23).style.underline);  // the N of Next
  EXPECT_FALSE(picture.At(47, 23).style.underline);
}

// Every position command repaints the gauge; the terminal writes only the
// gauge's cells that changed, and nothing when none did.
std::vector<std::size_t> gWrites;
Grid gAfter;

MRESULT GaugeRunProc(HWND dlg, ULONG msg, MPARAM mp1, MPARAM mp2) {
  if (msg == WM_USER) {
    WinSendMsg(ghProgress1, WM_COMMAND, MPFROMLONG(GG_SETRANGE), MPFROMLONG(3000));
    for (ULONG p = 1; p <= 3000; ++p) {
      const std::size_t before = gIo->written.size();
      WinSendMsg(ghProgress1, WM_COMMAND, MPFROMLONG(GG_SETPOSITION), MPFROMLONG(p));
      gWrites.push_back(gIo->written.size() - before);
    }
    gAfter = gTerminal->Picture();
    WinDismissDlg(dlg, 7);
    return MRFROMLONG(0);
  }
  if (msg == WM_INITDLG) {
    RunPageProc(dlg, msg, mp1, mp2);
    WinPostMsg(dlg, WM_USER, MPVOID, MPVOID);
    return MRFROMLONG(FALSE);
  }
  return WinDefDlgProc(dlg, msg, mp1, mp2);
}

TEST_F(TerminalWizard, AGaugeRepaintWritesItsChangedCellsAtOnce) {
  gWrites.clear();
  EXPECT_EQ(WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, GaugeRunProc, NULLHANDLE, 400, nullptr), 7u);
  ASSERT_EQ(gWrites.size(), 3000u);
  std::size_t writing = 0, most = 0;
  for (std::size_t n : gWrites) {
    writing += n != 0;
    most = std::max(most, n);
  }
  // The bar grows by 38 cells and the text changes 100 times; the rest of
  // the 3000 repaints change no cell.
  EXPECT_GT(writing, 90u);
  EXPECT_LT(writing, 160u);
  EXPECT_LT(most, 120u);
  for (int col = 25; col < 63; ++col) EXPECT_EQ(gAfter.At(col, 15).style.bg, Color::Blue) << col;
  EXPECT_EQ(gAfter.RowText(15).substr(43, 4), "100%");
  EXPECT_EQ(gAfter.At(43, 18).Glyph(), "0");  // the other gauge stays
}

MRESULT KeysProc(HWND dlg, ULONG msg, MPARAM mp1, MPARAM mp2) {
  if (msg == WM_COMMAND && SHORT1FROMMP(mp1) == 1025) {
    WinDismissDlg(dlg, 25);
    return MRFROMLONG(0);
  }
  if (msg == WM_COMMAND) return MRFROMLONG(0);  // the wizard ignores every other command
  return RunPageProc(dlg, msg, mp1, mp2);
}

TEST_F(TerminalWizard, KeysWorkTheDialogAndTheEndOfInputEndsTheWait) {
  // Escape (ignored), a mnemonic on a disabled button (nothing), Tab to
  // Close and Enter.
  gIo->chunks = {"\x1b", "b", "\t", "\r"};
  EXPECT_EQ(WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, KeysProc, NULLHANDLE, 400, nullptr), 25u);
  gIo->chunks = {"\x1b"
                 "c"};
  EXPECT_EQ(WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, KeysProc, NULLHANDLE, 400, nullptr), 25u);
  // A box answers from its keys: Tab to No, Space; Escape is Cancel.
  gIo->chunks = {"\t", " "};
  EXPECT_EQ(WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, "Sure?", "Stepwright", 0, MB_YESNO), ULONG(MBID_NO));
  gIo->chunks = {"\x1b"};
  EXPECT_EQ(WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, "Sure?", "Stepwright", 0, MB_OKCANCEL), ULONG(MBID_CANCEL));
  // No more input: the terminal is gone, and nothing waits for it.
  EXPECT_EQ(WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, KeysProc, NULLHANDLE, 400, nullptr), ULONG(DID_ERROR));
  EXPECT_EQ(WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, "Sure?", "Stepwright", 0, MB_OK), ULONG(MBID_ERROR));
}

// A terminal smaller than the dialog with its border needs (55 x 22 where
// the centred dialog's edges fall on its cells) shows
// the notice alone and drops the keys; grown large enough, the dialog
// comes back and takes them.  At the end the line goes out after the
// terminal is given back, and nothing more is written.
TEST_F(TerminalWizard, ATooSmallTerminalShowsTheNeededSizeAndTakesNoKeys) {
  gIo->cols = 55;
  gIo->rows = 21;
  gIo->resized = true;
  Grid small, large;
  gIo->chunks = {"c"};  // Close, dropped: the person cannot see it
  gIo->idle = [&] {
    small = gTerminal->Picture();
    gIo->cols = 55;
    gIo->rows = 22;
    gIo->resized = true;
    gIo->chunks = {"\t"};  // a key after the resize redraws and is taken
    gIo->idle = [&] {
      large = gTerminal->Picture();
      gIo->chunks = {"c"};
    };
  };
  EXPECT_EQ(WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, KeysProc, NULLHANDLE, 400, nullptr), 25u);
  ASSERT_EQ(small.Rows(), 21);
  std::string text;
  for (int r = 0; r < small.Rows(); ++r) text += small.RowText(r) + "\n";
  EXPECT_NE(text.find("This terminal is 55 x 21;"), std::string::npos) << text;
  EXPECT_NE(text.find("the installer needs 55 x 22."), std::string::npos) << text;
  EXPECT_EQ(text.find("Stepwright"), std::string::npos) << text;
  EXPECT_EQ(text.find('|'), std::string::npos) << text;
  EXPECT_NE(Find(large, "Stepwright Release 1.0 -> 1.1").col, -1);
  EXPECT_NE(Find(large, "[>Close<]").col, -1);  // the Tab moved the focus

  const std::size_t written = gIo->written.size();
  WinLeaveNote("Velta has been left unchanged.");
  EXPECT_EQ(gIo->ended, "Velta has been left unchanged.\n");
  EXPECT_EQ(WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, "Sure?", "Stepwright", 0, MB_OK), ULONG(MBID_ERROR));
  EXPECT_EQ(gIo->written.size(), written);
}

}  // namespace
