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
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/sqlite_db.h"

namespace lark {

// A row as peek_undelivered lists it.
struct SpoolMessage {
  std::int64_t id;
  std::string from_id;  // empty: no sender to reply to
  std::string body;
  std::int64_t created_at;  // epoch seconds
};

// A drained row without the reply header.
struct MessageRecord {
  std::string from_id;
  std::string body;
  std::int64_t created_at;
};

// Prefix of a drained text whose sender is known: "__REPLY_TO__:" + sender + LF + body.
inline constexpr std::string_view kReplyPrefix = "__REPLY_TO__:";

// The spool file of a perch: perch/"spool.db".
std::filesystem::path spool_file(const std::filesystem::path& perch);

// Creates the perch directory (with its parents) when missing, opens perch/spool.db and
// applies the connection settings, the schema and the column migrations. The connection
// belongs to the caller and must not be shared between threads.
Result<SqliteDb> open_spool(const std::filesystem::path& perch);

// Queues a message (undelivered, not deferred, no expiry) and then writes the perch's empty
// ".has-messages" marker; a marker that cannot be written does not fail the insert. An id that
// check_agent_id refuses is its error.
Status enqueue_message(std::string_view agent_id, std::string_view from_id, std::string_view body);

// Deletes the rows whose positive lifetime has run out (created_at + ttl_seconds < now).
Status purge_expired(SqliteDb& db);

// Every undelivered row, deferred ones included, in id order; marks nothing. Purges first.
Result<std::vector<SpoolMessage>> peek_undelivered(std::string_view agent_id);

// Takes every deliverable row (undelivered and not deferred) in id order and marks it
// delivered. A row with a sender comes out as kReplyPrefix + from_id + "\n" + body, one
// without as its body alone. All or nothing: on an error no row is marked.
Result<std::vector<std::string>> drain_messages(std::string_view agent_id);

// drain_messages on a connection the caller keeps open (from open_spool).
Result<std::vector<std::string>> drain_messages_on(SqliteDb& db);

// As drain_messages, handing out sender, body and creation time without a reply header.
Result<std::vector<MessageRecord>> drain_message_records(std::string_view agent_id);

// Deliverable rows that have not expired; purges nothing.
Result<std::int64_t> count_pending(std::string_view agent_id);

}  // namespace lark
