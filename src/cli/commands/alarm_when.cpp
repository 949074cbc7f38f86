/*
 * Turns the text of an alarm's time into epoch seconds. A leading sign selects an offset from now,
 * a "T" a local date-time, and anything else must be plain epoch seconds; the numbers in all three
 * go through one strict digit reader. Text that does not fit gives an empty result, and the range
 * check is a separate function that the parse does not apply.
 */
#include "cli/commands/alarm_when.h"

#include <charconv>
#include <limits>

#include "runtime/clock.h"

namespace lark {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Decimal digits only, the whole text.
std::optional<std::int64_t> digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // from_chars would accept a minus sign here, so "+-5" would pass without this loop.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Needs a text that starts with its sign. With now at 1000, "+5m" leaves "5" with unit 60 and
// gives 1300; "+" and "+m" leave no digits and are refused.
std::optional<std::int64_t> relative(std::string_view text, std::int64_t now) {
  const bool later = text[0] == '+';
  std::string_view amount = text.substr(1);
  std::int64_t unit = 1;
  if (!amount.empty()) {
    const char last = amount.back();
    const std::int64_t suffixed = last == 's' ? 1 : last == 'm' ? 60 : last == 'h' ? 3600 : last == 'd' ? 86400 : 0;
    if (suffixed != 0) {
      unit = suffixed;
      amount.remove_suffix(1);
    }
  }
  const std::optional<std::int64_t> n = digits(amount);
  // Dividing the limit tests the product before it is computed, since signed overflow is
  // undefined.
  if (!n || *n > kMax / unit) return std::nullopt;
  const std::int64_t secs = *n * unit;
  if (later) {
    if (secs > kMax - now) return std::nullopt;
    return now + secs;
  }
  // Only a negative now can underflow: from zero or above, subtracting at most kMax stays in
  // range.
  if (now < 0 && secs > now - std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return now - secs;
}

// "YYYY-MM-DDTHH:MM" or "YYYY-MM-DDTHH:MM:SS", each field exactly its width.
std::optional<std::int64_t> local_date_time(std::string_view text) {
  // The length test comes first because the fixed positions below are read without further checks.
  if (text.size() != 16 && text.size() != 19) return std::nullopt;
  const auto field = [&](std::size_t at, std::size_t width) { return digits(text.substr(at, width)); };
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':') return std::nullopt;
  if (text.size() == 19 && text[16] != ':') return std::nullopt;
  const auto year = field(0, 4), month = field(5, 2), day = field(8, 2), hour = field(11, 2),
             minute = field(14, 2);
  const auto second = text.size() == 19 ? field(17, 2) : std::optional<std::int64_t>(0);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  platform::CivilTime civil{*year, static_cast<int>(*month), static_cast<int>(*day),
                            static_cast<int>(*hour), static_cast<int>(*minute), static_cast<int>(*second)};
  return epoch_from_local(civil);  // also refuses days a month does not have
}

}  // namespace

std::optional<std::int64_t> parse_alarm_when(std::string_view text, std::int64_t now) {
  if (text.empty()) return std::nullopt;
  if (text[0] == '+' || text[0] == '-') return relative(text, now);
  if (text.find('T') != std::string_view::npos) return local_date_time(text);
  return digits(text);
}

// Both limits are themselves allowed.
bool alarm_epoch_in_range(std::int64_t epoch) {
  return epoch >= kEarliestAlarmEpoch && epoch <= kLatestAlarmEpoch;
}

}  // namespace lark
