/*
 * Keeps one row per agent id, with its address, process id and start time, in an SQLite file
 * inside the aviary directory. Each operation opens the database afresh, prepares one statement
 * with the id bound, and steps it once, so no connection is shared between calls. Registering and
 * unregistering report errors to the caller, while the lookups turn every failure into an empty
 * result, the same as for an unknown agent.
 */
#include "common/registry.h"

#include <cstdint>
#include <limits>

#include "common/clock.h"
#include "platform/process.h"

namespace lark {
namespace {

// Other builds of the listener share this file, so the table and the statements stay exactly
// as they have always been.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";
// The primary key on id makes this replace the whole row when an agent registers again, rather
// than fail or add a second one.
constexpr std::string_view kRegister =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kLookupAddress = "SELECT address FROM agents WHERE id = ?1";
constexpr std::string_view kLookupPid = "SELECT pid FROM agents WHERE id = ?1";
constexpr std::string_view kUnregister = "DELETE FROM agents WHERE id = ?1";

// Prepares one statement with the agent id bound to ?1.
Result<SqliteStatement> prepare_for_agent(SqliteDb& db, std::string_view sql,
                                          std::string_view agent_id) {
  Result<SqliteStatement> stmt = db.prepare(sql);
  if (!stmt) return stmt;
  if (Status s = stmt->bind_text(1, agent_id); !s) return s.error();
  return stmt;
}

// Runs a statement that returns no rows.
Status run_to_end(SqliteStatement& stmt) {
  // One step completes an INSERT or DELETE; whether it gave a row does not matter, only whether it
  // failed.
  Result<bool> row = stmt.step();
  if (!row) return row.error();
  return {};
}

}  // namespace

std::filesystem::path registry_path(const std::filesystem::path& aviary) {
  return aviary / ".registry";
}

Result<SqliteDb> open_registry(const std::filesystem::path& aviary) {
  // SqliteDb applies the busy timeout before WAL mode: the other order makes concurrent
  // opens fail at once with "database is locked".
  Result<SqliteDb> db = SqliteDb::open(registry_path(aviary), 5000);
  if (!db) return db;
  // Runs on every open, lookups included, and changes nothing once the table exists.
  if (Status s = db->exec(kSchema); !s) return s.error();
  return db;
}

Status register_agent(std::string_view agent_id, std::string_view address,
                      const std::filesystem::path& aviary) {
  Result<SqliteDb> db = open_registry(aviary);
  if (!db) return db.error();
  const std::string started = started_stamp();
  Result<SqliteStatement> stmt = prepare_for_agent(*db, kRegister, agent_id);
  if (!stmt) return stmt.error();
  if (Status s = stmt->bind_text(2, address); !s) return s;
  // The row names the calling process, so the process to be found under this id must register
  // itself.
  if (Status s = stmt->bind_int64(3, platform::current_pid()); !s) return s;
  if (Status s = stmt->bind_text(4, started); !s) return s;
  return run_to_end(*stmt);
}

std::optional<std::string> lookup_agent_address(std::string_view agent_id,
                                                const std::filesystem::path& aviary) {
  Result<SqliteDb> db = open_registry(aviary);
  if (!db) return std::nullopt;
  Result<SqliteStatement> stmt = prepare_for_agent(*db, kLookupAddress, agent_id);
  if (!stmt) return std::nullopt;
  Result<bool> row = stmt->step();
  if (!row || !*row || !stmt->column_is_text(0)) return std::nullopt;
  return stmt->column_text(0);
}

std::optional<std::uint32_t> lookup_agent_pid(std::string_view agent_id,
                                              const std::filesystem::path& aviary) {
  Result<SqliteDb> db = open_registry(aviary);
  if (!db) return std::nullopt;
  Result<SqliteStatement> stmt = prepare_for_agent(*db, kLookupPid, agent_id);
  if (!stmt) return std::nullopt;
  Result<bool> row = stmt->step();
  // SQLite column types are not strict: an INTEGER column can still hold text, so the stored type
  // is checked before reading.
  if (!row || !*row || !stmt->column_is_integer(0)) return std::nullopt;
  const std::int64_t pid = stmt->column_int64(0);
  // Checked before the cast, which would wrap: -1 would become 4294967295, and 4294967296 would
  // become 0.
  if (pid < 0 || pid > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

// Deletes by id alone, whichever process registered the row. An id without a row still succeeds,
// because a DELETE that matches nothing is no error.
Status unregister_agent(std::string_view agent_id, const std::filesystem::path& aviary) {
  Result<SqliteDb> db = open_registry(aviary);
  if (!db) return db.error();
  Result<SqliteStatement> stmt = prepare_for_agent(*db, kUnregister, agent_id);
  if (!stmt) return stmt.error();
  return run_to_end(*stmt);
}

}  // namespace lark
