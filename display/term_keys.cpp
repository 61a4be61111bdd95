/*
** Key decoding (term_keys.h).  A sequence is ESC '[' parameters final, or
** ESC 'O' final; the final byte names the key, "~" sequences name it by
** their first number.  Modifier parameters ("1;5C") are read past: Ctrl or
** Shift with a cursor key is that cursor key here.
*/
#include "display/term_keys.h"

namespace display::term {
namespace {

std::size_t Utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;  // a stray continuation byte stands alone
}

KeyCode FromFinal(char final) {
  switch (final) {
    case 'A': return KeyCode::Up;
    case 'B': return KeyCode::Down;
    case 'C': return KeyCode::Right;
    case 'D': return KeyCode::Left;
    case 'H': return KeyCode::Home;
    case 'F': return KeyCode::End;
    case 'Z': return KeyCode::BackTab;
    default: return KeyCode::Other;
  }
}

KeyCode FromTilde(int number) {
  switch (number) {
    case 1:
    case 7: return KeyCode::Home;
    case 2: return KeyCode::Insert;
    case 3: return KeyCode::Delete;
    case 4:
    case 8: return KeyCode::End;
    default: return KeyCode::Other;
  }
}

Key Control(unsigned char c) {
  switch (c) {
    case '\t': return {KeyCode::Tab, {}};
    case '\r':
    case '\n': return {KeyCode::Enter, {}};
    case 0x7F:
    case 0x08: return {KeyCode::Backspace, {}};
    case 0x03: return {KeyCode::Interrupt, {}};
    default: return {KeyCode::Other, {}};
  }
}

}  // namespace

std::optional<Key> TakeKey(std::string& input, bool final) {
  if (input.empty()) return std::nullopt;
  const unsigned char first = static_cast<unsigned char>(input[0]);
  if (first != 0x1B) {
    if (first < 0x20 || first == 0x7F) {
      input.erase(0, 1);
      return Control(first);
    }
    const std::size_t n = Utf8Length(first);
    if (input.size() < n) {
      if (!final) return std::nullopt;
      input.erase(0, 1);
      return Key{KeyCode::Other, {}};
    }
    Key key{KeyCode::Char, input.substr(0, n)};
    input.erase(0, n);
    return key;
  }
  if (input.size() == 1) {
    if (!final) return std::nullopt;
    input.erase(0, 1);
    return Key{KeyCode::Escape, {}};
  }
  const char second = input[1];
  if (second == '[' || second == 'O') {
    // Parameters and intermediates run from 0x20 to 0x3F; the final byte ends it.
    std::size_t i = 2;
    while (i < input.size() && static_cast<unsigned char>(input[i]) >= 0x20 &&
           static_cast<unsigned char>(input[i]) <= 0x3F)
      ++i;
    if (i == input.size()) {
      if (!final) return std::nullopt;
      input.erase(0, i);
      return Key{KeyCode::Other, {}};
    }
    const char last = input[i];
    const std::string params = input.substr(2, i - 2);
    input.erase(0, i + 1);
    if (second == 'O' && last == 'M') return Key{KeyCode::Enter, {}};  // keypad Enter
    if (last == '~') {
      int number = 0;
      for (char c : params) {
        if (c < '0' || c > '9') break;
        number = number * 10 + (c - '0');
      }
      return Key{FromTilde(number), {}};
    }
    return Key{FromFinal(last), {}};
  }
  if (second == 0x1B) {  // ESC ESC: the first stands alone
    input.erase(0, 1);
    return Key{KeyCode::Escape, {}};
  }
  // Alt with a character.
  const unsigned char lead = static_cast<unsigned char>(second);
  if (lead < 0x20 || lead == 0x7F) {
    input.erase(0, 2);
    return Key{KeyCode::Other, {}};
  }
  const std::size_t n = Utf8Length(lead);
  if (input.size() < 1 + n) {
    if (!final) return std::nullopt;
    input.erase(0, 1);
    return Key{KeyCode::Escape, {}};
  }
  Key key{KeyCode::Alt, input.substr(1, n)};
  input.erase(0, 1 + n);
  return key;
}

}  // namespace display::term
