/*
** Settings that stand in for what the host would say: the free space of a
** drive (OS2_FREE, KB per drive letter) and the clock (OS2_CLOCK, a local
** time that does not move).  Both are read once, on first use; tests
** replace them with ConfigureFreeSpace and ConfigureClock, so that a figure
** or a date that depends on the machine can be checked exactly.
*/
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "os2/internal.h"
#include "os2/crt.h"

namespace os2 {
namespace {

using FreeTable = std::array<std::optional<uint64_t>, 26>;

// "C=1048576;D=5242880": letter, '=', a decimal count of KB; items are
// separated by ';'.  Empty when any item is malformed.
std::optional<FreeTable> ParseFree(std::string_view text) {
  FreeTable table;
  while (!text.empty()) {
    const auto semi = text.find(';');
    const std::string_view item = text.substr(0, semi);
    text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    if (item.empty()) continue;
    if (item.size() < 3 || item[1] != '=' || !std::isalpha(static_cast<unsigned char>(item[0]))) return std::nullopt;
    uint64_t kb = 0;
    const auto digits = item.substr(2);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), kb);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    table[unsigned(std::toupper(static_cast<unsigned char>(item[0])) - 'A')] = kb;
  }
  return table;
}

// "YYYY-MM-DD HH:MM:SS" in local time.
std::optional<std::time_t> ParseClock(std::string_view text) {
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  auto number = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    int v = 0;
    const auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + len, v);
    if (ec != std::errc() || end != text.data() + at + len) return std::nullopt;
    return v;
  };
  const auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 59)
    return std::nullopt;
  std::tm tm = {};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  tm.tm_isdst = -1;  // whatever the zone says for that day
  const std::time_t t = std::mktime(&tm);
  // mktime moves a day that the month does not have (31 April) on: refuse it.
  if (t == std::time_t(-1) || tm.tm_mday != *day || tm.tm_mon != *month - 1) return std::nullopt;
  return t;
}

FreeTable& Free() {
  static FreeTable table = [] {
    const char* setting = std::getenv("OS2_FREE");
    auto parsed = setting ? ParseFree(setting) : std::nullopt;
    return parsed ? *parsed : FreeTable{};
  }();
  return table;
}

std::optional<std::time_t>& Clock() {
  static std::optional<std::time_t> clock = []() -> std::optional<std::time_t> {
    const char* setting = std::getenv("OS2_CLOCK");
    return setting ? ParseClock(setting) : std::nullopt;
  }();
  return clock;
}

}  // namespace

bool ConfigureFreeSpace(std::string_view table) {
  auto parsed = ParseFree(table);
  if (!parsed) return false;
  Free() = *parsed;
  return true;
}

bool ConfigureClock(std::string_view setting) {
  if (setting.empty()) {
    Clock().reset();
    return true;
  }
  auto parsed = ParseClock(setting);
  if (!parsed) return false;
  Clock() = parsed;
  return true;
}

std::optional<uint64_t> StatedFreeSpace(unsigned drive) {
  if (drive < 1 || drive > 26) return std::nullopt;
  return Free()[drive - 1];
}

std::optional<std::time_t> StatedClock() { return Clock(); }

}  // namespace os2

time_t Os2_time(time_t* t) {
  const std::time_t now = os2::StatedClock().value_or(std::time(nullptr));
  if (t) *t = now;
  return now;
}
