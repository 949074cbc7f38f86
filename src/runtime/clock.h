#pragma once
// Wall-clock readings and the system's time texts. UTC offsets are computed here from the
// local broken-down time, never taken from strftime("%z"), which the Windows runtime fills
// with a zone name.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/local_time.h"

namespace lark {

// Whole seconds since 1970-01-01 UTC. A clock before 1970 is the fatal error
// "System clock before UNIX epoch".
std::int64_t now_secs();

// The monotonic instant `secs` seconds after `from`, or nothing when the clock's range cannot
// hold it (a lifetime that long is no lifetime at all).
std::optional<std::chrono::steady_clock::time_point> steady_after_secs(
    std::chrono::steady_clock::time_point from, std::uint64_t secs);

// Nanoseconds since 1970-01-01 UTC; 0 when the clock reads earlier (used for unique names).
std::uint64_t epoch_nanos_or_zero();
// Nanoseconds since 1970-01-01 UTC; fatal like now_secs() before 1970.
std::uint64_t epoch_nanos();

struct LocalStamp {
  platform::CivilTime civil;
  std::int64_t offset_secs = 0;  // local minus UTC
};

// The instant in the machine's local time with its UTC offset. Instants the system cannot
// convert (the Windows runtime refuses anything before 1970) are given in UTC, offset 0.
LocalStamp local_stamp(std::int64_t epoch_secs);

// The instant a local wall-clock reading names: nothing when the fields are out of range or
// the reading does not occur (skipped by a change of offset); the earlier instant when it
// occurs twice.
std::optional<std::int64_t> epoch_from_local(const platform::CivilTime& civil);

platform::CivilTime civil_from_epoch_utc(std::int64_t epoch_secs);
std::int64_t epoch_from_civil(const platform::CivilTime& civil);

// "%Y-%m-%dT%H:%M:%S" and the offset as "+hh:mm" / "-hh:mm".
std::string format_local_rfc3339(const LocalStamp& stamp);
// The same with spaces for people: "2026-05-01 14:30:00 +02:00".
std::string format_local_display(const LocalStamp& stamp);
std::string local_time_text(std::int64_t epoch_secs);

// "%Y-%m-%d %H:%M:%S" and a blank and "PST" (offset -28800), "PDT" (-25200) or "PT".
std::string format_started_stamp(const LocalStamp& stamp);
std::string started_stamp();

// RFC 3339 in UTC with whole seconds and "Z", e.g. "2026-12-20T02:33:48Z".
std::string format_utc_stamp(std::int64_t epoch_secs);
std::string utc_stamp();

}  // namespace lark
