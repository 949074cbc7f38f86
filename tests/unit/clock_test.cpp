/*
 * Checks the conversions between epoch seconds and calendar fields, and the texts built from them.
 * Most tests feed fixed epochs or hand-written fields, so their results don't depend on the
 * machine. Those that read the current time or the local zone compare only relations, lengths or a
 * year. A LocalStamp pairs fields that are already local with their offset from UTC in seconds,
 * and the formatters print both without shifting one by the other.
 */
#include <gtest/gtest.h>

#include "runtime/clock.h"

namespace lark {
namespace {

TEST(Clock, CivilRoundTrip) {
  // -1 must land on 1969-12-31 23:59:59, so the day count has to round down: cutting toward zero
  // would put it on day 0.
  for (std::int64_t t : {0LL, 1LL, -1LL, 86399LL, 951782400LL /* 2000-02-29 */, -86400LL * 365,
                         4102444800LL /* 2100-01-01 */, -2208988800LL /* 1900-01-01 */}) {
    EXPECT_EQ(epoch_from_civil(civil_from_epoch_utc(t)), t) << t;
  }
  // The round trip would also pass if both directions shared the same error, so one leap day is
  // pinned field by field.
  const auto c = civil_from_epoch_utc(951782400);
  EXPECT_EQ(c.year, 2000);
  EXPECT_EQ(c.month, 2);
  EXPECT_EQ(c.day, 29);
}

TEST(Clock, TimeTextsWithOffsets) {
  struct Case {
    std::int64_t epoch, offset;
    const char* rfc3339;
    const char* started;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00+00:00", "1970-01-01 00:00:00 PT"},
      {0, -28800, "1970-01-01T00:00:00-08:00", "1970-01-01 00:00:00 PST"},
      {0, -25200, "1970-01-01T00:00:00-07:00", "1970-01-01 00:00:00 PDT"},
      {0, 3600, "1970-01-01T00:00:00+01:00", "1970-01-01 00:00:00 PT"},
      {0, 19800, "1970-01-01T00:00:00+05:30", "1970-01-01 00:00:00 PT"},
      {0, -34200, "1970-01-01T00:00:00-09:30", "1970-01-01 00:00:00 PT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rfc3339);
    // The offset is not added to the fields, so it changes only the suffix: -34200 is 9 h 30 min
    // west and prints -09:30.
    const LocalStamp stamp{civil_from_epoch_utc(c.epoch), c.offset};
    EXPECT_EQ(format_local_rfc3339(stamp), c.rfc3339);
    EXPECT_EQ(format_started_stamp(stamp), c.started);
  }
}

// Years of one to four digits are padded to four; years beyond (an edited pulse file) and
// before year 0 are written whole.
TEST(Clock, StampsOfEveryYear) {
  struct Case {
    platform::CivilTime civil;
    std::int64_t offset;
    const char* rfc3339;
    const char* display;
  } cases[] = {
      {{1, 1, 1, 0, 0, 0}, 0, "0001-01-01T00:00:00+00:00", "0001-01-01 00:00:00 +00:00"},
      {{987, 6, 5, 4, 3, 2}, -19800, "0987-06-05T04:03:02-05:30", "0987-06-05 04:03:02 -05:30"},
      {{9999, 12, 31, 23, 59, 59}, 50400, "9999-12-31T23:59:59+14:00", "9999-12-31 23:59:59 +14:00"},
      {{12345, 1, 2, 3, 4, 5}, 0, "12345-01-02T03:04:05+00:00", "12345-01-02 03:04:05 +00:00"},
      {{-1, 1, 2, 3, 4, 5}, 0, "-001-01-02T03:04:05+00:00", "-001-01-02 03:04:05 +00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rfc3339);
    const LocalStamp stamp{c.civil, c.offset};
    EXPECT_EQ(format_local_rfc3339(stamp), c.rfc3339);
    EXPECT_EQ(format_local_display(stamp), c.display);
  }
}

TEST(Clock, LocalStampOffsetMatchesItsFields) {
  const std::int64_t now = now_secs();
  const LocalStamp s = local_stamp(now);
  // Local fields read as if they were UTC run ahead by the offset: at +3600 they give now + 3600.
  EXPECT_EQ(epoch_from_civil(s.civil) - s.offset_secs, now);
  EXPECT_EQ(s.offset_secs % 60, 0);
}

TEST(Clock, BeforeEpochTargetsRenderSensibly) {
  // Either the local conversion or the UTC fallback: always a complete text.
  const std::string text = local_time_text(-3600);
  EXPECT_EQ(text.size(), std::string("1969-12-31T23:00:00+00:00").size()) << text;
  EXPECT_EQ(text.substr(0, 4), "1969");
}

TEST(Clock, UtcStamp) {
  EXPECT_EQ(format_utc_stamp(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_utc_stamp(1766198028), "2025-12-20T02:33:48Z");
  // The current time is unknown here, so only the length is checked: 19 characters and the Z.
  EXPECT_EQ(utc_stamp().size(), 20u);
}

}  // namespace
}  // namespace lark
