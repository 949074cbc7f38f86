/*
 * Turns clock readings into epoch counts and epoch seconds into calendar text, and back. The two
 * conversions between days and dates are plain arithmetic on UTC; the local functions ask the
 * platform for the broken-down time and derive the offset by running that reading back through the
 * arithmetic. The formatters share one date-and-time writer and add a zone suffix. No state is
 * kept between calls.
 */
#include "runtime/clock.h"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "runtime/fatal.h"

namespace lark {
namespace {

constexpr const char* kBeforeEpoch = "System clock before UNIX epoch";

std::int64_t system_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Two decimal digits of a value in 0..99.
void put_two(char* at, int value) {
  at[0] = static_cast<char>('0' + value / 10);
  at[1] = static_cast<char>('0' + value % 10);
}

bool in_two_digits(int value) { return value >= 0 && value <= 99; }

std::string date_time(const platform::CivilTime& c, char separator) {
  // Listings format one stamp per alarm: the usual case is written digit by digit.
  if (c.year >= 0 && c.year <= 9999 && in_two_digits(c.month) && in_two_digits(c.day) && in_two_digits(c.hour) &&
      in_two_digits(c.minute) && in_two_digits(c.second)) {
    // The template already holds the dashes and colons, so only the digit pairs around them are
    // overwritten, and index 10 takes the caller's separator.
    std::string text = "0000-00-00 00:00:00";
    put_two(text.data(), static_cast<int>(c.year / 100));
    put_two(text.data() + 2, static_cast<int>(c.year % 100));
    put_two(text.data() + 5, c.month);
    put_two(text.data() + 8, c.day);
    text[10] = separator;
    put_two(text.data() + 11, c.hour);
    put_two(text.data() + 14, c.minute);
    put_two(text.data() + 17, c.second);
    return text;
  }
  // Fields too wide for the template come here, where the widths are minimums: year 12026 keeps
  // its five digits.
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", c.year, c.month, c.day, separator,
                     c.hour, c.minute, c.second);
}

// "+hh:mm" or "-hh:mm" of an offset from UTC in seconds.
std::string offset_text(std::int64_t offset_secs) {
  // The sign is taken from the seconds, since the absolute value drops it: -19800 gives 330
  // minutes and "-05:30". Odd seconds are cut off.
  const std::int64_t minutes = std::llabs(offset_secs) / 60;
  return fmt::format("{}{:02}:{:02}", offset_secs < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

}  // namespace

std::optional<std::chrono::steady_clock::time_point> steady_after_secs(
    std::chrono::steady_clock::time_point from, std::uint64_t secs) {
  using Clock = std::chrono::steady_clock;
  // Compared in the clock's own units, so neither the conversion nor the sum can overflow.
  const auto room = Clock::time_point::max() - from;
  // Rounded down to whole seconds: with 5.9 seconds of room, 5 still fits and 6 gives nothing.
  const auto room_secs = std::chrono::duration_cast<std::chrono::seconds>(room).count();
  if (room_secs < 0 || secs > static_cast<std::uint64_t>(room_secs)) return std::nullopt;
  return from + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::seconds(static_cast<std::int64_t>(secs)));
}

std::int64_t now_secs() {
  const std::int64_t ns = system_nanos();
  // Tested before the division, which truncates toward zero: half a second before 1970 would
  // otherwise pass as 0.
  if (ns < 0) raise_fatal(kBeforeEpoch, "the clock reads " + std::to_string(ns) + " ns");
  return ns / 1'000'000'000;
}

std::uint64_t epoch_nanos_or_zero() {
  const std::int64_t ns = system_nanos();
  // A negative count cast to unsigned would wrap to a huge value, hence the explicit 0.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::uint64_t epoch_nanos() {
  const std::int64_t ns = system_nanos();
  if (ns < 0) raise_fatal(kBeforeEpoch, "the clock reads " + std::to_string(ns) + " ns");
  return static_cast<std::uint64_t>(ns);
}

// Days/civil conversions on the proleptic Gregorian calendar (H. Hinnant's algorithms).
platform::CivilTime civil_from_epoch_utc(std::int64_t epoch_secs) {
  std::int64_t days = epoch_secs / 86400;
  std::int64_t rem = epoch_secs % 86400;
  // Division truncates toward zero, so second -1 gives day 0 and remainder -1; this makes it day
  // -1 and 86399, which is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Days are counted from 0000-03-01, so that a leap day is the last day of its year, and split
  // into eras of 400 years, 146097 days each. Day 0 (1970-01-01) becomes z 719468, era 4, doe
  // 135080, yoe 369, doy 306, mp 10, and so 1 January.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365, which keeps the result in 0..399 even on the
  // era's last day, 146096.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are numbered from March as 0; (153 * mp + 2) / 5 is the number of days before month mp:
  // 0, 31, 61 and so on.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the year that began the March before, so they belong to the next
  // calendar year.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day, static_cast<int>(rem / 3600), static_cast<int>(rem % 3600 / 60),
          static_cast<int>(rem % 60)};
}

// The inverse of civil_from_epoch_utc. Fields are not range-checked but carry over: 31 April gives
// the same instant as 1 May. epoch_from_local relies on its own comparison to reject such
// readings.
std::int64_t epoch_from_civil(const platform::CivilTime& c) {
  const std::int64_t y = c.year - (c.month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = c.month > 2 ? c.month - 3 : c.month + 9;
  const std::int64_t doy = (153 * mp + 2) / 5 + c.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
}

LocalStamp local_stamp(std::int64_t epoch_secs) {
  if (auto civil = platform::local_civil_time(epoch_secs)) {
    // The local reading taken as if it were UTC, minus the true instant: 14:30 local at 12:30 UTC
    // gives 7200.
    return {*civil, epoch_from_civil(*civil) - epoch_secs};
  }
  return {civil_from_epoch_utc(epoch_secs), 0};
}

std::optional<std::int64_t> epoch_from_local(const platform::CivilTime& civil) {
  const auto same = [](const platform::CivilTime& a, const platform::CivilTime& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
           a.minute == b.minute && a.second == b.second;
  };
  // The offset in force a day before and a day after covers both sides of any change of
  // offset near the wanted time; each gives one candidate instant. A time that falls twice
  // (clocks turned back) takes the earlier, one that never happens (clocks moved on) none.
  const std::int64_t as_utc = epoch_from_civil(civil);
  std::optional<std::int64_t> found;
  for (const std::int64_t probe : {as_utc - 86400, as_utc + 86400}) {
    const std::int64_t candidate = as_utc - local_stamp(probe).offset_secs;
    // The candidate must read back as the wanted time. If clocks go from 02:00 at +01:00 to 03:00
    // at +02:00, 02:30 yields candidates that read 03:30 and 01:30, so neither is taken.
    if (same(local_stamp(candidate).civil, civil) && (!found || candidate < *found)) found = candidate;
  }
  return found;
}

std::string format_local_rfc3339(const LocalStamp& stamp) {
  return date_time(stamp.civil, 'T') + offset_text(stamp.offset_secs);
}

std::string format_local_display(const LocalStamp& stamp) {
  return date_time(stamp.civil, ' ') + ' ' + offset_text(stamp.offset_secs);
}

std::string local_time_text(std::int64_t epoch_secs) {
  return format_local_rfc3339(local_stamp(epoch_secs));
}

std::string format_started_stamp(const LocalStamp& stamp) {
  const char* zone = stamp.offset_secs == -28800   ? "PST"
                     : stamp.offset_secs == -25200 ? "PDT"
                                                   : "PT";
  return fmt::format("{} {}", date_time(stamp.civil, ' '), zone);
}

std::string started_stamp() { return format_started_stamp(local_stamp(now_secs())); }

std::string format_utc_stamp(std::int64_t epoch_secs) {
  return date_time(civil_from_epoch_utc(epoch_secs), 'T') + "Z";
}

std::string utc_stamp() { return format_utc_stamp(now_secs()); }

}  // namespace lark
