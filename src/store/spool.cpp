#include "store/spool.h"

#include <algorithm>

#include "runtime/clock.h"
#include "store/agent_id.h"
#include "store/file_ops.h"
#include "store/perch_path.h"
#include "platform/fs.h"

namespace lark {
namespace {

// The stored layout of the schema is kept as other writers of the same files created it.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

constexpr std::string_view kMigrations[] = {
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0",
};

constexpr std::string_view kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";
constexpr std::string_view kPurge =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr std::string_view kPeek =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view kDrainSelect =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
constexpr std::string_view kDrainRecordsSelect =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND deferred = 0 "
    "ORDER BY id ASC";
constexpr std::string_view kDeliverableSummary =
    "SELECT from_id, COUNT(*), MAX(id) FROM messages WHERE delivered = 0 AND deferred = 0 GROUP BY from_id";
constexpr std::string_view kDeliverableChunk =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND deferred = 0 "
    "AND id > ?1 AND id <= ?2 ORDER BY id ASC LIMIT ?3";
constexpr std::string_view kMarkDelivered = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr std::string_view kCountPending =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

void touch_has_messages(const std::filesystem::path& perch) {
  // The marker only hints that the spool may hold something; the row is already committed,
  // so a marker that cannot be written must not turn the insert into a failure.
  if (!path_exists(perch)) (void)create_dirs(perch);
  (void)platform::write_empty_marker(perch / ".has-messages");
}

struct DrainRow {
  std::int64_t id;
  std::string from_id;
  std::string body;
  std::int64_t created_at;
};

// Selects and marks the deliverable rows inside one BEGIN IMMEDIATE transaction. The write
// lock is taken before the SELECT, so a second drain of the same spool waits (busy timeout)
// until this one has committed and then finds these rows marked: every row is handed out
// once. A failure rolls everything back, so no row is marked without being handed out.
Result<std::vector<DrainRow>> take_deliverable(SqliteDb& connection, std::string_view select,
                                               bool with_created_at) {
  if (Status s = connection.exec("BEGIN IMMEDIATE"); !s) return s.error();

  auto run = [&]() -> Result<std::vector<DrainRow>> {
    if (Status s = purge_expired(connection); !s) return s.error();
    std::vector<DrainRow> rows;
    {
      auto stmt = connection.prepare(select);
      if (!stmt) return stmt.error();
      for (;;) {
        auto more = stmt->step();
        if (!more) return more.error();
        if (!*more) break;
        rows.push_back({stmt->column_int64(0), stmt->column_text(1), stmt->column_text(2),
                        with_created_at ? stmt->column_int64(3) : 0});
      }
    }
    auto mark = connection.prepare(kMarkDelivered);
    if (!mark) return mark.error();
    for (const DrainRow& row : rows) {
      if (Status s = mark->bind_int64(1, row.id); !s) return s.error();
      if (auto r = mark->step(); !r) return r.error();
      if (Status s = mark->reset(); !s) return s.error();
    }
    if (Status s = connection.exec("COMMIT"); !s) return s.error();
    return rows;
  };

  auto rows = run();
  if (!rows) {
    // Best effort: closing the connection rolls back an open transaction anyway.
    (void)connection.exec("ROLLBACK");
  }
  return rows;
}

}  // namespace

std::filesystem::path spool_file(const std::filesystem::path& perch) { return perch / "spool.db"; }

Result<SqliteDb> open_spool(const std::filesystem::path& perch) {
  // Also makes a perch of ours private that an older build left with the umask's modes.
  if (Status s = create_dirs(perch); !s) return s.error();
  auto db = SqliteDb::open(spool_file(perch));
  if (!db) return db.error();
  if (Status s = db->exec(kSchema); !s) return s.error();
  for (std::string_view migration : kMigrations) {
    // Fails with "duplicate column name" on every spool that already has the column; that is
    // the normal case, and a spool that really lacks it fails its first statement instead.
    (void)db->exec(migration);
  }
  return db;
}

Status enqueue_message(std::string_view agent_id, std::string_view from_id, std::string_view body) {
  return enqueue_messages(agent_id, from_id, {std::string(body)});
}

Status enqueue_messages(std::string_view agent_id, std::string_view from_id, const std::vector<std::string>& bodies) {
  if (Status s = check_agent_id(agent_id); !s) return s;
  const std::filesystem::path perch = perch_path(agent_id);
  auto db = open_spool(perch);
  if (!db) return db.error();
  return enqueue_messages_on(*db, perch, from_id, bodies);
}

Status enqueue_message_on(SqliteDb& db, const std::filesystem::path& perch, std::string_view from_id,
                          std::string_view body) {
  return enqueue_messages_on(db, perch, from_id, {std::string(body)});
}

Status enqueue_messages_on(SqliteDb& db, const std::filesystem::path& perch, std::string_view from_id,
                           const std::vector<std::string>& bodies, SpoolFlush flush) {
  if (bodies.empty()) return {};
  // A connection that drained before has marks that do not wait for the disk; a queued message
  // must be on the disk before anyone is told it is queued, unless the caller flushes itself.
  const char* sync = flush == SpoolFlush::at_commit ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL";
  if (Status s = db.exec(sync); !s) return s;
  if (Status s = db.exec("BEGIN IMMEDIATE"); !s) return s;
  auto insert_all = [&]() -> Status {
    auto stmt = db.prepare(kInsert);
    if (!stmt) return stmt.error();
    const std::int64_t now = now_secs();
    for (const std::string& body : bodies) {
      if (Status s = stmt->bind_text(1, from_id); !s) return s;
      if (Status s = stmt->bind_text(2, body); !s) return s;
      if (Status s = stmt->bind_int64(3, now); !s) return s;
      if (Status s = stmt->bind_int64(4, 0); !s) return s;
      if (auto r = stmt->step(); !r) return r.error();
      if (Status s = stmt->reset(); !s) return s;
    }
    return db.exec("COMMIT");
  };
  if (Status s = insert_all(); !s) {
    (void)db.exec("ROLLBACK");  // best effort: closing the connection rolls back as well
    return s;
  }
  touch_has_messages(perch);
  return {};
}

void flush_spool(const std::filesystem::path& perch) {
  platform::flush_file(spool_file(perch).concat("-wal"));
}

Status purge_expired(SqliteDb& db) {
  auto stmt = db.prepare(kPurge);
  if (!stmt) return stmt.error();
  if (Status s = stmt->bind_int64(1, now_secs()); !s) return s;
  if (auto r = stmt->step(); !r) return r.error();
  return {};
}

Result<std::vector<SpoolMessage>> peek_undelivered(std::string_view agent_id) {
  auto rows = UndeliveredRows::open(agent_id);
  if (!rows) return rows.error();
  std::vector<SpoolMessage> messages;
  if (Status s = rows->for_each([&](const SpoolMessage& m) { messages.push_back(m); }); !s) return s.error();
  return messages;
}

Result<UndeliveredRows> UndeliveredRows::open(std::string_view agent_id) {
  auto db = open_agent_spool(agent_id);
  if (!db) return db.error();
  if (Status s = purge_expired(*db); !s) return s.error();
  // Ends with the connection: a read transaction rolls back without writing anything.
  if (Status s = db->exec("BEGIN"); !s) return s.error();
  return UndeliveredRows(std::move(db).value());
}

Status UndeliveredRows::for_each(const std::function<void(const SpoolMessage& message)>& visit) {
  auto stmt = db_.prepare(kPeek);
  if (!stmt) return stmt.error();
  for (;;) {
    auto more = stmt->step();
    if (!more) return more.error();
    if (!*more) return {};
    visit({stmt->column_int64(0), stmt->column_text(1), stmt->column_text(2), stmt->column_int64(3)});
  }
}

Result<std::vector<std::string>> drain_messages(std::string_view agent_id) {
  auto db = open_agent_spool(agent_id);
  if (!db) return db.error();
  return drain_messages_on(*db);
}

Result<std::vector<std::string>> drain_messages_on(SqliteDb& db) {
  auto rows = take_deliverable(db, kDrainSelect, false);
  if (!rows) return rows.error();
  std::vector<std::string> texts;
  texts.reserve(rows->size());
  for (DrainRow& row : *rows) {
    texts.push_back(with_reply_header(row.from_id, row.body));
  }
  return texts;
}

Result<std::vector<MessageRecord>> drain_message_records(std::string_view agent_id) {
  auto db = open_agent_spool(agent_id);
  if (!db) return db.error();
  auto rows = take_deliverable(*db, kDrainRecordsSelect, true);
  if (!rows) return rows.error();
  std::vector<MessageRecord> records;
  records.reserve(rows->size());
  for (DrainRow& row : *rows) {
    records.push_back({std::move(row.from_id), std::move(row.body), row.created_at});
  }
  return records;
}

Result<SqliteDb> open_agent_spool(std::string_view agent_id) { return open_spool(perch_path(agent_id)); }

std::string PendingMessage::text() const { return with_reply_header(from_id, body); }

Result<std::vector<PendingMessage>> list_deliverable(SqliteDb& db) {
  if (Status s = purge_expired(db); !s) return s.error();
  auto stmt = db.prepare(kDrainRecordsSelect);
  if (!stmt) return stmt.error();
  std::vector<PendingMessage> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return more.error();
    if (!*more) break;
    rows.push_back({stmt->column_int64(0), stmt->column_text(1), stmt->column_text(2), stmt->column_int64(3)});
  }
  return rows;
}

namespace {

// What a delivery is about to hand on, from one pass over the deliverable rows.
Result<DeliverySummary> summarise_deliverable(SqliteDb& db) {
  auto stmt = db.prepare(kDeliverableSummary);
  if (!stmt) return stmt.error();
  DeliverySummary summary;
  for (;;) {
    auto more = stmt->step();
    if (!more) return more.error();
    if (!*more) break;
    std::string sender = stmt->column_text(0);
    summary.count += static_cast<std::size_t>(stmt->column_int64(1));
    summary.last_id = std::max(summary.last_id, stmt->column_int64(2));
    if (!sender.empty()) summary.senders.push_back(std::move(sender));  // in order: GROUP BY sorts
  }
  return summary;
}

// The next deliverable rows after `after` up to `last`, at most kDeliveryMarkBatch of them.
Result<std::vector<PendingMessage>> next_chunk(SqliteStatement& select, std::int64_t after, std::int64_t last) {
  if (Status s = select.reset(); !s) return s.error();
  if (Status s = select.bind_int64(1, after); !s) return s.error();
  if (Status s = select.bind_int64(2, last); !s) return s.error();
  if (Status s = select.bind_int64(3, static_cast<std::int64_t>(kDeliveryMarkBatch)); !s) return s.error();
  std::vector<PendingMessage> rows;
  for (;;) {
    auto more = select.step();
    if (!more) return more.error();
    if (!*more) break;
    rows.push_back({select.column_int64(0), select.column_text(1), select.column_text(2), select.column_int64(3)});
  }
  (void)select.reset();  // ends the read, so the marks' write transaction sees the newest data
  return rows;
}

// Marks the first `count` rows of the chunk delivered in one transaction.
Status mark_chunk(SqliteDb& db, SqliteStatement& mark, const std::vector<PendingMessage>& chunk, std::size_t count) {
  if (count == 0) return {};
  if (Status s = db.exec("BEGIN IMMEDIATE"); !s) return s;
  auto mark_all = [&]() -> Status {
    for (std::size_t i = 0; i < count; ++i) {
      if (Status s = mark.bind_int64(1, chunk[i].id); !s) return s;
      if (auto r = mark.step(); !r) return r.error();
      if (Status s = mark.reset(); !s) return s;
    }
    return db.exec("COMMIT");
  };
  Status marked = mark_all();
  if (!marked) (void)db.exec("ROLLBACK");  // best effort: the rows then come again
  return marked;
}

}  // namespace

Result<std::size_t> deliver_pending(SqliteDb& db, const BeforeBatch& before_batch, const DeliverOne& deliver) {
  if (Status s = purge_expired(db); !s) return s.error();
  auto summary = summarise_deliverable(db);
  if (!summary) return summary.error();
  if (summary->count == 0) return std::size_t{0};
  // With WAL and synchronous=NORMAL a commit waits for no disk flush. A crash of the process
  // loses no commit; a power cut may lose the last marks, and those messages come again: a
  // repeat, never a loss. Failing to set it only makes the marks slower.
  (void)db.exec("PRAGMA synchronous=NORMAL");
  auto select = db.prepare(kDeliverableChunk);
  if (!select) return select.error();
  auto mark = db.prepare(kMarkDelivered);
  if (!mark) return mark.error();  // nothing handed on yet
  if (before_batch) before_batch(*summary);
  std::size_t delivered = 0;
  std::int64_t after = 0;
  for (;;) {
    auto chunk = next_chunk(*select, after, summary->last_id);
    if (!chunk) return delivered > 0 ? Result<std::size_t>(delivered) : Result<std::size_t>(chunk.error());
    if (chunk->empty()) break;
    std::size_t handed = 0;
    try {
      for (const PendingMessage& row : *chunk) {
        deliver(row);
        ++handed;
      }
    } catch (...) {
      // What was handed on before the fault is delivered; the rest stays queued.
      (void)mark_chunk(db, *mark, *chunk, handed);
      throw;
    }
    delivered += handed;
    // Delivered but not marked: the chunk comes again with a later batch, which beats losing it.
    if (!mark_chunk(db, *mark, *chunk, handed)) break;
    after = chunk->back().id;
  }
  return delivered;
}

Result<std::int64_t> count_pending(std::string_view agent_id) {
  auto db = open_agent_spool(agent_id);
  if (!db) return db.error();
  auto stmt = db->prepare(kCountPending);
  if (!stmt) return stmt.error();
  if (Status s = stmt->bind_int64(1, now_secs()); !s) return s.error();
  auto row = stmt->step();
  if (!row) return row.error();
  if (!*row) return make_error("COUNT(*) returned no row");
  return stmt->column_int64(0);
}

}  // namespace lark
