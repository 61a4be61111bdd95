// stepwright-build diff OLD NEW DELTA: generates the delta stream, proves it
// by rebuilding both files with the installer's applier, and writes the file
// entry and the compressed resource.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "builder/delta/generator.h"
#include "builder/delta_commands.h"
#include "builder/delta_file.h"
#include "builder/package/writer.h"
#include "container/zipstore.h"

namespace builder {

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

bool ModificationTime(const char* path, int32_t& seconds) {
  struct stat st;
  if (::stat(path, &st) != 0) return false;
  seconds = static_cast<int32_t>(st.st_mtime);
  return true;
}

// Rebuilds `wanted` from the file at `source_path` and compares.
bool Rebuilds(Direction direction, const char* source_path, delta::Stream& stream, const FILEENTRY& entry,
              std::span<const uint8_t> wanted) {
  FilePtr source(std::fopen(source_path, "rb"));
  FilePtr target(std::tmpfile());
  if (!source || !target) return false;
  if (!ApplyStream(direction, source.get(), target.get(), stream.bytes, entry)) return false;
  std::fflush(target.get());
  std::rewind(target.get());
  std::vector<uint8_t> block(1 << 16);
  std::size_t at = 0;
  for (std::size_t n; (n = std::fread(block.data(), 1, block.size(), target.get())) > 0; at += n)
    if (at + n > wanted.size() || std::memcmp(block.data(), wanted.data() + at, n) != 0) return false;
  return at == wanted.size();
}

bool WriteFile(const char* path, std::span<const uint8_t> head, std::span<const uint8_t> body) {
  FilePtr f(std::fopen(path, "wb"));
  if (!f) return false;
  bool ok = std::fwrite(head.data(), 1, head.size(), f.get()) == head.size() &&
            std::fwrite(body.data(), 1, body.size(), f.get()) == body.size();
  return std::fclose(f.release()) == 0 && ok;
}

}  // namespace

int RunDiff(std::span<char* const> args) {
  if (args.size() != 3) {
    std::fprintf(stderr, "usage: stepwright-build diff OLD NEW DELTA\n");
    return 2;
  }
  const char* old_path = args[0];
  const char* new_path = args[1];
  const char* delta_path = args[2];

  const auto old_file = container::ReadWholeFile(old_path);
  const auto new_file = container::ReadWholeFile(new_path);
  int32_t old_date = 0;
  int32_t new_date = 0;
  for (const auto& [file, path, date] : {std::tuple{&old_file, old_path, &old_date}, {&new_file, new_path, &new_date}}) {
    if (!*file || !ModificationTime(path, *date)) {
      std::fprintf(stderr, "cannot read %s\n", path);
      return 1;
    }
    if ((*file)->size() >= delta::kMaxFileSize) {
      std::fprintf(stderr, "%s is too large for a delta (4 GiB or more)\n", path);
      return 1;
    }
  }

  delta::Stream stream = delta::Generate(*old_file, *new_file);

  FILEENTRY entry{};
  entry.dwOperand = OP_UPGRADE;
  entry.dwOldSize = static_cast<uint32_t>(old_file->size());
  entry.dwNewSize = static_cast<uint32_t>(new_file->size());
  entry.dwOldCksm = Crc32(*old_file);
  entry.dwNewCksm = Crc32(*new_file);
  entry.dwOldDate = static_cast<uint32_t>(old_date);
  entry.dwNewDate = static_cast<uint32_t>(new_date);
  entry.dwTotalDeltas = stream.record_count;

  if (!Rebuilds(Direction::kUpgrade, old_path, stream, entry, *new_file) ||
      !Rebuilds(Direction::kRevert, new_path, stream, entry, *old_file)) {
    std::fprintf(stderr, "internal error: the delta of %s and %s does not rebuild both files\n", old_path, new_path);
    return 1;
  }

  const std::vector<uint8_t> resource = CompressedResource(stream.bytes);
  if (!WriteFile(delta_path, EncodeFileEntry(entry), resource)) {
    std::fprintf(stderr, "cannot write %s\n", delta_path);
    return 1;
  }
  std::printf("%s: %u records, %zu stream bytes, %zu bytes compressed\n", delta_path, stream.record_count,
              stream.bytes.size(), resource.size());
  return 0;
}

}  // namespace builder
