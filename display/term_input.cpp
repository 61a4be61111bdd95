/*
** The terminal display's input (terminal.h).  Keys are read only when the
** window system gives the display a turn: waiting for the person (as long
** as it takes) or while the program works (what has been typed by then).
** Each becomes what the person does through the Desktop: the focus moved,
** a button pressed, an entry field's text typed, the cancel command, the
** quit request; in a message box, its answer.
*/
#include "display/terminal.h"

#include <algorithm>
#include <cctype>

#include "os2/pmwin.h"

namespace display {
namespace {

using term::Key;
using term::KeyCode;

// In milliseconds. NextKey waits this long when input_ holds an incomplete sequence, and after
// that makes TakeKey decide with what it has.
constexpr int kEscapeWaitMs = 40;  // how long a lone ESC waits for the rest of a sequence
// Counted in bytes, not characters: EditKey adds up the sizes of the UTF-8 strings, so accented
// letters use up the limit faster.
constexpr std::size_t kEntryLimit = 255;

// Compares single bytes without regard to case. An empty string never matches, so a label without
// a mnemonic cannot be picked by any key, and neither does a character of several UTF-8 bytes.
bool SameLetter(const std::string& a, const std::string& b) {
  return a.size() == 1 && b.size() == 1 &&
         std::tolower(static_cast<unsigned char>(a[0])) == std::tolower(static_cast<unsigned char>(b[0]));
}

// The mnemonic letter of a label with a tilde; empty when it has none.
std::string MnemonicOf(const std::string& text) {
  // "E~xit" gives "x". A tilde at the very end has no letter after it and counts as none.
  const std::size_t at = text.find('~');
  return at != std::string::npos && at + 1 < text.size() ? text.substr(at + 1, 1) : std::string();
}

// A box of a style without a named button set still shows OK, so that the
// person can close it.
std::vector<ULONG> BoxButtons(ULONG style) {
  const auto offered = os2::BoxButtons(style);
  if (offered.empty()) return {MBID_OK};
  return {offered.begin(), offered.end()};
}

}  // namespace

// The common test for the focus, the default button and mnemonics: an item that is hidden,
// disabled or covered takes no keys.
bool Terminal::Usable(const os2::ItemView& item) { return item.visible && item.enabled && !item.covered; }

// ---- Keys ---------------------------------------------------------------------

std::optional<Key> Terminal::NextKey(bool wait) {
  // Each pass first decodes what is already buffered and waits only when no whole key is left, so
  // several keys arriving in one read come out one per call.
  for (;;) {
    if (io_->TakeRedraw()) {
      Resize();
      Redraw(true);
    }
    if (auto key = term::TakeKey(input_, false)) return key;
    if (!input_.empty()) {
      // The start of a sequence: its rest comes at once, or it stands alone.
      const auto event = io_->Wait(input_, kEscapeWaitMs);
      // No return yet: what is left in input_ is still decoded, and the closed state is reported
      // below only once the buffer is empty.
      if (event == term::Io::Event::Closed) closed_ = true;
      if (event == term::Io::Event::Resized) {
        Resize();
        Redraw(true);
      }
      if (event == term::Io::Event::Input) continue;
      // Nothing more came, so TakeKey is told the input is final: a lone ESC becomes Escape, and a
      // cut-off sequence is consumed instead of holding up later keys.
      if (auto key = term::TakeKey(input_, true)) return key;
      continue;
    }
    if (closed_) return std::nullopt;
    // A timeout of -1 waits without limit, 0 only looks at what has arrived. After input or a
    // resize the loop goes round again, so without waiting it ends on a timeout, a key or the
    // close.
    switch (io_->Wait(input_, wait ? -1 : 0)) {
      case term::Io::Event::Input: break;
      case term::Io::Event::Resized:
        Resize();
        Redraw(true);
        break;
      case term::Io::Event::Timeout:
        if (!wait) return std::nullopt;
        break;
      case term::Io::Event::Closed: closed_ = true; break;
    }
  }
}

os2::Turn Terminal::Poll(os2::Waiting waiting, os2::Desktop& desktop) {
  if (ended_) return waiting == os2::Waiting::ForPerson ? os2::Turn::GaveUp : os2::Turn::Nothing;
  const bool first = desktop_ == nullptr;
  desktop_ = &desktop;
  if (first) Redraw();
  const bool forPerson = waiting == os2::Waiting::ForPerson;
  for (;;) {
    const auto key = NextKey(forPerson);
    // While the program works, a closed terminal is reported as Nothing; giving up is reported
    // only when the program waits for the person.
    if (!key) return closed_ && forPerson ? os2::Turn::GaveUp : os2::Turn::Nothing;
    // One action ends the turn, and further keys stay in input_ for the next Poll. Keys that
    // change nothing in the Desktop are passed over.
    if (DialogKey(*key, desktop)) return os2::Turn::Acted;
  }
}

// Moves to the next usable tab stop in the direction of step (+1 or -1), wrapping at the ends.
// False means that the focus did not move.
bool Terminal::MoveFocus(const os2::DialogView& view, int step, os2::Desktop& desktop) {
  const int n = int(view.items.size());
  int from = -1;
  for (int i = 0; i < n; ++i)
    if (view.items[std::size_t(i)].focused) from = i;
  // Start just outside the list, so that the first step lands on item 0 going forward or on item n
  // - 1 going back.
  if (from < 0) from = step > 0 ? -1 : n;
  for (int k = 1; k <= n; ++k) {
    // The second + n is needed because % keeps the sign in C++: with 4 items, from 0 and step -1,
    // -1 % 4 is -1, and adding 4 gives item 3.
    const int i = ((from + step * k) % n + n) % n;
    const os2::ItemView& item = view.items[std::size_t(i)];
    if (!(item.style & WS_TABSTOP) || !Usable(item)) continue;
    // The search came full circle: the focused item is the only usable tab stop.
    if (item.focused) return false;
    std::string why;
    return desktop.Focus(item.id, why);
  }
  return false;
}

bool Terminal::PressMnemonic(const os2::DialogView& view, const std::string& letter, os2::Desktop& desktop) {
  for (const auto& item : view.items) {
    if (item.kind != os2::ItemKind::Button || !Usable(item) || !SameLetter(MnemonicOf(item.text), letter)) continue;
    std::string why;
    return desktop.Press(item.id, why);
  }
  return false;
}

// Edits the characters held for the entry, then hands the whole new text to the Desktop. The
// cursor counts characters, from 0 to chars.size(), where the last value stands after the text.
bool Terminal::EditKey(const os2::ItemView& entry, const Key& key, os2::Desktop& desktop) {
  Edit& edit = EditOf(entry);
  bool changed = false;
  switch (key.code) {
    case KeyCode::Left:
      if (edit.cursor > 0) --edit.cursor;
      break;
    case KeyCode::Right:
      if (edit.cursor < edit.chars.size()) ++edit.cursor;
      break;
    case KeyCode::Home: edit.cursor = 0; break;
    case KeyCode::End: edit.cursor = edit.chars.size(); break;
    case KeyCode::Insert: overwrite_ = !overwrite_; break;
    case KeyCode::Backspace:
      if (edit.cursor > 0) {
        // The cursor steps back before the erase: in "abc" with the cursor at 2 it becomes 1 and
        // "b" goes.
        edit.chars.erase(edit.chars.begin() + std::ptrdiff_t(--edit.cursor));
        changed = true;
      }
      break;
    case KeyCode::Delete:
      if (edit.cursor < edit.chars.size()) {
        edit.chars.erase(edit.chars.begin() + std::ptrdiff_t(edit.cursor));
        changed = true;
      }
      break;
    case KeyCode::Char: {
      // The size the text would have with the new character. At 254 bytes a two-byte character
      // would make 256 and is refused.
      std::size_t bytes = key.text.size();
      for (const auto& ch : edit.chars) bytes += ch.size();
      if (overwrite_ && edit.cursor < edit.chars.size()) {
        // The replaced character no longer counts, so a full field can still be overwritten with
        // characters of the same size.
        bytes -= edit.chars[edit.cursor].size();
        if (bytes > kEntryLimit) break;
        edit.chars[edit.cursor++] = key.text;
      } else {
        if (bytes > kEntryLimit) break;
        edit.chars.insert(edit.chars.begin() + std::ptrdiff_t(edit.cursor++), key.text);
      }
      changed = true;
      break;
    }
    default: return false;
  }
  if (!changed) {
    // Returning false keeps Poll reading keys, so the new cursor position or insert mode is drawn
    // here.
    Redraw();  // only the cursor moved
    return false;
  }
  std::string text;
  for (const auto& ch : edit.chars) text += ch;
  edit.known = text;
  std::string why;
  return desktop.Type(entry.id, text, why);
}

// True means that the Desktop was acted on, which ends Poll's turn. The view is fetched anew for
// each key, since the key before may have changed the dialog.
bool Terminal::DialogKey(const Key& key, os2::Desktop& desktop) {
  // Tested before the size and dialog checks, so quitting works even in a window too small or with
  // no dialog active.
  if (key.code == KeyCode::Interrupt) {
    desktop.Quit();
    return true;
  }
  if (tooSmall_) return false;  // nothing the person cannot see is worked
  const HWND active = desktop.ActiveDialog();
  const auto view = active ? desktop.View(active) : std::nullopt;
  if (!view || !view->visible) return false;
  const os2::ItemView* focus = nullptr;
  for (const auto& item : view->items)
    if (item.focused && Usable(item)) focus = &item;
  const bool inEntry = focus && focus->kind == os2::ItemKind::Entry;
  const bool onButton = focus && focus->kind == os2::ItemKind::Button;
  std::string why;
  switch (key.code) {
    case KeyCode::Escape: return desktop.Cancel();
    case KeyCode::Tab:
    case KeyCode::Down: return MoveFocus(*view, +1, desktop);
    case KeyCode::BackTab:
    case KeyCode::Up: return MoveFocus(*view, -1, desktop);
    case KeyCode::Enter:
      if (onButton) return desktop.Press(focus->id, why);
      // From anywhere but a button, Enter presses the first usable default button.
      for (const auto& item : view->items)
        if (item.kind == os2::ItemKind::Button && (item.style & BS_DEFAULT) && Usable(item))
          return desktop.Press(item.id, why);
      return false;
    case KeyCode::Alt: return PressMnemonic(*view, key.text, desktop);
    case KeyCode::Char:
      if (key.text == " " && onButton) return desktop.Press(focus->id, why);
      // In an entry field every plain character is text, so mnemonics need Alt there; elsewhere
      // the bare letter will do.
      if (inEntry) return EditKey(*focus, key, desktop);
      return PressMnemonic(*view, key.text, desktop);
    case KeyCode::Left:
    case KeyCode::Right:
      if (inEntry) return EditKey(*focus, key, desktop);
      return MoveFocus(*view, key.code == KeyCode::Right ? +1 : -1, desktop);
    case KeyCode::Home:
    case KeyCode::End:
    case KeyCode::Backspace:
    case KeyCode::Delete:
    case KeyCode::Insert: return inEntry && EditKey(*focus, key, desktop);
    default: return false;
  }
}

// ---- Message boxes --------------------------------------------------------------

ULONG Terminal::AnswerMessageBox(const os2::MessageBoxView& box, os2::Desktop& desktop) {
  desktop_ = &desktop;
  if (ended_) return MBID_ERROR;
  box_ = Box{box, BoxButtons(box.style), 0};
  Redraw();
  for (;;) {
    const auto key = NextKey(true);
    // With waiting on, NextKey returns no key only once the terminal is closed, so there is no one
    // left to answer.
    if (!key) {
      box_.reset();
      return MBID_ERROR;
    }
    if (const auto answer = BoxKey(*key, desktop)) return *answer;
  }
}

std::optional<ULONG> Terminal::BoxKey(const Key& key, os2::Desktop& desktop) {
  Box& box = *box_;
  // At least 1, since BoxButtons puts in OK for an empty set; the remainders and the index below
  // rely on it.
  const std::size_t n = box.buttons.size();
  auto has = [&](ULONG mbid) { return std::find(box.buttons.begin(), box.buttons.end(), mbid) != box.buttons.end(); };
  if (tooSmall_ && key.code != KeyCode::Interrupt) return std::nullopt;
  switch (key.code) {
    case KeyCode::Interrupt: desktop.Quit(); return MBID_CANCEL;
    case KeyCode::Enter: return box.buttons[box.focus];
    // Escape answers Cancel if offered, or the sole button of a one-button box. With several
    // buttons and no Cancel it is ignored, so the person must choose.
    case KeyCode::Escape:
      if (has(MBID_CANCEL)) return MBID_CANCEL;
      if (n == 1) return box.buttons[0];
      return std::nullopt;
    case KeyCode::Tab:
    case KeyCode::Right:
    case KeyCode::Down:
      box.focus = (box.focus + 1) % n;
      Redraw();
      return std::nullopt;
    case KeyCode::BackTab:
    case KeyCode::Left:
    case KeyCode::Up:
      // n is added first because the values are unsigned: from button 0 of 3, (0 + 3 - 1) % 3
      // gives 2, the last one.
      box.focus = (box.focus + n - 1) % n;
      Redraw();
      return std::nullopt;
    case KeyCode::Char:
      if (key.text == " ") return box.buttons[box.focus];
      [[fallthrough]];
    case KeyCode::Alt:
      for (ULONG b : box.buttons)
        if (SameLetter(MnemonicOf(BoxLabel(b)), key.text)) return b;
      return std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace display
