/*
 * Checks how due alarms move from an agent's pulse file into its spool and are then taken out of
 * both the cached list and the file. Most tests create alarms in a temporary home, load the file
 * into a cache vector, run a drain and compare what is left in cache, file, spool and captured
 * error output. Firing and recording are also run as separate steps, with the fired alarms that
 * the file still holds carried between them. The real clock is used, so epochs are set relative to
 * a reading taken in the test, and future alarms lie at least 60 seconds ahead to stay undue
 * during a run.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "store/aviary.h"
#include "runtime/clock.h"
#include "runtime/output.h"
#include "store/perch_path.h"
#include "store/spool.h"
#include "listener/alarm_fire.h"
#include "store/pulse_file.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "support/test_support.h"

namespace lark {
namespace {

using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TempHome;
using testing::write_text;

using testing::must;

// Peeks rather than drains, so the messages stay in the spool and a test can still call
// drain_messages or count them again later. A wrong sender is reported but does not stop the
// collection.
std::vector<std::string> spooled_bodies(std::string_view agent) {
  std::vector<std::string> bodies;
  for (const SpoolMessage& m : must(peek_undelivered(agent))) {
    EXPECT_EQ(m.from_id, agent) << "a fired alarm is sent by the agent itself";
    bodies.push_back(m.body);
  }
  return bodies;
}

// The body of an alarm fired at some second in [from, to]: the fire time is not known exactly.
bool is_fired_body(const std::string& body, const AlarmEntry& alarm, std::int64_t from,
                   std::int64_t to) {
  // Both ends are included: from 100 to 102 builds three candidate texts. The whole text is
  // compared, so target time, fire time and message must all match. If `to` is before `from`,
  // nothing is tried and the result is false.
  for (std::int64_t t = from; t <= to; ++t) {
    if (body == timed_pulse_text(local_time_text(alarm.epoch), local_time_text(t), alarm.message)) {
      return true;
    }
  }
  return false;
}

// Each line keeps its newline, which lets callers check that the last one was ended. "a\nb" gives
// "a\n" and "b", "a\n" gives one line with no empty one after it, and empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

TEST(AlarmFire, ThreeAlarmExampleFiresDueOnesInFileOrder) {
  TempHome home;
  // Tracing is switched off explicitly, because a value inherited from the shell that runs the
  // tests would add lines to the error output expected to be empty below.
  ScopedEnv trace("VASK_TRACE", std::nullopt);
  const std::int64_t now = now_secs();
  const auto path = pulse_file_path("agent");
  EXPECT_TRUE(create_alarm("agent", now - 10, "first").ok());
  EXPECT_TRUE(create_alarm("agent", now + 100, "later").ok());
  EXPECT_TRUE(create_alarm("agent", now - 1, "third").ok());
  std::vector<AlarmEntry> cache = load_pulse_file(path).entries;
  ASSERT_EQ(cache.size(), 3u);

  OutputCapture capture;
  std::optional<std::int64_t> mtime;
  EXPECT_EQ(drain_due_into_cache(cache, "agent", path, mtime), 2u);
  // Read after the drain, so together with `now` it brackets the second in which the alarms fired,
  // even if the clock ticked over in between.
  const std::int64_t after = now_secs();

  const std::vector<AlarmEntry> left = {{"later", now + 100}};
  EXPECT_EQ(cache, left);
  // The expected JSON is spelled out instead of built with pulse_file_text, so a change to the
  // layout, the keys or the missing final newline shows up here.
  EXPECT_EQ(read_text(path), "[\n  {\n    \"epoch\": " + std::to_string(now + 100) +
                                 ",\n    \"message\": \"later\"\n  }\n]");
  // `mtime` went in empty and must come back as the time of the file after the drain's own
  // rewrite, not of the version the cache was loaded from.
  EXPECT_EQ(mtime, platform::modification_time_ns(path));
  EXPECT_EQ(capture.err(), "");

  const auto bodies = spooled_bodies("agent");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_TRUE(is_fired_body(bodies[0], {"first", now - 10}, now, after)) << bodies[0];
  EXPECT_TRUE(is_fired_body(bodies[1], {"third", now - 1}, now, after)) << bodies[1];
  // Draining has to come after the peek above. It returns the same bodies, each with a reply
  // header line in front naming the sender.
  const auto drained = must(drain_messages("agent"));
  ASSERT_EQ(drained.size(), 2u);
  EXPECT_EQ(drained[0], "__REPLY_TO__:agent\n" + bodies[0]);
}

TEST(AlarmFire, AllDueEmptiesCacheAndFile) {
  TempHome home;
  const std::int64_t now = now_secs();
  const auto path = pulse_file_path("agent");
  // An alarm set for the current second is already due: the comparison includes equality. Zero and
  // negative epochs, used next, are ordinary past times and not markers for "no time".
  EXPECT_TRUE(create_alarm("agent", now, "exactly now").ok());
  EXPECT_TRUE(create_alarm("agent", -86400, "before 1970").ok());
  EXPECT_TRUE(create_alarm("agent", 0, "at the epoch").ok());
  std::vector<AlarmEntry> cache = load_pulse_file(path).entries;
  EXPECT_EQ(drain_due_into_cache(cache, "agent", path), 3u);
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(read_text(path), "[]");

  const auto bodies = spooled_bodies("agent");
  ASSERT_EQ(bodies.size(), 3u);
  // The offset must be numeric, so a machine running in UTC has to produce +00:00 and not Z.
  const std::regex time_text(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)");
  const std::pair<std::int64_t, std::string> targets[] = {
      {now, "exactly now"}, {-86400, "before 1970"}, {0, "at the epoch"}};
  // The spool order is the order in the file, not by epoch: `now` comes first although the other
  // two targets are decades older.
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(targets[i].second);
    const std::string target = local_time_text(targets[i].first);
    EXPECT_TRUE(std::regex_match(target, time_text)) << target;
    // rfind with start position 0 can only match at the very beginning, which makes it a prefix
    // test. The fire time after "fired=" is left unchecked, since its exact second is unknown.
    EXPECT_EQ(bodies[i].rfind("TIMED PULSE (target=" + target + "; fired=", 0), 0u) << bodies[i];
    EXPECT_TRUE(bodies[i].ends_with("): " + targets[i].second)) << bodies[i];
  }
}

TEST(AlarmFire, FutureOnlyLeavesCacheAndFileAlone) {
  TempHome home;
  const auto path = pulse_file_path("agent");
  EXPECT_TRUE(create_alarm("agent", now_secs() + 100, "soon").ok());
  EXPECT_TRUE(create_alarm("agent", now_secs() + 200, "later").ok());
  const std::string before = read_text(path);
  const auto mtime_before = platform::modification_time_ns(path);
  std::vector<AlarmEntry> cache = load_pulse_file(path).entries;
  const std::vector<AlarmEntry> cache_before = cache;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a rewrite would move the time

  EXPECT_EQ(drain_due_into_cache(cache, "agent", path), 0u);
  EXPECT_EQ(cache, cache_before);
  EXPECT_EQ(read_text(path), before) << "still with its \"purpose\" keys: never rewritten";
  EXPECT_EQ(platform::modification_time_ns(path), mtime_before);
  // With nothing due, the spool database must not even be created.
  EXPECT_FALSE(std::filesystem::exists(perch_path("agent") / "spool.db"));
}

TEST(AlarmFire, EmptyCacheTracesTwoLinesAndTouchesNothing) {
  TempHome home;
  ScopedEnv trace("VASK_TRACE", "1");
  const auto path = pulse_file_path("agent");
  // An empty cache ends the pass before the clock is read, which is why the expected trace has no
  // now_secs() line. The pulse file is not created either.
  std::vector<AlarmEntry> cache;
  OutputCapture capture;
  EXPECT_EQ(drain_due_into_cache(cache, "agent", path), 0u);
  EXPECT_EQ(capture.err(),
            "[DRAIN-DEBUG] called with 0 entries\n"
            "[DRAIN-DEBUG] cache empty, returning early\n");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(AlarmFire, TraceLinesOfAPass) {
  TempHome home;
  ScopedEnv trace("VASK_TRACE", "yes");
  const std::int64_t now = now_secs();
  const auto path = pulse_file_path("agent");
  // One message with a quote, a backslash, a newline, a tab and a control byte, to show the two
  // ways the trace prints it: escaped in the entry list, raw in the [FIRE] line.
  const std::string awkward = "say \"hi\"\\\n\tnow\x01";
  EXPECT_TRUE(create_alarm("agent", now - 1, awkward).ok());
  EXPECT_TRUE(create_alarm("agent", now + 100, "later").ok());
  std::vector<AlarmEntry> cache = load_pulse_file(path).entries;

  OutputCapture capture;
  EXPECT_EQ(drain_due_into_cache(cache, "agent", path), 1u);
  const std::string err = capture.err();

  // The drain's own clock reading is the only free field: take it from the output.
  const std::string marker = "[DRAIN-DEBUG] now_secs()=";
  const std::size_t at = err.find(marker);
  ASSERT_NE(at, std::string::npos) << err;
  // stoll stops at the first character that is not a digit, here the comma after the number, so
  // the rest of the output does no harm.
  const std::int64_t drain_now = std::stoll(err.substr(at + marker.size()));
  EXPECT_GE(drain_now, now);
  // The raw string piece closes the first entry and opens the bracket of the second. The [FIRE]
  // line carries the message unescaped, so its newline splits that record over two output lines.
  const std::string expected =
      "[DRAIN-DEBUG] called with 2 entries\n"
      "[DRAIN-DEBUG] now_secs()=" + std::to_string(drain_now) + ", entries: [(" +
      std::to_string(now - 1) + R"(, "say \"hi\"\\\n\tnow\u{1}"), ()" + std::to_string(now + 100) +
      ", \"later\")]\n"
      "[FIRE] epoch=" + std::to_string(now - 1) + " target=" + local_time_text(now - 1) +
      " message=" + awkward + "\n"
      "[FIRE] spooled to agent\n"
      "[DRAIN-DEBUG] fired=1, remaining=1\n";
  EXPECT_EQ(err, expected);
  EXPECT_EQ(capture.out(), "");
}

TEST(AlarmFire, DebugEntryListEscapes) {
  struct Case {
    const char* name;
    // A std::string because one case contains a zero byte, which would cut a plain C string short.
    std::string message;
    std::string listed;
  };
  const Case cases[] = {
      {"plain", "wake", R"([(7, "wake")])"},
      {"quote and backslash", "a \"b\" \\c", R"([(7, "a \"b\" \\c")])"},
      {"named controls", std::string("\n\r\t") + '\0', R"([(7, "\n\r\t\0")])"},
      {"other controls", "\x1b\x7f", R"([(7, "\u{1b}\u{7f}")])"},
      {"C1 control", "x\xc2\x85y", R"([(7, "x\u{85}y")])"},
      {"other non-ASCII kept", "caf\xc3\xa9 \xc2\xa0", "[(7, \"caf\xc3\xa9 \xc2\xa0\")]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The entry holds the message first, but the list prints the epoch first: {"wake", 7} becomes
    // (7, "wake").
    EXPECT_EQ(debug_entry_list({{c.message, 7}}), c.listed);
  }
  EXPECT_EQ(debug_entry_list({{"a", -1}, {"b", 2}}), R"([(-1, "a"), (2, "b")])");
}

TEST(AlarmFire, TracingOffSuccessfulFireIsSilent) {
  // An empty value and "0" count as off just like an unset variable, while the trace tests above
  // turn it on with "1" and "yes".
  const std::pair<std::optional<std::string>, const char*> settings[] = {
      {std::nullopt, "unset"}, {"", "empty"}, {"0", "zero"}};
  for (const auto& [value, name] : settings) {
    SCOPED_TRACE(name);
    // A new home for each setting; with a shared one the spool would still hold the earlier
    // messages and the count of one below would fail.
    TempHome home;
    ScopedEnv trace("VASK_TRACE", value);
    const auto path = pulse_file_path("agent");
    EXPECT_TRUE(create_alarm("agent", now_secs() - 1, "quiet").ok());
    std::vector<AlarmEntry> cache = load_pulse_file(path).entries;
    OutputCapture capture;
    EXPECT_EQ(drain_due_into_cache(cache, "agent", path), 1u);
    EXPECT_EQ(capture.err(), "");
    EXPECT_EQ(spooled_bodies("agent").size(), 1u);
  }
}

TEST(AlarmFire, BlockedPerchReportsEachAlarmAndGoesOn) {
  TempHome home;
  ScopedEnv trace("VASK_TRACE", std::nullopt);
  // The plain file takes the name the perch folder needs, so each spool write for this agent fails
  // with an error status.
  write_text(aviary_dir() / "agent", "a plain file where the perch should be");
  const auto path = pulse_file_path("agent");
  EXPECT_TRUE(create_alarm("agent", now_secs() - 2, "one").ok());
  EXPECT_TRUE(create_alarm("agent", now_secs() - 1, "two").ok());
  std::vector<AlarmEntry> cache = load_pulse_file(path).entries;

  OutputCapture capture;
  EXPECT_EQ(drain_due_into_cache(cache, "agent", path), 2u);
  EXPECT_TRUE(cache.empty()) << "a failed alarm is still taken out";
  EXPECT_EQ(read_text(path), "[]");
  const auto lines = lines_of(capture.err());
  ASSERT_EQ(lines.size(), 2u) << capture.err();
  // The expected error text comes from a direct enqueue that hits the same obstacle, which keeps
  // system-dependent wording out of the test.
  const Status direct = enqueue_message("agent", "agent", "probe");
  ASSERT_FALSE(direct.ok());
  for (const std::string& line : lines) {
    EXPECT_EQ(line, "[FIRE-ERROR] spool write failed for agent: " + direct.message() + "\n");
  }
}

TEST(AlarmFire, FatalErrorInsideSpoolWriteIsAPanicLine) {
  TempHome home;
  ScopedEnv trace("VASK_TRACE", std::nullopt);
  TempDir blocker;
  // No directory can be created beneath a plain file, so a VASK_HOME that points below this one
  // makes the spool write throw instead of returning a status.
  write_text(blocker / "plain", "not a directory");
  ScopedEnv unusable_home("VASK_HOME",
                          platform::path_to_text_lossy(blocker.path() / "plain" / "home"));
  const std::int64_t now = now_secs();
  // The entries are written by hand and passed to fire_due_entries, which takes no pulse file,
  // because nothing can be stored under the unusable home.
  const std::vector<AlarmEntry> entries = {{"one", now - 1}, {"future", now + 100}, {"two", now}};

  OutputCapture capture;
  const FireOutcome outcome = fire_due_entries(entries, "agent");
  // The count covers alarms taken as due, not messages delivered: both writes failed and it is
  // still 2. A line for each alarm shows that the first failure did not stop the second.
  EXPECT_EQ(outcome.fired_count, 2u);
  EXPECT_EQ(outcome.fired, (std::vector<AlarmEntry>{{"one", now - 1}, {"two", now}}));
  EXPECT_EQ(outcome.remaining, (std::vector<AlarmEntry>{{"future", now + 100}}));
  const auto lines = lines_of(capture.err());
  ASSERT_EQ(lines.size(), 2u) << capture.err();
  for (const std::string& line : lines) {
    EXPECT_EQ(line.rfind("[FIRE-PANIC] agent: Failed to create VASK_HOME directory: ", 0), 0u)
        << line;
    EXPECT_TRUE(line.ends_with("\n"));
  }
}

// The file is re-read under its lock when fired alarms are committed, so an alarm written by
// someone else after the cache was loaded stays (and fires on the next pass).
TEST(AlarmFire, AlarmAddedAfterReloadIsKeptAndFiredLater) {
  TempHome home;
  const std::int64_t now = now_secs();
  const auto path = pulse_file_path("agent");
  EXPECT_TRUE(create_alarm("agent", now - 5, "loaded").ok());
  std::vector<AlarmEntry> cache = load_pulse_file(path).entries;
  EXPECT_TRUE(create_alarm("agent", now - 1, "added due").ok());
  EXPECT_TRUE(create_alarm("agent", now + 100, "added future").ok());

  // "added due" is already due but not in the cache, so this pass fires only "loaded". The commit
  // then fills the cache from the file, and that is how the next pass gets to see it.
  EXPECT_EQ(drain_due_into_cache(cache, "agent", path), 1u);
  const std::vector<AlarmEntry> expected = {{"added due", now - 1}, {"added future", now + 100}};
  EXPECT_EQ(cache, expected);
  EXPECT_EQ(load_pulse_file(path).entries, expected);

  EXPECT_EQ(drain_due_into_cache(cache, "agent", path), 1u);
  EXPECT_EQ(cache, (std::vector<AlarmEntry>{{"added future", now + 100}}));
  const auto bodies = spooled_bodies("agent");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_TRUE(bodies[0].ends_with("): loaded"));
  EXPECT_TRUE(bodies[1].ends_with("): added due"));
}

// The rewrite fails (its ".tmp" path is a folder): each alarm still fires once, however often
// the file is read back into the cache, and the removal is written once the path is free.
TEST(AlarmFire, UnrecordedFireIsHiddenFromReloadsAndRetried) {
  TempHome home;
  const std::int64_t now = now_secs();
  const auto path = pulse_file_path("agent");
  ASSERT_TRUE(create_alarm("agent", now - 1, "due").ok());
  ASSERT_TRUE(create_alarm("agent", now + 100, "later").ok());
  const auto blocker = pulse_temp_path(path);
  // The child folder keeps the blocker from being empty, so a simple remove or a rename over it
  // cannot clear the way for the rewrite.
  std::filesystem::create_directories(blocker / "keep");

  UnrecordedFires unrecorded;
  std::optional<std::int64_t> mtime;
  std::vector<AlarmEntry> cache = load_pulse_file(path).entries;
  EXPECT_EQ(drain_due_into_cache(cache, "agent", path, mtime, unrecorded), 1u);
  EXPECT_EQ(unrecorded.alarms(), (std::vector<AlarmEntry>{{"due", now - 1}}));
  EXPECT_EQ(load_pulse_file(path).entries.size(), 2u) << "the file still holds the fired alarm";
  for (int pass = 0; pass < 3; ++pass) {
    cache = load_pulse_file(path).entries;  // what a reload of the unchanged file gives
    // Must run between the reload and the drain: the reloaded list again holds the due alarm, and
    // without this step each pass would send it once more.
    unrecorded.hide_from(cache);
    EXPECT_EQ(drain_due_into_cache(cache, "agent", path, mtime, unrecorded), 0u) << "pass " << pass;
  }
  EXPECT_EQ(spooled_bodies("agent").size(), 1u);

  std::filesystem::remove_all(blocker);
  // Nothing is due in the cache now, yet the drain still retries the pending removal. So a return
  // of 0 does not mean that the file was left alone.
  EXPECT_EQ(drain_due_into_cache(cache, "agent", path, mtime, unrecorded), 0u);
  EXPECT_TRUE(unrecorded.empty());
  EXPECT_EQ(load_pulse_file(path).entries, (std::vector<AlarmEntry>{{"later", now + 100}}));
  EXPECT_EQ(cache, (std::vector<AlarmEntry>{{"later", now + 100}}));
}

// A listener prints a fired alarm before it rewrites the pulse file: firing queues it and
// leaves the file alone; recording then takes it out, keeping what others added meanwhile.
TEST(AlarmFire, FiringLeavesTheFileUntilTheFiresAreRecorded) {
  TempHome home;
  const std::int64_t now = now_secs();
  const auto path = pulse_file_path("agent");
  ASSERT_TRUE(create_alarm("agent", now - 1, "due").ok());
  ASSERT_TRUE(create_alarm("agent", now + 100, "later").ok());
  std::vector<AlarmEntry> cache = load_pulse_file(path).entries;
  UnrecordedFires unrecorded;
  std::optional<std::int64_t> mtime;
  EXPECT_FALSE(record_fires(cache, path, mtime, unrecorded)) << "nothing to record yet";

  EXPECT_EQ(fire_due_from_cache(cache, "agent", unrecorded), 1u);
  EXPECT_EQ(spooled_bodies("agent").size(), 1u);
  EXPECT_EQ(cache, (std::vector<AlarmEntry>{{"later", now + 100}}));
  EXPECT_EQ(unrecorded.alarms(), (std::vector<AlarmEntry>{{"due", now - 1}}));
  // Between firing and recording, `unrecorded` is the only sign that the alarm in the file has
  // already been sent.
  EXPECT_EQ(load_pulse_file(path).entries.size(), 2u) << "the file is not touched by the fire";

  ASSERT_TRUE(create_alarm("agent", now + 200, "added meanwhile").ok());
  // Recording reads the file again instead of writing the cache over it. That keeps "added
  // meanwhile", which the cache had never seen, and brings it into the cache as well.
  EXPECT_TRUE(record_fires(cache, path, mtime, unrecorded));
  const std::vector<AlarmEntry> left{{"later", now + 100}, {"added meanwhile", now + 200}};
  EXPECT_EQ(load_pulse_file(path).entries, left);
  EXPECT_EQ(cache, left);
  EXPECT_EQ(mtime, platform::modification_time_ns(path));
  EXPECT_TRUE(unrecorded.empty());
  EXPECT_EQ(fire_due_from_cache(cache, "agent", unrecorded), 0u);
}

TEST(UnrecordedFires, HidesOneCopyPerRememberedAlarm) {
  UnrecordedFires unrecorded;
  unrecorded.add({{"a", 5}, {"b", 6}});
  // Going through the list, the first "a" and the "b" are hidden. Were the later "a" taken
  // instead, the result would be "a", "c" and not "c", "a".
  std::vector<AlarmEntry> entries = {{"a", 5}, {"c", 7}, {"a", 5}, {"b", 6}};
  unrecorded.hide_from(entries);
  // The second "a" was added by someone else after the first had fired: it stays.
  EXPECT_EQ(entries, (std::vector<AlarmEntry>{{"c", 7}, {"a", 5}}));
}

TEST(CommitFired, RemovesExactlyOneFileEntryPerFiredEntry) {
  struct Case {
    const char* name;
    std::vector<AlarmEntry> file;
    std::vector<AlarmEntry> fired;
    std::vector<AlarmEntry> left;
    // False when no fired entry matches anything in the file; the file must then keep its exact
    // bytes.
    bool rewritten;
  };
  const Case cases[] = {
      {"one of two duplicates", {{"a", 1}, {"a", 1}}, {{"a", 1}}, {{"a", 1}}, true},
      {"both duplicates", {{"a", 1}, {"b", 2}, {"a", 1}}, {{"a", 1}, {"a", 1}}, {{"b", 2}}, true},
      {"epoch and message must both match",
       {{"a", 1}, {"b", 1}, {"a", 2}},
       {{"b", 1}},
       {{"a", 1}, {"a", 2}},
       true},
      {"fired entry no longer in the file", {{"a", 1}}, {{"gone", 1}}, {{"a", 1}}, false},
      {"everything", {{"a", 1}, {"b", 2}}, {{"b", 2}, {"a", 1}}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const auto path = pulse_file_path("agent");
    // Cutting the opening bracket and putting "[0, " in front adds a number where an alarm object
    // belongs. A rewrite drops that element and a skipped rewrite keeps it, so the text shows
    // which one happened. `file` must not be empty, or the comma would have nothing after it.
    write_text(path, "[0, " + pulse_file_text(c.file).substr(1));  // plus one unusable element
    const std::string before = read_text(path);
    EXPECT_EQ(commit_fired(path, c.fired), c.left);
    if (c.rewritten) {
      EXPECT_EQ(read_text(path), pulse_file_text(c.left));
    } else {
      EXPECT_EQ(read_text(path), before);
    }
  }
}

TEST(CommitFired, StartupScanForm) {
  TempHome home;
  const std::int64_t now = now_secs();
  const auto path = pulse_file_path("agent");
  EXPECT_TRUE(create_alarm("agent", now - 3, "overdue").ok());
  EXPECT_TRUE(create_alarm("agent", now + 60, "pending").ok());
  const LoadedPulses loaded = load_pulse_file(path);
  // Firing comes before committing, since commit_fired needs the list of what fired. Its result
  // serves as the new cache and equals `remaining` here only because nobody else changed the file
  // in between.
  const FireOutcome outcome = fire_due_entries(loaded.entries, "agent");
  ASSERT_EQ(outcome.fired_count, 1u);
  const std::vector<AlarmEntry> cache = commit_fired(path, outcome.fired);
  EXPECT_EQ(cache, outcome.remaining);
  EXPECT_EQ(load_pulse_file(path).entries, cache);
  EXPECT_EQ(spooled_bodies("agent").size(), 1u);
}

}  // namespace
}  // namespace lark
