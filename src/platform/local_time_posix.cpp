/*
 * Converts an epoch instant with localtime_r, which fills the caller's buffer, so threads share no
 * result.
 */
#include <ctime>

#include "platform/local_time.h"

namespace lark::platform {

std::optional<CivilTime> local_civil_time(std::int64_t epoch_secs) {
  const std::time_t t = static_cast<std::time_t>(epoch_secs);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
  // tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1.
  return CivilTime{tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                   tm.tm_sec};
}

}  // namespace lark::platform
