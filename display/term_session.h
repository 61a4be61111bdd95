/*
** The terminal while the display runs: raw input (no echo, no line
** editing, no signals from keys), the alternate screen, the cursor hidden
** and line wrap off.  Every way out of the process puts the terminal back
** as it was: the session's end, exit(), a fatal signal (the signal then
** does what it would have done), std::terminate after an exception.  A
** stop signal puts it back too, and continuing takes it up again.  Window
** size changes wake a waiting read.  One session at a time.
*/
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace display::term {

// What the display needs of a terminal; the session is the real one, tests
// give another.
class Io {
 public:
  virtual ~Io() = default;
  enum class Event {
    Input,    // bytes were appended to the input
    Resized,  // the window changed size, or the process was continued: draw anew
    Timeout,
    Closed,  // the terminal is gone (end of input)
  };
  // Columns and rows now.
  virtual void Size(int& cols, int& rows) const = 0;
  // Waits up to timeoutMs (negative: as long as it takes) for input or a
  // size change, and appends what can be read to `input`.
  virtual Event Wait(std::string& input, int timeoutMs) = 0;
  // A size change or continuation not yet taken; taking it clears it.
  virtual bool TakeRedraw() = 0;
  // Writes all of it (a terminal that is gone loses it).
  virtual void Write(std::string_view bytes) = 0;
  // Puts the terminal back as it was and writes `line` and a line end
  // there, on the normal screen; nothing is shown after it.
  virtual void End(std::string_view line) = 0;
};

class Session final : public Io {
 public:
  // Empty, with the reason, when `in` or `out` is not a terminal or
  // another session is open.
  static std::unique_ptr<Session> Open(int in, int out, std::string& why);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // 80 x 24 when the terminal does not say.
  void Size(int& cols, int& rows) const override;
  Event Wait(std::string& input, int timeoutMs) override;
  bool TakeRedraw() override;
  void Write(std::string_view bytes) override;
  void End(std::string_view line) override;

 private:
  Session() = default;
};

}  // namespace display::term
