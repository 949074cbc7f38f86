// Windows only: the C runtime there follows a TZ variable, the system's zone does not.
#include <cstdlib>
#include <ctime>

#include <windows.h>

#include <gtest/gtest.h>

#include "platform/local_time.h"
#include "platform/local_time_rules_win32.h"
#include "runtime/clock.h"

namespace lark {
namespace {

std::int64_t offset_at(std::int64_t epoch) {
  const auto civil = platform::local_civil_time(epoch);
  EXPECT_TRUE(civil);
  return civil ? epoch_from_civil(*civil) - epoch : 0;
}

// The C runtime's own variable: set through the runtime, as another tool's environment would.
void set_runtime_tz(const char* value) {
  _putenv_s("TZ", value);
  _tzset();
}

TEST(LocalTimeWindows, FollowsTheSystemZoneNotTz) {
  const std::int64_t summer = 1751328000;  // 2025-07-01T00:00:00Z
  const std::int64_t winter = 1735689600;  // 2025-01-01T00:00:00Z
  set_runtime_tz("");
  const std::int64_t system_summer = offset_at(summer);
  const std::int64_t system_winter = offset_at(winter);
  // A zone the machine is not in, nine hours east or three west of it.
  set_runtime_tz(system_summer == 9 * 3600 ? "XYZ+3" : "XYZ-9");
  EXPECT_EQ(offset_at(summer), system_summer);
  EXPECT_EQ(offset_at(winter), system_winter);
  set_runtime_tz("");
}

// A zone one hour east of UTC with daylight saving from the last Sunday of March to the last
// Sunday of October; on a machine whose automatic daylight saving is off, a summer instant
// is at the standard offset, and with it on, an hour later.
TEST(LocalTimeWindows, DaylightSavingSwitchedOffKeepsStandardTime) {
  auto summer_hour = [](bool disabled) {
    TIME_ZONE_INFORMATION rules{};
    rules.Bias = -60;
    rules.StandardDate = SYSTEMTIME{0, 10, 0, 5, 3, 0, 0, 0};
    rules.DaylightDate = SYSTEMTIME{0, 3, 0, 5, 2, 0, 0, 0};
    rules.DaylightBias = -60;
    platform::win32::apply_daylight_setting(rules, disabled);
    SYSTEMTIME utc{2025, 7, 2, 1, 12, 0, 0, 0};  // 2025-07-01T12:00:00Z
    SYSTEMTIME local{};
    EXPECT_TRUE(SystemTimeToTzSpecificLocalTime(&rules, &utc, &local));
    return local.wHour;
  };
  EXPECT_EQ(summer_hour(false), 14);
  EXPECT_EQ(summer_hour(true), 13);
}

TEST(LocalTimeWindows, ConvertsInstantsBefore1970) {
  const auto civil = platform::local_civil_time(-86400LL * 180);
  ASSERT_TRUE(civil);
  EXPECT_EQ(civil->year, 1969);
}

}  // namespace
}  // namespace lark
