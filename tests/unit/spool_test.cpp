#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "store/aviary.h"
#include "runtime/clock.h"
#include "store/perch_path.h"
#include "store/spool.h"
#include "platform/fs.h"
#include "support/test_support.h"

namespace lark {
namespace {

using testing::read_text;
using testing::TempHome;
using testing::write_text;

using testing::must;

SqliteDb raw_open(const std::filesystem::path& file) {
  auto db = SqliteDb::open(file);
  if (!db) throw std::runtime_error(db.message());
  return std::move(db).value();
}

void exec_or_throw(SqliteDb& db, std::string_view sql) {
  if (Status s = db.exec(sql); !s) throw std::runtime_error(s.message() + " in " + std::string(sql));
}

// Every row of the table as text, for before/after comparisons.
std::vector<std::string> dump_rows(SqliteDb& db, std::string_view select) {
  auto stmt = db.prepare(select);
  if (!stmt) throw std::runtime_error(stmt.message());
  std::vector<std::string> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) throw std::runtime_error(more.message());
    if (!*more) break;
    rows.push_back(stmt->column_text(0));
  }
  return rows;
}

std::vector<std::string> column_names(SqliteDb& db) {
  return dump_rows(db, "SELECT name FROM pragma_table_info('messages') ORDER BY cid");
}

const std::vector<std::string> kAllColumns = {"id",          "from_id",   "body",    "created_at",
                                              "ttl_seconds", "delivered", "deferred"};

TEST(Spool, OpenInMissingPerchCreatesItAndAnEmptyTable) {
  TempHome home;
  const auto perch = aviary_dir() / "alpha" / "nested" / "alpha-w1";
  auto db = open_spool(perch);
  ASSERT_TRUE(db.ok()) << db.message();
  EXPECT_TRUE(std::filesystem::exists(perch / "spool.db"));
  EXPECT_EQ(column_names(*db), kAllColumns);
  EXPECT_EQ(dump_rows(*db, "SELECT COUNT(*) FROM messages"), std::vector<std::string>{"0"});
}

TEST(Spool, OldTableGainsDeliveredAndDeferredOnce) {
  TempHome home;
  const auto perch = perch_path("old");
  std::filesystem::create_directories(perch);
  {
    SqliteDb db = raw_open(perch / "spool.db");
    exec_or_throw(db,
                  "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                  "from_id TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, "
                  "ttl_seconds INTEGER NOT NULL DEFAULT 0);"
                  "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'one', 5), "
                  "('', 'two', 6);");
  }
  const char* kRows =
      "SELECT id || '|' || from_id || '|' || body || '|' || created_at || '|' || ttl_seconds "
      "|| '|' || delivered || '|' || deferred FROM messages ORDER BY id";
  const char* kSchema = "SELECT sql FROM sqlite_master WHERE name = 'messages'";
  std::vector<std::string> schema_after_first;
  {
    auto db = open_spool(perch);
    ASSERT_TRUE(db.ok()) << db.message();
    EXPECT_EQ(column_names(*db), kAllColumns);
    EXPECT_EQ(dump_rows(*db, kRows), (std::vector<std::string>{"1|a|one|5|0|0|0", "2||two|6|0|0|0"}));
    schema_after_first = dump_rows(*db, kSchema);
  }
  {
    auto db = open_spool(perch);
    ASSERT_TRUE(db.ok()) << db.message();
    EXPECT_EQ(dump_rows(*db, kSchema), schema_after_first);
    EXPECT_EQ(dump_rows(*db, kRows), (std::vector<std::string>{"1|a|one|5|0|0|0", "2||two|6|0|0|0"}));
  }
  auto drained = drain_messages("old");
  ASSERT_TRUE(drained.ok()) << drained.message();
  EXPECT_EQ(*drained, (std::vector<std::string>{"__REPLY_TO__:a\none", "two"}));
}

TEST(Spool, ReplyHeaderForms) {
  struct Case {
    const char* name;
    std::string from_id;
    std::string body;
    std::string drained;
  };
  const Case cases[] = {
      {"no sender: body alone", "", "plain body", "plain body"},
      {"sender: prefix, id, LF, body, no final LF", "alpha", "hello", "__REPLY_TO__:alpha\nhello"},
      {"body with its own line breaks kept", "beta-w2", "l1\nl2\n", "__REPLY_TO__:beta-w2\nl1\nl2\n"},
      {"empty body", "gamma", "", "__REPLY_TO__:gamma\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const std::int64_t before = now_secs();
    ASSERT_TRUE(enqueue_message("agent", c.from_id, c.body).ok());
    ASSERT_TRUE(enqueue_message("records", c.from_id, c.body).ok());
    const std::int64_t after = now_secs();

    auto drained = drain_messages("agent");
    ASSERT_TRUE(drained.ok()) << drained.message();
    EXPECT_EQ(*drained, std::vector<std::string>{c.drained});

    auto records = drain_message_records("records");
    ASSERT_TRUE(records.ok()) << records.message();
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ((*records)[0].from_id, c.from_id);
    EXPECT_EQ((*records)[0].body, c.body);
    EXPECT_GE((*records)[0].created_at, before);
    EXPECT_LE((*records)[0].created_at, after);
  }
}

TEST(Spool, DrainedRowsStayInFileMarkedDelivered) {
  TempHome home;
  ASSERT_TRUE(enqueue_message("agent", "a", "one").ok());
  ASSERT_TRUE(enqueue_message("agent", "", "two").ok());
  auto peeked = peek_undelivered("agent");
  ASSERT_TRUE(peeked.ok()) << peeked.message();
  ASSERT_EQ(peeked->size(), 2u);
  EXPECT_EQ((*peeked)[0].from_id, "a");
  EXPECT_EQ((*peeked)[1].body, "two");
  EXPECT_LT((*peeked)[0].id, (*peeked)[1].id);
  EXPECT_EQ(must(count_pending("agent")), 2);

  ASSERT_EQ(must(drain_messages("agent")).size(), 2u);
  EXPECT_EQ(must(count_pending("agent")), 0);
  EXPECT_TRUE(must(peek_undelivered("agent")).empty());
  EXPECT_TRUE(must(drain_messages("agent")).empty());
  auto db = open_spool(perch_path("agent"));
  EXPECT_EQ(dump_rows(*db, "SELECT delivered FROM messages ORDER BY id"),
            (std::vector<std::string>{"1", "1"}));
}

// Rows that another writer of the file put there with a lifetime: one second past it is
// expired (purged by the listing operations, left out of the count), exactly at it is not.
TEST(Spool, TtlBoundaryForEveryReadingOperation) {
  enum class Op { Peek, Drain, DrainRecords, Count };
  const std::pair<Op, const char*> ops[] = {{Op::Peek, "peek_undelivered"},
                                            {Op::Drain, "drain_messages"},
                                            {Op::DrainRecords, "drain_message_records"},
                                            {Op::Count, "count_pending"}};
  for (const auto& [op, name] : ops) {
    SCOPED_TRACE(name);
    // The boundary is to the second: repeat when the clock ticked during the case.
    for (int attempt = 0;; ++attempt) {
      TempHome home;
      const std::int64_t now = now_secs();
      {
        auto db = open_spool(perch_path("agent"));
        ASSERT_TRUE(db.ok()) << db.message();
        const std::string n = std::to_string(now);
        exec_or_throw(*db, "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES "
                           "('', 'expired', " + std::to_string(now - 11) + ", 10), "
                           "('', 'boundary', " + std::to_string(now - 10) + ", 10), "
                           "('', 'no-ttl', 0, 0), "
                           "('', 'negative-ttl', 0, -5)");
      }
      std::vector<std::string> seen;
      std::int64_t count = -1;
      switch (op) {
        case Op::Peek:
          for (const SpoolMessage& m : must(peek_undelivered("agent"))) seen.push_back(m.body);
          break;
        case Op::Drain:
          seen = must(drain_messages("agent"));
          break;
        case Op::DrainRecords:
          for (const MessageRecord& r : must(drain_message_records("agent"))) seen.push_back(r.body);
          break;
        case Op::Count:
          count = must(count_pending("agent"));
          break;
      }
      if (now_secs() != now && attempt < 5) continue;
      auto db = open_spool(perch_path("agent"));
      const auto stored = dump_rows(*db, "SELECT body FROM messages ORDER BY id");
      if (op == Op::Count) {
        EXPECT_EQ(count, 3);
        EXPECT_EQ(stored.size(), 4u) << "count_pending must not purge";
      } else {
        EXPECT_EQ(seen, (std::vector<std::string>{"boundary", "no-ttl", "negative-ttl"}));
        EXPECT_EQ(stored, (std::vector<std::string>{"boundary", "no-ttl", "negative-ttl"}));
      }
      break;
    }
  }
}

TEST(Spool, DeferredRowsArePeekedButNeverDrainedOrCounted) {
  TempHome home;
  {
    auto db = open_spool(perch_path("agent"));
    ASSERT_TRUE(db.ok());
    exec_or_throw(*db, "INSERT INTO messages (from_id, body, created_at, deferred) VALUES "
                       "('x', 'held', 1, 1)");
  }
  ASSERT_TRUE(enqueue_message("agent", "", "ready").ok());
  EXPECT_EQ(must(count_pending("agent")), 1);
  auto peeked = peek_undelivered("agent");
  ASSERT_TRUE(peeked.ok()) << peeked.message();
  ASSERT_EQ(peeked->size(), 2u);
  EXPECT_EQ((*peeked)[0].body, "held");
  EXPECT_EQ(must(drain_messages("agent")), std::vector<std::string>{"ready"});
  EXPECT_TRUE(must(drain_message_records("agent")).empty());
  EXPECT_EQ(must(count_pending("agent")), 0);
  ASSERT_EQ(must(peek_undelivered("agent")).size(), 1u);
  EXPECT_EQ(must(peek_undelivered("agent"))[0].body, "held");
}

TEST(Spool, HasMessagesMarkerRewrittenOnEveryInsert) {
  TempHome home;
  const auto marker = perch_path("agent") / ".has-messages";
  ASSERT_TRUE(enqueue_message("agent", "", "first").ok());
  EXPECT_EQ(read_text(marker), "");
  write_text(marker, "stale content");
  ASSERT_TRUE(enqueue_message("agent", "", "second").ok());
  EXPECT_EQ(read_text(marker), "") << "the marker must be truncated by every insert";
  // Its time moves too, also when it was empty already: that is all a watcher sees on NTFS.
  using namespace std::chrono;
  std::filesystem::last_write_time(marker, file_clock::from_sys(sys_seconds{sys_days{year{2020} / 1 / 1}}));
  ASSERT_TRUE(enqueue_message("agent", "", "third").ok());
  const std::int64_t a_minute_ago = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() -
                                    60'000'000'000;
  EXPECT_GT(platform::modification_time_ns(marker).value_or(0), a_minute_ago);
}

TEST(Spool, MarkerFailureDoesNotFailTheInsert) {
  TempHome home;
  const auto perch = perch_path("agent");
  std::filesystem::create_directories(perch / ".has-messages" / "blocker");
  const Status s = enqueue_message("agent", "", "body");
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(must(count_pending("agent")), 1);
}

TEST(Spool, BlockedPerchFailsWithoutMarker) {
  TempHome home;
  write_text(aviary_dir() / "agent", "a plain file where the perch should be");
  const Status s = enqueue_message("agent", "", "body");
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(count_pending("agent").ok());
  EXPECT_FALSE(peek_undelivered("agent").ok());
  EXPECT_FALSE(drain_messages("agent").ok());
}

// A drain that fails part-way hands nothing out, so it must mark nothing either: otherwise the
// rows marked before the failure would be lost.
// Each row is marked only once it has been handed on: a fault in the middle (a failed write of
// the listener) leaves that row and the later ones queued.
TEST(Spool, DeliverPendingMarksEachRowOnlyAfterItWasHandedOn) {
  TempHome home;
  for (const char* body : {"one", "two", "three", "four"}) ASSERT_TRUE(enqueue_message("a1", "s", body).ok());
  SqliteDb db = must(open_agent_spool("a1"));
  std::vector<std::size_t> batch_sizes;
  std::vector<std::string> handed;
  auto before = [&](const DeliverySummary& batch) { batch_sizes.push_back(batch.count); };
  auto fail_on_three = [&](const PendingMessage& m) {
    if (m.body == "three") throw std::runtime_error("write failed");
    handed.push_back(m.text());
  };
  EXPECT_THROW((void)deliver_pending(db, before, fail_on_three), std::runtime_error);
  EXPECT_EQ(handed, (std::vector<std::string>{"__REPLY_TO__:s\none", "__REPLY_TO__:s\ntwo"}));
  std::vector<std::string> left;
  for (const SpoolMessage& m : must(peek_undelivered("a1"))) left.push_back(m.body);
  EXPECT_EQ(left, (std::vector<std::string>{"three", "four"}));

  handed.clear();
  EXPECT_EQ(must(deliver_pending(db, before, [&](const PendingMessage& m) { handed.push_back(m.body); })), 2u);
  EXPECT_EQ(handed, (std::vector<std::string>{"three", "four"}));
  EXPECT_EQ(must(deliver_pending(db, before, [&](const PendingMessage&) { ADD_FAILURE(); })), 0u);
  EXPECT_EQ(batch_sizes, (std::vector<std::size_t>{4, 2}));  // not called for an empty batch
}

// A listener queues its own fired alarms on the connection it keeps for draining, whose marks
// do not wait for the disk; the queued message still does, and the marker is written.
TEST(Spool, QueueingOnAKeptConnectionWaitsForTheDiskAfterADrain) {
  TempHome home;
  ASSERT_TRUE(enqueue_message("a1", "s", "one").ok());
  SqliteDb db = must(open_agent_spool("a1"));
  EXPECT_EQ(must(deliver_pending(db, {}, [](const PendingMessage&) {})), 1u);
  std::filesystem::remove(perch_path("a1") / ".has-messages");

  ASSERT_TRUE(enqueue_message_on(db, perch_path("a1"), "a1", "fired").ok());
  auto level = must(db.prepare("PRAGMA synchronous"));
  ASSERT_TRUE(must(level.step()));
  EXPECT_EQ(level.column_int64(0), 2) << "FULL";
  EXPECT_TRUE(std::filesystem::exists(perch_path("a1") / ".has-messages"));
  std::vector<std::string> left;
  for (const SpoolMessage& m : must(peek_undelivered("a1"))) left.push_back(m.from_id + ":" + m.body);
  EXPECT_EQ(left, std::vector<std::string>{"a1:fired"});
}

TEST(Spool, FailedDrainMarksNoRow) {
  TempHome home;
  ASSERT_TRUE(enqueue_message("agent", "", "one").ok());
  ASSERT_TRUE(enqueue_message("agent", "", "two").ok());
  {
    auto db = open_spool(perch_path("agent"));
    exec_or_throw(*db, "CREATE TRIGGER refuse_second BEFORE UPDATE ON messages WHEN NEW.id = 2 "
                       "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  }
  for (const bool records : {false, true}) {
    SCOPED_TRACE(records ? "drain_message_records" : "drain_messages");
    std::string error = "no error";
    if (records) {
      if (auto r = drain_message_records("agent"); !r) error = r.message();
    } else {
      if (auto r = drain_messages("agent"); !r) error = r.message();
    }
    EXPECT_NE(error.find("refused by test"), std::string::npos) << error;
    EXPECT_EQ(must(count_pending("agent")), 2);
  }
}

}  // namespace
}  // namespace lark

namespace lark {
namespace {

// The marks of a delivery are committed a chunk at a time: halfway through the second chunk,
// another connection sees exactly the first chunk delivered, which is what a crash at that
// moment would leave behind (the rows handed on since then come again, never more than one
// chunk). The summary comes first and counts every row.
TEST(Spool, DeliveryMarksInChunksSoACrashRepeatsAtMostOne) {
  TempHome home;
  const std::size_t total = 2 * kDeliveryMarkBatch + 10;
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < total; ++i) bodies.push_back("m" + std::to_string(i));
  ASSERT_TRUE(enqueue_messages("a1", "zed", bodies).ok());
  ASSERT_TRUE(enqueue_message("a1", "amy", "last").ok());
  SqliteDb db = must(open_agent_spool("a1"));

  std::vector<DeliverySummary> summaries;
  std::vector<std::string> handed;
  std::optional<std::int64_t> pending_mid_chunk;
  const std::size_t probe_at = kDeliveryMarkBatch + 5;
  auto deliver = [&](const PendingMessage& m) {
    handed.push_back(m.body);
    if (handed.size() == probe_at) pending_mid_chunk = must(count_pending("a1"));
  };
  EXPECT_EQ(must(deliver_pending(db, [&](const DeliverySummary& s) { summaries.push_back(s); }, deliver)),
            total + 1);

  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].count, total + 1);
  EXPECT_EQ(summaries[0].senders, (std::vector<std::string>{"amy", "zed"}));
  bodies.push_back("last");
  EXPECT_EQ(handed, bodies) << "every row once, in order, across chunk boundaries";
  EXPECT_EQ(pending_mid_chunk, static_cast<std::int64_t>(total + 1 - kDeliveryMarkBatch));
  EXPECT_EQ(must(count_pending("a1")), 0);
}

// A deliverer that writes a chunk's output at its end: a chunk also ends by the size of its
// bodies, so what it collects stays small, and a write that fails marks none of its chunk,
// whose output may not have reached anyone.
TEST(Spool, AChunkWrittenAtItsEndIsMarkedOnlyOnceWritten) {
  TempHome home;
  const std::string big(kDeliveryChunkBytes / 3 + 1, 'x');
  ASSERT_TRUE(enqueue_messages("a1", "s", std::vector<std::string>(7, big)).ok());
  SqliteDb db = must(open_agent_spool("a1"));
  std::vector<std::size_t> chunks{0};
  auto collect = [&](const PendingMessage&) { ++chunks.back(); };
  auto fail_second = [&] {
    if (chunks.size() == 2) throw std::runtime_error("write failed");
    chunks.push_back(0);
  };
  EXPECT_THROW((void)deliver_pending(db, {}, collect, fail_second), std::runtime_error);
  EXPECT_EQ(chunks, (std::vector<std::size_t>{3, 3}));
  EXPECT_EQ(must(count_pending("a1")), 4) << "the chunk whose write failed is still queued";

  chunks = {0};
  EXPECT_EQ(must(deliver_pending(db, {}, collect, [&] { chunks.push_back(0); })), 4u);
  EXPECT_EQ(chunks, (std::vector<std::size_t>{3, 1, 0}));
  EXPECT_EQ(must(count_pending("a1")), 0);
}

// A row queued while a delivery runs waits for the next one: the summary said what this one
// hands on.
TEST(Spool, RowsQueuedDuringADeliveryWaitForTheNext) {
  TempHome home;
  ASSERT_TRUE(enqueue_messages("a1", "s", {"one", "two"}).ok());
  SqliteDb db = must(open_agent_spool("a1"));
  std::vector<std::string> handed;
  auto deliver = [&](const PendingMessage& m) {
    handed.push_back(m.body);
    if (m.body == "one") {
      ASSERT_TRUE(enqueue_message("a1", "s", "late").ok());
    }
  };
  EXPECT_EQ(must(deliver_pending(db, {}, deliver)), 2u);
  EXPECT_EQ(must(deliver_pending(db, {}, deliver)), 1u);
  EXPECT_EQ(handed, (std::vector<std::string>{"one", "two", "late"}));
}

}  // namespace
}  // namespace lark

namespace lark {
namespace {

// A listing walks the queue row by row, and every walk sees the same rows: a table measures
// its columns in a first walk and prints in a second, and a message queued or delivered in
// between must not make the two disagree.
TEST(Spool, UndeliveredRowsWalkTheSameRowsEachTime) {
  TempHome home;
  ASSERT_TRUE(enqueue_messages("a1", "s", {"one", "two"}).ok());
  UndeliveredRows rows = must(UndeliveredRows::open("a1"));
  auto walk = [&] {
    std::vector<std::string> seen;
    EXPECT_TRUE(rows.for_each([&](const SpoolMessage& m) { seen.push_back(m.body); }).ok());
    return seen;
  };
  const std::vector<std::string> first = walk();
  ASSERT_TRUE(enqueue_message("a1", "s", "three").ok());
  ASSERT_EQ(must(drain_messages("a1")).size(), 3u);
  EXPECT_EQ(first, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(walk(), first);
  EXPECT_TRUE(must(UndeliveredRows::open("a1")).for_each([](const SpoolMessage&) { ADD_FAILURE(); }).ok());
}

std::vector<std::string> deliverable_bodies(std::string_view agent) {
  auto db = must(open_agent_spool(agent));
  std::vector<std::string> bodies;
  for (const PendingMessage& m : must(list_deliverable(db))) bodies.push_back(m.body + (m.key ? " #" + *m.key : ""));
  return bodies;
}

// The spool keeps one message per key: the copy a sender queues after its listener went quiet
// and the one the listener took are one message, whichever came first.
TEST(SpoolKeys, OneMessagePerKeyWhicheverSideComesFirst) {
  TempHome home;
  const std::vector<bool> first = must(enqueue_entries("k1", {SpoolEntry{"s", "one", "k-a", {}},
                                                              SpoolEntry{"s", "plain", {}, {}},
                                                              SpoolEntry{"s", "plain", {}, {}}}));
  EXPECT_EQ(first, (std::vector<bool>{true, true, true})) << "messages without a key are never merged";
  EXPECT_EQ(must(enqueue_entries("k1", {SpoolEntry{"s", "one again", "k-a", {}}})), std::vector<bool>{false});
  EXPECT_EQ(deliverable_bodies("k1"), (std::vector<std::string>{"one #k-a", "plain", "plain"}));

  // Printed from the wire first: a copy queued later is not queued, and one queued before is
  // marked delivered.
  auto db = must(open_agent_spool("k1"));
  ASSERT_TRUE(record_delivered_keys(db, {"k-a", "k-b"}).ok());
  EXPECT_EQ(must(enqueue_entries("k1", {SpoolEntry{"s", "two", "k-b", {}}})), std::vector<bool>{false});
  EXPECT_EQ(deliverable_bodies("k1"), (std::vector<std::string>{"plain", "plain"}));
}

// Held rows are listed with their reason, never drained or counted, and only they are
// released or discarded.
TEST(SpoolHeld, KeptBackUntilReleasedOrDiscarded) {
  TempHome home;
  ASSERT_TRUE(enqueue_entries("h1", {SpoolEntry{"x", "held one", {}, "sender not named: test"},
                                     SpoolEntry{"x", "held two", {}, "sender not named: test"},
                                     SpoolEntry{"s", "ordinary", {}, {}}})
                  .ok());
  const std::vector<SpoolMessage> rows = must(peek_undelivered("h1"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].held, "sender not named: test");
  EXPECT_EQ(rows[2].held, std::nullopt);
  EXPECT_EQ(must(count_pending("h1")), 1);
  EXPECT_EQ(deliverable_bodies("h1"), std::vector<std::string>{"ordinary"});

  EXPECT_EQ(must(release_held("h1", rows[2].id)), 0) << "a row that is not held was released";
  EXPECT_EQ(must(discard_held("h1", rows[2].id)), 0) << "a row that is not held was discarded";
  EXPECT_EQ(must(release_held("h1", rows[0].id)), 1);
  EXPECT_EQ(deliverable_bodies("h1"), (std::vector<std::string>{"held one", "ordinary"}));
  EXPECT_EQ(must(peek_undelivered("h1"))[0].held, std::nullopt);
  EXPECT_EQ(must(discard_held("h1", std::nullopt)), 1);
  EXPECT_EQ(must(peek_undelivered("h1")).size(), 2u);
  EXPECT_EQ(must(release_held("h1", std::nullopt)), 0);
}

}  // namespace
}  // namespace lark
