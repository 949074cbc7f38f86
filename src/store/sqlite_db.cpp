#include "store/sqlite_db.h"

#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "platform/fs.h"
#include "platform/database_name.h"
#include "platform/path_text.h"

namespace lark {
namespace {

// The path for a "file:" URI: forward slashes, and every byte but letters, digits and
// "-._~/:" percent-encoded, so "?", "#" and "%" in a folder name stay part of the path.
std::string uri_path(const std::filesystem::path& file) {
  std::string text = platform::path_to_text_lossy(file);
  if (text.rfind("\\\\?\\", 0) == 0) text.erase(0, 4);  // the extended-length prefix
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += '/';
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("-._~/:").find(c) != std::string_view::npos) {
      out += c;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

}  // namespace


SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_) {
  other.stmt_ = nullptr;
}

SqliteStatement::~SqliteStatement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Error SqliteStatement::error() const { return make_error(sqlite3_errmsg(db_)); }

Status SqliteStatement::bind_int64(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return error();
  return {};
}

Status SqliteStatement::bind_optional_text(int index, const std::optional<std::string>& value) {
  if (value) return bind_text(index, *value);
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return error();
  return {};
}

Status SqliteStatement::bind_text(int index, std::string_view value) {
  if (sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    return error();
  }
  return {};
}

Result<bool> SqliteStatement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return error();
}

Status SqliteStatement::reset() {
  if (sqlite3_reset(stmt_) != SQLITE_OK) return error();
  return {};
}

bool SqliteStatement::column_is_integer(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_INTEGER;
}

bool SqliteStatement::column_is_text(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_TEXT;
}

std::int64_t SqliteStatement::column_int64(int index) const {
  return sqlite3_column_int64(stmt_, index);
}

std::string SqliteStatement::column_text(int index) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  if (text == nullptr) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

std::optional<std::string> SqliteStatement::column_optional_text(int index) const {
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::nullopt;
  return column_text(index);
}

namespace {

// SQLite makes a new database with the umask's modes, and its side files (-wal, -shm,
// -journal) with the modes of the database file. Making the database file private first
// therefore keeps all of them private; side files left by older builds are tightened too.
// Never through a link, and never a FIFO in the database's place, whose reads would wait.
Status prepare_database_files(const std::filesystem::path& file) {
  const platform::EntryKind kind = platform::entry_kind(file);
  if (kind == platform::EntryKind::Link || kind == platform::EntryKind::Other) {
    return make_error("cannot open database " + platform::path_to_text_lossy(file) + ": not a regular file");
  }
  // Anything else that goes wrong here (a missing folder, a folder in the file's place) SQLite
  // meets too, and its own error text is the one callers report.
  if (!platform::prepare_private_file(file)) return {};
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::filesystem::path side = file;
    side += suffix;
    if (platform::entry_kind(side) == platform::EntryKind::File) {
      if (Status s = platform::prepare_private_file(side); !s) return s;
    }
  }
  return {};
}

}  // namespace

Result<SqliteDb> SqliteDb::open(const std::filesystem::path& file) { return open(file, OpenOptions{}); }

Result<SqliteDb> SqliteDb::open(const std::filesystem::path& file, const OpenOptions& options) {
  const int busy_timeout_ms = options.busy_timeout_ms;
  if (Status s = prepare_database_files(file); !s) return s.error();
  sqlite3* raw = nullptr;
  const platform::DatabaseName name = platform::database_name(file);
  const int rc = sqlite3_open_v2(name.file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, name.vfs);
  SqliteDb db(raw);
  if (rc != SQLITE_OK) {
    return make_error(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  }
  if (sqlite3_busy_timeout(raw, busy_timeout_ms) != SQLITE_OK) return db.error();
  if (options.sync == Sync::none &&
      sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK) {
    return db.error();
  }
  // While another connection converts a fresh file to WAL, the pragma can answer SQLITE_BUSY
  // at once without consulting the busy handler; it is retried within the same timeout.
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
  for (;;) {
    Status s = db.exec("PRAGMA journal_mode=WAL");
    if (s) break;
    if (sqlite3_errcode(raw) != SQLITE_BUSY || std::chrono::steady_clock::now() >= give_up) {
      return s.error();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (options.sync == Sync::normal) {
    if (Status s = db.exec("PRAGMA synchronous=NORMAL"); !s) return s.error();
  } else if (options.sync == Sync::none) {
    // No automatic checkpoint either: with nothing flushed, one could leave the main file
    // holding pages whose WAL frames were never on the disk.
    if (Status s = db.exec("PRAGMA synchronous=OFF; PRAGMA wal_autocheckpoint=0"); !s) return s.error();
  }
  return db;
}

Result<SqliteDb> SqliteDb::open_read_only(const std::filesystem::path& file, ReadOnly how,
                                          int busy_timeout_ms) {
  sqlite3* raw = nullptr;
  const std::string uri = "file:" + uri_path(file) +
                          (how == ReadOnly::shared ? "?mode=ro&readonly_shm=1" : "?immutable=1");
  const int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  SqliteDb db(raw);
  if (rc != SQLITE_OK) {
    return make_error(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  }
  if (sqlite3_busy_timeout(raw, busy_timeout_ms) != SQLITE_OK) return db.error();
  return db;
}

SqliteDb::SqliteDb(SqliteDb&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }

SqliteDb::~SqliteDb() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Error SqliteDb::error() const { return make_error(sqlite3_errmsg(db_)); }

Status SqliteDb::exec(std::string_view sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string text = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return make_error(std::move(text));
  }
  return {};
}

namespace {

Result<sqlite3_stmt*> prepare_with(sqlite3* db, std::string_view sql, unsigned flags) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &stmt, nullptr) != SQLITE_OK) {
    return make_error(sqlite3_errmsg(db));
  }
  return stmt;
}

}  // namespace

Result<SqliteStatement> SqliteDb::prepare(std::string_view sql) {
  Result<sqlite3_stmt*> stmt = prepare_with(db_, sql, 0);
  if (!stmt) return stmt.error();
  return SqliteStatement(db_, *stmt);
}

Result<SqliteStatement> SqliteDb::prepare_kept(std::string_view sql) {
  Result<sqlite3_stmt*> stmt = prepare_with(db_, sql, SQLITE_PREPARE_PERSISTENT);
  if (!stmt) return stmt.error();
  return SqliteStatement(db_, *stmt);
}

std::int64_t SqliteDb::changes() const { return sqlite3_changes64(db_); }

std::int64_t SqliteDb::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

}  // namespace lark
