#pragma once
// The <when> of `lark alarm`.
#include <cstdint>
#include <optional>
#include <string_view>

namespace lark {

// "<epoch seconds>"; "+N" or "-N" seconds from now, N optionally followed by s, m, h or d
// ("+30s", "+5m", "+2h", "+1d"); or a local date-time "YYYY-MM-DDTHH:MM" or
// "YYYY-MM-DDTHH:MM:SS". Nothing for anything else, for an instant beyond the 64-bit range and
// for a local time that does not occur.
std::optional<std::int64_t> parse_alarm_when(std::string_view text, std::int64_t now);

// The alarm seconds that every clock and date the system shows can name: from
// 0001-01-01T00:00:00Z to 9999-12-31T23:59:59Z (a year of four digits).
inline constexpr std::int64_t kEarliestAlarmEpoch = -62135596800;
inline constexpr std::int64_t kLatestAlarmEpoch = 253402300799;
inline constexpr std::string_view kAlarmRangeText = "from year 1 to year 9999 (UTC)";
bool alarm_epoch_in_range(std::int64_t epoch);

}  // namespace lark
