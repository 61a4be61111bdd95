/*
** What every stepwright-build command shares with the others: reading its
** command line, speaking to the user, and showing progress.
**
** Offers
**   - ParseCommandLine: operands, -f/--force, -q/--quiet, -h/--help, and a
**     command's own options (with or without a value; "--name=value" and
**     "--name value" both work, "--" ends the options).
**   - Error, SystemError, UsageError: every message starts with
**     "stepwright-build: "; a system error ends with the system's reason.
**     Fail and SystemFail report the same way and return the failure exit
**     code, for a command's `return Fail(...);`.
**   - Grouped, Summary: one line on stdout per command ("48,700 -> 4,202
**     bytes (8.6 %), 0.31 s"), left out under -q, as quiet compressors
**     do: -q leaves errors and warnings only.
**   - Progress: one line on stderr that rewrites itself, only when stderr is
**     a terminal and -q was not given; it appears once the work has taken a
**     moment, so that quick commands stay silent.
**
** Exit codes: 0 success, 1 failure, 2 usage error.
*/
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace builder {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

inline constexpr std::string_view kProgramName = "stepwright-build";
std::string_view ProgramVersion();

struct OptionSyntax {
  std::string_view long_name;  // without the dashes
  char short_name = 0;         // 0: none
  std::string_view value;      // name of the value in the help ("DIR"); empty for a flag
  std::string_view what;
};

struct CommandSyntax {
  std::string_view name;
  std::string_view operands;  // as the usage line shows them
  std::string_view what;      // one line
  std::size_t min_operands = 0;
  std::size_t max_operands = 0;
  std::span<const OptionSyntax> options = {};  // beside -f, -q and -h
  bool writes_output = true;                   // offers -f
};

struct CommandLine {
  std::vector<std::string> operands;
  bool force = false;
  bool quiet = false;
  std::map<std::string, std::string, std::less<>> values;  // options with a value, by long name
  std::vector<std::string> flags;                          // flags given, by long name

  bool Has(std::string_view flag) const;
  std::optional<std::string> Value(std::string_view name) const;
};

// Empty when the command should run; otherwise the exit code to return at
// once (0 after --help, 2 after a usage error, which has been reported).
std::optional<int> ParseCommandLine(const CommandSyntax& command, std::span<char* const> args, CommandLine& line);

// The command's help text (usage line and options).
std::string CommandHelp(const CommandSyntax& command);

void Error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The text, then ": " and strerror(error).
void SystemError(int error, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Error, then 1 (kExitFailure): a command ends with `return Fail(...);`.
int Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
// SystemError, then 1 (kExitFailure).
int SystemFail(int error, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Reports a usage error with the command's usage line; returns 2.
int UsageError(const CommandSyntax& command, const char* format, ...) __attribute__((format(printf, 2, 3)));

// 48700 -> "48,700".
std::string Grouped(uint64_t n);
// Whether -q was given to the command being run (set by ParseCommandLine).
bool Quiet();
// "LABEL: FROM -> TO bytes (R %)[, EXTRA], T s" on stdout, unless Quiet().
void Summary(std::string_view label, uint64_t from, uint64_t to, double seconds, std::string_view extra = {});

class Stopwatch {
 public:
  double Seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// A progress line on stderr: "stepwright-build: LABEL: STAGE 42 %, 3.1 s".
// Set and SetStage may be called from any thread. A ticker thread redraws
// the line a few times a second, so that the elapsed time moves also while
// the work sits in one long step; the line is erased when the object goes.
class Progress {
 public:
  Progress(std::string label, bool quiet);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  bool Active() const { return active_; }
  void Set(double fraction);
  void SetStage(std::string stage);

 private:
  void Run();
  void Draw();

  const bool active_;
  std::string label_;
  std::string stage_;
  std::atomic<double> fraction_{0};
  Stopwatch clock_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool drawn_ = false;
  std::thread ticker_;
};

}  // namespace builder
