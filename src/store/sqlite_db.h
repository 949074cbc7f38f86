#pragma once
// A thin owner of one SQLite connection and its prepared statements, shared by the spool and
// the registry. Connections are not shared between threads; each operation opens its own.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace lark {

class SqliteStatement {
 public:
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&&) = delete;
  SqliteStatement(const SqliteStatement&) = delete;
  ~SqliteStatement();

  // Parameters are numbered from 1.
  Status bind_int64(int index, std::int64_t value);
  Status bind_text(int index, std::string_view value);
  // NULL when there is no value.
  Status bind_optional_text(int index, const std::optional<std::string>& value);

  // True when a row is ready, false when the statement is done.
  Result<bool> step();
  Status reset();

  // Columns are numbered from 0.
  bool column_is_integer(int index) const;
  bool column_is_text(int index) const;
  std::int64_t column_int64(int index) const;
  std::string column_text(int index) const;
  // Nothing for NULL.
  std::optional<std::string> column_optional_text(int index) const;

 private:
  friend class SqliteDb;
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Error error() const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

class SqliteDb {
 public:
  // When a commit counts as done. `full`: once it is on the disk, so a power cut loses nothing
  // that was committed. `normal`: once the system has it; a crash of the process still loses
  // nothing, a power cut may lose the last commits. `none`: the connection never waits for the
  // disk: not at a commit, not for a new WAL's header, and never for a checkpoint, which it
  // therefore never runs, not even as the last connection to close. A power cut may lose its
  // commits but not the file's other content, since only an ordinary connection moves the WAL
  // into the main file (and flushes the WAL first). Only for a file whose ordinary connections
  // come by often: a WAL that nobody folds in grows, and every first open reads it whole.
  enum class Sync { full, normal, none };

  struct OpenOptions {
    int busy_timeout_ms = 5000;
    Sync sync = Sync::full;
  };

  // Opens (creating if missing) for reading and writing, with the busy timeout applied before
  // WAL mode. Setting WAL first makes concurrent opens fail at once with "database is locked",
  // which would lose the message or alarm being written.
  static Result<SqliteDb> open(const std::filesystem::path& file, const OpenOptions& options);
  static Result<SqliteDb> open(const std::filesystem::path& file);  // with the default options

  // How a read-only open treats the WAL: `shared` reads the WAL through a wal-index it never
  // writes (it sees every commit; the "-shm" side file must exist), `immutable` reads the main
  // file alone (commits not yet checkpointed are missed, but nothing at all is needed beside it).
  enum class ReadOnly { shared, immutable };

  // Opens an existing file for reading only, with the busy timeout and without touching the
  // journal mode, so nothing is written anywhere. For lookups where a read-write open fails
  // because nothing can be written (a full disk, a read-only folder).
  static Result<SqliteDb> open_read_only(const std::filesystem::path& file, ReadOnly how,
                                         int busy_timeout_ms = 5000);

  SqliteDb(SqliteDb&& other) noexcept;
  SqliteDb& operator=(SqliteDb&&) = delete;
  SqliteDb(const SqliteDb&) = delete;
  ~SqliteDb();

  // Runs a batch of statements.
  Status exec(std::string_view sql);
  Result<SqliteStatement> prepare(std::string_view sql);
  // For a statement kept and run again and again on a connection that stays open. Reset it
  // after each run: a statement left on a row holds its read transaction open.
  Result<SqliteStatement> prepare_kept(std::string_view sql);

  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  sqlite3* raw() const { return db_; }

 private:
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  Error error() const;

  sqlite3* db_;
};

}  // namespace lark
