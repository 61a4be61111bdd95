/*
** The scripted display: a script says what the person at the screen does
** and checks what is shown; a transcript records every dialog page and
** message box.  A failed check, or a script that has run out while the
** program waits for the person, ends the waiting dialog with DID_ERROR or
** the box with MBID_ERROR and is recorded; from then on the script answers
** nothing, so the program runs to its end without hanging.
**
** Script syntax: one step per line; blank lines and lines starting with
** '#' are skipped.  A text is written in double quotes and runs to the
** next double quote (there are no escapes); IDs are decimal.
**
** When the program waits for the person (a modal dialog, nothing queued),
** steps run in order up to and including the next press or quit:
**   press ID              click push button ID of the active dialog
**   type ID "TEXT"        replace the text of entry field ID
**   quit                  end the session: the quit request is posted
**   expect-dialog ID      the active dialog is the one of template ID
**   expect-title "SUB"    its title contains SUB
**   expect-text ID "SUB"  item ID's text contains SUB
**   expect-shown ID       item ID is shown     (expect-hidden ID)
**   expect-enabled ID     item ID is enabled   (expect-disabled ID)
**   expect-focus ID       item ID has the keyboard focus
** A press or type fails when the person could not do it: no such item,
** hidden, disabled, or covered by another window.
**
** When a message box comes up, the checks before the next box step run
** against the dialog beneath, then the box step answers it:
**   box ANSWER            ANSWER: OK CANCEL ABORT RETRY IGNORE YES NO ENTER
**   box "SUB" ANSWER      ... after checking that the box's text contains SUB
**
** While the program works and looks into its queue without waiting
** (WinPeekMsg finding it empty), only a busy step is taken:
**   busy STEP             STEP (not a box step) at the next such look
**   busy N STEP           ... at the N-th such look from here
**
** Example:
**   expect-dialog 400
**   type 1005 "C:\VELTA"
**   press 1002
**   box "Invalid Data directory" OK
**   expect-focus 1008
**   busy 3 press 1025
**
** Transcript: one line per event, items of a page indented beneath it, only
** the items that are shown, with their state:
**   dialog 400 started "Stepwright 1.0 -> 1.1"
**     button 1001 "~Back" disabled
**     entry 1005 "C:\VELTA" focus
**     GASGAUGE 8888 "" drawn "24%"
**   > press 1002                                     (a step taken)
**   box "Invalid Data directory" caption "Stepwright" MB_OK | MB_ERROR -> OK
**   FAILED line 7: ...                               (a failure)
**   dialog 400 ended 0
**   script complete | script FAILED
** A transcript file holds every line up to the person's last turn (a wait,
** a step, a box, a dialog's start or end); pages shown while the program
** works go to it at the next such point or the end.
*/
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "os2/display.h"

namespace display {

class Scripted final : public os2::Display {
 public:
  // transcriptPath: "" keeps the transcript in memory (Transcript()),
  // "-" writes it to stderr, anything else names a file.
  explicit Scripted(std::string_view script, const std::string& transcriptPath = "");
  // Reads the script from a file; an unreadable file is a failure.
  static std::shared_ptr<Scripted> FromFile(const std::string& scriptPath, const std::string& transcriptPath);
  ~Scripted() override;
  Scripted(const Scripted&) = delete;
  Scripted& operator=(const Scripted&) = delete;

  const std::vector<std::string>& Failures() const { return failures_; }
  // Every step has been taken and none failed.
  bool Complete() const { return failures_.empty() && next_ == steps_.size(); }
  std::string Transcript() const { return memory_; }
  // Writes the closing line (and records unreached steps as a failure);
  // the destructor does it if no one did.
  void Finish();

  void DialogStarted(const os2::DialogView& dialog) override;
  void PageChanged(const os2::DialogView& dialog) override;
  void DialogEnded(const os2::DialogView& dialog, ULONG result) override;
  ULONG AnswerMessageBox(const os2::MessageBoxView& box, os2::Desktop& desktop) override;
  void MessageBoxEnded(const os2::MessageBoxView& box, ULONG result) override;
  os2::Turn Poll(os2::Waiting waiting, os2::Desktop& desktop) override;

  enum class Verb {
    Press,
    Type,
    Quit,
    ExpectDialog,
    ExpectTitle,
    ExpectText,
    ExpectShown,
    ExpectHidden,
    ExpectEnabled,
    ExpectDisabled,
    ExpectFocus,
    Box,
  };
  struct Step {
    int line = 0;
    std::string source;  // the line as written
    Verb verb = Verb::Quit;
    ULONG id = 0;
    std::string text;   // TEXT or SUB
    ULONG answer = 0;   // box steps
    unsigned busy = 0;  // 0: not a busy step; else the look it waits for
  };

 private:
  void Parse(std::string_view script);
  // Runs a check against the active dialog; false after recording why not.
  bool Check(const Step& step, os2::Desktop& desktop);
  // Runs a press, type or quit; false after recording why not.
  bool Act(const Step& step, os2::Desktop& desktop);
  void Fail(const Step* step, const std::string& why);
  void WritePage(std::string_view head, const os2::DialogView& dialog);
  void Advance();
  // Appends to the transcript, wherever it goes.
  void Put(std::string_view text);
  // Hands what the transcript holds to its file: at every wait for the
  // person, the person's steps, a dialog's start and end and a box, so
  // that only pages written during work wait in memory.
  void Flush();
  static constexpr std::size_t kTranscriptBuffer = 1 << 16;
  bool IsCheck(Verb verb) const { return verb >= Verb::ExpectDialog && verb <= Verb::ExpectFocus; }

  std::vector<Step> steps_;
  std::size_t next_ = 0;
  unsigned looksLeft_ = 0;  // for the current busy step
  bool stopped_ = false;    // failed: answer nothing from now on
  bool finished_ = false;
  std::vector<std::string> failures_;
  // The transcript: in memory_, or written to out_ (stderr or file_).
  std::string memory_;
  std::string head_, page_;         // the page being written, kept for their room
  std::unique_ptr<char[]> buffer_;  // the file's, so it goes after the file
  std::unique_ptr<FILE, int (*)(FILE*)> file_{nullptr, std::fclose};
  FILE* out_ = nullptr;
};

}  // namespace display
