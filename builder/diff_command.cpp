// stepwright-build diff OLD NEW DELTA: generates the delta stream, proves it
// by rebuilding both files with the installer's applier, and writes the file
// entry and the compressed resource.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "builder/cli.h"
#include "builder/delta/generator.h"
#include "builder/delta_commands.h"
#include "builder/delta_file.h"
#include "builder/writer/writer.h"
#include "builder/safe_file.h"

namespace builder {

namespace {

// Generates one stream from the old and new files and commits the output only after that stream
// has rebuilt each file from the other. Both files are held whole in memory for the diff and the
// checksums, while each check opens a stream on its source. Every failure before the commit
// returns without reaching it.
const CommandSyntax kDiff{"diff", "OLD NEW DELTA",
                          "Write the file entry and compressed delta that turn OLD into NEW and back.", 3, 3};

// Opens the source anew for each check, because CheckRebuild needs it at its start. An empty
// result means success, so a failed open has to come back as text in `error`.
std::string Check(Direction direction, const InputFile& source, delta::Stream& stream, const FILEENTRY& entry,
                  std::span<const uint8_t> wanted) {
  std::string error;
  const StreamPtr from = source.OpenStream(error);
  return from ? CheckRebuild(direction, from.get(), stream.bytes, entry, wanted) : error;
}

}  // namespace

int RunDiff(std::span<char* const> args) {
  CommandLine line;
  if (auto rc = ParseCommandLine(kDiff, args, line)) return *rc;
  const Stopwatch clock;
  std::string error;
  std::optional<InputFile> inputs[2];
  for (int i = 0; i < 2; ++i) {
    inputs[i] = InputFile::Open(line.operands[std::size_t(i)], error);
    if (!inputs[i]) return Fail("%s", error.c_str());
    // Refuses an oversized file before it is read into memory. The sizes are tested again after
    // reading, since a file can grow in between and the entry holds them in 32 bits.
    if (inputs[i]->Size() >= delta::kMaxFileSize)
      return Fail("%s is too large for a delta (4 GiB or more)", inputs[i]->Path().c_str());
  }
  const InputFile& old_in = *inputs[0];
  const InputFile& new_in = *inputs[1];
  const FileId ids[] = {old_in.Id(), new_in.Id()};
  // Created before the inputs are read and diffed, so an output that cannot be created fails
  // before the long work.
  auto out = OutputFile::Create(line.operands[2], ids, {.force = line.force}, error);
  if (!out) return Fail("%s", error.c_str());

  const auto old_file = old_in.ReadAll(error);
  if (!old_file) return Fail("%s", error.c_str());
  const auto new_file = new_in.ReadAll(error);
  if (!new_file) return Fail("%s", error.c_str());
  for (const auto* f : {&*old_file, &*new_file})
    if (f->size() >= delta::kMaxFileSize) return Fail("an input grew past 4 GiB while it was read");

  delta::Stream stream;
  std::size_t delta_size = 0;
  {
    Progress progress("diff " + new_in.Path(), line.quiet);
    progress.SetStage("aligning");
    // The diff fills the first nine tenths of the progress: half done shows as 0.45. Checking and
    // compressing share the rest.
    stream = delta::Generate(*old_file, *new_file, [&](double done) { progress.Set(done * 0.9); });
    if (stream.record_count == 0)  // the generator's refusal
      return Fail("cannot diff %s and %s: the work needs about %zu MB of memory, more than this machine has free",
                  old_in.Path().c_str(), new_in.Path().c_str(),
                  delta::MemoryNeeded(old_file->size(), new_file->size()) >> 20);

    // Filled in before the checks because the applier is handed this entry too. Sizes and
    // checksums come from the bytes that were diffed, not from the size seen at opening.
    FILEENTRY entry{};
    entry.dwOperand = OP_UPGRADE;
    entry.dwOldSize = static_cast<uint32_t>(old_file->size());
    entry.dwNewSize = static_cast<uint32_t>(new_file->size());
    entry.dwOldCksm = Crc32(*old_file);
    entry.dwNewCksm = Crc32(*new_file);
    entry.dwOldDate = static_cast<uint32_t>(old_in.ModificationTime());
    entry.dwNewDate = static_cast<uint32_t>(new_in.ModificationTime());
    entry.dwTotalDeltas = stream.record_count;

    progress.SetStage("checking");
    progress.Set(0.9);
    // The same stream must work both ways: the upgrade reads OLD and must give NEW, the revert
    // reads NEW and must give OLD.
    for (const auto& [direction, from, wanted] :
         {std::tuple{Direction::kUpgrade, &old_in, &*new_file}, std::tuple{Direction::kRevert, &new_in, &*old_file}}) {
      if (auto why = Check(direction, *from, stream, entry, *wanted); !why.empty())
        return Fail("internal error: the delta of %s and %s does not rebuild both files: %s", old_in.Path().c_str(),
                    new_in.Path().c_str(), why.c_str());
    }
    progress.SetStage("compressing");
    const std::vector<uint8_t> resource = CompressedResource(stream.bytes);
    // The entry goes first, since DecodeDeltaFile takes the leading 32 bytes as the entry and the
    // remainder as the resource. The second write is skipped when the first fails.
    if (!out->Write(EncodeFileEntry(entry)) || !out->Write(resource))
      return SystemFail(errno, "cannot write %s", out->Path().c_str());
    delta_size = kFileEntrySize + resource.size();
  }
  if (auto e = out->Commit(); !e.empty()) return Fail("%s", e.c_str());
  Summary(out->Path(), new_file->size(), delta_size, clock.Seconds(),
          Grouped(stream.record_count) + (stream.record_count == 1 ? " record" : " records"));
  return kExitOk;
}

}  // namespace builder
