/*
 * Follows an agent's alarms through their JSON file, from the path it gets to the exact bytes in
 * it. create_alarm appends an element to whatever usable array is there, load_pulse_file filters
 * the elements down to message and epoch pairs, and rewrite_pulse_file writes such pairs back.
 * Cases that touch files first make a TempHome, because the path functions resolve against the
 * home in force when they are called. The last cases cover writers that compete for the lock file
 * beside the pulse file.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/aviary.h"
#include "runtime/clock.h"
#include "store/pulse_file.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "support/test_support.h"

namespace lark {
namespace {

using testing::read_text;
using testing::TempHome;
using testing::write_text;

TEST(PulseFile, PathIsAgentIdPlusJsonInPulsesDir) {
  TempHome home;
  const auto path = pulse_file_path("alpha-w3");
  EXPECT_EQ(path, home.home() / "pulses" / "alpha-w3.json");
  EXPECT_TRUE(std::filesystem::is_directory(home.home() / "pulses"));
  EXPECT_EQ(pulse_temp_path(path), home.home() / "pulses" / "alpha-w3.json.tmp");
  EXPECT_EQ(pulse_lock_path(path), home.home() / "pulses" / "alpha-w3.json.lock");
}

// A bare name has no parent folder, so the sibling is expected under "."; paths compare by their
// parts, and "./bare.json.tmp" does not equal "bare.json.tmp".
TEST(PulseFile, SiblingNamesWithoutParentOrName) {
  EXPECT_EQ(pulse_temp_path("bare.json"), std::filesystem::path(".") / "bare.json.tmp");
  EXPECT_EQ(pulse_lock_path("bare.json"), std::filesystem::path(".") / "bare.json.lock");
  // Joining an empty part leaves a trailing separator, so this path has a folder but an empty
  // filename, and the fallback name new_alarm.json is used.
  const std::filesystem::path dir_only = std::filesystem::path("some") / "";
  EXPECT_EQ(pulse_temp_path(dir_only).filename(), "new_alarm.json.tmp");
}

TEST(CreateAlarm, FirstAlarmWritesExactLayout) {
  TempHome home;
  EXPECT_TRUE(create_alarm("alpha", 1700000000, "wake up").ok());
  // The whole text is compared, so the indentation, the key order and the lack of a final newline
  // all count as part of the format. The message is also stored as the purpose.
  EXPECT_EQ(read_text(pulse_file_path("alpha")),
            "[\n"
            "  {\n"
            "    \"epoch\": 1700000000,\n"
            "    \"message\": \"wake up\",\n"
            "    \"purpose\": \"wake up\"\n"
            "  }\n"
            "]");
  EXPECT_FALSE(std::filesystem::exists(pulse_temp_path(pulse_file_path("alpha"))));
}

// What create_alarm makes of each possible starting file: unusable content counts as an empty
// array, and usable elements are kept exactly, whatever their shape.
TEST(CreateAlarm, StartingContentTable) {
  // The appended element is the last one in the array, hence no comma after it. Its epoch of -5
  // shows that a time long past is accepted and written as given.
  const std::string new_alarm =
      "  {\n"
      "    \"epoch\": -5,\n"
      "    \"message\": \"m\",\n"
      "    \"purpose\": \"m\"\n"
      "  }\n";
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file
    std::string after;
  };
  // In the last case the keys stay in the order zeta, epoch, message, so existing elements are
  // neither sorted nor reduced to the known fields when the file is written again.
  const Case cases[] = {
      {"no file", nullptr, "[\n" + new_alarm + "]"},
      {"empty array", "[]", "[\n" + new_alarm + "]"},
      {"invalid json", "[{\"epoch\": 1,", "[\n" + new_alarm + "]"},
      {"object instead of array", "{\"epoch\": 1, \"message\": \"x\"}", "[\n" + new_alarm + "]"},
      {"empty file", "", "[\n" + new_alarm + "]"},
      {"other elements kept in place",
       "[7, {\"zeta\": true, \"epoch\": 2, \"message\": \"old\"}, \"text\"]",
       "[\n"
       "  7,\n"
       "  {\n"
       "    \"zeta\": true,\n"
       "    \"epoch\": 2,\n"
       "    \"message\": \"old\"\n"
       "  },\n"
       "  \"text\",\n" +
           new_alarm + "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const auto path = pulse_file_path("agent");
    // pulse_file_path has already made the pulses folder, so the starting file can be written
    // straight away.
    if (c.before != nullptr) write_text(path, c.before);
    EXPECT_TRUE(create_alarm("agent", -5, "m").ok());
    EXPECT_EQ(read_text(path), c.after);
  }
}

TEST(LoadPulseFile, KeepsOnlyUsableAlarmsInOrder) {
  TempHome home;
  const auto path = pulse_file_path("agent");
  // An element needs an epoch written as an integer that fits 64 signed bits and a message that is
  // text. 1.0 and 1e3 are whole numbers but are dropped for their notation, and
  // 9223372036854775808, one above the maximum, is dropped rather than wrapped. For a repeated key
  // the last value decides: epoch 30 ends with text and stays, epoch 31 ends with null and goes.
  write_text(path, R"([
    {"epoch": 10, "message": "keep-1", "purpose": "x"},
    {"epoch": 1.5, "message": "fractional"},
    {"epoch": 1.0, "message": "float written as integer value"},
    {"epoch": 1e3, "message": "exponent"},
    {"epoch": "123", "message": "digits as string"},
    {"message": "no epoch"},
    {"epoch": 11},
    {"epoch": 12, "message": 12},
    {"epoch": 13, "message": null},
    {"epoch": 9223372036854775808, "message": "too large"},
    {"epoch": -9223372036854775809, "message": "too small"},
    42, "text", null, [1, "x"],
    {"epoch": -3, "message": "keep-negative"},
    {"epoch": 9223372036854775807, "message": "keep-max"},
    {"extra": {"a": 1}, "message": "keep-same-epoch-1", "epoch": 20},
    {"epoch": 20, "message": "keep-same-epoch-2"},
    {"epoch": 30, "message": 5, "message": "keep-last-of-a-repeated-key"},
    {"epoch": 31, "message": "a repeated key's last value is not text", "message": null},
    {"epoch": [32], "message": "epoch in an array"},
    {"epoch": 33, "deep": [[{"epoch": 1, "message": "nested, not an element"}]], "message": "keep-beside-nesting"}
  ])");
  const LoadedPulses loaded = load_pulse_file(path);
  // File order is kept, not time order: -3 stays behind 10, and both entries for epoch 20 survive.
  const std::vector<AlarmEntry> expected = {
      {"keep-1", 10},
      {"keep-negative", -3},
      {"keep-max", INT64_MAX},
      {"keep-same-epoch-1", 20},
      {"keep-same-epoch-2", 20},
      {"keep-last-of-a-repeated-key", 30},
      {"keep-beside-nesting", 33},
  };
  EXPECT_EQ(loaded.entries, expected);
  EXPECT_EQ(loaded.mtime_ns, platform::modification_time_ns(path));
  EXPECT_TRUE(loaded.mtime_ns.has_value());
}

TEST(LoadPulseFile, UnusableFilesGiveNoEntries) {
  struct Case {
    const char* name;
    const char* content;
  };
  // The "trailing garbage" case starts with an array that would be usable alone; anything after it
  // makes the whole file count as unusable.
  const Case cases[] = {
      {"not json", "hello"},
      {"object", "{\"epoch\": 1, \"message\": \"m\"}"},
      {"trailing garbage", "[{\"epoch\": 1, \"message\": \"m\"}] x"},
      {"two arrays", "[] []"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const auto path = pulse_file_path("agent");
    write_text(path, c.content);
    const LoadedPulses loaded = load_pulse_file(path);
    EXPECT_TRUE(loaded.entries.empty());
    // A modification time with no entries tells an unusable file from a missing one, which has
    // neither.
    EXPECT_TRUE(loaded.mtime_ns.has_value());
  }
  TempHome home;
  const LoadedPulses missing = load_pulse_file(pulse_file_path("nobody"));
  EXPECT_TRUE(missing.entries.empty());
  EXPECT_FALSE(missing.mtime_ns.has_value());
}

TEST(NextAlarmEpoch, OnlyStrictlyFutureEntriesCount) {
  // next_alarm_epoch is passed no time and reads the clock itself, so the entries are built around
  // a reading taken just before. In the last case now and now - 2 are out, and of +50, +7 and +9
  // the answer is +7.
  const std::int64_t now = now_secs();
  struct Case {
    const char* name;
    std::vector<AlarmEntry> entries;
    std::optional<std::int64_t> expected;
  };
  // The clock only moves forward while a case runs, which keeps every expectation true.
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"all due", {{"a", now - 5}, {"b", -1}}, std::nullopt},
      {"exactly now is due, not next", {{"a", now}}, std::nullopt},
      {"smallest future wins, not the first",
       {{"a", now + 50}, {"b", now}, {"c", now + 7}, {"d", now - 2}, {"e", now + 9}},
       now + 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(next_alarm_epoch(c.entries), c.expected);
  }
}

TEST(RewritePulseFile, ExactBytesAndPurposeDropped) {
  TempHome home;
  const auto path = pulse_file_path("agent");
  EXPECT_TRUE(create_alarm("agent", 5, "first").ok());
  EXPECT_TRUE(create_alarm("agent", 6, "second").ok());
  rewrite_pulse_file(path, load_pulse_file(path).entries);
  EXPECT_EQ(read_text(path),
            "[\n"
            "  {\n"
            "    \"epoch\": 5,\n"
            "    \"message\": \"first\"\n"
            "  },\n"
            "  {\n"
            "    \"epoch\": 6,\n"
            "    \"message\": \"second\"\n"
            "  }\n"
            "]");
  // An empty list leaves a file holding "[]" on one line; the file is not removed.
  rewrite_pulse_file(path, {});
  EXPECT_EQ(read_text(path), "[]");
  EXPECT_FALSE(std::filesystem::exists(pulse_temp_path(path)));
}

TEST(PulseFile, AwkwardTextSurvivesCreateLoadRewrite) {
  TempHome home;
  // Covers what JSON must escape (quote, backslash, newline, tab, a control character), what it
  // may leave alone (the slash), and UTF-8 characters of two, three and four bytes.
  const std::string text = "say \"hi\" \\ back\\slash\nline two\ttab \x01 caf\xc3\xa9 \xe2\x9c\x93 "
                           "\xf0\x9f\x90\xa6 /slash";
  const auto path = pulse_file_path("agent");
  EXPECT_TRUE(create_alarm("agent", 42, text).ok());
  const std::string raw = read_text(path);
  EXPECT_NE(raw.find(R"(say \"hi\" \\ back\\slash\nline two\ttab \u0001 caf)"), std::string::npos)
      << raw;
  EXPECT_NE(raw.find("caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x90\xa6 /slash"), std::string::npos)
      << "non-ASCII is written as UTF-8, not escaped: " << raw;

  const std::vector<AlarmEntry> expected = {{text, 42}};
  EXPECT_EQ(load_pulse_file(path).entries, expected);
  rewrite_pulse_file(path, load_pulse_file(path).entries);
  // The second load shows that the rewrite escapes the text without loss too, not just
  // create_alarm.
  EXPECT_EQ(load_pulse_file(path).entries, expected);
}

TEST(CreateAlarm, TextThatIsNotUtf8LeavesFileUntouched) {
  TempHome home;
  const auto path = pulse_file_path("agent");
  EXPECT_TRUE(create_alarm("agent", 1, "ok").ok());
  const std::string before = read_text(path);
  // The byte 0xFF occurs nowhere in valid UTF-8. The space after it ends the hex escape, which
  // would otherwise take in the "b" of "byte".
  const Status refused = create_alarm("agent", 2, "bad \xff byte");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "alarm text is not valid UTF-8");
  EXPECT_EQ(read_text(path), before);
}

TEST(CreateAlarm, WaitsForTheWriterLock) {
  TempHome home;
  const auto path = pulse_file_path("agent");
  auto lock = lock_pulse_file(path);
  ASSERT_TRUE(lock.has_value());
  // The async policy forces a real thread; a deferred call would not start until get().
  auto writer = std::async(std::launch::async, [] { (void)create_alarm("agent", 1, "late"); });
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "create_alarm went ahead while another writer held the lock";
  // A timeout alone could also mean a slow thread, so the absence of the file is checked as well
  // while the lock is still held.
  EXPECT_FALSE(std::filesystem::exists(path));
  // The lock must go before get(), which would otherwise wait for a writer that is itself waiting
  // for this lock.
  lock.reset();
  writer.get();
  const std::vector<AlarmEntry> expected = {{"late", 1}};
  EXPECT_EQ(load_pulse_file(path).entries, expected);
}

TEST(CreateAlarm, ConcurrentWritersLoseNothing) {
  TempHome home;
  constexpr int kThreads = 6;
  constexpr int kEach = 25;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        // Each call reads the file, adds one element and replaces it, so without the lock two
        // writers could start from the same content and one alarm would vanish. Epochs repeat
        // across threads, but the messages, "w0-0" to "w5-24", are unique.
        EXPECT_TRUE(create_alarm("agent", 1000 + i, "w" + std::to_string(t) + "-" + std::to_string(i)).ok());
      }
    });
  }
  for (auto& w : writers) w.join();
  std::set<std::string> seen;
  for (const AlarmEntry& e : load_pulse_file(pulse_file_path("agent")).entries) {
    EXPECT_TRUE(seen.insert(e.message).second) << "duplicate " << e.message;
  }
  // With duplicates ruled out above, 6 * 25 = 150 distinct messages mean that no write was lost.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace lark
