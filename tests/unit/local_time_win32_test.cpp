// Windows only: the C runtime there follows a TZ variable, the system's zone does not.
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "platform/local_time.h"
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

TEST(LocalTimeWindows, ConvertsInstantsBefore1970) {
  const auto civil = platform::local_civil_time(-86400LL * 180);
  ASSERT_TRUE(civil);
  EXPECT_EQ(civil->year, 1969);
}

}  // namespace
}  // namespace lark
