// What the window system's tests share: the anchor block and queue for one
// test, a module file holding chosen resources, a small dialog template,
// and a window procedure that records what it receives.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "container/stringtable.h"
#include "container/zipwriter.h"
#include "os2/doscalls.h"
#include "os2/layer.h"
#include "os2/pmlayer.h"
#include "os2/resformat.h"
#include "os2/tests/testdir.h"

namespace os2test {

// The window system for one test, with a silent null display unless the
// test sets another; everything is torn down afterwards.
class PmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    os2::SetDisplay(std::make_shared<os2::NullDisplay>());
    hab = WinInitialize(0);
    hmq = WinCreateMsgQueue(hab, 0);
    ASSERT_NE(hmq, NULLHANDLE);
  }
  void TearDown() override {
    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
    os2::SetDisplay(std::make_shared<os2::NullDisplay>());
  }
  HAB hab = NULLHANDLE;
  HMQ hmq = NULLHANDLE;
};

// A module file with the resources a test gives it, made the program's own.
class ResourceModule {
 public:
  void Add(uint32_t type, uint32_t id, std::vector<uint8_t> bytes) { zip_.Add(type, id, bytes); }
  void AddDialog(uint32_t id, const os2::res::DialogTemplate& dlg) {
    auto bytes = os2::res::WriteDialogTemplate(dlg);
    ASSERT_TRUE(bytes);
    Add(RT_DIALOG, id, *bytes);
  }
  // Texts by string id, grouped into their bundles.
  void AddStrings(const std::map<uint32_t, std::string>& texts) {
    container::StringTable table;
    for (const auto& [id, text] : texts) ASSERT_TRUE(table.Set(id, text));
    for (const auto& [bundle, bytes] : table.Bundles()) Add(RT_STRING, bundle, bytes);
  }
  void Install() {
    ASSERT_TRUE(zip_.WriteFile(dir_ / "MODULE.EXE"));
    os2::SetOwnModuleFile(dir_ / "MODULE.EXE");
  }

 private:
  ScratchDir dir_;
  container::ZipWriter zip_{std::vector<uint8_t>(64, 0x90)};
};

inline os2::res::DialogItem Item(const char* cls, const char* text, ULONG id, int16_t x, int16_t y, int16_t cx,
                                 int16_t cy, ULONG style) {
  os2::res::DialogItem item;
  item.className = cls;
  item.text = text;
  item.id = uint16_t(id);
  item.x = x, item.y = y, item.cx = cx, item.cy = cy;
  item.flStyle = style;
  return item;
}

// Dialog 300: two push buttons (10 OK, 11 Cancel), an entry field 20, a
// label 30, a hidden label 31 and a push button 12 that the label 32 above
// it covers.
inline os2::res::DialogTemplate SampleDialog() {
  os2::res::DialogTemplate dlg;
  dlg.items = {
      Item(WC_FRAME, "Sample", 300, 10, 20, 160, 100, WS_VISIBLE | FS_DLGBORDER),
      Item(WC_STATIC, "Covering label", 32, 100, 70, 50, 20, WS_VISIBLE | SS_TEXT),
      Item(WC_BUTTON, "~OK", 10, 10, 10, 40, 14, WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON),
      Item(WC_BUTTON, "Cancel", 11, 60, 10, 40, 14, WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON),
      Item(WC_ENTRYFIELD, "", 20, 10, 40, 100, 8, WS_VISIBLE | WS_TABSTOP | ES_MARGIN),
      Item(WC_STATIC, "Label", 30, 10, 60, 80, 8, WS_VISIBLE | SS_TEXT),
      Item(WC_STATIC, "Hidden", 31, 10, 80, 80, 8, SS_TEXT),
      Item(WC_BUTTON, "Under", 12, 110, 75, 30, 10, WS_VISIBLE | BS_PUSHBUTTON),
  };
  dlg.items[0].flCtlData = FCF_TITLEBAR;
  return dlg;
}

// Messages a window procedure received, in order.
struct Received {
  HWND hwnd;
  ULONG msg;
  MPARAM mp1, mp2;
};

}  // namespace os2test
