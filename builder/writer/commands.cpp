/* Builder subcommands implode, explode and inspect: see commands.h. */
#include "builder/writer/commands.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "builder/cli.h"
#include "builder/writer/unpack.h"
#include "builder/writer/writer.h"
#include "builder/safe_file.h"

namespace builder {
namespace {

// Turns three command lines into exit codes, each function returning at its first failure. Implode
// and explode open the input, create the output, read the input whole and write the converted
// bytes, and the output gets its name only in the final Commit, after every other step has
// succeeded. Inspect writes no output file: it hands the image to InspectImage and reduces the
// problem count to an exit status.
const CommandSyntax kImplode{"implode", "IN OUT",
                             "Compress IN into the compressed-resource layout: stated size, implode stream.", 2, 2};
const CommandSyntax kExplode{"explode", "IN OUT", "Decode a compressed resource back into its bytes.", 2, 2};
const CommandSyntax kInspect{
    "inspect", "PACKAGE", "List a package's resources and decode its records; exit status 1 when it has problems.",
    1,         1,         {},
    false};

}  // namespace

int RunImplode(std::span<char* const> args) {
  CommandLine line;
  // A value from ParseCommandLine means the command ends here with that exit code; the operands
  // are used only when there is none.
  if (auto rc = ParseCommandLine(kImplode, args, line)) return *rc;
  const Stopwatch clock;
  std::string error;
  auto in = InputFile::Open(line.operands[0], error);
  if (!in) return Fail("%s", error.c_str());
  // Refuses an oversized file before it is loaded; 4294967295 bytes still pass. The size is tested
  // again after ReadAll, since the file may have grown and it is the bytes read that get
  // compressed.
  if (in->Size() > UINT32_MAX) return Fail("%s is larger than 4 GB, which a resource cannot state", in->Path().c_str());
  const FileId inputs[] = {in->Id()};
  auto out = OutputFile::Create(line.operands[1], inputs, {.force = line.force}, error);
  if (!out) return Fail("%s", error.c_str());
  auto bytes = in->ReadAll(error);
  if (!bytes) return Fail("%s", error.c_str());
  if (bytes->size() > UINT32_MAX) return Fail("%s grew past 4 GB while it was read", in->Path().c_str());

  Progress progress("implode " + in->Path(), line.quiet);
  const auto res = CompressedResource(*bytes);
  if (!out->Write(res)) return SystemFail(errno, "cannot write %s", out->Path().c_str());
  if (auto e = out->Commit(); !e.empty()) return Fail("%s", e.c_str());
  Summary(out->Path(), bytes->size(), res.size(), clock.Seconds());
  return kExitOk;
}

int RunExplode(std::span<char* const> args) {
  CommandLine line;
  if (auto rc = ParseCommandLine(kExplode, args, line)) return *rc;
  const Stopwatch clock;
  std::string error;
  auto in = InputFile::Open(line.operands[0], error);
  if (!in) return Fail("%s", error.c_str());
  const FileId inputs[] = {in->Id()};
  auto out = OutputFile::Create(line.operands[1], inputs, {.force = line.force}, error);
  if (!out) return Fail("%s", error.c_str());
  auto bytes = in->ReadAll(error);
  if (!bytes) return Fail("%s", error.c_str());

  Progress progress("explode " + in->Path(), line.quiet);
  // UnpackResource fills this in through the pointer passed last. While it is 0 the callback skips
  // the progress update, which also avoids dividing by zero; with 1000 stated and 250 written,
  // progress is 0.25.
  uint32_t stated = 0;
  uint64_t written = 0;
  int write_error = 0;
  const std::string e = UnpackResource(
      *bytes,
      [&](std::span<const uint8_t> piece) {
        written += piece.size();
        if (stated) progress.Set(double(written) / stated);
        if (out->Write(piece)) return true;
        // errno is saved at once because more code runs before UnpackResource returns. EIO stands
        // in for 0, so that a nonzero value reliably marks a failed write.
        write_error = errno ? errno : EIO;
        return false;
      },
      &stated);
  // Tested before the decoder's message: after a refused piece, that message would blame the input
  // for a fault of the output.
  if (write_error) return SystemFail(write_error, "cannot write %s", out->Path().c_str());
  if (!e.empty()) return Fail("%s: %s", in->Path().c_str(), e.c_str());
  // Pieces were written while decoding was still going on, so only this late Commit keeps a partly
  // decoded resource from getting the output's name.
  if (auto c = out->Commit(); !c.empty()) return Fail("%s", c.c_str());
  Summary(out->Path(), bytes->size(), written, clock.Seconds());
  return kExitOk;
}

int RunInspect(std::span<char* const> args) {
  CommandLine line;
  if (auto rc = ParseCommandLine(kInspect, args, line)) return *rc;
  std::string error;
  const auto in = ReadInput(line.operands[0], error);
  if (!in) return Fail("%s", error.c_str());
  const std::vector<uint8_t>& image = in->bytes;
  // Under -q the exit status alone says whether the package is sound.
  std::FILE* report = Quiet() ? std::fopen("/dev/null", "w") : stdout;
  if (!report) return SystemFail(errno, "cannot open /dev/null");
  std::fprintf(report, "%s: ", in->file.Path().c_str());
  const int problems = InspectImage(image, report);
  if (report != stdout) std::fclose(report);
  std::fflush(stdout);
  // The count is not returned as it is: an exit status keeps 8 bits, so 256 problems would read as
  // success.
  return problems ? kExitFailure : kExitOk;
}

}  // namespace builder
