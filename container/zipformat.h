/*
** The stored ZIP records' signatures and fixed sizes, shared by the reader
** (zipstore.cpp) and the writer (zipwriter.cpp) so the two cannot drift.
** Each header's fixed part is followed by the entry's name (and, for the
** end record, the archive comment).
*/
#pragma once

#include <cstddef>
#include <cstdint>

namespace container::zipformat {

inline constexpr uint32_t kLocalSig = 0x04034b50;    // local file header
inline constexpr uint32_t kCentralSig = 0x02014b50;  // central directory entry
inline constexpr uint32_t kEndSig = 0x06054b50;      // end of central directory
inline constexpr std::size_t kLocalSize = 30;
inline constexpr std::size_t kCentralSize = 46;
inline constexpr std::size_t kEndSize = 22;
inline constexpr std::size_t kMaxComment = 0xFFFF;

}  // namespace container::zipformat
