// Runs the real stepwright-build (or any program) as a child process and
// collects what it said and how it ended.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace buildertest {

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::vector<std::pair<std::string, std::string>> env;  // set in the child
  long file_size_limit = -1;                             // RLIMIT_FSIZE in bytes, -1 none
  std::string directory;                                 // working directory, empty: the same
};

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline int StatusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

inline void PrepareChild(const std::vector<std::string>& args, const RunOptions& options) {
  for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
  if (options.file_size_limit >= 0) {
    // Writes past the limit fail with EFBIG, as on a full disk.
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{rlim_t(options.file_size_limit), rlim_t(options.file_size_limit)};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  if (!options.directory.empty() && ::chdir(options.directory.c_str()) != 0) ::_exit(127);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// stdout and stderr go to files, so that a large output cannot block.
inline Outcome Run(const std::vector<std::string>& args, const RunOptions& options = {}) {
  char tmpl[] = "/tmp/run_program.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string out_path = dir + "/out", err_path = dir + "/err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::dup2(in, 0);
    PrepareChild(args, options);
  }
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  Outcome o{StatusOf(raw), Slurp(out_path), Slurp(err_path)};
  std::filesystem::remove_all(dir);
  return o;
}

// The same with stderr on a terminal (a pseudo-terminal), stdout to a file;
// `err` holds everything the terminal received.
inline Outcome RunOnTerminal(const std::vector<std::string>& args, const RunOptions& options = {}) {
  char tmpl[] = "/tmp/run_program.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string out_path = dir + "/out";
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    PrepareChild(args, options);
  }
  std::string screen;
  char buf[4096];
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) screen.append(buf, std::size_t(n));
  ::close(master);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  Outcome o{StatusOf(raw), Slurp(out_path), screen};
  std::filesystem::remove_all(dir);
  return o;
}

}  // namespace buildertest
