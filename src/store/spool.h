#pragma once
// The per-perch message spool: spool.db in the agent's perch, one SQLite row per queued
// message. Every operation resolves the perch from the agent id (no parent hint), opens its
// own connection, does its work and closes it again, so any number of threads and processes
// may use one spool at once. Thread-safe.
//
// Draining hands every deliverable row out exactly once, even when two drains of one spool
// run at the same time (the listener and, say, a second process): a drain selects and marks
// its rows inside one write transaction.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/reply_header.h"
#include "store/row_spill.h"
#include "store/sqlite_db.h"

namespace lark {

// A row as peek_undelivered lists it.
struct SpoolMessage {
  std::int64_t id;
  std::string from_id;  // empty: no sender to reply to
  std::string body;
  std::int64_t created_at;  // epoch seconds
  std::optional<std::string> held;  // why it is kept back from delivery; nothing for a deliverable row
};

// A drained row without the reply header.
struct MessageRecord {
  std::string from_id;
  std::string body;
  std::int64_t created_at;
};

// The spool file of a perch: perch/"spool.db".
std::filesystem::path spool_file(const std::filesystem::path& perch);

// Creates the perch directory (with its parents) when missing, opens perch/spool.db and
// applies the connection settings, the schema and the column migrations. The connection
// belongs to the caller and must not be shared between threads.
Result<SqliteDb> open_spool(const std::filesystem::path& perch);

// Queues a message (undelivered, not deferred, not held, no key, no expiry) and then writes the perch's empty
// ".has-messages" marker; a marker that cannot be written does not fail the insert. An id that
// check_agent_id refuses is its error.
Status enqueue_message(std::string_view agent_id, std::string_view from_id, std::string_view body);
// The same insert on a connection to the spool of `perch` that the caller keeps open, which
// spares the open (and its first disk flush) for a writer that queues often.
Status enqueue_message_on(SqliteDb& db, const std::filesystem::path& perch, std::string_view from_id,
                          std::string_view body);

// When a queueing commit reaches the disk.
enum class SpoolFlush {
  at_commit,  // before the call returns
  // Later: the rows are committed (other connections see them, a crash of this process keeps
  // them) but a power cut may lose them until flush_spool(perch) has run. For a caller whose
  // rows exist elsewhere until it has flushed (a fired alarm stays in its pulse file).
  by_caller,
};

// Queues the bodies, all from from_id, in one transaction (all or none), then writes the
// ".has-messages" marker as enqueue_message does.
Status enqueue_messages(std::string_view agent_id, std::string_view from_id, const std::vector<std::string>& bodies);
// The same into the spool of a perch resolved already (open_spool's, then enqueue_messages_on).
Status enqueue_messages_in(const std::filesystem::path& perch, std::string_view from_id,
                           const std::vector<std::string>& bodies);
Status enqueue_messages_on(SqliteDb& db, const std::filesystem::path& perch, std::string_view from_id,
                           const std::vector<std::string>& bodies, SpoolFlush flush = SpoolFlush::at_commit);

// Waits until every commit to the spool of `perch` is on the disk (the write-ahead log is
// flushed). Reports nothing: a log that is not there has nothing unflushed.
void flush_spool(const std::filesystem::path& perch);


// One message to queue.
struct SpoolEntry {
  std::string from_id;  // empty: no sender
  std::string body;
  // The sender's key for this message: the spool keeps at most one row per key, so the copy a
  // sender queues after its listener went quiet and the one the listener took meet here.
  std::optional<std::string> key{};
  // Why the message is kept back: it is listed, and delivered only once the agent's user
  // releases it (release_held).
  std::optional<std::string> held{};
};

// Queues the entries in one transaction, in order, waiting for the disk once, and then writes
// the ".has-messages" marker (as enqueue_message). An entry whose key the spool has already is
// not queued again. For each entry: true when it was queued, false when its key was there.
// All or nothing: on an error nothing is queued.
Result<std::vector<bool>> enqueue_entries_on(SqliteDb& db, const std::filesystem::path& perch,
                                             const std::vector<SpoolEntry>& entries);
Result<std::vector<bool>> enqueue_entries(std::string_view agent_id, const std::vector<SpoolEntry>& entries);
Result<std::vector<bool>> enqueue_entries_in(const std::filesystem::path& perch, const std::vector<SpoolEntry>& entries);

// How long the spool remembers the key of a message that the listener printed straight from
// the wire. A sender that gave up waiting queues its copy within seconds.
inline constexpr std::int64_t kDeliveredKeyMemorySecs = 3600;

// Notes that the messages with these keys were printed straight from the wire: a queued message
// with the key (a sender's fallback copy) is marked delivered, and the key is kept for
// kDeliveredKeyMemorySecs, so that a copy a sender queues later is not queued. One transaction
// that does not wait for the disk: a power cut may bring a copy back, a repeat rather than a
// loss. Keys are kept beside the messages table, whose columns other writers rely on.
Status record_delivered_keys(SqliteDb& db, const std::vector<std::string>& keys);

// Held rows (SpoolEntry::held): release makes them deliverable, discard deletes them; all of
// the agent's held rows, or only the one with this row id. Gives the number of rows affected.
// Rows that are not held are never touched.
Result<std::int64_t> release_held(std::string_view agent_id, std::optional<std::int64_t> row_id);
Result<std::int64_t> discard_held(std::string_view agent_id, std::optional<std::int64_t> row_id);

// Deletes the rows whose positive lifetime has run out (created_at + ttl_seconds < now), and
// message keys older than kDeliveredKeyMemorySecs.
Status purge_expired(SqliteDb& db);

// Every undelivered row, deferred and held ones included, in id order; marks nothing. Purges
// first.
Result<std::vector<SpoolMessage>> peek_undelivered(std::string_view agent_id);

// The rows peek_undelivered gives, one at a time, for a listing that must not hold a big queue
// in memory. Opening purges expired rows and starts a read transaction: every for_each walks
// the same rows, whatever is queued or delivered meanwhile. Not thread-safe; one per thread.
class UndeliveredRows {
 public:
  static Result<UndeliveredRows> open(std::string_view agent_id);
  // Calls visit for each row in id order.
  Status for_each(const std::function<void(const SpoolMessage& message)>& visit);
  // A place for what a listing makes of the rows, on the same connection (store/row_spill.h).
  Result<RowSpill> spill() { return RowSpill::make(db_); }

 private:
  explicit UndeliveredRows(SqliteDb db) : db_(std::move(db)) {}
  SqliteDb db_;
};

// Takes every deliverable row (undelivered and not deferred) in id order and marks it
// delivered. Each comes out as with_reply_header(from_id, body) (store/reply_header.h).
// All or nothing: on an error no row is marked.
Result<std::vector<std::string>> drain_messages(std::string_view agent_id);

// drain_messages on a connection the caller keeps open (from open_spool).
Result<std::vector<std::string>> drain_messages_on(SqliteDb& db);

// As drain_messages, handing out sender, body and creation time without a reply header.
Result<std::vector<MessageRecord>> drain_message_records(std::string_view agent_id);

// A deliverable row for a delivery that marks it only once it has been handed on.
struct PendingMessage {
  std::int64_t id;
  std::string from_id;  // empty: no sender
  std::string body;
  std::int64_t created_at;
  std::optional<std::string> key;  // the sender's message key, when it sent one
  // The row as drain_messages hands it out: with the reply header when there is a sender.
  std::string text() const;
};

// Every deliverable row in id order, marking nothing; purges expired rows first.
Result<std::vector<PendingMessage>> list_deliverable(SqliteDb& db);

// How many delivered rows share one commit of their marks: what a crash may repeat at most.
inline constexpr std::size_t kDeliveryMarkBatch = 256;
// A chunk also ends once its bodies reach this many bytes (a chunk holds one row at least), so
// a deliverer that collects a chunk's output before writing it holds little.
inline constexpr std::size_t kDeliveryChunkBytes = 256 * 1024;

// What a delivery is about to hand on.
struct DeliverySummary {
  std::size_t count = 0;             // deliverable rows
  std::vector<std::string> senders;  // their distinct non-empty senders, sorted
  std::int64_t last_id = 0;          // the delivery stops after this row
};

// Delivers the deliverable rows one at a time, for a reader that may be slow or may vanish,
// without holding them all in memory: calls before_batch once with a summary when there is
// something to deliver, then reads the rows in id order in chunks (kDeliveryMarkBatch rows
// or kDeliveryChunkBytes of bodies), calls deliver for each, then chunk_done when given, and
// marks the chunk's rows delivered in one commit once they have all returned. Rows queued
// after the summary wait for the next delivery. A crash therefore repeats at most one chunk
// (kDeliveryMarkBatch rows). A fault raised by deliver (a failed write) marks the rows handed
// on before it, and propagates with that row and every later one still undelivered; with a
// chunk_done, which is where a deliverer that collects its output writes it, a fault in
// deliver or chunk_done marks none of the chunk (a repeat rather than a loss). A failed mark
// ends the delivery: that chunk, already handed on, stays undelivered and comes again with a
// later one. Gives the number of rows handed to deliver; an error only when nothing could be
// read. Unlike drain_messages, two of these on one spool at once may both hand out a row: the
// listener, the only one that delivers this way, is alone per agent (store/listener_lock.h).
using BeforeBatch = std::function<void(const DeliverySummary& summary)>;
using DeliverOne = std::function<void(const PendingMessage& message)>;
using ChunkDone = std::function<void()>;
Result<std::size_t> deliver_pending(SqliteDb& db, const BeforeBatch& before_batch, const DeliverOne& deliver,
                                    const ChunkDone& chunk_done = {});

// The agent's spool, as every operation here opens it.
Result<SqliteDb> open_agent_spool(std::string_view agent_id);

// Deliverable rows that have not expired; purges nothing.
Result<std::int64_t> count_pending(std::string_view agent_id);
Result<std::int64_t> count_pending_on(SqliteDb& db);

}  // namespace lark
