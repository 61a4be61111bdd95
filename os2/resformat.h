/*
** Binary forms of the window system's resources: dialog templates
** (RT_DIALOG) and string bundles (RT_STRING).  The resource compiler writes
** them, the window system reads them; reader and writer sit side by side
** so that they cannot drift.  Where a resource is stored is the Control
** Program's business (DosGetResource).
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
**
** String bundle format notes: string id s lives in the RT_STRING resource
** with id s / 16 + 1, in slot s % 16.  The bundle is 16 slots in order,
** each a USHORT length followed by that many bytes of text, no terminator.
** A length of 0 is an empty (unset) slot; a bundle that ends early lacks
** the slot it cuts and every later one.
*/
#pragma once

#include <array>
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
inline constexpr std::size_t kBundleSlots = 16;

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

// String ids and the bundles that hold them.
inline constexpr uint32_t BundleOf(uint32_t stringId) { return stringId / kBundleSlots + 1; }
inline constexpr uint32_t SlotOf(uint32_t stringId) { return stringId % kBundleSlots; }

// The text of one slot (empty for an unset slot); no value when the bundle
// ends before the slot is complete.
std::optional<std::string_view> BundleSlot(std::span<const uint8_t> bundle, uint32_t slot);
// Empty when a text is longer than a USHORT can count.
std::optional<std::vector<uint8_t>> WriteStringBundle(const std::array<std::string, kBundleSlots>& texts);

}  // namespace os2::res
