// Test-only: an installation to upgrade (installation.h).
#include "engine/tests/installation.h"

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "builder/delta/generator.h"
#include "env/log.h"
#include "os2/display.h"
#include "os2/layer.h"
#include "os2/doscalls.h"
#include "os2/pmlayer.h"
#include "os2/pmwin.h"
#include "shell/globals.h"

// Builds a small installation on a scratch drive, lets a test run the engine on it, and reads back
// the outcome. SetUp fills the engine's globals and makes the windows; a package then goes into
// module_, which InstallModule writes out and names as the program's own module, while
// InstallRelease lays down the files. Afterwards the checks compare the directory, the log and the
// label with what was expected. Gauge commands gather in the file-wide g_gauged, which SetUp
// empties for each test.
extern FILE* gfLogFile;

namespace {

constexpr const char* kRecorderClass = "RUNTESTWINDOW";
constexpr ULONG kLabelId = 1015;
std::vector<Gauged> g_gauged;

MRESULT RecordingProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  // The main window and the label share this class, so the handle test keeps their commands out of
  // the record.
  if (msg == WM_COMMAND && (hwnd == ghProgress1 || hwnd == ghProgress2)) {
    g_gauged.push_back({hwnd == ghProgress1 ? 1 : 2, ULONG(LONGFROMMP(mp1)), ULONG(LONGFROMMP(mp2))});
    return MRFROMLONG(0);
  }
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

HMQ g_hmq = NULLHANDLE;

void PutLE32(ByteVector& out, uint32_t v) {
  // Lowest byte first: 0x105 is stored as 05 01 00 00.
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// One record that adds the whole file at offset 0: the file built from
// the stream alone, with no current copy.
ByteVector WholeFileStream(const ByteVector& bytes) {
  ByteVector out;
  // Five 32-bit words, the size last, precede the data, so a 3-byte file gives a 23-byte stream.
  for (uint32_t v : {0u, 0u, 0u, 0u, static_cast<uint32_t>(bytes.size())}) PutLE32(out, v);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

uint32_t CrcOf(const std::optional<ByteVector>& bytes) {
  if (!bytes) return 0;
  // Pairing the file with itself makes the entry's old-side checksum that of these bytes. An empty
  // file still gets here; an absent one has returned 0.
  return EntryFor(*bytes, *bytes, 0).dwOldCksm;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Gauged& g) {
  return out << "{gauge " << g.gauge << ", " << g.command << ", " << g.value << "}";
}

ReleaseFile TextFile(const std::string& name, const std::string& old_text, const std::string& new_text) {
  ReleaseFile f;
  f.name = name;
  f.old_bytes = ByteVector(old_text.begin(), old_text.end());
  f.new_bytes = ByteVector(new_text.begin(), new_text.end());
  return f;
}

ReleaseFile ReplacedWhole(const std::string& name, const std::string& old_text, const std::string& new_text) {
  ReleaseFile f = TextFile(name, old_text, new_text);
  f.operation = OP_REPLACE;
  return f;
}

ReleaseFile Withdrawn(const std::string& name, const std::string& old_text) {
  ReleaseFile f = TextFile(name, old_text, "");
  f.operation = OP_WITHDRAW;
  // TextFile stored an empty vector, which means a file of no bytes; the reset makes the new file
  // absent, which PackageFileFor and the release checks treat differently.
  f.new_bytes.reset();
  return f;
}

builder::PackageContents ContentsOf(const std::vector<ReleaseFile>& files,
                                    const std::vector<builder::PackageTemplate>& templates) {
  builder::PackageContents contents;
  contents.oldLabel = "Release 1";
  contents.newLabel = "Release 2";
  for (const ReleaseFile& f : files) contents.files.push_back(PackageFileFor(f));
  contents.templates = templates;
  return contents;
}

builder::PackageFile PackageFileFor(const ReleaseFile& file) {
  builder::PackageFile p;
  p.name = file.name;
  p.operation = file.operation;
  p.oldSize = file.old_bytes ? static_cast<uint32_t>(file.old_bytes->size()) : 0;
  p.newSize = file.new_bytes ? static_cast<uint32_t>(file.new_bytes->size()) : 0;
  p.oldCrc = CrcOf(file.old_bytes);
  p.newCrc = CrcOf(file.new_bytes);
  p.oldDate = file.old_date;
  p.newDate = file.new_date;
  const ByteVector none;
  if (file.operation == OP_UPGRADE) {
    delta::Stream s = delta::Generate(file.old_bytes ? *file.old_bytes : none, file.new_bytes ? *file.new_bytes : none);
    p.deltas = std::move(s.bytes);
    // The count has to come from the same Generate call as the bytes it describes.
    p.totalDeltas = s.record_count;
  } else if (file.operation == OP_WITHDRAW || !file.new_bytes) {
    // Same bytes as WholeFileStream gives for an empty file: five zero words. Testing new_bytes
    // here also keeps the last branch from dereferencing an absent file.
    p.deltas = ByteVector(20, 0);
    p.totalDeltas = 1;
  } else {
    p.deltas = WholeFileStream(*file.new_bytes);
    p.totalDeltas = 1;
  }
  return p;
}

void Installation::SetUp() {
  for (const char* sub : {"PROG", "DATA", "TEMP"}) std::filesystem::create_directories(dir.path() / sub);
  ScratchDriveTest::SetUp();
  ::setenv("TEMP", "C:\\TEMP", 1);
  ASSERT_EQ(DosSetCurrentDir("C:\\PROG"), NO_ERROR);

  // TearDown releases both buffers with free, so they must come from the malloc family.
  gpVeltaProgram = static_cast<char*>(std::calloc(257, 1));
  gpVeltaData = static_cast<char*>(std::calloc(257, 1));
  std::strcpy(gpVeltaProgram, "C:\\PROG");
  std::strcpy(gpVeltaData, "C:\\DATA");
  texts_ = {"Stepwright", "Processing",
            "There are no version resources in this executable. It is either corrupt or built wrong."};
  // These entries point into the strings of texts_, which must not be changed or resized until
  // TearDown clears them.
  gpStrings[1] = texts_[0].data();
  gpStrings[27] = texts_[1].data();
  gpStrings[29] = texts_[2].data();
  giMode = MODE_UPGRADE;

  g_gauged.clear();
  os2::SetDisplay(std::make_shared<os2::NullDisplay>());
  ghab = WinInitialize(0);
  g_hmq = WinCreateMsgQueue(ghab, 0);
  WinRegisterClass(ghab, kRecorderClass, RecordingProc, 0, 0);
  ghWnd = WinCreateWindow(HWND_DESKTOP, kRecorderClass, "Wizard", 0, 0, 0, 300, 200, NULLHANDLE, HWND_TOP, 400, nullptr,
                          nullptr);
  // Made as a child of ghWnd with this id because Label() looks it up that way.
  WinCreateWindow(ghWnd, kRecorderClass, "", 0, 0, 0, 200, 10, ghWnd, HWND_TOP, kLabelId, nullptr, nullptr);
  ghProgress1 = WinCreateWindow(ghWnd, kRecorderClass, "", 0, 0, 20, 200, 10, ghWnd, HWND_TOP, 1016, nullptr, nullptr);
  ghProgress2 = WinCreateWindow(ghWnd, kRecorderClass, "", 0, 0, 40, 200, 10, ghWnd, HWND_TOP, 1017, nullptr, nullptr);
  ASSERT_NE(ghProgress2, NULLHANDLE);
  ASSERT_TRUE(LogInit());
}

void Installation::TearDown() {
  // The test guards against a log that was not opened or is already closed; clearing the pointer
  // prevents a second close.
  if (gfLogFile) std::fclose(gfLogFile), gfLogFile = nullptr;
  // The label and gauges are children of this window and go with it, so their handles are cleared
  // together. The queue and the anchor follow, in reverse order of creation.
  WinDestroyWindow(ghWnd);
  ghWnd = ghProgress1 = ghProgress2 = NULLHANDLE;
  WinDestroyMsgQueue(g_hmq);
  WinTerminate(ghab);
  ghab = NULLHANDLE;
  gpStrings[1] = gpStrings[27] = gpStrings[29] = nullptr;
  std::free(gpVeltaProgram);
  std::free(gpVeltaData);
  gpVeltaProgram = gpVeltaData = nullptr;
  giMode = MODE_UPGRADE;
  os2::SetOwnModuleFile("");
  ScratchDriveTest::TearDown();
}

void Installation::MakePackage(const std::vector<ReleaseFile>& files,
                               const std::vector<builder::PackageTemplate>& templates) {
  // The package goes into module_, so Resources() can still add to it before InstallModule writes
  // it out.
  ASSERT_EQ(builder::WritePackage(ContentsOf(files, templates), module_), "");
}

void Installation::InstallModule() {
  // A new file each time: the layer keeps a module it has mapped by its path.
  const std::string path = dir / ("UPVELTA" + std::to_string(++modules_) + ".EXE");
  ASSERT_TRUE(module_.WriteFile(path));
  os2::SetOwnModuleFile(path);
}

void Installation::InstallPackage(const std::vector<ReleaseFile>& files, bool old_release,
                                  const std::vector<builder::PackageTemplate>& templates) {
  MakePackage(files, templates);
  InstallModule();
  InstallRelease(files, old_release);
}

void Installation::InstallRelease(const std::vector<ReleaseFile>& files, bool old_release) {
  for (const ReleaseFile& f : files) {
    const auto& bytes = old_release ? f.old_bytes : f.new_bytes;
    // Skipped, not deleted: a copy already in the directory stays there.
    if (!bytes) continue;
    WriteHost(Prog(f.name), *bytes);
    ::chmod(Prog(f.name).c_str(), 0755);
    // The date is set last, since writing the contents would replace it with the current time.
    struct utimbuf t;
    t.actime = t.modtime = old_release ? f.old_date : f.new_date;
    ::utime(Prog(f.name).c_str(), &t);
  }
}

void Installation::ExpectRelease(const std::vector<ReleaseFile>& files, bool old_release) {
  for (const ReleaseFile& f : files) {
    SCOPED_TRACE(f.name);
    const auto& bytes = old_release ? f.old_bytes : f.new_bytes;
    if (!bytes) {
      EXPECT_FALSE(std::filesystem::exists(Prog(f.name)));
      continue;
    }
    // A missing file ends the whole check, leaving later files unexamined; the mismatches below
    // let it go on.
    ASSERT_TRUE(std::filesystem::exists(Prog(f.name)));
    // Compared inside EXPECT_TRUE so that a mismatch does not print both files byte by byte.
    EXPECT_TRUE(ReadHost(Prog(f.name)) == *bytes);
    EXPECT_EQ(MtimeOf(Prog(f.name)), old_release ? f.old_date : f.new_date);
    EXPECT_EQ(ModeOf(Prog(f.name)), 0755u);
  }
}

std::vector<std::string> Installation::ProgramDirectory() const {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "PROG"))
    names.push_back(e.path().filename().string());
  // Directory iteration has no defined order.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> Installation::LogBody() const {
  std::vector<std::string> lines;
  std::istringstream in(dir.Read("TEMP/UPGRADE.LOG"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Eight lines yield the last two and six yield none; with fewer, begin() + 6 would run past the
  // end.
  if (lines.size() < 6) return {};
  return std::vector<std::string>(lines.begin() + 6, lines.end());
}

std::vector<Gauged> Installation::Total() const {
  std::vector<Gauged> out;
  for (const Gauged& g : g_gauged)
    if (g.gauge == 2) out.push_back(g);
  return out;
}

std::vector<Gauged> Installation::Gauges() const { return g_gauged; }

std::string Installation::Label() const {
  char text[256] = "";
  WinQueryWindowText(WinWindowFromID(ghWnd, kLabelId), sizeof text, text);
  return text;
}

ByteVector ReadHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that can't be opened reads as empty, so callers must test for existence separately.
  return ByteVector(std::istreambuf_iterator<char>(in), {});
}

void WriteHost(const std::string& path, const ByteVector& bytes) {
  // The stream closes on return, so a date set afterwards is not overwritten by a late flush.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

unsigned ModeOf(const std::string& path) {
  struct stat st;
  // The mask drops the file type, so 0100755 becomes 0755. A failed stat gives 0, the same as a
  // file with no permission bits.
  return ::stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0;
}

int64_t MtimeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_mtime) : -1;
}
