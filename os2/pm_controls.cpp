/*
** The built-in window classes: the desktop, frames, push buttons, static
** texts and icons, entry fields.  They keep their state in the window
** record (text, style) and paint their standard look in the dialog font;
** word-wrapped static texts draw one text run per line.  What a person
** does to them (a click, typing) reaches them through the
** display's Desktop (pm_dialog.cpp), not through mouse or keyboard
** messages.  Icons are placed but their pointer images are not drawn.
*/
#include <algorithm>

#include "os2/pm_internal.h"

namespace os2::pm {
namespace {

MRESULT ControlProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  if (msg == WM_PAINT) {
    PaintDefault(hwnd);
    return MRFROMLONG(0);
  }
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

std::string WithoutMnemonic(const std::string& text) {
  std::string out = text;
  std::erase(out, '~');
  return out;
}

}  // namespace

PFNWP BuiltinProc(Builtin kind) { return kind == Builtin::None ? nullptr : ControlProc; }

Builtin BuiltinFromClass(std::string_view className) {
  if (className == WC_FRAME) return Builtin::Frame;
  if (className == WC_BUTTON) return Builtin::Button;
  if (className == WC_STATIC) return Builtin::Static;
  if (className == WC_ENTRYFIELD) return Builtin::Entry;
  return Builtin::None;
}

void PaintDefault(HWND hwnd) {
  const Window* w = Find(hwnd);
  if (!w) return;
  const Builtin kind = w->builtin;
  const ULONG style = w->style;
  const LONG cx = w->cx, cy = w->cy;
  std::string text;
  switch (kind) {
    case Builtin::Frame:
      if (w->ctlData & FCF_TITLEBAR) text = w->text;
      break;
    case Builtin::Button: text = WithoutMnemonic(w->text); break;
    case Builtin::Static:
      if ((style & 0x0Fu) != SS_ICON) text = (style & DT_MNEMONIC) ? WithoutMnemonic(w->text) : w->text;
      break;
    case Builtin::Entry: text = w->text; break;
    default: break;
  }

  const HPS hps = WinBeginPaint(hwnd, NULLHANDLE, nullptr);
  POINTL origin{0, 0}, corner{cx - 1, cy - 1};
  GpiSetColor(hps, kind == Builtin::Entry ? CLR_WHITE : kind == Builtin::Desktop ? CLR_BACKGROUND : CLR_PALEGRAY);
  GpiSetPattern(hps, PATSYM_SOLID);
  GpiMove(hps, &origin);
  GpiBox(hps, DRO_OUTLINEFILL, &corner, 0, 0);
  if (!text.empty()) {
    // A word-wrapped static text breaks into lines as wide as the window,
    // drawn downwards while some of a line's x-height is inside it; anything
    // else is one line.
    std::vector<std::string> lines{text};
    if (kind == Builtin::Static && (style & DT_WORDBREAK)) {
      lines = WrapText(text, std::size_t(std::max<LONG>(cx / kFontAveCharWidth, 1)));
      const LONG fit = std::max<LONG>((cy - (kFontAscender - kFontXHeight) + kFontHeight - 1) / kFontHeight, 1);
      if (LONG(lines.size()) > fit) lines.resize(std::size_t(fit));
    }
    const LONG block = LONG(lines.size() - 1) * kFontHeight;
    GpiSetColor(hps, (style & WS_DISABLED) ? CLR_DARKGRAY : CLR_BLACK);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      const LONG textWidth = LONG(line.size()) * kFontAveCharWidth;
      POINTL at{0, (cy - kFontXHeight) / 2 + block / 2};
      if (kind == Builtin::Button || kind == Builtin::Frame || (style & DT_CENTER)) at.x = (cx - textWidth) / 2;
      if (kind == Builtin::Static && (style & DT_RIGHT)) at.x = cx - textWidth;
      if (kind == Builtin::Entry) at.x = 2;
      if (kind == Builtin::Frame || (kind == Builtin::Static && !(style & (DT_VCENTER | DT_BOTTOM))))
        at.y = cy - kFontAscender;
      if (kind == Builtin::Static && (style & DT_BOTTOM)) at.y = kFontDescender + block;
      at.y -= LONG(i) * kFontHeight;
      GpiCharStringAt(hps, &at, LONG(line.size()), line.c_str());
    }
  }
  WinEndPaint(hps);
}

}  // namespace os2::pm
