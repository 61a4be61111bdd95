/*
** Writing stored ZIP archives (zipwriter.h).  Entries go out in name order
** with a fixed date, so that an archive's bytes depend on its contents only.
*/
#include "container/zipwriter.h"

#include "container/zipformat.h"

#include <libdeflate.h>

#include <cstdio>
#include <memory>

namespace container {
namespace {

using namespace zipformat;

void Put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

}  // namespace

uint32_t Crc32(std::span<const uint8_t> bytes, uint32_t crc) {
  return uint32_t(libdeflate_crc32(crc, bytes.data(), bytes.size()));
}

ZipWriter::ZipWriter(std::vector<uint8_t> prefix) : prefix_(std::move(prefix)) {}

void ZipWriter::Add(std::string name, std::span<const uint8_t> bytes) {
  entries_[std::move(name)] = std::vector<uint8_t>(bytes.begin(), bytes.end());
}

bool ZipWriter::Has(std::string_view name) const { return entries_.find(name) != entries_.end(); }

void ZipWriter::Remove(std::string_view name) {
  if (auto it = entries_.find(name); it != entries_.end()) entries_.erase(it);
}

std::optional<std::span<const uint8_t>> ZipWriter::Get(std::string_view name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return std::span<const uint8_t>(it->second);
}

uint64_t ZipWriter::FinishedSize() const {
  // A local header and a directory entry per entry, each with the name;
  // the end record with the sum as its comment.
  uint64_t size = prefix_.size() + kEndSize + kSumSize;
  for (const auto& [name, bytes] : entries_)
    size += kLocalSize + kCentralSize + 2 * uint64_t(name.size()) + bytes.size();
  return size;
}

std::vector<uint8_t> ZipWriter::Finish() const {
  std::vector<uint8_t> out = prefix_;
  std::vector<uint8_t> dir;
  // DOS date 1980-01-01 00:00: the archive's bytes depend on its contents only.
  constexpr uint32_t kDosTime = 0, kDosDate = (0 << 9) | (1 << 5) | 1;
  for (const auto& [name, bytes] : entries_) {
    const uint32_t offset = uint32_t(out.size());
    const uint32_t crc = Crc32(bytes);
    Put32(out, kLocalSig);
    Put16(out, 10);  // version needed: 1.0, stored
    Put16(out, 0);   // flags
    Put16(out, 0);   // method: stored
    Put16(out, kDosTime);
    Put16(out, kDosDate);
    Put32(out, crc);
    Put32(out, uint32_t(bytes.size()));
    Put32(out, uint32_t(bytes.size()));
    Put16(out, uint32_t(name.size()));
    Put16(out, 0);  // extra field
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), bytes.begin(), bytes.end());

    Put32(dir, kCentralSig);
    Put16(dir, 10);  // made by: version 1.0
    Put16(dir, 10);
    Put16(dir, 0);
    Put16(dir, 0);
    Put16(dir, kDosTime);
    Put16(dir, kDosDate);
    Put32(dir, crc);
    Put32(dir, uint32_t(bytes.size()));
    Put32(dir, uint32_t(bytes.size()));
    Put16(dir, uint32_t(name.size()));
    Put16(dir, 0);  // extra
    Put16(dir, 0);  // comment
    Put16(dir, 0);  // disk
    Put16(dir, 0);  // internal attributes
    Put32(dir, 0);  // external attributes
    Put32(dir, offset);
    dir.insert(dir.end(), name.begin(), name.end());
  }
  const uint32_t dirOffset = uint32_t(out.size());
  out.insert(out.end(), dir.begin(), dir.end());
  Put32(out, kEndSig);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, uint32_t(entries_.size()));
  Put16(out, uint32_t(entries_.size()));
  Put32(out, uint32_t(dir.size()));
  Put32(out, dirOffset);
  Put16(out, kSumSize);
  // The sum covers every byte but its own four, which are still absent here.
  Put32(out, ByteSum(out));
  return out;
}

bool ZipWriter::WriteFile(const std::string& path) const {
  const std::vector<uint8_t> bytes = Finish();
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!f) return false;
  if (std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) return false;
  return std::fclose(f.release()) == 0;
}

}  // namespace container
