#include <windows.h>

#include <chrono>
#include <mutex>

#include "platform/local_time.h"
#include "platform/local_time_rules_win32.h"

namespace lark::platform {
namespace {

// 100 ns ticks between 1601-01-01 and 1970-01-01, and the last instant FILETIME can hold.
constexpr std::int64_t kEpochDeltaTicks = 116444736000000000LL;
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kMaxSeconds = (INT64_MAX - kEpochDeltaTicks) / kTicksPerSecond;
constexpr std::int64_t kMinSeconds = -kEpochDeltaTicks / kTicksPerSecond;

// The zone's rules for one year, as the system gives them, and when they were read.
struct YearRules {
  WORD year = 0;
  TIME_ZONE_INFORMATION rules{};
  std::chrono::steady_clock::time_point read_at;
};

// The system's rules are read from the registry on every call (under wine each read is a
// round trip through its server, milliseconds for a listing of many stamps). They are kept
// for a second, so that a change of the machine's zone still shows within one.
constexpr auto kRulesKeptFor = std::chrono::seconds(1);

std::optional<TIME_ZONE_INFORMATION> read_year_rules(WORD year) {
  // The zone's rules for that year, as SystemTimeToTzSpecificLocalTimeEx would take them (wine
  // lacks that function, so its two steps are spelled out).
  DYNAMIC_TIME_ZONE_INFORMATION zone;
  if (GetDynamicTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) return std::nullopt;
  TIME_ZONE_INFORMATION rules;
  if (!GetTimeZoneInformationForYear(year, &zone, &rules) && GetTimeZoneInformation(&rules) == TIME_ZONE_ID_INVALID) {
    return std::nullopt;
  }
  win32::apply_daylight_setting(rules, zone.DynamicDaylightTimeDisabled != FALSE);
  return rules;
}

std::optional<TIME_ZONE_INFORMATION> year_rules(WORD year) {
  static std::mutex mutex;
  static std::optional<YearRules> kept;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex);
  if (kept && kept->year == year && now - kept->read_at < kRulesKeptFor) return kept->rules;
  const std::optional<TIME_ZONE_INFORMATION> rules = read_year_rules(year);
  if (rules) kept = YearRules{year, *rules, now};
  return rules;
}

}  // namespace

namespace win32 {

void apply_daylight_setting(TIME_ZONE_INFORMATION& rules, bool dynamic_daylight_disabled) {
  if (!dynamic_daylight_disabled) return;
  // A zero month is "no daylight period": the standard bias then holds the whole year.
  rules.DaylightDate = SYSTEMTIME{};
  rules.StandardDate = SYSTEMTIME{};
  rules.DaylightBias = 0;
}

}  // namespace win32

// Windows' own time-zone conversion, not the C runtime's: the runtime follows a TZ variable
// (which on Windows only ever names a zone by accident of some other tool's environment) and
// guesses its rules, while the system knows the machine's zone and its history.
std::optional<CivilTime> local_civil_time(std::int64_t epoch_secs) {
  if (epoch_secs < kMinSeconds || epoch_secs > kMaxSeconds) return std::nullopt;
  const std::uint64_t ticks = static_cast<std::uint64_t>(epoch_secs * kTicksPerSecond + kEpochDeltaTicks);
  FILETIME file_time{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc;
  if (!FileTimeToSystemTime(&file_time, &utc)) return std::nullopt;
  std::optional<TIME_ZONE_INFORMATION> rules = year_rules(utc.wYear);
  if (!rules) return std::nullopt;
  SYSTEMTIME local;
  if (!SystemTimeToTzSpecificLocalTime(&*rules, &utc, &local)) return std::nullopt;
  return CivilTime{local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond};
}

}  // namespace lark::platform
