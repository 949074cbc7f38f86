/*
 * Checks the info.json record as text, as a typed value and as a file on disk. The tests start
 * from two matching forms of one record, the struct from full_record and the text kFullRecord, and
 * change one thing at a time. The typed read through parse_info is strict, whereas
 * read_listener_pid needs little more than a usable pid, and mark_info_busy rewrites only what the
 * typed read accepts. The last tests cover the start stamp and its zone label, under time zones
 * set for the purpose.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "runtime/clock.h"
#include "store/info_record.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace lark {
namespace {

using testing::read_text;
using testing::write_text;

// Every key of the record, in table order, with the optional ones present.
constexpr const char* kFullRecord =
    R"({"lark_id":"alpha","started":"2026-03-01 09:15:00 PT","mode":"msg","pid":4242,)"
    R"("session_id":"s-1","state":"live","parent_pid":77,"parent_id":"p","agent_id":"a",)"
    R"("cwd":"C:/work/repo","project_history":[{"name":"repo","branch":"main",)"
    R"("first_seen":"2026-03-01T17:15:00Z","last_seen":"2026-03-02T08:00:00Z"}]})";

// Must agree with kFullRecord field by field, since the first test compares the two in both
// directions. It returns a fresh value, so a test can change its copy freely.
InfoJson full_record() {
  InfoJson info;
  info.lark_id = "alpha";
  info.started = "2026-03-01 09:15:00 PT";
  info.mode = "msg";
  info.pid = PidValue::number(4242);
  info.session_id = "s-1";
  info.state = PerchState::Live;
  info.parent_pid = 77;
  info.parent_id = "p";
  info.agent_id = "a";
  info.cwd = "C:/work/repo";
  info.project_history = {{"repo", "main", "2026-03-01T17:15:00Z", "2026-03-02T08:00:00Z"}};
  return info;
}

// The six required keys only, with the given JSON text as the pid.
std::string required_only(std::string_view pid_json) {
  // The pid goes in as raw JSON, so a text pid has to bring its own quotes. That lets the pid
  // tests insert values of any JSON type.
  return R"({"lark_id":"alpha","started":"2026-03-01 09:15:00 PT","mode":"msg","pid":)" +
         std::string(pid_json) + R"(,"session_id":"s-1","state":"listener"})";
}

TEST(InfoRecord, SerialisesCompactInTableOrderAndReadsBack) {
  auto text = serialize_info(full_record());
  ASSERT_TRUE(text) << text.message();
  // Comparing the exact text also fixes the key order and the absence of white space, which
  // reading it back would not reveal.
  EXPECT_EQ(*text, kFullRecord);
  auto back = parse_info(*text);
  ASSERT_TRUE(back) << back.message();
  EXPECT_EQ(*back, full_record());
}

TEST(InfoRecord, AbsentOptionalsAndEmptyHistoryLeaveSixKeys) {
  // An unset optional and an empty history leave their keys out altogether; they are not written
  // as null or as an empty list.
  InfoJson info = full_record();
  info.state = PerchState::Listener;
  info.parent_pid.reset();
  info.parent_id.reset();
  info.agent_id.reset();
  info.cwd.reset();
  info.project_history.clear();
  EXPECT_EQ(serialize_info(info).value(), required_only("4242"));
  info.pid = PidValue::text(kBusyPid);
  EXPECT_EQ(serialize_info(info).value(), required_only(R"("BUSY")"));
}

TEST(InfoRecord, TextThatIsNotUtf8CannotBeSerialised) {
  InfoJson info = full_record();
  // The byte 0xff cannot occur in UTF-8, so the record has no JSON form. The error comes back in
  // the result, not as an exception.
  info.cwd = std::string("C:/bad\xff");
  EXPECT_FALSE(serialize_info(info));
}

TEST(InfoRecord, PidValueIsToldApartByJsonType) {
  struct Case {
    const char* pid;
    // A number must be a whole one from 0 to 4294967295, the largest 32-bit value; one more is
    // refused instead of being cut. 42.0 fails although its value is whole, because it is written
    // as a fraction. Any string counts as text, even an empty one.
    std::optional<PidValue> expected;  // nothing: the read fails
  } cases[] = {
      {"0", PidValue::number(0)},
      {"4294967295", PidValue::number(4294967295u)},
      {R"("BUSY")", PidValue::text("BUSY")},
      {R"("")", PidValue::text("")},
      {"-1", std::nullopt},
      {"4294967296", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"42.0", std::nullopt},
      {"1.5", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[42]", std::nullopt},
      {R"({"n":42})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    auto info = parse_info(required_only(c.pid));
    if (c.expected) {
      ASSERT_TRUE(info) << info.message();
      EXPECT_EQ(info->pid, *c.expected);
    } else {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.message(), "data did not match any variant of untagged enum PidValue");
    }
  }
}

TEST(InfoRecord, SevenStatesByTheirExactNames) {
  const std::vector<std::pair<PerchState, std::string>> states = {
      {PerchState::Listener, "listener"}, {PerchState::Capsule, "capsule"},
      {PerchState::Live, "live"},         {PerchState::Psyche, "psyche"},
      {PerchState::Spine, "spine"},       {PerchState::Touch, "touch"},
      {PerchState::Working, "working"}};
  for (const auto& [state, name] : states) {
    SCOPED_TRACE(name);
    InfoJson info = full_record();
    info.state = state;
    const std::string text = serialize_info(info).value();
    // The search text has no blank after the colon, so it relies on the compact form.
    EXPECT_NE(text.find(R"("state":")" + name + '"'), std::string::npos) << text;
    EXPECT_EQ(parse_info(text).value().state, state);
  }
}

TEST(InfoRecord, TypedReadRejects) {
  struct Case {
    const char* label;
    std::string text;
    const char* message_part;
  };
  const std::string good = kFullRecord;
  // Changes the first match only and works on a copy, so the cases do not affect each other. If
  // the text is not found, replace throws as well, so a case cannot pass with an unchanged record.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // Each case breaks one thing, and the message must name it. For the null history the old list is
  // moved to an unknown key x, which is ignored, so null is the only error left. Repeated keys are
  // refused even when the key itself is unknown.
  const std::vector<Case> cases = {
      {"only a pid", R"({"pid":4242})", "missing field `lark_id`"},
      {"state spelled Live", with(R"("live")", R"("Live")"), "unknown variant `Live`"},
      {"state not a string", with(R"("live")", "3"), "state"},
      {"history entry without branch", with(R"("branch":"main",)", ""), "missing field `branch`"},
      {"history entry not an object", with(R"([{"name")", R"(["repo",{"name")"), "project_history"},
      {"history null", with(R"("project_history":[)", R"("project_history":null,"x":[)"),
       "project_history"},
      {"pid given twice", with(R"("pid":4242,)", R"("pid":4242,"pid":4243,)"), "duplicate field `pid`"},
      {"unknown key given twice",
       with(R"("mode":"msg",)", R"("mode":"msg","extra":1,"extra":2,)"), "duplicate field `extra`"},
      {"history key given twice", with(R"("branch":"main",)", R"("branch":"main","branch":"x",)"),
       "duplicate field `branch`"},
      {"parent_pid negative", with(R"("parent_pid":77)", R"("parent_pid":-1)"), "parent_pid"},
      {"parent_pid too large", with(R"("parent_pid":77)", R"("parent_pid":4294967296)"), "parent_pid"},
      {"cwd a number", with(R"("cwd":"C:/work/repo")", R"("cwd":5)"), "cwd"},
      {"lark_id a number", with(R"("lark_id":"alpha")", R"("lark_id":1)"), "lark_id"},
      {"not an object", "[]", "info.json"},
      {"not JSON", "{\"lark_id\":", "parse error"},
      {"trailing garbage", good + "x", "parse error"},
      {"invalid UTF-8", with("alpha", "alp\xff"), "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto info = parse_info(c.text);
    ASSERT_FALSE(info) << c.text;
    EXPECT_NE(info.message().find(c.message_part), std::string::npos) << info.message();
  }
}

TEST(InfoRecord, TypedReadAcceptsNullOptionalsAndIgnoresUnknownKeys) {
  // Null in an optional field means the same as leaving it out. Unknown keys are skipped both in
  // the record and in a history entry, and an empty branch is accepted where a missing one is not.
  const std::string text =
      R"({"future":{"deep":[1,2]},"lark_id":"alpha","started":"2026-03-01 09:15:00 PT",)"
      R"("mode":"msg","pid":4242,"session_id":"s-1","state":"listener","parent_pid":null,)"
      R"("parent_id":null,"agent_id":null,"cwd":null,"project_history":[{"name":"repo",)"
      R"("branch":"","first_seen":"f","last_seen":"l","note":"ignored"}]})";
  auto info = parse_info(text);
  ASSERT_TRUE(info) << info.message();
  EXPECT_EQ(info->parent_pid, std::nullopt);
  EXPECT_EQ(info->parent_id, std::nullopt);
  EXPECT_EQ(info->agent_id, std::nullopt);
  EXPECT_EQ(info->cwd, std::nullopt);
  ASSERT_EQ(info->project_history.size(), 1u);
  EXPECT_EQ(info->project_history[0], (ProjectHistoryEntry{"repo", "", "f", "l"}));
}

TEST(InfoRecord, NewRecordStartsNowWithNumberPidAndNoHistory) {
  const InfoJson info =
      new_info_record("alpha", "msg", 4242, "s-1", PerchState::Live, 77, std::string("C:/w"));
  EXPECT_EQ(info.lark_id, "alpha");
  EXPECT_EQ(info.mode, "msg");
  EXPECT_EQ(info.pid, PidValue::number(4242));
  EXPECT_EQ(info.session_id, "s-1");
  EXPECT_EQ(info.state, PerchState::Live);
  EXPECT_EQ(info.parent_pid, 77u);
  EXPECT_EQ(info.cwd, "C:/w");
  EXPECT_EQ(info.parent_id, std::nullopt);
  EXPECT_EQ(info.agent_id, std::nullopt);
  EXPECT_TRUE(info.project_history.empty());
  // The time is that of the run, so only its form is checked. All three labels are allowed because
  // the label depends on the zone of the machine.
  EXPECT_TRUE(std::regex_match(info.started,
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (PST|PDT|PT))")))
      << info.started;
  EXPECT_EQ(minimal_info_text(4242), R"({"pid":4242})");
}

TEST(InfoRecord, ReadListenerPid) {
  struct Case {
    const char* label;
    std::optional<std::string> content;  // nothing: no file
    std::optional<std::uint32_t> expected;
  };
  // This read is looser than parse_info: no other key is needed, and a number above 32 bits is cut
  // instead of refused. 4294967298 is 2^32 + 2 and gives 2, while the largest 64-bit value keeps
  // 32 one bits. A busy record yields no pid, just like a missing file.
  const std::vector<Case> cases = {
      {"minimal document", R"({"pid":4242})", 4242},
      {"full record", kFullRecord, 4242},
      {"busy", required_only(R"("BUSY")"), std::nullopt},
      {"negative", R"({"pid":-1})", std::nullopt},
      {"fraction", R"({"pid":42.5})", std::nullopt},
      {"above 32 bits is cut to its low bits", R"({"pid":4294967298})", 2},
      {"largest 64-bit value", R"({"pid":18446744073709551615})", 4294967295u},
      {"beyond 64 bits", R"({"pid":18446744073709551616})", std::nullopt},
      {"no pid key", R"({"lark_id":"alpha"})", std::nullopt},
      {"not an object", "[4242]", std::nullopt},
      {"not JSON", "pid=4242", std::nullopt},
      {"empty file", "", std::nullopt},
      {"no file", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir perch("lark-perch");
    if (c.content) write_text(perch / "info.json", *c.content);
    EXPECT_EQ(read_listener_pid(perch.path()), c.expected);
  }
}

TEST(InfoRecord, MarkBusyRewritesTypedRecordsOnly) {
  struct Case {
    const char* label;
    std::optional<std::string> before;
    std::optional<std::string> after;  // nothing: no file afterwards
  };
  // Built by the serialiser from the same record, so the expected text differs from kFullRecord in
  // the pid alone.
  const std::string busy_full = [] {
    InfoJson info = full_record();
    info.pid = PidValue::text("BUSY");
    return serialize_info(info).value();
  }();
  // The file is read into the typed record and written out again, which is why an unknown key
  // disappears and the keys return to table order. Whatever the typed read refuses must stay byte
  // for byte as it was, and a missing file must not be created.
  const std::vector<Case> cases = {
      {"full record", kFullRecord, busy_full},
      {"unknown key dropped, typed order restored",
       R"({"state":"listener","extra":[1],"session_id":"s-1","pid":4242,"mode":"msg",)"
       R"("started":"2026-03-01 09:15:00 PT","lark_id":"alpha"})",
       required_only(R"("BUSY")")},
      {"already busy", required_only(R"("BUSY")"), required_only(R"("BUSY")")},
      {"minimal document stays", R"({"pid":4242})", R"({"pid":4242})"},
      {"history entry without branch stays",
       R"({"lark_id":"a","started":"s","mode":"msg","pid":1,"session_id":"x","state":"live",)"
       R"("project_history":[{"name":"repo","first_seen":"f","last_seen":"l"}]})",
       R"({"lark_id":"a","started":"s","mode":"msg","pid":1,"session_id":"x","state":"live",)"
       R"("project_history":[{"name":"repo","first_seen":"f","last_seen":"l"}]})"},
      {"not JSON stays", "{broken", "{broken"},
      {"no file is not created", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir perch("lark-perch");
    const auto path = perch / "info.json";
    if (c.before) write_text(path, *c.before);
    mark_info_busy(path);
    if (c.after) {
      EXPECT_EQ(read_text(path), *c.after);
    } else {
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
}

TEST(InfoRecord, FallbackSessionIdIsNanosecondsAndPid) {
  // The id holds the time of its making, so a clock reading on each side gives the range it must
  // fall in.
  const std::uint64_t before = epoch_nanos();
  const std::string id = fallback_session_id();
  const std::uint64_t after = epoch_nanos();
  // The matches point into id, which therefore has to live as long as they are used.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(id, m, std::regex(R"((\d+)-(\d+))"))) << id;
  const std::uint64_t nanos = std::stoull(m[1].str());
  EXPECT_GE(nanos, before);
  EXPECT_LE(nanos, after);
  EXPECT_EQ(m[2].str(), std::to_string(platform::current_pid()));
}

TEST(StartedStamp, ZoneLabelFollowsTheOffsetOnly) {
  const platform::CivilTime t{2026, 3, 1, 9, 5, 7};
  struct Case {
    std::int64_t offset;
    const char* expected;
  } cases[] = {
      {-28800, "2026-03-01 09:05:07 PST"}, {-25200, "2026-03-01 09:05:07 PDT"},
      {3600, "2026-03-01 09:05:07 PT"},    {0, "2026-03-01 09:05:07 PT"},
      {-28799, "2026-03-01 09:05:07 PT"},  {25200, "2026-03-01 09:05:07 PT"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_started_stamp({t, c.offset}), c.expected) << "offset " << c.offset;
  }
}

// Points the C library at another time zone for one test and back again afterwards.
class ScopedTimeZone {
 public:
  // The variable is set while the member is built, before tzset runs in the body and makes the C
  // library read it.
  explicit ScopedTimeZone(std::string tz) : env_(std::in_place, "TZ", std::move(tz)) { ::tzset(); }
  ~ScopedTimeZone() {
    // The old value must be back before tzset reads it. Left to the normal end of the member, the
    // restore would come after this body, and the C library would keep the test's zone.
    env_.reset();
    ::tzset();
  }

 private:
  // Optional only so that the destructor can end it early.
  std::optional<testing::ScopedEnv> env_;
};

TEST(StartedStamp, MachineTimeZoneGivesTheLabel) {
  // The Windows runtime's local time does not follow TZ; the label rule itself is covered above.
  if (std::string(platform::executable_suffix()) != "") GTEST_SKIP() << "TZ is a POSIX setting";
  const std::int64_t winter = 1768478400;  // 2026-01-15T12:00:00Z
  const std::int64_t summer = 1784116800;  // 2026-07-15T12:00:00Z
  // Noon UTC less 8 hours is 04:00 PST in winter, and less 7 hours 05:00 PDT in summer. The other
  // zones show their own local time but are still labelled PT, as their offsets match neither
  // label.
  struct Case {
    const char* tz;
    std::int64_t at;
    const char* expected;
  } cases[] = {
      {"America/Los_Angeles", winter, "2026-01-15 04:00:00 PST"},
      {"America/Los_Angeles", summer, "2026-07-15 05:00:00 PDT"},
      {"UTC", winter, "2026-01-15 12:00:00 PT"},
      {"Europe/Berlin", winter, "2026-01-15 13:00:00 PT"},
      {"Europe/Berlin", summer, "2026-07-15 14:00:00 PT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    // Lives for one case only, so each zone is undone before the next is set.
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(format_started_stamp(local_stamp(c.at)), c.expected);
  }
}

}  // namespace
}  // namespace lark
