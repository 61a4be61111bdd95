/*
** The scripted display (scripted.h has the script and transcript forms).
** Steps are taken strictly in order; the first one that cannot be taken
** where the program has arrived is a failure, and the back end then stops
** answering, so every later wait ends at once.  What the person does goes
** through the window system's Desktop; what is shown arrives as views.
*/
#include "display/scripted.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "os2/pmwin.h"

namespace display {
namespace {

using os2::Turn;
using os2::Waiting;

// The quoted flag decides what a token may stand for: step names, numbers and box answers must be
// unquoted, so "press" in quotes is an unknown step and "1002" in quotes is no ID.
struct Token {
  std::string text;
  bool quoted = false;
};

// Splits a line into words and quoted texts; false on an open quote.
bool Tokenize(std::string_view line, std::vector<Token>& tokens) {
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
      ++i;
    } else if (line[i] == '"') {
      const std::size_t end = line.find('"', i + 1);
      if (end == std::string_view::npos) return false;
      // A quoted token keeps its blanks and may be empty; the quotes themselves are dropped.
      tokens.push_back({std::string(line.substr(i + 1, end - i - 1)), true});
      i = end + 1;
    } else {
      // A bare word also ends at a quote, so no blank is needed before a text: type 1005"AB" gives
      // the three tokens type, 1005 and AB, the last one quoted.
      std::size_t end = i;
      while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r' && line[end] != '"') ++end;
      tokens.push_back({std::string(line.substr(i, end - i)), false});
      i = end;
    }
  }
  return true;
}

// Takes a token only when the whole of it is decimal digits and the value is at most max: 12x
// fails because from_chars stops before the x. The value may have been overwritten even when the
// result is false, as it is for a number above max.
bool Number(const Token& t, ULONG& value, ULONG max) {
  if (t.quoted || t.text.empty()) return false;
  const char* end = t.text.data() + t.text.size();
  auto [p, ec] = std::from_chars(t.text.data(), end, value);
  return ec == std::errc() && p == end && value <= max;
}

// Character by character: find_first_of looks each character up in the
// set with a call of its own, and a run writes a page for every file.
void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\n' && c != '\t' && c != '"') continue;
    out.append(text.substr(plain, i - plain));
    out += c == '\n' ? "\\n" : c == '\t' ? "\\t" : "\\\"";
    plain = i + 1;
  }
  out.append(text.substr(plain));
  out += '"';
}

std::string Quote(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

struct VerbName {
  std::string_view name;
  Scripted::Verb verb;
};
// A verb added here falls to the default case of ReadStep, which demands exactly one ID, unless it
// gets a case of its own. A new check must also lie between ExpectDialog and ExpectFocus in the
// enum, since IsCheck tests that range.
constexpr VerbName kVerbs[] = {
    {"press", Scripted::Verb::Press},
    {"type", Scripted::Verb::Type},
    {"quit", Scripted::Verb::Quit},
    {"expect-dialog", Scripted::Verb::ExpectDialog},
    {"expect-title", Scripted::Verb::ExpectTitle},
    {"expect-text", Scripted::Verb::ExpectText},
    {"expect-shown", Scripted::Verb::ExpectShown},
    {"expect-hidden", Scripted::Verb::ExpectHidden},
    {"expect-enabled", Scripted::Verb::ExpectEnabled},
    {"expect-disabled", Scripted::Verb::ExpectDisabled},
    {"expect-focus", Scripted::Verb::ExpectFocus},
    {"box", Scripted::Verb::Box},
};

// Reads one step from its words; an empty result names what is wrong.
std::string ReadStep(const std::vector<Token>& words, Scripted::Step& step) {
  std::size_t at = 0;
  if (!words[0].quoted && words[0].text == "busy") {
    ULONG looks = 1;
    at = 1;
    // The count is optional, so a word that is not a number is left in place to be read as the
    // verb: "busy press 1025" keeps looks at 1, while "busy 3 press 1025" sets it to 3 and moves
    // on.
    if (at < words.size() && Number(words[at], looks, 1000000)) ++at;
    // Zero is refused because Step::busy uses it to mean an ordinary step.
    if (looks == 0) return "busy counts looks from 1";
    if (at == words.size()) return "busy needs a step";
    step.busy = unsigned(looks);
  }
  const Token& verbWord = words[at++];
  const VerbName* found = nullptr;
  for (const auto& v : kVerbs)
    if (!verbWord.quoted && v.name == verbWord.text) found = &v;
  // The prefix is not in the table, so a second busy after the first ends here as an unknown step.
  if (!found) return "unknown step " + Quote(verbWord.text);
  step.verb = found->verb;
  const std::string name(found->name);
  const std::size_t left = words.size() - at;
  using V = Scripted::Verb;
  switch (step.verb) {
    case V::Quit:
      if (left != 0) return "quit takes nothing more";
      break;
    case V::ExpectTitle:
      if (left != 1 || !words[at].quoted) return "expect-title needs one quoted text";
      step.text = words[at].text;
      break;
    case V::Type:
    case V::ExpectText:
      if (left != 2 || !Number(words[at], step.id, 0xFFFF) || !words[at + 1].quoted)
        return name + " needs an item id and a quoted text";
      step.text = words[at + 1].text;
      break;
    case V::Box: {
      // AnswerMessageBox takes a box step only when it is not busy, and a busy look has no box to
      // answer, so the combination is refused while reading.
      if (step.busy) return "a box step cannot be busy";
      if (left == 2 && words[at].quoted)
        step.text = words[at++].text;
      else if (left != 1)
        return "box needs an answer, after an optional quoted text";
      // By now at stands on the last word, whether or not a text came before it. The assignment
      // inside the condition stores the answer, and a zero from ButtonFromName counts as an
      // unknown name.
      if (words[at].quoted || !(step.answer = os2::ButtonFromName(words[at].text)))
        return "unknown answer " + Quote(words[at].text);
      break;
    }
    default:  // press and the checks of one item
      if (left != 1 || !Number(words[at], step.id, 0xFFFF)) return name + " needs one id";
      break;
  }
  return {};
}

// Names who is waiting, for failure messages: the active dialog by its template ID, or the program
// when there is no dialog or no view of it.
std::string Waiter(os2::Desktop& desktop) {
  const HWND dlg = desktop.ActiveDialog();
  const auto view = dlg ? desktop.View(dlg) : std::nullopt;
  return view ? "dialog " + std::to_string(view->templateId) : "the program";
}

}  // namespace

Scripted::Scripted(std::string_view script, const std::string& transcriptPath) {
  if (transcriptPath == "-") {
    out_ = stderr;
  } else if (!transcriptPath.empty()) {
    file_.reset(std::fopen(transcriptPath.c_str(), "w"));
    // Pages pile up in memory while the program works (one for each file
    // of a run) and go to the file at the person's turn, a dialog's start
    // and end and a box (Flush), instead of a write every few kilobytes.
    if (file_) {
      buffer_ = std::make_unique<char[]>(kTranscriptBuffer);
      std::setvbuf(file_.get(), buffer_.get(), _IOFBF, kTranscriptBuffer);
    }
    out_ = file_ ? file_.get() : stderr;
    if (!file_) std::fprintf(stderr, "display: cannot write the transcript %s; using stderr\n", transcriptPath.c_str());
  }
  Parse(script);
}

std::shared_ptr<Scripted> Scripted::FromFile(const std::string& scriptPath, const std::string& transcriptPath) {
  std::string text;
  bool read = false;
  if (FILE* in = std::fopen(scriptPath.c_str(), "rb")) {
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) text.append(chunk, n);
    // The error flag has to be read before fclose. An empty file that reads without error still
    // counts as read and gives a script with no steps.
    read = !std::ferror(in);
    std::fclose(in);
  }
  if (!read) {
    // An unreadable script still yields a display, one that has already failed: it ends waits
    // instead of leaving the caller with a null pointer.
    auto display = std::make_shared<Scripted>("", transcriptPath);
    display->Fail(nullptr, "cannot read the script " + scriptPath);
    return display;
  }
  return std::make_shared<Scripted>(text, transcriptPath);
}

// The members outlive this body, so file_ is still open for the closing line and is closed
// afterwards.
Scripted::~Scripted() { Finish(); }

// With no output stream the text gathers in memory_; otherwise Transcript() stays empty. Nothing
// is flushed here: Fail and Finish do that.
void Scripted::Put(std::string_view text) {
  if (out_)
    std::fwrite(text.data(), 1, text.size(), out_);
  else
    memory_.append(text);
}

void Scripted::Parse(std::string_view script) {
  int line = 0;
  while (!script.empty()) {
    const std::size_t eol = script.find('\n');
    const std::string_view text = script.substr(0, eol);
    script = eol == std::string_view::npos ? std::string_view() : script.substr(eol + 1);
    ++line;
    std::vector<Token> words;
    Step step;
    step.line = line;
    // On a line of blanks find_last_not_of gives npos, and npos + 1 wraps to 0, so the source
    // becomes empty.
    step.source = std::string(text.substr(0, text.find_last_not_of(" \t\r") + 1));
    step.source.erase(0, step.source.find_first_not_of(" \t"));
    if (!Tokenize(text, words)) {
      Fail(&step, "a quoted text is not closed");
      break;
    }
    // Reading the first character needs no length check, because an unquoted token holds at least
    // one character.
    if (words.empty() || (!words[0].quoted && words[0].text[0] == '#')) continue;
    if (const std::string why = ReadStep(words, step); !why.empty()) {
      Fail(&step, why);
      break;
    }
    steps_.push_back(std::move(step));
  }
  // One bad line voids the whole script, so the good steps before it are not played either.
  if (stopped_) steps_.clear();
  if (!steps_.empty()) looksLeft_ = steps_[0].busy;
}

// A null step means the failure belongs to no line, such as a script that ran out. The step may be
// a local one still being parsed, so its text is copied into the message and the pointer is not
// kept.
void Scripted::Fail(const Step* step, const std::string& why) {
  const std::string message = step ? "line " + std::to_string(step->line) + " (" + step->source + "): " + why : why;
  failures_.push_back(message);
  Put("FAILED " + message + '\n');
  // When the transcript goes to a file, the failure is repeated on stderr; when it already goes
  // there, a second copy would be noise.
  if (out_ && out_ == file_.get()) std::fprintf(stderr, "display: script FAILED %s\n", message.c_str());
  if (out_) std::fflush(out_);
  stopped_ = true;
}

// Runs once, whether called by hand or by the destructor. Steps left over are a failure only if
// nothing failed earlier, since a stopped script leaves its remaining steps untaken as a matter of
// course.
void Scripted::Finish() {
  if (finished_) return;
  finished_ = true;
  if (!stopped_ && next_ < steps_.size()) Fail(&steps_[next_], "the program ended before this step");
  Put(failures_.empty() ? "script complete\n" : "script FAILED\n");
  if (out_) std::fflush(out_);
}

// Checks from the outside in: an active dialog must exist, then the dialog's own ID or title is
// compared, and only then is an item looked up. Texts match as substrings. A false result means
// Fail has already run, so callers must neither report again nor advance.
bool Scripted::Check(const Step& step, os2::Desktop& desktop) {
  const HWND dlg = desktop.ActiveDialog();
  const auto view = dlg ? desktop.View(dlg) : std::nullopt;
  if (!view) {
    Fail(&step, "no dialog is active");
    return false;
  }
  const std::string dialogName = "dialog " + std::to_string(view->templateId);
  if (step.verb == Verb::ExpectDialog) {
    if (view->templateId == step.id) return true;
    Fail(&step, "the active dialog is " + dialogName);
    return false;
  }
  if (step.verb == Verb::ExpectTitle) {
    if (view->title.find(step.text) != std::string::npos) return true;
    Fail(&step, "the title reads " + Quote(view->title));
    return false;
  }
  const os2::ItemView* item = view->Item(step.id);
  if (!item) {
    Fail(&step, dialogName + " has no item " + std::to_string(step.id));
    return false;
  }
  bool ok = false;
  // The reason is filled in before the outcome is known and is used only if the check fails.
  std::string why;
  switch (step.verb) {
    case Verb::ExpectText:
      ok = item->text.find(step.text) != std::string::npos;
      why = "it reads " + Quote(item->text);
      break;
    case Verb::ExpectShown:
    case Verb::ExpectHidden:
      ok = item->visible == (step.verb == Verb::ExpectShown);
      why = item->visible ? "it is shown" : "it is hidden";
      break;
    case Verb::ExpectEnabled:
    case Verb::ExpectDisabled:
      ok = item->enabled == (step.verb == Verb::ExpectEnabled);
      why = item->enabled ? "it is enabled" : "it is disabled";
      break;
    case Verb::ExpectFocus: {
      ok = item->focused;
      why = "the focus is elsewhere";
      for (const auto& other : view->items)
        if (other.focused) why = "the focus is on item " + std::to_string(other.id);
      break;
    }
    default: break;
  }
  if (!ok) Fail(&step, why);
  return ok;
}

// Every move to another step must go through here, because the look count is loaded with it;
// changing next_ alone would leave a busy step counting from a stale value.
void Scripted::Advance() {
  ++next_;
  looksLeft_ = next_ < steps_.size() ? steps_[next_].busy : 0;
}

bool Scripted::Act(const Step& step, os2::Desktop& desktop) {
  Put("> " + step.source + '\n');
  Flush();
  std::string why;
  bool done = true;
  if (step.verb == Verb::Press)
    done = desktop.Press(step.id, why);
  else if (step.verb == Verb::Type)
    done = desktop.Type(step.id, step.text, why);
  else
    desktop.Quit();
  if (!done) Fail(&step, why);
  return done;
}

void Scripted::Flush() {
  if (out_) std::fflush(out_);
}

Turn Scripted::Poll(Waiting waiting, os2::Desktop& desktop) {
  // What has been shown is in the file before the person's turn.
  if (waiting == Waiting::ForPerson) Flush();
  if (stopped_) return waiting == Waiting::ForPerson ? Turn::GaveUp : Turn::Nothing;
  if (waiting == Waiting::WhileBusy) {
    if (next_ == steps_.size() || steps_[next_].busy == 0 || --looksLeft_ > 0) return Turn::Nothing;
    const Step& step = steps_[next_];
    if (IsCheck(step.verb)) {
      if (Check(step, desktop)) Advance();
      return Turn::Nothing;
    }
    if (!Act(step, desktop)) return Turn::Nothing;
    Advance();
    return Turn::Acted;
  }
  for (;;) {
    if (next_ == steps_.size()) {
      Fail(nullptr, "the script has ended, but " + Waiter(desktop) + " waits for the person");
      return Turn::GaveUp;
    }
    const Step& step = steps_[next_];
    if (step.busy) {
      Fail(&step, Waiter(desktop) + " waits for the person; the program is not busy");
      return Turn::GaveUp;
    }
    if (step.verb == Verb::Box) {
      Fail(&step, "no message box came up; " + Waiter(desktop) + " waits for the person");
      return Turn::GaveUp;
    }
    if (IsCheck(step.verb)) {
      if (!Check(step, desktop)) return Turn::GaveUp;
      Advance();
      continue;
    }
    if (!Act(step, desktop)) return Turn::GaveUp;
    const bool typed = step.verb == Verb::Type;
    Advance();
    if (!typed) return Turn::Acted;
  }
}

ULONG Scripted::AnswerMessageBox(const os2::MessageBoxView& box, os2::Desktop& desktop) {
  Flush();
  if (stopped_) return MBID_ERROR;
  for (;;) {
    if (next_ == steps_.size()) {
      Fail(nullptr, "the script has ended, but a message box waits: " + Quote(box.text));
      return MBID_ERROR;
    }
    const Step& step = steps_[next_];
    if (step.busy || (step.verb != Verb::Box && !IsCheck(step.verb))) {
      Fail(&step, "a message box came up: " + Quote(box.text));
      return MBID_ERROR;
    }
    if (IsCheck(step.verb)) {
      if (!Check(step, desktop)) return MBID_ERROR;
      Advance();
      continue;
    }
    if (box.text.find(step.text) == std::string::npos) {
      Fail(&step, "the box reads " + Quote(box.text));
      return MBID_ERROR;
    }
    if (!os2::BoxOffers(box.style, step.answer)) {
      Fail(&step, "a box of " + os2::MessageBoxStyleName(box.style) + " has no " +
                      std::string(os2::ButtonName(step.answer)) + " button");
      return MBID_ERROR;
    }
    const ULONG answer = step.answer;
    Advance();
    return answer;
  }
}

void Scripted::MessageBoxEnded(const os2::MessageBoxView& box, ULONG result) {
  Put("box " + Quote(box.text) + " caption " + Quote(box.caption) + ' ' + os2::MessageBoxStyleName(box.style) + " -> " +
      std::string(os2::ButtonName(result)) + '\n');
  Flush();
}

namespace {

// Writes a page into room worked out beforehand: a run writes one page per
// file, and a call for every piece of it costs more than the writing.
class PageWriter {
 public:
  explicit PageWriter(char* at) : at_(at) {}
  // The room a quoted text can take: every character escaped, and quotes.
  static std::size_t QuotedRoom(std::string_view text) { return 2 * text.size() + 2; }
  void Put(std::string_view text) {
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }
  void Put(char c) { *at_++ = c; }
  void Number(ULONG value) { at_ = std::to_chars(at_, at_ + 10, value).ptr; }
  void Quoted(std::string_view text) {
    *at_++ = '"';
    for (const char c : text) {
      if (c == '\n' || c == '\t' || c == '"') {
        *at_++ = '\\';
        *at_++ = c == '\n' ? 'n' : c == '\t' ? 't' : '"';
      } else {
        *at_++ = c;
      }
    }
    *at_++ = '"';
  }
  char* End() const { return at_; }

 private:
  char* at_;
};

constexpr std::string_view kFlags = " disabled covered focus";
constexpr std::string_view kDrawn = " drawn ";

}  // namespace

void Scripted::WritePage(std::string_view head, const os2::DialogView& dialog) {
  // One page per visible change of a running dialog, and the run makes one
  // for each file: built in a buffer that keeps its room from page to page.
  std::size_t room = head.size() + 1;
  for (const auto& item : dialog.items) {
    if (!item.visible) continue;
    const bool other = item.kind == os2::ItemKind::Other;
    room += 2 + (other ? item.className.size() : os2::ItemKindName(item.kind).size()) + 1 + 10 + 1 +
            PageWriter::QuotedRoom(item.text) + kFlags.size() + 1;
    if (other)
      for (const auto& run : item.drawnText) room += kDrawn.size() + PageWriter::QuotedRoom(run);
  }
  std::string& page = page_;
  if (page.size() < room) page.resize(room);
  PageWriter out(page.data());
  out.Put(head);
  out.Put('\n');
  for (const auto& item : dialog.items) {
    if (!item.visible) continue;
    const bool other = item.kind == os2::ItemKind::Other;
    out.Put("  ");
    out.Put(other ? std::string_view(item.className) : os2::ItemKindName(item.kind));
    out.Put(' ');
    out.Number(item.id);
    out.Put(' ');
    out.Quoted(item.text);
    if (!item.enabled) out.Put(" disabled");
    if (item.covered) out.Put(" covered");
    if (item.focused) out.Put(" focus");
    if (other)
      for (const auto& run : item.drawnText) {
        out.Put(kDrawn);
        out.Quoted(run);
      }
    out.Put('\n');
  }
  Put(std::string_view(page.data(), std::size_t(out.End() - page.data())));
}

void Scripted::DialogStarted(const os2::DialogView& dialog) {
  WritePage("dialog " + std::to_string(dialog.templateId) + " started " + Quote(dialog.title), dialog);
  Flush();
}

void Scripted::PageChanged(const os2::DialogView& dialog) {
  // The heading is built in head_ and not in page_, because WritePage overwrites page_ while still
  // reading the heading through a view.
  head_.assign("page ");
  char number[16];
  head_.append(number, std::to_chars(number, number + sizeof number, dialog.templateId).ptr);
  head_ += ' ';
  AppendQuoted(head_, dialog.title);
  WritePage(head_, dialog);
}

void Scripted::DialogEnded(const os2::DialogView& dialog, ULONG result) {
  Put("dialog " + std::to_string(dialog.templateId) + " ended " + std::to_string(result) + '\n');
  Flush();
}

}  // namespace display
