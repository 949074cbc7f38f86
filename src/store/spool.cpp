#include "store/spool.h"

#include <algorithm>
#include <type_traits>
#include <variant>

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

// Beside the messages table, which other writers share and which therefore keeps its columns:
// the senders' message keys (a key without a message is one the listener printed straight
// from the wire) and why held messages are kept back.
constexpr std::string_view kSideTables =
    "CREATE TABLE IF NOT EXISTS message_keys (msg_key TEXT PRIMARY KEY, message_id INTEGER, "
    "created_at INTEGER NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS message_keys_by_message ON message_keys (message_id);\n"
    "CREATE TABLE IF NOT EXISTS held_messages (message_id INTEGER PRIMARY KEY, reason TEXT NOT NULL)";

// A held row is also deferred, so that builds which know nothing of holding keep it back too.
constexpr std::string_view kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, 0, ?4)";
constexpr std::string_view kClaimKey =
    "INSERT INTO message_keys (msg_key, message_id, created_at) VALUES (?1, NULL, ?2) "
    "ON CONFLICT (msg_key) DO NOTHING";
constexpr std::string_view kKeyMessage = "UPDATE message_keys SET message_id = ?2 WHERE msg_key = ?1";
constexpr std::string_view kHold = "INSERT INTO held_messages (message_id, reason) VALUES (?1, ?2)";
constexpr std::string_view kMarkKeyDelivered =
    "UPDATE messages SET delivered = 1 WHERE id = (SELECT message_id FROM message_keys WHERE msg_key = ?1)";
constexpr std::string_view kPurgeKeys = "DELETE FROM message_keys WHERE created_at < ?1";
constexpr std::string_view kReleaseHeld =
    "UPDATE messages SET deferred = 0 WHERE delivered = 0 AND id IN "
    "(SELECT message_id FROM held_messages WHERE ?1 IS NULL OR message_id = ?1)";
constexpr std::string_view kDiscardHeld =
    "DELETE FROM messages WHERE delivered = 0 AND id IN "
    "(SELECT message_id FROM held_messages WHERE ?1 IS NULL OR message_id = ?1)";
constexpr std::string_view kForgetHeld = "DELETE FROM held_messages WHERE ?1 IS NULL OR message_id = ?1";
constexpr std::string_view kPurge =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr std::string_view kPeek =
    "SELECT m.id, m.from_id, m.body, m.created_at, h.reason FROM messages m "
    "LEFT JOIN held_messages h ON h.message_id = m.id WHERE m.delivered = 0 ORDER BY m.id ASC";
constexpr std::string_view kDrainSelect =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
constexpr std::string_view kDrainRecordsSelect =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND deferred = 0 "
    "ORDER BY id ASC";
constexpr std::string_view kDeliverableSummary =
    "SELECT from_id, COUNT(*), MAX(id) FROM messages WHERE delivered = 0 AND deferred = 0 GROUP BY from_id";
constexpr std::string_view kDeliverableChunk =
    "SELECT m.id, m.from_id, m.body, m.created_at, k.msg_key FROM messages m "
    "LEFT JOIN message_keys k ON k.message_id = m.id WHERE m.delivered = 0 AND m.deferred = 0 "
    "AND m.id > ?1 AND m.id <= ?2 ORDER BY m.id ASC LIMIT ?3";
constexpr std::string_view kDeliverableSelect =
    "SELECT m.id, m.from_id, m.body, m.created_at, k.msg_key FROM messages m "
    "LEFT JOIN message_keys k ON k.message_id = m.id WHERE m.delivered = 0 AND m.deferred = 0 "
    "ORDER BY m.id ASC";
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

// Runs work inside BEGIN IMMEDIATE ... COMMIT; any failure rolls it all back.
template <class Work>
auto in_transaction(SqliteDb& db, Work work) -> decltype(work()) {
  if (Status s = db.exec("BEGIN IMMEDIATE"); !s) return s.error();
  auto outcome = work();
  if (outcome) {
    if (Status s = db.exec("COMMIT"); !s) outcome = s.error();
  }
  // Best effort: closing the connection rolls back an open transaction anyway.
  if (!outcome) (void)db.exec("ROLLBACK");
  return outcome;
}

// A value bound to a statement parameter: text, an integer or NULL.
// Text is bound as a view: every statement runs before the values it names go away.
using Bound = std::variant<std::monostate, std::string_view, std::int64_t>;

Status bind_all(SqliteStatement& stmt, const std::vector<Bound>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    Status s = std::visit(
        [&](const auto& v) -> Status {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string_view>) return stmt.bind_text(index, v);
          else if constexpr (std::is_same_v<V, std::int64_t>) return stmt.bind_int64(index, v);
          else return stmt.bind_optional_text(index, std::nullopt);
        },
        values[i]);
    if (!s) return s;
  }
  return {};
}

// Runs one statement that returns no rows.
Status run_with(SqliteDb& db, std::string_view sql, const std::vector<Bound>& values) {
  auto stmt = db.prepare(sql);
  if (!stmt) return stmt.error();
  if (Status s = bind_all(*stmt, values); !s) return s;
  if (auto r = stmt->step(); !r) return r.error();
  return {};
}

// Inside the caller's transaction. False when the entry's key is there already.
Result<bool> insert_entry(SqliteDb& db, const SpoolEntry& entry) {
  const std::int64_t now = now_secs();
  if (entry.key) {
    if (Status s = run_with(db, kClaimKey, {Bound{std::string_view(*entry.key)}, Bound{now}}); !s) return s.error();
    if (db.changes() == 0) return false;
  }
  const std::int64_t held = entry.held ? 1 : 0;
  if (Status s = run_with(db, kInsert, {Bound{std::string_view(entry.from_id)}, Bound{std::string_view(entry.body)}, Bound{now}, Bound{held}}); !s) {
    return s.error();
  }
  const std::int64_t id = db.last_insert_rowid();
  if (entry.key) {
    if (Status s = run_with(db, kKeyMessage, {Bound{std::string_view(*entry.key)}, Bound{id}}); !s) return s.error();
  }
  if (entry.held) {
    if (Status s = run_with(db, kHold, {Bound{id}, Bound{std::string_view(*entry.held)}}); !s) return s.error();
  }
  return true;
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
  if (Status s = db->exec(kSideTables); !s) return s.error();
  return db;
}

Status enqueue_message(std::string_view agent_id, std::string_view from_id, std::string_view body) {
  return enqueue_messages(agent_id, from_id, {std::string(body)});
}

Status enqueue_messages(std::string_view agent_id, std::string_view from_id, const std::vector<std::string>& bodies) {
  if (Status s = check_agent_id(agent_id); !s) return s;
  return enqueue_messages_in(perch_path(agent_id), from_id, bodies);
}

Status enqueue_messages_in(const std::filesystem::path& perch, std::string_view from_id,
                           const std::vector<std::string>& bodies) {
  auto db = open_spool(perch);
  if (!db) return db.error();
  return enqueue_messages_on(*db, perch, from_id, bodies);
}

Status enqueue_message_on(SqliteDb& db, const std::filesystem::path& perch, std::string_view from_id,
                          std::string_view body) {
  auto queued = enqueue_entries_on(db, perch, {SpoolEntry{std::string(from_id), std::string(body), {}, {}}});
  if (!queued) return queued.error();
  return {};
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
      if (Status s = stmt->bind_int64(4, 0); !s) return s;  // not held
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

Result<std::vector<bool>> enqueue_entries(std::string_view agent_id, const std::vector<SpoolEntry>& entries) {
  if (Status s = check_agent_id(agent_id); !s) return s.error();
  return enqueue_entries_in(perch_path(agent_id), entries);
}

Result<std::vector<bool>> enqueue_entries_in(const std::filesystem::path& perch, const std::vector<SpoolEntry>& entries) {
  auto db = open_spool(perch);
  if (!db) return db.error();
  return enqueue_entries_on(*db, perch, entries);
}

Result<std::vector<bool>> enqueue_entries_on(SqliteDb& db, const std::filesystem::path& perch,
                                             const std::vector<SpoolEntry>& entries) {
  // A connection that drained before has marks that do not wait for the disk; a queued message
  // must be on the disk before anyone is told it is queued. Held messages were sent by nobody
  // who waits to be told, and a burst of them must not wait for the disk once per batch.
  const bool anyone_told = std::any_of(entries.begin(), entries.end(), [](const SpoolEntry& e) { return !e.held; });
  if (Status s = db.exec(anyone_told ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL"); !s) {
    return s.error();
  }
  auto queued = in_transaction(db, [&]() -> Result<std::vector<bool>> {
    std::vector<bool> inserted;
    inserted.reserve(entries.size());
    for (const SpoolEntry& entry : entries) {
      auto one = insert_entry(db, entry);
      if (!one) return one.error();
      inserted.push_back(*one);
    }
    return inserted;
  });
  if (!queued) return queued;
  touch_has_messages(perch);
  return queued;
}

Status record_delivered_keys(SqliteDb& db, const std::vector<std::string>& keys) {
  if (keys.empty()) return {};
  (void)db.exec("PRAGMA synchronous=NORMAL");  // failing to set it only makes the commit slower
  auto recorded = in_transaction(db, [&]() -> Result<bool> {
    for (const std::string& key : keys) {
      // A key the spool has already names the sender's own copy, which is marked delivered.
      if (Status s = run_with(db, kClaimKey, {Bound{std::string_view(key)}, Bound{now_secs()}}); !s) return s.error();
      if (Status s = run_with(db, kMarkKeyDelivered, {Bound{std::string_view(key)}}); !s) return s.error();
    }
    return true;
  });
  if (!recorded) return recorded.error();
  return {};
}

namespace {

// Release or discard: first the rows, then their hold records, in one transaction.
Result<std::int64_t> change_held(std::string_view agent_id, std::string_view sql, std::optional<std::int64_t> row_id) {
  auto db = open_agent_spool(agent_id);
  if (!db) return db.error();
  const Bound id = row_id ? Bound{*row_id} : Bound{};
  return in_transaction(*db, [&]() -> Result<std::int64_t> {
    if (Status s = run_with(*db, sql, {id}); !s) return s.error();
    const std::int64_t changed = db->changes();
    if (Status s = run_with(*db, kForgetHeld, {id}); !s) return s.error();
    return changed;
  });
}

}  // namespace

Result<std::int64_t> release_held(std::string_view agent_id, std::optional<std::int64_t> row_id) {
  auto released = change_held(agent_id, kReleaseHeld, row_id);
  if (released && *released > 0) touch_has_messages(perch_path(agent_id));
  return released;
}

Result<std::int64_t> discard_held(std::string_view agent_id, std::optional<std::int64_t> row_id) {
  return change_held(agent_id, kDiscardHeld, row_id);
}

Status purge_expired(SqliteDb& db) {
  if (Status s = run_with(db, kPurge, {Bound{now_secs()}}); !s) return s;
  return run_with(db, kPurgeKeys, {Bound{now_secs() - kDeliveredKeyMemorySecs}});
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
    visit({stmt->column_int64(0), stmt->column_text(1), stmt->column_text(2), stmt->column_int64(3),
           stmt->column_optional_text(4)});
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
  auto stmt = db.prepare(kDeliverableSelect);
  if (!stmt) return stmt.error();
  std::vector<PendingMessage> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return more.error();
    if (!*more) break;
    rows.push_back({stmt->column_int64(0), stmt->column_text(1), stmt->column_text(2), stmt->column_int64(3),
                    stmt->column_optional_text(4)});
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

// The next deliverable rows after `after` up to `last`: at most kDeliveryMarkBatch of them,
// and no more once their bodies reach kDeliveryChunkBytes.
Result<std::vector<PendingMessage>> next_chunk(SqliteStatement& select, std::int64_t after, std::int64_t last) {
  if (Status s = select.reset(); !s) return s.error();
  if (Status s = select.bind_int64(1, after); !s) return s.error();
  if (Status s = select.bind_int64(2, last); !s) return s.error();
  if (Status s = select.bind_int64(3, static_cast<std::int64_t>(kDeliveryMarkBatch)); !s) return s.error();
  std::vector<PendingMessage> rows;
  std::size_t bytes = 0;
  while (bytes < kDeliveryChunkBytes) {
    auto more = select.step();
    if (!more) return more.error();
    if (!*more) break;
    rows.push_back({select.column_int64(0), select.column_text(1), select.column_text(2), select.column_int64(3),
                    select.column_optional_text(4)});
    bytes += rows.back().body.size();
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

Result<std::size_t> deliver_pending(SqliteDb& db, const BeforeBatch& before_batch, const DeliverOne& deliver,
                                    const ChunkDone& chunk_done) {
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
      if (chunk_done) chunk_done();
    } catch (...) {
      // What was handed on before the fault is delivered; the rest stays queued. A deliverer
      // that writes at chunk_done has written none of this chunk for certain.
      (void)mark_chunk(db, *mark, *chunk, chunk_done ? 0 : handed);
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
  return count_pending_on(*db);
}

Result<std::int64_t> count_pending_on(SqliteDb& db) {
  auto stmt = db.prepare(kCountPending);
  if (!stmt) return stmt.error();
  if (Status s = stmt->bind_int64(1, now_secs()); !s) return s.error();
  auto row = stmt->step();
  if (!row) return row.error();
  if (!*row) return make_error("COUNT(*) returned no row");
  return stmt->column_int64(0);
}

}  // namespace lark
