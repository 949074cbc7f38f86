#include "store/registry.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/clock.h"
#include "store/agent_id.h"
#include "store/store_policy.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace lark {
namespace {

// Other builds of the listener share this file, so the table and the statements stay exactly
// as they have always been. What a listener of this build adds (its wire) goes into a table of
// its own, and counts only while the agents row still names the same address and process: a
// listener of an earlier build that registers afresh is plain.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";
constexpr std::string_view kWireSchema =
    "CREATE TABLE IF NOT EXISTS wires (id TEXT PRIMARY KEY, address TEXT NOT NULL, pid INTEGER NOT NULL, "
    "wire INTEGER NOT NULL)";
constexpr std::string_view kRegister =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kRegisterWire =
    "INSERT OR REPLACE INTO wires (id, address, pid, wire) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kLookupAddress = "SELECT address FROM agents WHERE id = ?1";
constexpr std::string_view kLookupRoute =
    "SELECT a.address, w.wire FROM agents a LEFT JOIN wires w "
    "ON w.id = a.id AND w.address = a.address AND w.pid = a.pid WHERE a.id = ?1";
constexpr std::string_view kLookupPid = "SELECT pid FROM agents WHERE id = ?1";
constexpr std::string_view kLookupStarted = "SELECT started FROM agents WHERE id = ?1";
constexpr std::string_view kUnregister = "DELETE FROM agents WHERE id = ?1";
constexpr std::string_view kListAll =
    "SELECT a.id, a.address, a.pid, a.started, w.wire FROM agents a LEFT JOIN wires w "
    "ON w.id = a.id AND w.address = a.address AND w.pid = a.pid ORDER BY a.id";

std::optional<std::uint32_t> pid_column(const SqliteStatement& stmt, int column) {
  if (!stmt.column_is_integer(column)) return std::nullopt;
  const std::int64_t pid = stmt.column_int64(column);
  if (pid < 0 || pid > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

// A wire this build does not know (or none) reads as plain.
Wire wire_column(const SqliteStatement& stmt, int column) {
  if (!stmt.column_is_integer(column)) return Wire::plain;
  const std::int64_t value = stmt.column_int64(column);
  if (value == static_cast<std::int64_t>(Wire::acknowledged)) return Wire::acknowledged;
  if (value == static_cast<std::int64_t>(Wire::relayed)) return Wire::relayed;
  return Wire::plain;
}

std::string text_column(const SqliteStatement& stmt, int column) {
  return stmt.column_is_text(column) ? stmt.column_text(column) : std::string();
}

bool opens_per_call() { return store_policy() == StorePolicy::open_per_call; }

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
  Result<bool> row = stmt.step();
  if (!row) return row.error();
  return {};
}

// Where nothing can be written (a full disk, a read-only home), a read-write open fails on the
// WAL side files; a sender must still find a live listener, so it reads the file instead.
// A read-only open succeeds lazily; the first read shows whether the file can be read that way.
Result<SqliteDb> open_for_lookups(const std::filesystem::path& aviary) {
  if (Result<SqliteDb> db = open_registry(aviary)) return db;
  for (const SqliteDb::ReadOnly how : {SqliteDb::ReadOnly::shared, SqliteDb::ReadOnly::immutable}) {
    Result<SqliteDb> db = SqliteDb::open_read_only(registry_path(aviary), how);
    if (db && db->exec("SELECT count(*) FROM sqlite_master")) return db;
  }
  return make_error("registry cannot be read");
}

// The lookups of one process share a connection that stays open between calls, with its
// statements prepared once. Opening one costs about half a millisecond (the WAL side files are
// created and, at the last close, deleted again), and preparing a statement after the process
// has slept costs as much as running it, both of which would dominate the delivery of a
// message. The connection is opened afresh whenever the registry file is not the one it was
// opened on: another aviary, the file removed or replaced, or its main file rewritten by a
// checkpoint. Under StorePolicy::open_per_call (Windows, where an open file cannot be removed)
// nothing is kept outside a batch: the aviary must stay removable.
class LookupConnection {
 public:
  // Runs the one-row query `sql` with the agent id bound to ?1, reading the row (if any) with
  // read_row.
  template <class T>
  std::optional<T> lookup(const std::filesystem::path& aviary, std::string_view sql, std::string_view agent_id,
                          const std::function<std::optional<T>(const SqliteStatement&)>& read_row) {
    std::lock_guard lock(mutex_);
    if (!open_on(aviary)) return std::nullopt;
    std::optional<T> result;
    if (SqliteStatement* stmt = statement(sql); stmt && stmt->bind_text(1, agent_id)) {
      const Result<bool> row = stmt->step();
      if (row && *row) result = read_row(*stmt);
      (void)stmt->reset();  // ends the read transaction; a failed step already gave nothing
    }
    if (batches_ == 0 && opens_per_call()) close();
    return result;
  }

  void begin_batch() {
    std::lock_guard lock(mutex_);
    ++batches_;
  }

  void end_batch() {
    std::lock_guard lock(mutex_);
    if (--batches_ == 0 && opens_per_call()) close();
  }

 private:
  bool open_on(const std::filesystem::path& aviary) {
    const std::filesystem::path file = registry_path(aviary);
    const std::optional<platform::FileStamp> stamp = platform::file_stamp(file);
    if (db_ && stamp && file == file_ && stamp == stamp_) return true;
    close();
    Result<SqliteDb> db = open_for_lookups(aviary);
    if (!db) return false;
    db_.emplace(std::move(db).value());
    file_ = file;
    stamp_ = platform::file_stamp(file);
    return true;
  }

  // The kept statement for sql (the same text is always the same constant).
  SqliteStatement* statement(std::string_view sql) {
    for (auto& [text, stmt] : statements_) {
      if (text == sql) return &stmt;
    }
    Result<SqliteStatement> prepared = db_->prepare_kept(sql);
    if (!prepared) return nullptr;
    return &statements_.emplace_back(sql, std::move(prepared).value()).second;
  }

  void close() {
    statements_.clear();  // before their connection
    db_.reset();
  }

  std::mutex mutex_;
  int batches_ = 0;
  std::optional<SqliteDb> db_;
  std::vector<std::pair<std::string_view, SqliteStatement>> statements_;
  std::filesystem::path file_;
  std::optional<platform::FileStamp> stamp_;
};

LookupConnection& lookup_connection() {
  static LookupConnection* connection = new LookupConnection;  // lives as long as the process
  return *connection;
}

}  // namespace

std::filesystem::path registry_path(const std::filesystem::path& aviary) {
  return aviary / ".registry";
}

namespace {

Result<SqliteDb> open_registry_with(const std::filesystem::path& aviary, SqliteDb::Sync sync) {
  // SqliteDb applies the busy timeout before WAL mode: the other order makes concurrent
  // opens fail at once with "database is locked".
  Result<SqliteDb> db = SqliteDb::open(registry_path(aviary), {.busy_timeout_ms = 5000, .sync = sync});
  if (!db) return db;
  if (Status s = db->exec(kSchema); !s) return s.error();
  if (Status s = db->exec(kWireSchema); !s) return s.error();
  return db;
}

}  // namespace

Result<SqliteDb> open_registry(const std::filesystem::path& aviary) {
  // A row names a running process, and a power cut ends every process: the rows it could
  // take back are stale anyway. So a commit need not wait for the disk.
  return open_registry_with(aviary, SqliteDb::Sync::normal);
}

Status register_agent(std::string_view agent_id, std::string_view address,
                      const std::filesystem::path& aviary, Wire wire) {
  if (Status s = check_agent_id(agent_id); !s) return s;
  Result<SqliteDb> db = open_registry(aviary);
  if (!db) return db.error();
  const std::string started = started_stamp();
  const std::int64_t pid = platform::current_pid();
  auto write_row = [&](std::string_view sql, auto bind_rest) -> Status {
    Result<SqliteStatement> stmt = prepare_for_agent(*db, sql, agent_id);
    if (!stmt) return stmt.error();
    if (Status s = stmt->bind_text(2, address); !s) return s;
    if (Status s = stmt->bind_int64(3, pid); !s) return s;
    if (Status s = bind_rest(*stmt); !s) return s;
    return run_to_end(*stmt);
  };
  if (Status s = db->exec("BEGIN IMMEDIATE"); !s) return s;
  Status written = write_row(kRegister, [&](SqliteStatement& stmt) { return stmt.bind_text(4, started); });
  if (written) {
    written = write_row(kRegisterWire,
                        [&](SqliteStatement& stmt) { return stmt.bind_int64(4, static_cast<std::int64_t>(wire)); });
  }
  if (written) written = db->exec("COMMIT");
  if (!written) (void)db->exec("ROLLBACK");  // the failure itself is what the caller learns
  return written;
}

std::optional<std::string> lookup_agent_address(std::string_view agent_id,
                                                const std::filesystem::path& aviary) {
  return lookup_connection().lookup<std::string>(
      aviary, kLookupAddress, agent_id, [](const SqliteStatement& row) -> std::optional<std::string> {
        if (!row.column_is_text(0)) return std::nullopt;
        return row.column_text(0);
      });
}

std::optional<AgentRoute> lookup_agent_route(std::string_view agent_id, const std::filesystem::path& aviary) {
  std::optional<AgentRoute> route = lookup_connection().lookup<AgentRoute>(
      aviary, kLookupRoute, agent_id, [](const SqliteStatement& row) -> std::optional<AgentRoute> {
        if (!row.column_is_text(0)) return std::nullopt;
        return AgentRoute{row.column_text(0), wire_column(row, 1)};
      });
  if (route) return route;
  // A registry only read, never opened for writing by this build, has no wires table yet; its
  // listeners are all plain.
  std::optional<std::string> address = lookup_agent_address(agent_id, aviary);
  if (!address) return std::nullopt;
  return AgentRoute{std::move(*address), Wire::plain};
}

std::optional<std::uint32_t> lookup_agent_pid(std::string_view agent_id,
                                              const std::filesystem::path& aviary) {
  return lookup_connection().lookup<std::uint32_t>(
      aviary, kLookupPid, agent_id, [](const SqliteStatement& row) { return pid_column(row, 0); });
}

std::optional<std::string> lookup_agent_started(std::string_view agent_id, const std::filesystem::path& aviary) {
  return lookup_connection().lookup<std::string>(
      aviary, kLookupStarted, agent_id, [](const SqliteStatement& row) -> std::optional<std::string> {
        if (!row.column_is_text(0)) return std::nullopt;
        return row.column_text(0);
      });
}

LookupBatch::LookupBatch() { lookup_connection().begin_batch(); }

LookupBatch::~LookupBatch() { lookup_connection().end_batch(); }

Result<std::vector<RegistryRow>> list_registered_agents(const std::filesystem::path& aviary) {
  std::vector<RegistryRow> rows;
  if (!platform::file_stamp(registry_path(aviary))) return rows;
  Result<SqliteDb> db = open_registry(aviary);
  if (!db) return db.error();
  Result<SqliteStatement> stmt = db->prepare(kListAll);  // open_registry made the wires table
  if (!stmt) return stmt.error();
  for (;;) {
    Result<bool> row = stmt->step();
    if (!row) return row.error();
    if (!*row) break;
    rows.push_back({text_column(*stmt, 0), text_column(*stmt, 1), pid_column(*stmt, 2), text_column(*stmt, 3),
                    wire_column(*stmt, 4)});
  }
  return rows;
}

RegistryHold RegistryHold::take(const std::filesystem::path& aviary) {
  RegistryHold hold;
  hold.aviary_ = aviary;
  if (opens_per_call()) return hold;
  if (Result<SqliteDb> db = open_registry_with(aviary, SqliteDb::Sync::none)) {
    hold.db_.emplace(std::move(db).value());
    if (auto stamp = platform::file_stamp(registry_path(aviary))) hold.file_id_ = stamp->file_id;
  }
  return hold;  // without a connection the removal opens its own, as unregister_agent does
}

RegistryHold& RegistryHold::operator=(RegistryHold&& other) noexcept {
  if (this == &other) return *this;
  aviary_ = std::move(other.aviary_);
  db_.reset();
  if (other.db_) db_.emplace(std::move(*other.db_));
  other.db_.reset();
  file_id_ = std::exchange(other.file_id_, std::nullopt);
  return *this;
}

Status RegistryHold::unregister(std::string_view agent_id) {
  const auto stamp = platform::file_stamp(registry_path(aviary_));
  if (!db_ || !stamp || !file_id_ || stamp->file_id != *file_id_) {
    db_.reset();
    return unregister_agent(agent_id, aviary_);
  }
  Status removed = [&]() -> Status {
    Result<SqliteStatement> stmt = prepare_for_agent(*db_, kUnregister, agent_id);
    if (!stmt) return stmt.error();
    return run_to_end(*stmt);
  }();
  db_.reset();  // used once: a trampoline that lives on must not keep the registry open
  return removed;
}

Status unregister_agent(std::string_view agent_id, const std::filesystem::path& aviary) {
  // This is on a listener's way out, which a stop request waits for: nothing here waits for the
  // disk. The WAL it leaves holds a frame or two; the next ordinary close (a registration, a
  // listing, a sender removing a stale row) folds them in.
  Result<SqliteDb> db = open_registry_with(aviary, SqliteDb::Sync::none);
  if (!db) return db.error();
  Result<SqliteStatement> stmt = prepare_for_agent(*db, kUnregister, agent_id);
  if (!stmt) return stmt.error();
  return run_to_end(*stmt);
}

}  // namespace lark

namespace lark {

Status unregister_stale_agent(std::string_view agent_id, std::uint32_t pid,
                              const std::filesystem::path& aviary) {
  Result<SqliteDb> db = open_registry(aviary);
  if (!db) return db.error();
  if (Status s = db->exec("BEGIN IMMEDIATE"); !s) return s;
  auto work = [&]() -> Status {
    Result<SqliteStatement> lookup = prepare_for_agent(*db, kLookupPid, agent_id);
    if (!lookup) return lookup.error();
    Result<bool> row = lookup->step();
    if (!row) return row.error();
    if (!*row || !lookup->column_is_integer(0) || lookup->column_int64(0) != std::int64_t{pid}) return {};
    Result<SqliteStatement> remove = prepare_for_agent(*db, kUnregister, agent_id);
    if (!remove) return remove.error();
    return run_to_end(*remove);
  };
  const Status outcome = work();
  if (!outcome) {
    (void)db->exec("ROLLBACK");  // the failure itself is what the caller learns
    return outcome;
  }
  return db->exec("COMMIT");
}

}  // namespace lark
