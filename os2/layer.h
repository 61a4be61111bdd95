/*
** The personality layer's own face: its settings, the mapping between
** guest paths and host paths, and the fault seam through which tests fail
** or stop any file, directory or memory operation.  Application modules do
** not include this; the layer, the display back ends and tests do.
**
** Settings (environment variables, read once on first use):
**   OS2_DRIVES   drive table, "C=/;D=/srv/data" (default: C is the host root)
**   OS2_MODULE   file that stands for the program's own module
**                (default: the running executable)
**   OS2_SCREEN   screen size in pixels, "1024x768"
**   OS2_FREE     free space per drive in KB, "C=1048576;D=5242880"; drives
**                not named report the host's figure
**   OS2_CLOCK    local time that the time services return, unchanging,
**                "2026-03-05 14:07:09" (default: the host's clock)
**   OS2_FAULT    "op:n:errno[,op:n:errno...]", "op:n:crash",
**                "op:n:SIGTERM" / "SIGHUP" / "SIGINT" (the signal is raised
**                there, then the operation goes ahead) or
**                "write:n:short:K[:errno]" (see below); "op@NAME:n:..."
**                counts only the calls on a file named NAME.  An unknown
**                operation, count, error or action ends the process
**                (status 2) at its first call.
**   OS2_SYNC_SNAPSHOTS  a host directory: after each _syncdir the synced
**                directory's files are copied into a numbered snapshot
**                there (the power-cut model of the crash tests)
** OS2_DISPLAY and OS2_TRANSCRIPT are not the layer's: the program reads them
** to pick its display back end (display/display.h).
*/
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace os2 {

// ---- Drives and paths ----------------------------------------------------

// Replaces the drive table ("C=/;D=/tmp/d") and resets every drive's current
// directory. The current drive becomes the one holding the host's current
// directory, or C. Tests call this; the program reads OS2_DRIVES.
void ConfigureDrives(std::string_view table);

// The host path of a guest path: drive letter optional, '\' or '/' between
// components, "." and ".." resolved, existing components matched without
// case when the exact name does not exist. Empty when the drive is unmapped.
std::optional<std::string> HostPath(std::string_view guest);

// The guest form ("C:\DIR\FILE") of a host path; the path as given when no
// drive covers it.
std::string GuestPath(std::string_view host);
// Whether some drive covers the host path (an absolute one).
bool OnSomeDrive(std::string_view host);

// Host root of a drive (1 = A), or empty when unmapped.
std::optional<std::string> DriveRoot(unsigned drive);

// ---- Free space and clock -------------------------------------------------

// Replaces the free-space table (OS2_FREE's form); empty: the host's figures.
// False, with the table unchanged, when it cannot be read.
bool ConfigureFreeSpace(std::string_view table);
// Sets the clock (OS2_CLOCK's form); empty: the host's clock. False, with
// the clock unchanged, when the text is no such time.
bool ConfigureClock(std::string_view setting);

// ---- Module ----------------------------------------------------------------

// Host path of the file that stands for the program's own module.
const std::string& OwnModuleFile();
// Makes another file stand for the program's own module (tests). Resources
// already handed out stay valid until released.
void SetOwnModuleFile(std::string_view host);
// Drops every module mapped so far, so that a file rewritten under the same
// path is read afresh (a fuzz target's one module file).  Only while no
// resource is loaded; false, with nothing dropped, otherwise.
bool ForgetModules();

// ---- Fault seam ------------------------------------------------------------

enum class Op : unsigned {
  Open,    // fopen and friends
  Read,    // fread
  Write,   // fwrite, fputs, fprintf
  Close,   // fclose
  Remove,  // remove, DosDelete
  Rename,  // rename, DosMove
  MkDir,   // mkdir
  SetDir,  // DosSetCurrentDir, chdir
  Stat,    // stat
  Attrib,  // chmod, utime
  Alloc,   // calloc, malloc, DosAllocMem
  Commit,  // DosSetMem
  Sync,    // fsync, _syncdir, each file of _fsyncall
  Link,    // _link
  Count
};

std::string_view OpName(Op op);

// From now on, the n-th call (1-based) of that kind fails with the error
// (an errno value; Control Program calls map it to their own code).
void FailNth(Op op, uint64_t nth, int error);
// The same, counting only the calls on a file of that name (its last
// component, without regard to case; either name of a move).
void FailNthOn(Op op, std::string_view file, uint64_t nth, int error);
// From now on, the n-th call of that kind ends the process at once, before
// the operation happens, with exit status kCrashStatus and no clean-up.
void CrashAtNth(Op op, uint64_t nth);
void CrashAtNthOn(Op op, std::string_view file, uint64_t nth);
inline constexpr int kCrashStatus = 86;
// From now on, the n-th write (fwrite, fputs, fprintf) stores only its first
// `stored` bytes (fewer when it asked for fewer) and then fails with the
// error, as a disk that fills up in the middle of a write. OS2_FAULT:
// "write:n:short:K" (ENOSPC) or "write:n:short:K:ERRNO".
void ShortWriteNth(uint64_t nth, uint64_t stored, int error);
// Forgets every armed fault and resets the counters.
void ResetFaults();
// Calls of that kind seen since the last reset.
uint64_t CallCount(Op op);

// Looks at the machine's processes for the files they run, taken so far
// (at most one per DosSnapshotInUse, taken by its first check that the
// kernel does not answer; one per such check made without an index).
uint64_t InUseLooks();
// Whether the kernel refuses writers to a file that a process runs (asked
// once, of our own image): the file rules then ask the file, not the
// processes, whether another process runs it.
bool KernelRefusesRunningWriters();
// From now on (true) the file rules judge "runs" by looks at the processes
// alone, as where the kernel does not refuse those writers (OS2_INUSE=look
// for a whole process); false gives the kernel's answer back.
void JudgeRunningByLooks(bool looks);

// ---- Opens done ahead (_fopenahead) ---------------------------------------

// From now on (false) _fopenahead announces nothing, so that every open is
// made by its caller, one by one (tests compare the two); true again lets
// the helpers open ahead.
void EnableOpensAhead(bool on);
// Waits (up to 10 s) until the helpers have no announced name left that they
// may take up and none of them is at work: every name within their reach
// has been opened ahead (or left to the caller), and what a batch that
// ended left to a helper is closed.
void WaitForOpensAhead();
// Opens answered by what a helper opened ahead, so far.
uint64_t OpensTakenAhead();

// The layer's own check before an operation on `path` (and `other`, the
// second name of a move; null when there is none): 0 to go on, else the
// errno to fail with. Ends the process on an armed crash.
int CheckFault(Op op, const char* path = nullptr, const char* other = nullptr);

// The check before a write of `wanted` bytes: 0 to store them all, else
// the errno to fail with after storing the first *stored bytes (0 for an
// ordinary failure, more for an armed short write).
int CheckWriteFault(uint64_t wanted, uint64_t* stored);

// Maps an errno value to a Control Program result code.
uint32_t ApiretFromErrno(int error);
}  // namespace os2
