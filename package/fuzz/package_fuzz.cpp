// libFuzzer target for the installer's whole reading of a package: the
// input is a resource container, resealed so that its entries pass their
// CRC-32 (what is left to fuzz is what the records say), made the
// program's own module, and run as the wizard runs it on a scratch drive
// that holds a small installation (the old release for an input of even
// length, the new one for odd): the package check, identification,
// verification, the run (items, file entries, streams) and the template
// step.  Whatever the package says:
//   - nothing changes on the drive outside the program directory, the data
//     directory and TEMP;
//   - a run reported done leaves every listed file that is there with the
//     size and CRC-32 its entry gives for the release it went to;
//   - memory and disk stay bounded (the sanitizers' and libFuzzer's own
//     limits; the stream is checked before a file is written).
// The seeds beside this file are packages of exactly that installation.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <zlib.h>

#include "container/zipstore.h"
#include "container/zipwriter.h"
#include "engine/velta.h"
#include "env/log.h"
#include "os2/display.h"
#include "os2/layer.h"
#include "os2/pmlayer.h"
#include "os2/pmwin.h"
#include "package/package.h"
#include "release/release.h"
#include "os2/os2.h"
#include "shell/globals.h"
#include "shell/ids.h"

extern FILE* gfLogFile;

namespace {

namespace fs = std::filesystem;

// The installation the seeds were built from (scripts/fuzz-seeds.sh).
const std::map<std::string, std::string> kOld = {
    {"A.DLL", "the old release of A.DLL: a line of text\nthat changes in the middle\nand ends the same way\n"},
    {"GONE.TXT", "withdrawn in the new release\n"},
    {"SAME.DAT", "the same in both releases\n"},
};
const std::map<std::string, std::string> kNew = {
    {"A.DLL",
     "the new release of A.DLL: a line of text\nthat changed in the middle, and grew\nand ends the same way\n"},
    {"NEW.TXT", "added by the new release\n"},
    {"SAME.DAT", "the same in both releases\n"},
};

struct Scratch {
  fs::path root;
  fs::path start = fs::current_path();  // libFuzzer reads its corpus from here
  std::string module;
  char program[CCHMAXTEXT + 1] = "C:\\PROG";
  char data[CCHMAXTEXT + 1] = "C:\\DATA";
  char caption[16] = "Stepwright";
  char processing[16] = "Processing";
  char noVersion[16] = "No version";
};

Scratch& Setup() {
  static Scratch* s = [] {
    auto* scratch = new Scratch;
    char pattern[] = "/tmp/package_fuzz.XXXXXX";
    scratch->root = ::mkdtemp(pattern);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(Setup().root, ec);
    });
    for (const char* sub : {"PROG", "DATA", "TEMP"}) fs::create_directories(scratch->root / sub);
    scratch->module = scratch->root / "MODULE.EXE";
    os2::ConfigureDrives("C=" + scratch->root.string());
    ::setenv("TEMP", "C:\\TEMP", 1);
    os2::SetDisplay(std::make_shared<os2::NullDisplay>());
    ghab = WinInitialize(0);
    WinCreateMsgQueue(ghab, 0);
    gpVeltaProgram = scratch->program;
    gpVeltaData = scratch->data;
    gpStrings[MSG_CAPTION] = scratch->caption;
    gpStrings[MSG_CURRENT_FILE] = scratch->processing;
    gpStrings[MSG_NO_VERSION] = scratch->noVersion;
    return scratch;
  }();
  return *s;
}

void Reset(const Scratch& s, const std::map<std::string, std::string>& release) {
  for (const char* sub : {"PROG", "DATA", "TEMP"}) {
    fs::remove_all(s.root / sub);
    fs::create_directories(s.root / sub);
  }
  for (const auto& [name, text] : release) std::ofstream(s.root / "PROG" / name, std::ios::binary) << text;
}

uint32_t Crc(const std::string& bytes) {
  return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size())));
}

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A run reported done: every listed file there has the size and CRC-32 of
// the release it went to.
void CheckDone(const Scratch& s, bool upgrade) {
  ULONG dwSize = 0;
  const BYTE* pVersion = static_cast<const BYTE*>(FindAndLoadRes(0, RES_VERSION, nullptr));
  if (pVersion == nullptr) std::abort();
  DosQueryResourceSize(NULLHANDLE, RT_RCDATA, RESID_VERSION, &dwSize);
  VERSIONENTRY ve;
  std::memcpy(&ve, pVersion, sizeof ve);
  ULONG cursor = ITEM_LIST_OFFSET;
  for (ULONG i = 0; i < ve.dwNumFileEntry; ++i) {
    VERSIONITEM vi;
    const char* name = ReadVersionItem(pVersion, dwSize, &cursor, &vi);
    if (name == nullptr) std::abort();  // the check let it through
    const fs::path file = s.root / "PROG" / name;
    if (!fs::exists(file)) continue;  // skipped, or withdrawn
    ULONG entrySize = 0;
    void* pEntry = FindAndLoadRes(vi.dwFileEntry, RES_FILEENTRY, &entrySize);
    FILEENTRY fe;
    if (pEntry == nullptr || ReadFileEntry(pEntry, entrySize, &fe) == nullptr) std::abort();
    DosFreeResource(pEntry);
    const std::string bytes = Read(file);
    const uint32_t size = upgrade ? fe.dwNewSize : fe.dwOldSize;
    const uint32_t crc = upgrade ? fe.dwNewCksm : fe.dwOldCksm;
    if (bytes.size() != size || Crc(bytes) != crc) std::abort();
  }
  DosFreeResource(const_cast<BYTE*>(pVersion));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Scratch& s = Setup();
  auto reader = container::ZipReader::Open(std::span(data, size));
  if (!reader) return 0;
  container::ZipWriter sealed;
  for (const auto& [name, bytes] : reader->Entries()) sealed.Add(name, bytes);
  if (sealed.FinishedSize() > container::ZipWriter::kMaxImage || !sealed.WriteFile(s.module)) return 0;
  if (!os2::ForgetModules()) std::abort();  // a resource still loaded from the last input
  os2::SetOwnModuleFile(s.module);

  const bool revert = size % 2 == 1;
  Reset(s, revert ? kNew : kOld);
  // The wizard makes the program directory current (the host's too).
  if (DosSetCurrentDir("C:\\PROG") != NO_ERROR) std::abort();
  if (gfLogFile) fclose(gfLogFile), gfLogFile = nullptr;
  if (!LogInit()) std::abort();
  const std::string ini = "keep";
  std::ofstream(s.root / "VELTA.INI", std::ios::binary) << ini;

  char src[CCHMAXTEXT] = "", dst[CCHMAXTEXT] = "";
  giMode = MODE_UPGRADE;
  const LONG identified = IdentifyVeltaVersion(src, dst);
  if ((identified == 2 || identified == 3) && VerifyVeltaVersion() == 2) {
    const bool upgrade = giMode == MODE_UPGRADE;
    if (UpgradeVeltaVersion() == 1) {
      CheckDone(s, upgrade);
      const LONG templates = CountTemplates();
      if (upgrade && templates > 0) UpgradeTemplateFiles(templates);
    }
  }

  // Nothing beside the three directories, the module and the settings file.
  for (const auto& e : fs::directory_iterator(s.root)) {
    const std::string name = e.path().filename().string();
    if (name != "PROG" && name != "DATA" && name != "TEMP" && name != "MODULE.EXE" && name != "VELTA.INI") std::abort();
  }
  if (Read(s.root / "VELTA.INI") != ini) std::abort();
  fs::current_path(s.start);
  return 0;
}
