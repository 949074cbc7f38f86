/*
 * Reads a fixed-column date, time and zone label into epoch seconds, and renders that instant for
 * people or for JSON. The parsing is all in started_stamp_epoch, which checks the layout, then the
 * digits, then that the date exists, and last the label. The two rendering functions build on it
 * and differ on a stamp it rejects: one shows the original text, the other returns nothing.
 */
#include "cli/commands/stamp_text.h"

#include "cli/cli_args.h"
#include "cli/commands/text_format.h"
#include "platform/local_time.h"
#include "runtime/clock.h"

namespace lark {
namespace {

// substr clips at the end of the text, so the size test rejects a field that was cut short. at
// must not lie beyond the end, or substr throws.
std::optional<int> field(std::string_view text, std::size_t at, std::size_t width) {
  const std::optional<std::uint64_t> value = parse_whole_number(text.substr(at, width));
  if (!value || text.substr(at, width).size() != width) return std::nullopt;
  return static_cast<int>(*value);
}

// A date and time that occur: the round trip through epoch seconds gives them back.
bool occurs(const platform::CivilTime& c) {
  const platform::CivilTime back = civil_from_epoch_utc(epoch_from_civil(c));
  return back.year == c.year && back.month == c.month && back.day == c.day && back.hour == c.hour &&
         back.minute == c.minute && back.second == c.second;
}

}  // namespace

// The size is tested first, which keeps the index tests after it in range. 21 is the 20 characters
// up to the label plus at least one of the label.
std::optional<std::int64_t> started_stamp_epoch(std::string_view stamp) {
  // "YYYY-MM-DD HH:MM:SS " and the label.
  if (stamp.size() < 21 || stamp[4] != '-' || stamp[7] != '-' || stamp[10] != ' ' || stamp[13] != ':' ||
      stamp[16] != ':' || stamp[19] != ' ') {
    return std::nullopt;
  }
  const auto year = field(stamp, 0, 4), month = field(stamp, 5, 2), day = field(stamp, 8, 2);
  const auto hour = field(stamp, 11, 2), minute = field(stamp, 14, 2), second = field(stamp, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  const platform::CivilTime civil{*year, *month, *day, *hour, *minute, *second};
  if (!occurs(civil)) return std::nullopt;
  const std::string_view label = stamp.substr(20);
  // The label's zone is behind UTC, so its offset is added: 09:30:00 PST is 17:30:00 UTC.
  if (label == "PST") return epoch_from_civil(civil) + 8 * 3600;
  if (label == "PDT") return epoch_from_civil(civil) + 7 * 3600;
  if (label == "PT") return epoch_from_local(civil);
  return std::nullopt;
}

std::string started_stamp_display(std::string_view stamp) {
  const std::optional<std::int64_t> epoch = started_stamp_epoch(stamp);
  return epoch ? local_time_display(*epoch) : printable(stamp);
}

std::optional<std::string> started_stamp_iso(std::string_view stamp) {
  const std::optional<std::int64_t> epoch = started_stamp_epoch(stamp);
  if (!epoch) return std::nullopt;
  return local_time_text(*epoch);
}

}  // namespace lark
