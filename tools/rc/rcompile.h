/*
** The resource compiler: reads a resource script in a small subset of the
** platform's customary form and gives each resource as bytes, typed and
** numbered, in the binary forms of os2/resformat.h.  Writing them into a
** container is the tool's (main.cpp) or the package builder's business.
**
** The subset:
**   // and slash-star comments; no preprocessor lines
**   CODEPAGE n                          code page of later dialog templates
**   STRINGTABLE [options] BEGIN  id, "text"  ...  END     (comma optional)
**   POINTER id [options] file           file bytes, path relative to the
**   ICON id [options] file              script's folder (RT_POINTER)
**   DLGTEMPLATE id [options] BEGIN
**     DIALOG "title", id, x, y, cx, cy [, style [, frame-flags]]
**     BEGIN
**       LTEXT|CTEXT|RTEXT "text", id, x, y, cx, cy [, style]
**       PUSHBUTTON|DEFPUSHBUTTON|ENTRYFIELD "text", id, x, y, cx, cy [, style]
**       ICON pointer-id, id, x, y, cx, cy [, style]
**       CONTROL "text", id, x, y, cx, cy, class [, style]
**     END
**   END
** BEGIN/END may be written { and }; FRAME may stand for DIALOG.  options
** (PRELOAD LOADONCALL MOVEABLE FIXED DISCARDABLE) are accepted and
** ignored.  A style is NAME | NAME | number ..., where NOT NAME clears bits
** of the control's default style (LTEXT: SS_TEXT | DT_LEFT | DT_TOP |
** WS_GROUP | WS_VISIBLE; CTEXT and RTEXT the same with DT_CENTER or
** DT_RIGHT; PUSHBUTTON: BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE, and
** DEFPUSHBUTTON with BS_DEFAULT; ENTRYFIELD: ES_LEFT | WS_TABSTOP |
** WS_VISIBLE; ICON: SS_ICON | WS_VISIBLE; DIALOG and CONTROL: none).
** Texts take the escapes \t \n \\ \" and no others.  Numbers are decimal,
** or hex with 0x; a trailing L is allowed.
*/
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace rc {

struct Resource {
  uint32_t type = 0;  // RT_*
  uint32_t id = 0;
  std::vector<uint8_t> bytes;
};

struct Compiled {
  std::vector<Resource> resources;  // in type and id order
  std::string error;                // "name:line: what", empty on success
  bool ok() const { return error.empty(); }
};

// sourceName is used in error messages; POINTER files are read from baseDir.
Compiled Compile(std::string_view script, std::string_view sourceName, const std::filesystem::path& baseDir);

}  // namespace rc
