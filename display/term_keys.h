/*
** Keys from a terminal's input bytes: printable characters (UTF-8), the
** control keys a dialog uses, and the escape sequences that terminals send
** for cursor and editing keys (CSI and SS3 forms, with or without
** modifiers), Shift-Tab, and Alt+character as ESC followed by it.
*/
#pragma once

#include <optional>
#include <string>

namespace display::term {

enum class KeyCode {
  Char,  // text holds the character (UTF-8)
  Alt,   // Alt+character: text holds the character
  Tab,
  BackTab,
  Enter,
  Escape,
  Backspace,
  Delete,
  Insert,
  Left,
  Right,
  Up,
  Down,
  Home,
  End,
  Interrupt,  // Ctrl-C
  Other,      // a sequence or control key no dialog uses
};

struct Key {
  KeyCode code = KeyCode::Other;
  std::string text;
  bool operator==(const Key&) const = default;
};

// Takes the first key off the front of `input`.  Empty when `input` holds
// no whole key yet: nothing, or the start of a sequence that may go on.
// With `final` (no more bytes came for a while) such a start is taken as
// it stands: a lone ESC is Escape.
std::optional<Key> TakeKey(std::string& input, bool final);

}  // namespace display::term
