#pragma once
#include <cstdint>
#include <optional>

namespace lark::platform {

// Broken-down wall-clock time. The UTC offset is not taken from the system: callers compute it
// from these fields (the Windows C runtime cannot print one).
struct CivilTime {
  std::int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The machine's local time at the given instant, or nothing when the system cannot convert it
// (Windows converts instants from 1601 on).
std::optional<CivilTime> local_civil_time(std::int64_t epoch_secs);

}  // namespace lark::platform
