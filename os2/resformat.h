/*
** The binary form of dialog templates (RT_DIALOG).  The resource compiler
** writes them, the window system reads them; reader and writer sit side by
** side so that they cannot drift.  Where a resource is stored is the
** Control Program's business (DosGetResource); string tables travel in the
** bundles of container/stringtable.h.
**
** Dialog template format notes (all numbers little-endian, no padding):
**
**   offset size  field
**   0      2     cbTemplate  bytes in the whole template
**   2      2     usFormat    kTemplateFormat (1)
**   4      2     usCodepage  code page of the texts (437 unless stated)
**   6      2     cItems      item records that follow; at least 1
**   8      26*n item records, item 0 is the dialog frame and every later
**                item is a control inside it, in creation order:
**     +0   2     offClass    class name: offset from the template's start
**     +2   2     cchClass    its length, no terminator
**     +4   2     offText     text: offset from the template's start
**     +6   2     cchText     its length, no terminator (0: no text)
**     +8   4     flStyle     window style (WS_*, plus the class's own bits)
**     +12  4     flCtlData   frame creation flags (FCF_*) for the frame, else 0
**     +16  2     x           position and size in dialog units, signed;
**     +18  2     y           controls from the dialog's lower-left corner,
**     +20  2     cx          the frame from its parent's
**     +22  2     cy
**     +24  2     id          window id
**   8+26*n       string area: class names and texts, referenced above
**
** Class names are the built-in ones ("#1" frame, "#3" button, "#5" static,
** "#6" entry field) or a registered class's name.  Item 0 must be a frame.
*/
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace os2::res {

inline constexpr uint16_t kTemplateFormat = 1;
inline constexpr std::size_t kTemplateHeaderSize = 8;
inline constexpr std::size_t kItemRecordSize = 26;

struct DialogItem {
  std::string className;
  std::string text;
  uint32_t flStyle = 0;
  uint32_t flCtlData = 0;
  int16_t x = 0, y = 0, cx = 0, cy = 0;  // dialog units
  uint16_t id = 0;
};

struct DialogTemplate {
  uint16_t codepage = 437;
  std::vector<DialogItem> items;  // items[0] is the frame
};

// Empty when the bytes are not a whole, consistent template.
std::optional<DialogTemplate> ParseDialogTemplate(std::span<const uint8_t> bytes);
// Empty when the template has no frame first or does not fit 64 KB.
std::optional<std::vector<uint8_t>> WriteDialogTemplate(const DialogTemplate& dlg);

}  // namespace os2::res
