/*
** Reading and writing dialog templates (resformat.h has the format notes).  The reader trusts nothing in the bytes: every offset
** and length is checked against what is left before it is used.
*/
#include "os2/resformat.h"

#include <limits>

#include "os2/pmwin.h"

namespace os2::res {
namespace {

// Little-endian: the bytes 34 12 (hex) read as 0x1234. There is no bounds check here, so the
// caller must already know that at + 1 lies inside b.
uint16_t Get16(std::span<const uint8_t> b, std::size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }
uint32_t Get32(std::span<const uint8_t> b, std::size_t at) {
  return uint32_t(Get16(b, at)) | uint32_t(Get16(b, at + 2)) << 16;
}

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, uint16_t(v));
  Put16(out, uint16_t(v >> 16));
}

// A string of the template's string area, or nothing when it does not fit.
std::optional<std::string> TemplateString(std::span<const uint8_t> tmpl, uint16_t offset, uint16_t length) {
  // The offset is tested first so that the subtraction cannot wrap below zero. With 100 bytes and
  // offset 90, length 10 passes and 11 is refused; offset 100 passes only with length 0.
  if (offset > tmpl.size() || length > tmpl.size() - offset) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(tmpl.data()) + offset, length);
}

}  // namespace

std::optional<DialogTemplate> ParseDialogTemplate(std::span<const uint8_t> bytes) {
  if (bytes.size() < kTemplateHeaderSize) return std::nullopt;
  const uint16_t cbTemplate = Get16(bytes, 0);
  if (cbTemplate < kTemplateHeaderSize || cbTemplate > bytes.size()) return std::nullopt;
  // From here on the stated size is the limit, not the buffer's: bytes after the template are
  // ignored, and no string may reach into them.
  const auto tmpl = bytes.first(cbTemplate);
  if (Get16(tmpl, 2) != kTemplateFormat) return std::nullopt;
  DialogTemplate dlg;
  dlg.codepage = Get16(tmpl, 4);
  const uint16_t cItems = Get16(tmpl, 6);
  // This one test covers every fixed-size read in the loop below. A 60-byte template has 52 bytes
  // after its header, so it may state at most 2 items.
  if (cItems == 0 || cItems > (tmpl.size() - kTemplateHeaderSize) / kItemRecordSize) return std::nullopt;
  for (std::size_t i = 0; i < cItems; ++i) {
    const std::size_t at = kTemplateHeaderSize + i * kItemRecordSize;
    auto cls = TemplateString(tmpl, Get16(tmpl, at + 0), Get16(tmpl, at + 2));
    auto text = TemplateString(tmpl, Get16(tmpl, at + 4), Get16(tmpl, at + 6));
    if (!cls || !text || cls->empty()) return std::nullopt;
    DialogItem item;
    item.className = std::move(*cls);
    item.text = std::move(*text);
    item.flStyle = Get32(tmpl, at + 8);
    item.flCtlData = Get32(tmpl, at + 12);
    // The cast brings the sign back: 0xFFF6 becomes -10.
    item.x = int16_t(Get16(tmpl, at + 16));
    item.y = int16_t(Get16(tmpl, at + 18));
    item.cx = int16_t(Get16(tmpl, at + 20));
    item.cy = int16_t(Get16(tmpl, at + 22));
    item.id = Get16(tmpl, at + 24);
    dlg.items.push_back(std::move(item));
  }
  if (dlg.items[0].className != WC_FRAME) return std::nullopt;
  return dlg;
}

std::optional<std::vector<uint8_t>> WriteDialogTemplate(const DialogTemplate& dlg) {
  if (dlg.items.empty() || dlg.items[0].className != WC_FRAME) return std::nullopt;
  constexpr std::size_t kMax = std::numeric_limits<uint16_t>::max();
  std::size_t total = kTemplateHeaderSize + dlg.items.size() * kItemRecordSize;
  for (const auto& item : dlg.items) {
    if (item.className.empty()) return std::nullopt;
    total += item.className.size() + item.text.size();
  }
  // Sizes are summed in size_t and tested before anything is narrowed. Once the total fits 16
  // bits, so do the item count and each offset and length written below.
  if (total > kMax) return std::nullopt;

  std::vector<uint8_t> out;
  out.reserve(total);
  Put16(out, uint16_t(total));
  Put16(out, kTemplateFormat);
  Put16(out, dlg.codepage);
  Put16(out, uint16_t(dlg.items.size()));
  // Running offset of the next string, starting just past the records. A lone frame "#1" with text
  // "Hi" gets its class at 34 and its text at 36, for a total of 38.
  std::size_t strings = kTemplateHeaderSize + dlg.items.size() * kItemRecordSize;
  for (const auto& item : dlg.items) {
    Put16(out, uint16_t(strings));
    Put16(out, uint16_t(item.className.size()));
    strings += item.className.size();
    Put16(out, uint16_t(strings));
    Put16(out, uint16_t(item.text.size()));
    strings += item.text.size();
    Put32(out, item.flStyle);
    Put32(out, item.flCtlData);
    Put16(out, uint16_t(item.x));
    Put16(out, uint16_t(item.y));
    Put16(out, uint16_t(item.cx));
    Put16(out, uint16_t(item.cy));
    Put16(out, item.id);
  }
  // The order must match the offsets handed out above: item by item, class name before text.
  for (const auto& item : dlg.items) {
    out.insert(out.end(), item.className.begin(), item.className.end());
    out.insert(out.end(), item.text.begin(), item.text.end());
  }
  return out;
}

}  // namespace os2::res
