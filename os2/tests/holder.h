// Another process that holds something of a file (a lock, a mapping, the
// running image) for as long as a test needs: what the layer must see as
// "in use" or "loaded".
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "os2/layer.h"

namespace os2test {

class HolderProcess {
 public:
  // Runs `hold` in a child process; the child reports whether it succeeded
  // and keeps what it took until Release() or the destructor.
  explicit HolderProcess(const std::function<bool()>& hold) {
    if (::pipe(ready_) != 0 || ::pipe(done_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      char c = hold() ? 'y' : 'n';
      (void)!::write(ready_[1], &c, 1);
      (void)!::read(done_[0], &c, 1);  // returns when the parent writes or ends
      ::_exit(0);
    }
    char c = 0;
    held_ = pid_ > 0 && ::read(ready_[0], &c, 1) == 1 && c == 'y';
  }
  HolderProcess(const HolderProcess&) = delete;
  HolderProcess& operator=(const HolderProcess&) = delete;
  ~HolderProcess() {
    Release();
    for (int fd : {ready_[0], ready_[1], done_[0], done_[1]})
      if (fd >= 0) ::close(fd);
  }

  bool held() const { return held_; }

  // Lets the child go and waits until it has ended.
  void Release() {
    if (pid_ <= 0) return;
    (void)!::write(done_[1], "x", 1);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  int ready_[2] = {-1, -1}, done_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool held_ = false;
};

// A process running a copy of /bin/sleep placed at `exe`, as another
// program runs that file; killed by Stop() or the destructor.
class RunningCopy {
 public:
  explicit RunningCopy(const std::filesystem::path& exe) {
    namespace fs = std::filesystem;
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    fs::permissions(exe, fs::perms::owner_all, fs::perm_options::add);
    const std::string file = exe.string();
    char* argv[] = {const_cast<char*>(file.c_str()), const_cast<char*>("300"), nullptr};
    if (::posix_spawn(&pid_, file.c_str(), nullptr, nullptr, argv, environ) != 0) {
      pid_ = -1;
      return;
    }
    // Until the child runs the copy, not the loader.
    const fs::path image = fs::weakly_canonical(exe);
    for (int i = 0; i < 500 && !running_; ++i) {
      std::error_code ec;
      running_ = fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec) == image;
      if (!running_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  RunningCopy(const RunningCopy&) = delete;
  RunningCopy& operator=(const RunningCopy&) = delete;
  ~RunningCopy() { Stop(); }

  bool running() const { return running_; }

  // Kills the child and waits until it has ended.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    running_ = false;
  }

 private:
  pid_t pid_ = -1;
  bool running_ = false;
};

// The two ways the layer learns that another process runs a file: the
// kernel's refusal of writers to a running file, and the look at every
// process (where the kernel has no such refusal, or a check it cannot
// answer).  Tests of "runs" go through both.
struct InUseWay {
  const char* name;
  bool looks;
};
inline constexpr InUseWay kInUseWays[] = {{"kernel", false}, {"look", true}};

// Whether this machine can take the way (the kernel's needs its refusal);
// a way it cannot take is said on stderr and passed over.
inline bool CanJudge(const InUseWay& way) {
  if (way.looks || os2::KernelRefusesRunningWriters()) return true;
  // Parenthesised: crt.h, which a test may include first, renames fputs.
  (std::fputs)("this kernel lets writers into running files: the kernel's way is not tested\n", stderr);
  return false;
}

// The layer judges "runs" the given way for the scope.
class JudgedBy {
 public:
  explicit JudgedBy(const InUseWay& way) { os2::JudgeRunningByLooks(way.looks); }
  JudgedBy(const JudgedBy&) = delete;
  JudgedBy& operator=(const JudgedBy&) = delete;
  ~JudgedBy() { os2::JudgeRunningByLooks(false); }
};

}  // namespace os2test
