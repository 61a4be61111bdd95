/*
** Resource-script compiler (rcompile.h has the accepted form).  A lexer
** turns the script into words, texts and punctuation with their lines; a
** recursive-descent parser builds string bundles and dialog templates and
** stops at the first error, which it reports with its line.
*/
#include "tools/rc/rcompile.h"

#include <charconv>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "container/stringtable.h"
#include "os2/doscalls.h"
#include "os2/pmwin.h"
#include "os2/resformat.h"

namespace rc {
namespace {

// A Text token's value has its quotes removed and escapes already replaced, so the parser tells
// "END" in quotes from the word END by kind alone.
struct Token {
  enum Kind { Word, Text, Punct, End } kind = End;
  std::string value;
  int line = 0;
};

// Both lexer and parser hand errors around as an optional Failure; an unset one means no error so
// far.
struct Failure {
  int line;
  std::string what;
};

// Turns the script into tokens in one pass. It keeps a view, so the script must outlive the lexer,
// but each token owns a copy of its characters.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  // All tokens, or the first lexical error.
  std::vector<Token> Run(std::optional<Failure>& error) {
    std::vector<Token> out;
    while (!error) {
      // Comments are recognised only here, between tokens. A // in the middle of a word, as in
      // dir//file, stays part of that word.
      SkipSpaceAndComments(error);
      if (error) break;
      if (at_ >= src_.size()) {
        // A successful run ends the list with an End token. The parser reads without bounds checks
        // and relies on it.
        out.push_back({Token::End, "", line_});
        break;
      }
      const char c = src_[at_];
      if (c == '"') {
        out.push_back(ReadText(error));
      } else if (c == ',' || c == '|' || c == '{' || c == '}') {
        out.push_back({Token::Punct, std::string(1, c), line_});
        ++at_;
      } else if (c == '#') {
        error = Failure{line_, "preprocessor lines are not supported"};
      } else if (IsWordChar(c)) {
        const std::size_t start = at_;
        while (at_ < src_.size() && IsWordChar(src_[at_])) ++at_;
        out.push_back({Token::Word, std::string(src_.substr(start, at_ - start)), line_});
      } else {
        error = Failure{line_, std::string("unexpected character '") + c + "'"};
      }
    }
    return out;
  }

 private:
  // Signs, dots, slashes and colons count as word characters, so that -6 and an unquoted path such
  // as art/icon.bin each arrive as a single word.
  static bool IsWordChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-' || c == '/' || c == '\\' || c == ':';
  }

  void SkipSpaceAndComments(std::optional<Failure>& error) {
    while (at_ < src_.size()) {
      const char c = src_[at_];
      if (c == '\n') {
        ++line_;
        ++at_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++at_;
      } else if (src_.substr(at_, 2) == "//") {
        while (at_ < src_.size() && src_[at_] != '\n') ++at_;
      } else if (src_.substr(at_, 2) == "/*") {
        // Remembers where the comment began, since an unclosed one is noticed only at the end of
        // the script, where line_ would point to the wrong place.
        const int opened = line_;
        at_ += 2;
        while (at_ < src_.size() && src_.substr(at_, 2) != "*/") line_ += src_[at_++] == '\n';
        if (at_ >= src_.size()) {
          error = Failure{opened, "comment is not closed"};
          return;
        }
        at_ += 2;
      } else {
        return;
      }
    }
  }

  // Starts on the opening quote and leaves at_ just past the closing one. A raw line break ends
  // the text with an error, so line_ needs no counting here.
  Token ReadText(std::optional<Failure>& error) {
    Token t{Token::Text, "", line_};
    ++at_;
    while (at_ < src_.size() && src_[at_] != '"') {
      char c = src_[at_++];
      if (c == '\n') {
        error = Failure{t.line, "text is not closed on its line"};
        return t;
      }
      if (c == '\\') {
        // A backslash as the script's last character yields a zero here and falls into the
        // unknown-escape error instead of reading past the end.
        const char e = at_ < src_.size() ? src_[at_++] : '\0';
        switch (e) {
          case 't': c = '\t'; break;
          case 'n': c = '\n'; break;
          case '\\': c = '\\'; break;
          case '"': c = '"'; break;
          default:
            error = Failure{line_, std::string("unknown escape \\") + e + " (write \\\\ for a backslash)"};
            return t;
        }
      }
      t.value += c;
    }
    if (at_ >= src_.size()) {
      error = Failure{t.line, "text is not closed"};
      return t;
    }
    ++at_;
    return t;
  }

  std::string_view src_;
  std::size_t at_ = 0;
  int line_ = 1;
};

struct Named {
  std::string_view name;
  uint32_t value;
};
// One table serves both window styles and frame flags, so Style accepts any of these names in
// either position. Matching is exact and case-sensitive.
constexpr Named kStyleNames[] = {
    {"WS_VISIBLE", WS_VISIBLE},
    {"WS_DISABLED", WS_DISABLED},
    {"WS_CLIPCHILDREN", WS_CLIPCHILDREN},
    {"WS_CLIPSIBLINGS", WS_CLIPSIBLINGS},
    {"WS_SAVEBITS", WS_SAVEBITS},
    {"WS_TABSTOP", WS_TABSTOP},
    {"WS_GROUP", WS_GROUP},
    {"FS_DLGBORDER", FS_DLGBORDER},
    {"FCF_TITLEBAR", FCF_TITLEBAR},
    {"FCF_SYSMENU", FCF_SYSMENU},
    {"FCF_DLGBORDER", FCF_DLGBORDER},
    {"SS_TEXT", SS_TEXT},
    {"SS_ICON", SS_ICON},
    {"DT_LEFT", DT_LEFT},
    {"DT_CENTER", DT_CENTER},
    {"DT_RIGHT", DT_RIGHT},
    {"DT_TOP", DT_TOP},
    {"DT_VCENTER", DT_VCENTER},
    {"DT_BOTTOM", DT_BOTTOM},
    {"DT_MNEMONIC", DT_MNEMONIC},
    {"DT_WORDBREAK", DT_WORDBREAK},
    {"BS_PUSHBUTTON", BS_PUSHBUTTON},
    {"BS_DEFAULT", BS_DEFAULT},
    {"ES_LEFT", ES_LEFT},
    {"ES_MARGIN", ES_MARGIN},
    {"ES_AUTOSCROLL", ES_AUTOSCROLL},
};

struct ClassName {
  std::string_view name;
  std::string_view cls;
};
// Class names that CONTROL accepts as bare words; other classes have to be written as quoted text.
constexpr ClassName kClassNames[] = {
    {"WC_FRAME", WC_FRAME}, {"WC_BUTTON", WC_BUTTON}, {"WC_STATIC", WC_STATIC}, {"WC_ENTRYFIELD", WC_ENTRYFIELD}};

// The style is the starting value that a control's own style list adds to or clears from. CONTROL
// has an empty class because the script must name it.
struct ControlKind {
  std::string_view keyword;
  std::string_view cls;
  uint32_t style;
};
constexpr uint32_t kTextStyle = SS_TEXT | DT_TOP | WS_GROUP | WS_VISIBLE;
constexpr ControlKind kControls[] = {
    {"LTEXT", WC_STATIC, kTextStyle | DT_LEFT},
    {"CTEXT", WC_STATIC, kTextStyle | DT_CENTER},
    {"RTEXT", WC_STATIC, kTextStyle | DT_RIGHT},
    {"PUSHBUTTON", WC_BUTTON, BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE},
    {"DEFPUSHBUTTON", WC_BUTTON, BS_PUSHBUTTON | BS_DEFAULT | WS_TABSTOP | WS_VISIBLE},
    {"ENTRYFIELD", WC_ENTRYFIELD, ES_LEFT | WS_TABSTOP | WS_VISIBLE},
    {"ICON", WC_STATIC, SS_ICON | WS_VISIBLE},
    {"CONTROL", "", 0},
};

constexpr std::string_view kLoadOptions[] = {"PRELOAD", "LOADONCALL", "MOVEABLE", "FIXED", "DISCARDABLE"};

// Recursive descent over the token list with one token of lookahead. Methods do not unwind on an
// error: they record it through Fail and go on until a caller checks error_, so every loop over
// statements, strings or controls tests error_ as well.
class Parser {
 public:
  Parser(std::vector<Token> tokens, const std::filesystem::path& baseDir) : t_(std::move(tokens)), base_(baseDir) {}

  std::optional<Failure> Run(std::vector<Resource>& out) {
    while (!error_ && Peek().kind != Token::End) Statement();
    if (error_) return error_;
    // Strings are bundled only after the last statement, because separate STRINGTABLEs may put ids
    // into the same bundle.
    for (auto& [id, bytes] : strings_.Bundles()) resources_[{RT_STRING, id}] = std::move(bytes);
    // The map is sorted by type, then id, which gives the order promised for Compiled::resources.
    // Nothing reaches out before this point, so a failed run leaves it untouched.
    for (auto& [key, bytes] : resources_) out.push_back({key.first, key.second, std::move(bytes)});
    return std::nullopt;
  }

 private:
  const Token& Peek() const { return t_[pos_]; }
  // Does not move past End, so callers may go on reading after the script has run out and simply
  // get End again.
  const Token& Next() {
    const Token& t = t_[pos_];
    if (t.kind != Token::End) ++pos_;
    return t;
  }
  // Keeps only the first failure. Later ones are usually consequences of it, as methods carry on
  // with placeholder values.
  void Fail(const Token& at, std::string what) {
    if (!error_) error_ = Failure{at.line, std::move(what)};
  }
  static std::string Describe(const Token& t) {
    switch (t.kind) {
      case Token::End: return "the end of the script";
      case Token::Text: return "a text";
      default: return "'" + t.value + "'";
    }
  }
  bool IsWord(const Token& t, std::string_view w) const { return t.kind == Token::Word && t.value == w; }
  bool IsPunct(const Token& t, char c) const {
    return t.kind == Token::Punct && t.value.size() == 1 && t.value[0] == c;
  }

  void Expect(char c) {
    const Token& t = Next();
    if (!IsPunct(t, c)) Fail(t, std::string("expected '") + c + "', found " + Describe(t));
  }
  void ExpectBegin() {
    const Token& t = Next();
    if (!IsWord(t, "BEGIN") && !IsPunct(t, '{')) Fail(t, "expected BEGIN, found " + Describe(t));
  }
  // Either closing form ends a block, whichever form opened it; BEGIN may be closed by a brace.
  bool AtEnd() const { return IsWord(Peek(), "END") || IsPunct(Peek(), '}'); }
  // Takes any number of options in any order. A pointer file that bears an option's name, such as
  // FIXED, must therefore be quoted.
  void SkipLoadOptions() {
    for (;;) {
      bool any = false;
      for (auto o : kLoadOptions) any |= IsWord(Peek(), o);
      if (!any) return;
      Next();
    }
  }

  // Reads a whole word as a number, or gives nothing if any character is left over. Sign, trailing
  // L and 0x are removed in that order, because from_chars takes no 0x prefix: 0x1FL becomes 0x1F,
  // then 1F in base 16, giving 31. A leading zero does not mean octal, so 010 is 10.
  std::optional<int64_t> NumberValue(const Token& t) const {
    if (t.kind != Token::Word || t.value.empty()) return std::nullopt;
    std::string_view v = t.value;
    bool negative = false;
    if (v[0] == '-') {
      negative = true;
      v.remove_prefix(1);
    }
    if (!v.empty() && (v.back() == 'L' || v.back() == 'l')) v.remove_suffix(1);
    int base = 10;
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
      base = 16;
      v.remove_prefix(2);
    }
    uint64_t value = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), value, base);
    // The magnitude is limited to 32 bits, so negating it as int64_t cannot overflow.
    if (v.empty() || ec != std::errc() || p != v.data() + v.size() || value > 0xFFFFFFFFull) return std::nullopt;
    return negative ? -int64_t(value) : int64_t(value);
  }

  // Consumes one token even when it is wrong. A value outside lo to hi is still returned, so
  // callers that narrow it depend on the recorded error to discard the result.
  int64_t Number(const char* what, int64_t lo, int64_t hi) {
    const Token& t = Next();
    const auto v = NumberValue(t);
    if (!v) {
      Fail(t, std::string("expected ") + what + ", found " + Describe(t));
      return 0;
    }
    if (*v < lo || *v > hi) Fail(t, std::string(what) + " " + t.value + " is out of range");
    return *v;
  }

  std::string Text(const char* what) {
    const Token& t = Next();
    if (t.kind != Token::Text) Fail(t, std::string("expected ") + what + " in double quotes, found " + Describe(t));
    return t.value;
  }

  // Applies the items from left to right to the given start value. NOT covers only the one item
  // after it: LTEXT with DT_WORDBREAK | NOT WS_VISIBLE keeps its defaults, gains word break and
  // loses visibility. The list ends at the first token that is not a bar, which leaves a following
  // comma to the caller.
  uint32_t Style(uint32_t style) {
    for (;;) {
      bool clear = false;
      if (IsWord(Peek(), "NOT")) {
        Next();
        clear = true;
      }
      const Token& t = Next();
      std::optional<uint32_t> value;
      // A negative number sets no value and is reported as an unknown style.
      if (auto n = NumberValue(t); n && *n >= 0) value = uint32_t(*n);
      for (const auto& s : kStyleNames)
        if (IsWord(t, s.name)) value = s.value;
      if (!value) {
        Fail(t, "unknown style " + Describe(t));
        return style;
      }
      style = clear ? style & ~*value : style | *value;
      if (!IsPunct(Peek(), '|')) return style;
      Next();
    }
  }

  void Statement() {
    const Token& t = Next();
    if (IsWord(t, "CODEPAGE")) {
      // Holds for the dialog templates that follow, until the next CODEPAGE; earlier ones have
      // already copied their value.
      codepage_ = uint16_t(Number("a code page", 1, 0xFFFF));
    } else if (IsWord(t, "STRINGTABLE")) {
      StringTable();
    } else if (IsWord(t, "POINTER") || IsWord(t, "ICON")) {
      Pointer();
    } else if (IsWord(t, "DLGTEMPLATE")) {
      DialogTemplate();
    } else {
      Fail(t, "expected a statement (STRINGTABLE, DLGTEMPLATE, POINTER, CODEPAGE), found " + Describe(t));
    }
  }

  void StringTable() {
    SkipLoadOptions();
    ExpectBegin();
    while (!error_ && !AtEnd()) {
      // Held so that errors found after the text is read still name the line of the id. If the
      // script ends without END, Number fails on the End token, which stops the loop.
      const Token& idToken = Peek();
      const auto id = uint32_t(Number("a string id", 0, 0xFFFF));
      if (IsPunct(Peek(), ',')) Next();
      std::string text = Text("the string");
      if (error_) return;
      // The set covers the whole script, so an id repeated in a different STRINGTABLE is also
      // refused.
      if (!stringIds_.insert(id).second) {
        Fail(idToken, "string " + std::to_string(id) + " is defined twice");
        return;
      }
      if (!strings_.Set(id, text)) Fail(idToken, "string " + std::to_string(id) + " is longer than 65535 bytes");
    }
    Next();
  }

  void Pointer() {
    const Token& idToken = Peek();
    const auto id = uint32_t(Number("a pointer id", 1, 0xFFFF));
    SkipLoadOptions();
    const Token& file = Next();
    if (error_) return;
    if (file.kind != Token::Word && file.kind != Token::Text) {
      Fail(file, "expected a file name, found " + Describe(file));
      return;
    }
    // A relative name is looked up under base_; an absolute one replaces it, as path's operator/
    // does.
    const std::filesystem::path path = base_ / file.value;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      Fail(file, "cannot read " + path.string());
      return;
    }
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    Define(idToken, RT_POINTER, id, std::move(bytes));
  }

  // Keys join type and id, so POINTER 1 and DLGTEMPLATE 1 can coexist, while POINTER 1 and ICON 1
  // clash because both are stored as RT_POINTER. emplace leaves the first definition in place.
  void Define(const Token& at, uint32_t type, uint32_t id, std::vector<uint8_t> bytes) {
    if (!resources_.emplace(std::pair{type, id}, std::move(bytes)).second)
      Fail(at, "resource " + std::to_string(type) + "/" + std::to_string(id) + " is defined twice");
  }

  // x, y, cx, cy after a comma each.
  void Placement(os2::res::DialogItem& item) {
    Expect(',');
    item.x = int16_t(Number("x", -32768, 32767));
    Expect(',');
    item.y = int16_t(Number("y", -32768, 32767));
    Expect(',');
    item.cx = int16_t(Number("cx", 0, 32767));
    Expect(',');
    item.cy = int16_t(Number("cy", 0, 32767));
  }

  // Builds a flat item list with the frame at index 0 and the controls after it in script order.
  // The inner BEGIN and END are required even when there are no controls.
  void DialogTemplate() {
    const Token& idToken = Peek();
    const auto id = uint32_t(Number("a dialog id", 1, 0xFFFF));
    SkipLoadOptions();
    ExpectBegin();
    const Token& frameWord = Next();
    if (!IsWord(frameWord, "DIALOG") && !IsWord(frameWord, "FRAME")) {
      Fail(frameWord, "expected DIALOG, found " + Describe(frameWord));
      return;
    }
    os2::res::DialogTemplate dlg;
    dlg.codepage = codepage_;
    os2::res::DialogItem frame;
    frame.className = WC_FRAME;
    frame.text = Text("the dialog title");
    Expect(',');
    frame.id = uint16_t(Number("an item id", 0, 0xFFFF));
    Placement(frame);
    if (IsPunct(Peek(), ',')) {
      Next();
      frame.flStyle = Style(0);
      if (IsPunct(Peek(), ',')) {
        Next();
        frame.flCtlData = Style(0);
      }
    }
    dlg.items.push_back(std::move(frame));
    ExpectBegin();
    while (!error_ && !AtEnd()) Control(dlg);
    // Closes the inner block; the next token must close the template. After an error in a control
    // this may raise a second complaint, which Fail ignores.
    Next();
    if (!AtEnd()) {
      Fail(Peek(), "a dialog template holds one DIALOG; found " + Describe(Peek()));
      return;
    }
    Next();
    // Errors in the title, numbers or styles have only been recorded up to here, so this check
    // keeps a half-read dialog from being written.
    if (error_) return;
    auto bytes = os2::res::WriteDialogTemplate(dlg);
    if (!bytes) {
      Fail(idToken, "dialog " + std::to_string(id) + " does not fit a template");
      return;
    }
    Define(idToken, RT_DIALOG, id, std::move(*bytes));
  }

  void Control(os2::res::DialogTemplate& dlg) {
    const Token& word = Next();
    const ControlKind* kind = nullptr;
    for (const auto& k : kControls)
      if (IsWord(word, k.keyword)) kind = &k;
    if (!kind) {
      Fail(word, "expected a control, found " + Describe(word));
      return;
    }
    os2::res::DialogItem item;
    item.className = std::string(kind->cls);
    // An icon has no text of its own: the pointer's id is stored as text after a number sign, so
    // ICON 1 gives "#1".
    if (kind->keyword == "ICON")
      item.text = "#" + std::to_string(Number("a pointer id", 1, 0xFFFF));
    else
      item.text = Text("the control's text");
    Expect(',');
    item.id = uint16_t(Number("an item id", 0, 0xFFFF));
    Placement(item);
    if (kind->keyword == "CONTROL") {
      Expect(',');
      const Token& cls = Next();
      if (cls.kind == Token::Text && !cls.value.empty()) item.className = cls.value;
      for (const auto& c : kClassNames)
        if (IsWord(cls, c.name)) item.className = std::string(c.cls);
      // For CONTROL the class started empty, so it is still empty if the token was an empty text,
      // a number or an unlisted word.
      if (item.className.empty()) Fail(cls, "expected a class, found " + Describe(cls));
    }
    item.flStyle = kind->style;
    if (IsPunct(Peek(), ',')) {
      Next();
      item.flStyle = Style(kind->style);
    }
    dlg.items.push_back(std::move(item));
  }

  // Not changed after construction: the methods hold references to tokens while they read on.
  std::vector<Token> t_;
  std::size_t pos_ = 0;
  std::filesystem::path base_;
  std::optional<Failure> error_;
  uint16_t codepage_ = 437;
  container::StringTable strings_;
  std::set<uint32_t> stringIds_;
  std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> resources_;
};

}  // namespace

Compiled Compile(std::string_view script, std::string_view sourceName, const std::filesystem::path& baseDir) {
  Compiled result;
  std::optional<Failure> error;
  auto tokens = Lexer(script).Run(error);
  if (!error) error = Parser(std::move(tokens), baseDir).Run(result.resources);
  if (error) {
    result.resources.clear();
    result.error = std::string(sourceName) + ":" + std::to_string(error->line) + ": " + error->what;
  }
  return result;
}

}  // namespace rc
