/* The commands' shared command line, messages and progress: see cli.h. */
#include "builder/cli.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#ifndef STEPWRIGHT_VERSION
// Used when the build does not define a version.
#define STEPWRIGHT_VERSION "0"
#endif

namespace builder {
namespace {

// The message is put together in full and written with one call, so that its parts stay together.
// A reason, if given, follows after a colon. The caller keeps ownership of args and must still end
// it.
void Say(const char* format, va_list args, const char* reason) {
  std::string text(kProgramName);
  text += ": ";
  va_list copy;
  // The arguments are walked twice, once to measure and once to format, and a va_list cannot be
  // reused after the first pass.
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n > 0) {
    // The measured length leaves out the terminating NUL, so one byte is added for it and cut off
    // again afterwards.
    std::string body(std::size_t(n) + 1, '\0');
    std::vsnprintf(body.data(), body.size(), format, args);
    body.resize(std::size_t(n));
    text += body;
  }
  if (reason) {
    text += ": ";
    text += reason;
  }
  text += '\n';
  // Output already printed is flushed first, so that it comes before the message when both streams
  // go to the same place.
  std::fflush(stdout);
  std::fputs(text.c_str(), stderr);
}

constexpr OptionSyntax kForce{"force", 'f', "", "replace an existing output file"};
constexpr OptionSyntax kQuiet{"quiet", 'q', "", "no progress, no summary or report; errors are still shown"};
constexpr OptionSyntax kHelp{"help", 'h', "", "show this help and exit"};

// The parser and the help text both use this list, so what is accepted and what is shown cannot
// drift apart. A command's own options come first.
std::vector<OptionSyntax> AllOptions(const CommandSyntax& command) {
  std::vector<OptionSyntax> all(command.options.begin(), command.options.end());
  if (command.writes_output) all.push_back(kForce);
  all.push_back(kQuiet);
  all.push_back(kHelp);
  return all;
}

// Commands with no options of their own and no output file show no [OPTIONS], although -q and -h
// still work for them.
std::string UsageLine(const CommandSyntax& command) {
  std::string line = "usage: " + std::string(kProgramName) + " " + std::string(command.name);
  if (!command.options.empty() || command.writes_output) line += " [OPTIONS]";
  if (!command.operands.empty()) line += " " + std::string(command.operands);
  return line;
}

}  // namespace

std::string_view ProgramVersion() { return STEPWRIGHT_VERSION; }

namespace {
// Kept outside CommandLine so that Summary and others can ask without being handed the parsed
// line. It is set when -q is parsed and not cleared again.
bool quiet_given = false;  // -q of the command line being run
}  // namespace

bool Quiet() { return quiet_given; }

bool CommandLine::Has(std::string_view flag) const {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

// An option given with an empty value returns an empty string, one not given returns nullopt.
std::optional<std::string> CommandLine::Value(std::string_view name) const {
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::string CommandHelp(const CommandSyntax& command) {
  std::string text = UsageLine(command) + "\n" + std::string(command.what) + "\n\noptions:\n";
  for (const OptionSyntax& o : AllOptions(command)) {
    // The four spaces are as wide as "-x, ", so the long names line up.
    std::string names = o.short_name ? std::string("-") + o.short_name + ", " : std::string("    ");
    names += "--" + std::string(o.long_name);
    if (!o.value.empty()) names += " " + std::string(o.value);
    char row[256];
    std::snprintf(row, sizeof row, "  %-28s %.*s\n", names.c_str(), int(o.what.size()), o.what.data());
    text += row;
  }
  return text;
}

// Returns nullopt when the command should go on, or the exit status with which it should end.
// Options and operands may be mixed in any order until "--", after which everything is an operand.
std::optional<int> ParseCommandLine(const CommandSyntax& command, std::span<char* const> args, CommandLine& line) {
  const std::vector<OptionSyntax> options = AllOptions(command);
  auto take = [&](const OptionSyntax& o, std::optional<std::string> value) -> std::optional<int> {
    // Help ends the parsing at once, so mistakes further along the line are not reported.
    if (o.long_name == "help") {
      std::fputs(CommandHelp(command).c_str(), stdout);
      return kExitOk;
    }
    if (o.long_name == "force") line.force = true;
    if (o.long_name == "quiet") line.quiet = quiet_given = true;
    if (o.value.empty()) {
      // Only the long form can get here with a value, as in --quiet=yes.
      if (value)
        return UsageError(command, "option --%.*s takes no value", int(o.long_name.size()), o.long_name.data());
      line.flags.emplace_back(o.long_name);
    } else {
      // A repeated value is refused because it would be unclear which one counts. Repeated flags
      // do no harm and are accepted.
      if (line.values.count(o.long_name))
        return UsageError(command, "option --%.*s given twice", int(o.long_name.size()), o.long_name.data());
      // The value is present here, since both callers either fill it in for such options or have
      // already returned an error.
      line.values.emplace(std::string(o.long_name), *value);
    }
    return std::nullopt;
  };

  bool options_end = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // A lone "-" and an empty argument are operands. The length test also makes sure that arg[1]
    // exists below.
    if (options_end || arg.size() < 2 || arg[0] != '-') {
      line.operands.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    if (arg[1] == '-') {
      const std::string_view body = arg.substr(2);
      const std::size_t eq = body.find('=');
      const std::string_view name = body.substr(0, eq);
      auto o = std::find_if(options.begin(), options.end(), [&](const OptionSyntax& s) { return s.long_name == name; });
      if (o == options.end()) return UsageError(command, "unknown option --%.*s", int(name.size()), name.data());
      std::optional<std::string> value;
      // An equals sign gives a value even if nothing follows it. Without one, the next argument is
      // taken as it is, even if it begins with a dash.
      if (eq != std::string_view::npos) {
        value = std::string(body.substr(eq + 1));
      } else if (!o->value.empty()) {
        if (i + 1 == args.size())
          return UsageError(command, "option --%.*s needs a value (%.*s)", int(name.size()), name.data(),
                            int(o->value.size()), o->value.data());
        value = args[++i];
      }
      if (auto rc = take(*o, value)) return rc;
      continue;
    }
    // Short options; flags may be grouped ("-fq"), a value follows its
    // letter directly or as the next argument.
    for (std::size_t k = 1; k < arg.size(); ++k) {
      // Options without a short letter have 0 there and never match, since no character of an
      // argument is NUL.
      auto o =
          std::find_if(options.begin(), options.end(), [&](const OptionSyntax& s) { return s.short_name == arg[k]; });
      if (o == options.end()) return UsageError(command, "unknown option -%c", arg[k]);
      std::optional<std::string> value;
      if (!o->value.empty()) {
        if (k + 1 < arg.size()) {
          value = std::string(arg.substr(k + 1));
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return UsageError(command, "option -%c needs a value (%.*s)", arg[k], int(o->value.size()), o->value.data());
        }
        // The rest of the argument was the value, so this ends the loop. If x takes a value,
        // "-qxabc" means -q and then x with "abc".
        k = arg.size();
      }
      if (auto rc = take(*o, value)) return rc;
    }
  }
  // The count is checked last, so --help works without operands.
  if (line.operands.size() < command.min_operands || line.operands.size() > command.max_operands) {
    if (line.operands.size() < command.min_operands) return UsageError(command, "too few arguments");
    return UsageError(command, "too many arguments");
  }
  return std::nullopt;
}

void Error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Say(format, args, nullptr);
  va_end(args);
}

// The error number is passed in by the caller, so calls made since the failure cannot change it
// through errno.
void SystemError(int error, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Say(format, args, std::strerror(error));
  va_end(args);
}

int Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Say(format, args, nullptr);
  va_end(args);
  return kExitFailure;
}

int SystemFail(int error, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Say(format, args, std::strerror(error));
  va_end(args);
  return kExitFailure;
}

// Also prints the usage line and a pointer to --help. The returned status differs from Fail's, so
// scripts can tell a wrong call from failed work.
int UsageError(const CommandSyntax& command, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Say(format, args, nullptr);
  va_end(args);
  std::fprintf(stderr, "%s\nTry '%.*s %.*s --help' for more.\n", UsageLine(command).c_str(), int(kProgramName.size()),
               kProgramName.data(), int(command.name.size()), command.name.data());
  return kExitUsage;
}

std::string Grouped(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes wherever the digits still to come are a multiple of three. For 1234567 that is
    // before the second digit (6 left) and the fifth (3 left), giving 1,234,567. The test of i
    // keeps 123 from starting with one.
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

void Summary(std::string_view label, uint64_t from, uint64_t to, double seconds, std::string_view extra) {
  if (Quiet()) return;
  char ratio[32] = "";
  // An empty input gets no percentage, which avoids a division by zero. From 2000 to 500 bytes
  // shows 25.0 %.
  if (from) std::snprintf(ratio, sizeof ratio, " (%.1f %%)", 100.0 * double(to) / double(from));
  std::printf("%.*s: %s -> %s bytes%s%s%.*s, %.2f s\n", int(label.size()), label.data(), Grouped(from).c_str(),
              Grouped(to).c_str(), ratio, extra.empty() ? "" : ", ", int(extra.size()), extra.data(), seconds);
  std::fflush(stdout);
}

// ---- Progress ----------------------------------------------------------------

namespace {

// Seconds of work before the line first appears; tests shorten it.
double ProgressDelay() {
  if (const char* s = std::getenv("STEPWRIGHT_PROGRESS_DELAY")) {
    char* end = nullptr;
    const double d = std::strtod(s, &end);
    // Text that does not start with a number, or a negative one, is ignored and the default
    // applies.
    if (end != s && d >= 0) return d;
  }
  return 0.5;
}

}  // namespace

// The thread is started only if stderr is a terminal, so redirected output never contains the
// progress line.
Progress::Progress(std::string label, bool quiet)
    : active_(!quiet && ::isatty(STDERR_FILENO)), label_(std::move(label)) {
  if (active_) ticker_ = std::thread([this] { Run(); });
}

Progress::~Progress() {
  if (!active_) return;
  {
    // Setting the flag under the mutex keeps the wake-up from falling between Run's test of it and
    // its wait. The join comes next, so drawn_ can then be read without the lock.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  ticker_.join();
  if (drawn_) std::fputs("\r\033[K", stderr);  // leave the terminal's line as it was
}

// An atomic store without the mutex, so the working code can call it often without waiting for a
// redraw.
void Progress::Set(double fraction) { fraction_.store(std::clamp(fraction, 0.0, 1.0), std::memory_order_relaxed); }

void Progress::SetStage(std::string stage) {
  // Draw reads the stage in the other thread, so the string must not be replaced while it does.
  std::lock_guard lock(mutex_);
  stage_ = std::move(stage);
}

void Progress::Run() {
  const auto delay = std::chrono::duration<double>(ProgressDelay());
  std::unique_lock lock(mutex_);
  // Work that ends within the delay never shows a line. The mutex is released during the waits, so
  // SetStage is not held up by them.
  if (wake_.wait_for(lock, delay, [this] { return stop_; })) return;
  while (!stop_) {
    Draw();
    wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stop_; });
  }
}

// Run calls this with the mutex held, which covers stage_ and drawn_. Each call returns to the
// start of the line and erases it before writing, so a shorter text leaves no remains of a longer
// one.
void Progress::Draw() {
  std::string head = std::string(kProgramName) + ": " + label_ + ": ";
  if (!stage_.empty()) head += stage_ + " ";
  char line[64];
  std::snprintf(line, sizeof line, "%3.0f %%, %.1f s", 100.0 * fraction_.load(std::memory_order_relaxed),
                clock_.Seconds());
  std::fputs(("\r\033[K" + head + line).c_str(), stderr);
  std::fflush(stderr);
  drawn_ = true;
}

}  // namespace builder
