// Another process that holds something of a file (a lock, a mapping) for as
// long as a test needs: what the layer must see as "in use" or "loaded".
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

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

}  // namespace os2test
