// The package integrity check: the byte sum of the program's own file
// against the sum stored in its last four bytes, the gauge's positions, and
// dialog 401 passing by itself or showing its failure.
#include <cstring>
#include <fstream>
#include <vector>

#include "app/upvelta.h"
#include "display/scripted.h"
#include "os2/tests/pm_fixture.h"
#include "shell/gauge.h"
#include "shell/globals.h"
#include "shell/ids.h"
#include "shell/utils.h"

namespace {

using os2test::PmTest;
using os2test::ScratchDir;

struct GaugeCommand {
  ULONG command, value;
  bool operator==(const GaugeCommand&) const = default;
};
std::vector<GaugeCommand> gCommands;

MRESULT RecordingProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  if (msg == WM_COMMAND) {
    gCommands.push_back({LONGFROMMP(mp1), LONGFROMMP(mp2)});
    return MRFROMLONG(TRUE);
  }
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

// `body` followed by its byte sum, little-endian.
std::vector<uint8_t> Sealed(std::vector<uint8_t> body) {
  const uint32_t sum = container::ByteSum(body);
  for (int i = 0; i < 4; ++i) body.push_back(uint8_t(sum >> (8 * i)));
  return body;
}

class Checksum : public PmTest {
 protected:
  void SetUp() override {
    PmTest::SetUp();
    ghab = hab;
    // The texts come from the program's compiled resources.
    Install(Package());
    ASSERT_TRUE(LoadResourceStrings());
    ASSERT_TRUE(ggRegisterGasGauge(hab));
    ASSERT_TRUE(WinRegisterClass(hab, "CKSMRECORDER", RecordingProc, 0, 0));
    recorder =
        WinCreateWindow(HWND_DESKTOP, "CKSMRECORDER", "", 0, 0, 0, 10, 10, NULLHANDLE, HWND_TOP, 1, nullptr, nullptr);
    gCommands.clear();
  }
  void TearDown() override {
    FreeResourceStrings();
    hTotalGauge = NULLHANDLE;
    ghab = NULLHANDLE;
    gcanModuleName[0] = '\0';
    PmTest::TearDown();
  }
  // Makes `bytes` the program's own file, named as argv[0] would name it.
  void Install(const std::vector<uint8_t>& bytes) {
    const std::string path = dir / "UPVELTA.EXE";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    os2::SetOwnModuleFile(path);
    std::snprintf(gcanModuleName, sizeof gcanModuleName, "%s", path.c_str());
  }
  // The program's dialogs and texts with a release label as string 0,
  // sealed as the builder seals a package.
  static std::vector<uint8_t> Package() {
    const auto res = container::ReadWholeFile(UPVELTA_RES);
    EXPECT_TRUE(res);
    auto reader = container::ZipReader::Open(*res);
    EXPECT_TRUE(reader);
    container::ZipWriter zip(std::vector<uint8_t>(5000, 0x7F));
    container::StringTable strings;
    for (const auto& [name, bytes] : reader->Entries()) {
      const auto id = container::ParseResourceName(name);
      if (id && id->first == container::kStringResourceType)
        EXPECT_TRUE(strings.AddBundle(id->second, bytes));
      else
        zip.Add(name, bytes);
    }
    strings.Set(0, "1.0 -> 1.1");
    for (const auto& [bundle, bytes] : strings.Bundles()) zip.Add(container::kStringResourceType, bundle, bytes);
    return zip.Finish();
  }
  ScratchDir dir;
  HWND recorder = NULLHANDLE;
};

TEST_F(Checksum, ThousandByteFileGetsItsRangeAHundredStepsAndTheEnd) {
  std::vector<uint8_t> body(996);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i * 7 + 3);
  Install(Sealed(body));
  EXPECT_TRUE(GetModuleChecksum(NULLHANDLE, recorder));
  std::vector<GaugeCommand> expected{{GG_SETRANGE, 1000}};
  for (ULONG dw = 0; dw < 1000; dw += 10) expected.push_back({GG_SETPOSITION, dw});
  expected.push_back({GG_SETPOSITION, 1000});
  EXPECT_EQ(gCommands, expected);
}

TEST_F(Checksum, AnyChangedByteOrStoredValueFails) {
  std::vector<uint8_t> body(3000, 0x41);
  const std::vector<uint8_t> good = Sealed(body);
  Install(good);
  EXPECT_TRUE(GetModuleChecksum(NULLHANDLE, recorder));
  for (const std::size_t at :
       {std::size_t(0), std::size_t(28), std::size_t(1500), good.size() - 5, good.size() - 4, good.size() - 1}) {
    std::vector<uint8_t> bad = good;
    bad[at] ^= 0x01;
    Install(bad);
    EXPECT_FALSE(GetModuleChecksum(NULLHANDLE, recorder)) << "byte " << at;
  }
  // Two changes that keep the sum: a byte sum cannot see them.
  std::vector<uint8_t> swapped = good;
  swapped[10] += 1, swapped[11] -= 1;
  Install(swapped);
  EXPECT_TRUE(GetModuleChecksum(NULLHANDLE, recorder));
}

TEST_F(Checksum, SumWrapsModuloTwoToTheThirtyTwo) {
  // 0xFF bytes beyond 2^32 / 255 of them: the sum wraps.
  std::vector<uint8_t> body((std::size_t(1) << 32) / 255 + 1000, 0xFF);
  const auto sealed = Sealed(std::move(body));
  Install(sealed);
  EXPECT_TRUE(GetModuleChecksum(NULLHANDLE, recorder));
  ASSERT_GE(gCommands.size(), 3u);
  EXPECT_EQ(gCommands.front(), (GaugeCommand{GG_SETRANGE, ULONG(sealed.size())}));
  EXPECT_EQ(gCommands.size(), 1u + 101u + 1u);  // range, 0 ... 100 ticks (the size is not a multiple of 100), end
}

TEST_F(Checksum, MissingFileShowsMessageFive) {
  std::snprintf(gcanModuleName, sizeof gcanModuleName, "%s", (dir / "GONE.EXE").c_str());
  os2::SetOwnModuleFile(dir / "GONE.EXE");
  auto script =
      std::make_shared<display::Scripted>("box \"Unable to open this executable for verificaion. Exiting.\" OK\n");
  os2::SetDisplay(script);
  EXPECT_FALSE(GetModuleChecksum(NULLHANDLE, recorder));
  script->Finish();
  EXPECT_TRUE(script->Complete()) << script->Transcript();
  EXPECT_NE(script->Transcript().find("caption \"Stepwright\" MB_OK | MB_ERROR"), std::string::npos)
      << script->Transcript();
  EXPECT_TRUE(gCommands.empty());
}

// Files too small to hold a stored sum fail; small ones that hold it step
// the gauge by single bytes, since a hundredth of them is no byte at all.
TEST_F(Checksum, TinyFilesFailOrStepByOneByte) {
  for (const std::size_t size : {std::size_t(0), std::size_t(3)}) {
    Install(std::vector<uint8_t>(size, 0));
    EXPECT_FALSE(GetModuleChecksum(NULLHANDLE, recorder)) << size;
  }
  gCommands.clear();
  Install(Sealed(std::vector<uint8_t>(46, 0x99)));
  EXPECT_TRUE(GetModuleChecksum(NULLHANDLE, recorder));
  std::vector<GaugeCommand> expected{{GG_SETRANGE, 50}};
  for (ULONG dw = 0; dw < 50; ++dw) expected.push_back({GG_SETPOSITION, dw});
  expected.push_back({GG_SETPOSITION, 50});
  EXPECT_EQ(gCommands, expected);
}

// A file that will not open is told in a box; one that stops reading part
// way fails as a mismatch does, whatever the bytes read so far add up to.
TEST_F(Checksum, UnreadableFileFails) {
  const auto sealed = Sealed(std::vector<uint8_t>(600000, 0));  // a stored sum of 0; three blocks
  Install(sealed);
  os2::ResetFaults();
  os2::FailNth(os2::Op::Open, 1, EACCES);
  auto script =
      std::make_shared<display::Scripted>("box \"Unable to open this executable for verificaion. Exiting.\" OK\n");
  os2::SetDisplay(script);
  EXPECT_FALSE(GetModuleChecksum(NULLHANDLE, recorder));
  script->Finish();
  EXPECT_TRUE(script->Complete()) << script->Transcript();

  for (const uint64_t nth : {1, 3}) {  // the stored sum, then the second block
    os2::ResetFaults();
    os2::FailNth(os2::Op::Read, nth, EIO);
    auto quiet = std::make_shared<display::Scripted>("");
    os2::SetDisplay(quiet);
    EXPECT_FALSE(GetModuleChecksum(NULLHANDLE, recorder)) << nth;
    quiet->Finish();
    EXPECT_TRUE(quiet->Complete()) << quiet->Transcript();
  }
  os2::ResetFaults();
}

TEST_F(Checksum, IntactPackagePassesWithoutThePerson) {
  Install(Package());
  // No steps at all: a dialog that waited for the person would fail.
  auto script = std::make_shared<display::Scripted>("");
  os2::SetDisplay(script);
  EXPECT_EQ(WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, ChecksumDlgProc, NULLHANDLE, IDD_CHECKSUM, nullptr), 1u);
  script->Finish();
  EXPECT_TRUE(script->Complete()) << script->Transcript();
}

TEST_F(Checksum, DamagedPackageShowsTheFailureBeforeCancel) {
  auto bytes = Package();
  bytes[100] ^= 0x20;
  Install(bytes);
  auto script = std::make_shared<display::Scripted>(
      "expect-dialog 401\n"
      "expect-text 1002 \"This executable failed integrity verification. It is unusable.\"\n"
      "expect-shown 1025\n"
      "press 1025\n");
  os2::SetDisplay(script);
  EXPECT_EQ(WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, ChecksumDlgProc, NULLHANDLE, IDD_CHECKSUM, nullptr), 0u);
  script->Finish();
  EXPECT_TRUE(script->Complete()) << script->Transcript();
  // The person saw the check running (message 3, the gauge over Cancel)
  // and then the failure, with Cancel uncovered.
  const std::string t = script->Transcript();
  const auto running = t.find("\"Verifying application integrity. Please wait.\"");
  const auto failed = t.find("\"This executable failed integrity verification. It is unusable.\"");
  ASSERT_NE(running, std::string::npos) << t;
  ASSERT_NE(failed, std::string::npos) << t;
  EXPECT_LT(running, failed) << t;
  EXPECT_LT(t.find("button 1025 \"Cancel\" covered"), failed) << t;
  EXPECT_EQ(t.find("GASGAUGE", failed), std::string::npos) << t;
  EXPECT_EQ(t.find("covered", failed), std::string::npos) << t;
}

}  // namespace
