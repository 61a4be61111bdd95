/*
** The parts of the display interface that every back end shares: names
** for item kinds, box styles and buttons, which buttons a box offers, and
** the null back end.  The window system and the back ends both link this;
** neither is needed for it.
*/
#include "os2/display.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>

#include "os2/pmwin.h"

namespace os2 {
namespace {

struct Button {
  ULONG mbid;
  std::string_view name;
};
// MBID_ERROR has an entry so that ButtonName can print the result of an unanswered box;
// ButtonFromName skips it, so the name "ERROR" gives 0.
constexpr Button kButtons[] = {{MBID_OK, "OK"},       {MBID_CANCEL, "CANCEL"}, {MBID_ABORT, "ABORT"},
                               {MBID_RETRY, "RETRY"}, {MBID_IGNORE, "IGNORE"}, {MBID_YES, "YES"},
                               {MBID_NO, "NO"},       {MBID_ENTER, "ENTER"},   {MBID_ERROR, "ERROR"}};

// Indexed by the low four bits of a box style, so the order must follow the numeric values of the
// button sets.
constexpr std::string_view kButtonSets[] = {"MB_OK",    "MB_OKCANCEL",    "MB_RETRYCANCEL", "MB_ABORTRETRYIGNORE",
                                            "MB_YESNO", "MB_YESNOCANCEL", "MB_CANCEL",      "MB_ENTER"};
// Indexed by bits 4 to 7 of the style; slot 0 stands for no icon and keeps the later names at
// their values.
constexpr std::string_view kIcons[] = {"", "MB_ICONQUESTION", "MB_WARNING", "MB_INFORMATION", "MB_ERROR"};

}  // namespace

std::string_view ItemKindName(ItemKind kind) {
  switch (kind) {
    case ItemKind::Frame: return "frame";
    case ItemKind::Text: return "text";
    case ItemKind::Button: return "button";
    case ItemKind::Entry: return "entry";
    case ItemKind::Icon: return "icon";
    case ItemKind::Other: break;
  }
  return "window";
}

// With duplicate ids the first item created wins. The pointer goes into items, so it lasts only
// while this view lives and its items stay unchanged.
const ItemView* DialogView::Item(ULONG id) const {
  for (const auto& item : items)
    if (item.id == id) return &item;
  return nullptr;
}

// Splits the style into fields: 0x0041 has button set 1 and icon 4 and gives "MB_OKCANCEL |
// MB_ERROR".
std::string MessageBoxStyleName(ULONG style) {
  const ULONG buttons = style & 0x000Fu, icon = (style & 0x00F0u) >> 4;
  std::string name =
      buttons < std::size(kButtonSets) ? std::string(kButtonSets[buttons]) : "MB_0x" + std::to_string(buttons);
  if (icon != 0)
    name += " | " + (icon < std::size(kIcons) ? std::string(kIcons[icon]) : "icon " + std::to_string(icon));
  if (style & MB_MOVEABLE) name += " | MB_MOVEABLE";
  // Bits not named above are still shown, in hex, so that two different styles do not read alike.
  if (const ULONG rest = style & ~(0x00FFu | MB_MOVEABLE)) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04X", unsigned(rest));
    name += std::string(" | ") + hex;
  }
  return name;
}

std::string_view ButtonName(ULONG mbid) {
  for (const auto& b : kButtons)
    if (b.mbid == mbid) return b.name;
  return "?";
}

ULONG ButtonFromName(std::string_view name) {
  // Equal lengths are required first, since strncasecmp compares only name.size() characters:
  // without that "O" would match "OK", and an empty name would match the first entry.
  for (const auto& b : kButtons)
    if (b.mbid != MBID_ERROR && b.name.size() == name.size() &&
        ::strncasecmp(b.name.data(), name.data(), name.size()) == 0)
      return b.mbid;
  return 0;
}

std::span<const ULONG> BoxButtons(ULONG style) {
  // Static storage keeps the arrays alive after the return; the span only points at them.
  static constexpr ULONG kOk[] = {MBID_OK}, kOkCancel[] = {MBID_OK, MBID_CANCEL},
                         kRetryCancel[] = {MBID_RETRY, MBID_CANCEL},
                         kAbortRetryIgnore[] = {MBID_ABORT, MBID_RETRY, MBID_IGNORE}, kYesNo[] = {MBID_YES, MBID_NO},
                         kYesNoCancel[] = {MBID_YES, MBID_NO, MBID_CANCEL}, kCancel[] = {MBID_CANCEL},
                         kEnter[] = {MBID_ENTER};
  switch (style & 0x000Fu) {
    case MB_OK: return kOk;
    case MB_OKCANCEL: return kOkCancel;
    case MB_RETRYCANCEL: return kRetryCancel;
    case MB_ABORTRETRYIGNORE: return kAbortRetryIgnore;
    case MB_YESNO: return kYesNo;
    case MB_YESNOCANCEL: return kYesNoCancel;
    case MB_CANCEL: return kCancel;
    case MB_ENTER: return kEnter;
    // The empty span makes BoxOffers answer false for every button.
    default: return {};
  }
}

bool BoxOffers(ULONG style, ULONG mbid) {
  const auto offered = BoxButtons(style);
  return std::find(offered.begin(), offered.end(), mbid) != offered.end();
}

ULONG NullDisplay::AnswerMessageBox(const MessageBoxView& box, Desktop&) {
  if (!reason_.empty())
    std::fprintf(stderr, "display: %s; a message box goes unanswered: %s: %s\n", reason_.c_str(), box.caption.c_str(),
                 box.text.c_str());
  return MBID_ERROR;
}

Turn NullDisplay::Poll(Waiting waiting, Desktop& desktop) {
  // Tested before the reason, so polling from inside long work prints nothing and the work goes
  // on.
  if (waiting == Waiting::WhileBusy) return Turn::Nothing;
  if (!reason_.empty()) {
    const HWND dlg = desktop.ActiveDialog();
    // No active dialog and a dialog without a view both end in the general message below.
    const auto view = dlg ? desktop.View(dlg) : std::nullopt;
    if (view)
      std::fprintf(stderr, "display: %s; dialog %u waits for a person and ends\n", reason_.c_str(),
                   unsigned(view->templateId));
    else
      std::fprintf(stderr, "display: %s; the program waits for a person and stops waiting\n", reason_.c_str());
  }
  // Returned with or without a reason; Nothing would leave a modal loop waiting for a person who
  // never comes.
  return Turn::GaveUp;
}

}  // namespace os2
