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

}  // namespace lark
