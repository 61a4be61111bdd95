// The resource compiler: what a script compiles into, and the first error
// of a wrong script with its line.
#include <gtest/gtest.h>

#include <fstream>

#include "os2/doscalls.h"
#include "os2/pmwin.h"
#include "container/stringtable.h"
#include "os2/resformat.h"
#include "tools/rc/rcompile.h"

namespace {

// Both tests share this fixed folder and nothing removes it, so files written by one run are still
// there in the next.
std::filesystem::path TempDir() {
  auto dir = std::filesystem::temp_directory_path() / "rc_test";
  std::filesystem::create_directories(dir);
  return dir;
}

// The result points into c.resources and is valid only as long as c lives unchanged; null means
// there is no such resource.
const rc::Resource* Find(const rc::Compiled& c, uint32_t type, uint32_t id) {
  for (const auto& r : c.resources)
    if (r.type == type && r.id == id) return &r;
  return nullptr;
}

TEST(Compile, StringsDialogsAndPointers) {
  const auto dir = TempDir();
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // Compile opens the file. They need not be a real icon, since pointer files are copied unread.
  std::ofstream(dir / "icon.bin", std::ios::binary) << "ICON";
  // The raw string passes backslashes through, leaving the escapes to the lexer. The script also
  // mixes braces with BEGIN and END, and leaves out the optional comma after ids 2 and 17.
  const auto compiled = rc::Compile(R"(
// texts
STRINGTABLE LOADONCALL
BEGIN
  1, "Stepwright"
  2  "one\ttwo\\three \"q\"\n"
  17 "bundle two"
END
POINTER 1 icon.bin
CODEPAGE 850
DLGTEMPLATE 400 LOADONCALL MOVEABLE DISCARDABLE
{
  DIALOG "Title", 100, 0, 0, 215, 165, WS_VISIBLE | FS_DLGBORDER, FCF_TITLEBAR | FCF_SYSMENU
  BEGIN
    PUSHBUTTON "~Back", 1001, 39, 17, 40, 14
    LTEXT "Hidden", 1003, 7, 139, 188, 16, DT_WORDBREAK | NOT WS_VISIBLE
    CTEXT "", 1002, -6, 33, 136, 15, 0x10000000L
    ENTRYFIELD "", 1005, 7, 115, 152, 8, ES_MARGIN | ES_AUTOSCROLL | NOT WS_TABSTOP
    ICON 1, 1, 7, 14, 20, 16
    CONTROL "g", 8, 1, 2, 3, 4, "GASGAUGE", WS_VISIBLE
  END
}
)",
                                    "t.rc", dir);
  ASSERT_TRUE(compiled.ok()) << compiled.error;

  const auto* b1 = Find(compiled, RT_STRING, 1);
  const auto* b2 = Find(compiled, RT_STRING, 2);
  ASSERT_TRUE(b1 && b2);
  // No string 0 was defined, so its slot in the first bundle reads as absent rather than as an
  // empty text.
  EXPECT_EQ(container::BundleSlot(b1->bytes, 0), std::nullopt);
  EXPECT_EQ(container::BundleSlot(b1->bytes, 1), "Stepwright");
  EXPECT_EQ(container::BundleSlot(b1->bytes, 2), "one\ttwo\\three \"q\"\n");
  // Bundles hold sixteen ids, counted from bundle 1: 17 / 16 + 1 is bundle 2, and 17 % 16 is slot
  // 1.
  EXPECT_EQ(container::BundleSlot(b2->bytes, 1), "bundle two");

  const auto* ptr = Find(compiled, RT_POINTER, 1);
  ASSERT_TRUE(ptr);
  EXPECT_EQ(std::string(ptr->bytes.begin(), ptr->bytes.end()), "ICON");

  const auto* dlgRes = Find(compiled, RT_DIALOG, 400);
  ASSERT_TRUE(dlgRes);
  // Parsing the bytes back checks the dialog through its binary form, not through the compiler's
  // own structures.
  const auto dlg = os2::res::ParseDialogTemplate(dlgRes->bytes);
  ASSERT_TRUE(dlg);
  EXPECT_EQ(dlg->codepage, 850);
  // The rows follow script order with the frame first. Each style is the control's default with
  // the script's list applied: "Hidden" lacks WS_VISIBLE and the first ENTRYFIELD lacks WS_TABSTOP
  // because of NOT, while the CONTROL row has only what the script gave.
  struct Expected {
    const char* cls;
    const char* text;
    ULONG id;
    ULONG style;
    int16_t x;
  } const expected[] = {
      {WC_FRAME, "Title", 100, WS_VISIBLE | FS_DLGBORDER, 0},
      {WC_BUTTON, "~Back", 1001, BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE, 39},
      {WC_STATIC, "Hidden", 1003, SS_TEXT | DT_LEFT | DT_TOP | WS_GROUP | DT_WORDBREAK, 7},
      {WC_STATIC, "", 1002, SS_TEXT | DT_CENTER | DT_TOP | WS_GROUP | WS_VISIBLE | WS_CLIPSIBLINGS, -6},
      {WC_ENTRYFIELD, "", 1005, ES_LEFT | ES_MARGIN | ES_AUTOSCROLL | WS_VISIBLE, 7},
      {WC_STATIC, "#1", 1, SS_ICON | WS_VISIBLE, 7},
      {"GASGAUGE", "g", 8, WS_VISIBLE, 1},
  };
  // One frame and six controls make seven. This has to be an ASSERT, as the loop below indexes
  // items by the length of expected.
  ASSERT_EQ(dlg->items.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(dlg->items[i].className, expected[i].cls) << i;
    EXPECT_EQ(dlg->items[i].text, expected[i].text) << i;
    EXPECT_EQ(dlg->items[i].id, expected[i].id) << i;
    EXPECT_EQ(dlg->items[i].flStyle, expected[i].style) << i;
    EXPECT_EQ(dlg->items[i].x, expected[i].x) << i;
  }
  // The flags come from the second style list after DIALOG, which is separate from the frame's
  // window style.
  EXPECT_EQ(dlg->items[0].flCtlData, FCF_TITLEBAR | FCF_SYSMENU);
  EXPECT_EQ(dlg->items[0].cx, 215);
  EXPECT_EQ(dlg->items[0].cy, 165);
}

TEST(Compile, TheFirstErrorIsReportedWithItsLine) {
  // The error is a fragment looked for anywhere in the message, so cases may leave out the line
  // or, as with the missing file, a path that depends on the machine.
  struct Case {
    const char* script;
    const char* error;
  } const cases[] = {
      {"STRINGTABLE BEGIN 1 \"a\" 1 \"b\" END", "t.rc:1: string 1 is defined twice"},
      {"STRINGTABLE BEGIN\n1 \"C:\\VELTA\"\nEND", "t.rc:2: unknown escape \\V"},
      {"STRINGTABLE BEGIN\n1 \"open\nEND", "t.rc:2: text is not closed on its line"},
      {"STRINGTABLE BEGIN 70000 \"x\" END", "t.rc:1: a string id 70000 is out of range"},
      {"STRINGTABLE BEGIN 1 \"x\"", "t.rc:1: expected a string id, found the end of the script"},
      {"/* comment\n\n*/ BOGUS", "t.rc:3: expected a statement"},
      {"/* open comment", "t.rc:1: comment is not closed"},
      {"#include \"x.h\"", "t.rc:1: preprocessor lines are not supported"},
      {"POINTER 1 missing.bin", "cannot read"},
      {"DLGTEMPLATE 1 BEGIN LTEXT \"x\", 1, 0, 0, 1, 1 END", "t.rc:1: expected DIALOG, found 'LTEXT'"},
      {"DLGTEMPLATE 1 BEGIN DIALOG \"\", 1, 0, 0, 10, 10\nBEGIN\nLTEXT \"x\", 2, 0, 0, 1, 1, WS_SHINY\nEND END",
       "t.rc:3: unknown style 'WS_SHINY'"},
      {"DLGTEMPLATE 1 BEGIN DIALOG \"\", 1, 0, 0, 10, 10 BEGIN BUTTON \"x\", 2, 0, 0, 1, 1 END END",
       "expected a control, found 'BUTTON'"},
      {"DLGTEMPLATE 1 BEGIN DIALOG \"\", 1, 0, 0, -10, 10 BEGIN END END", "cx -10 is out of range"},
      {"DLGTEMPLATE 1 BEGIN DIALOG \"\", 1, 0, 0, 10 BEGIN END END", "expected ',', found 'BEGIN'"},
      {"DLGTEMPLATE 1 BEGIN DIALOG \"\", 1, 0, 0, 1, 1 BEGIN END DIALOG", "holds one DIALOG"},
      {"DLGTEMPLATE 1 BEGIN DIALOG \"\", 1, 0, 0, 1, 1 BEGIN CONTROL \"\", 2, 0, 0, 1, 1, 5 END END",
       "expected a class, found '5'"},
      {"DLGTEMPLATE 1 BEGIN DIALOG \"\", 1, 0, 0, 1, 1 BEGIN END END\n"
       "DLGTEMPLATE 1 BEGIN DIALOG \"\", 1, 0, 0, 1, 1 BEGIN END END",
       "t.rc:2: resource 4/1 is defined twice"},
  };
  for (const auto& c : cases) {
    const auto compiled = rc::Compile(c.script, "t.rc", TempDir());
    EXPECT_FALSE(compiled.ok()) << c.script;
    EXPECT_NE(compiled.error.find(c.error), std::string::npos) << c.script << "\n -> " << compiled.error;
    // This matters most for the duplicate dialog, where the first template was already complete
    // when the second failed; even that one must not be handed out.
    EXPECT_TRUE(compiled.resources.empty());
  }
}

}  // namespace
