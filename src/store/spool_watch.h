#pragma once
// Decides when the wait loop drains the agent's spool, and drains it, so an idle listener does
// not open the spool twice a second for nothing: every open and close of the database creates
// and deletes its WAL side files and costs several disk flushes.
//
// Under StorePolicy::keep_connections (store/store_policy.h) one connection stays open for the
// run and SQLite's data_version tells exactly when another connection has committed; the
// connection is dropped and opened afresh when spool.db is removed or replaced (perches get
// deleted). Under open_per_call (Windows, where an open spool would keep its perch from being
// deleted) every drain opens and closes, and a change is recognised by the spool files' stamps.
// Used by the poll loop's thread only.
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "store/spool.h"
#include "store/sqlite_db.h"
#include "store/store_policy.h"
#include "platform/fs.h"

namespace lark {

class SpoolWatch {
 public:
  // The spool of the perch, resolved once by the caller: the watch never looks for it again.
  explicit SpoolWatch(const std::filesystem::path& perch, StorePolicy policy = store_policy());

  // True when a drain is worth its cost: another connection committed (or may have) since the
  // last drain, the spool file is not the one seen then, or mark_changed() was called.
  // files_unchanged: the caller knows that none of the spool's files has changed since this
  // watch last answered (a trusted change watch stayed silent); a "no" then stands without
  // looking at them.
  bool may_have_news(bool files_unchanged = false);

  // Opens the connection that is kept for the run, where one is kept, so that its side files
  // exist before the listener goes idle. A failure is left to the first drain.
  void open_early();

  // deliver_pending (store/spool.h) on the agent's spool, noting what it has seen: rows are
  // marked delivered in chunks once `deliver` returned for each of them.
  Result<std::size_t> deliver(const BeforeBatch& before_batch, const DeliverOne& deliver,
                              const ChunkDone& chunk_done = {});

  // Our own loop wrote to the spool (a fired alarm, a held message).
  void mark_changed() { changed_ = true; }

  // enqueue_message into the agent's spool, through the kept connection where one is kept (a
  // fired alarm then waits for one disk flush, not for an open as well), and marks the spool
  // changed.
  Status enqueue(std::string_view from_id, std::string_view body);

  // enqueue_messages (store/spool.h) of all the bodies in one transaction, marking the spool
  // changed. Through the kept connection the commit does not wait for the disk (SpoolFlush::
  // by_caller), so what it queued can be printed first; flush() waits for it afterwards.
  // Without a kept connection the commit waits for the disk itself.
  Status enqueue_all(std::string_view from_id, const std::vector<std::string>& bodies);

  // Puts what enqueue_all committed since the last flush on the disk; at once when nothing is
  // waiting for it.
  void flush();

  // enqueue_entries (store/spool.h) the same way: one commit for the whole batch.
  Result<std::vector<bool>> enqueue_entries(const std::vector<SpoolEntry>& entries);

  // count_pending (store/spool.h) on the agent's spool.
  Result<std::int64_t> count_pending();

  // record_delivered_keys (store/spool.h) on the agent's spool.
  Status record_delivered_keys(const std::vector<std::string>& keys);

 private:
  using Stamps = std::array<std::optional<platform::FileStamp>, 3>;
  Stamps read_stamps() const;
  bool stamps_show_news();
  bool look_for_news();
  bool kept_connection_is_current();
  // Opens and keeps a connection unless the kept one is still current.
  Status ensure_kept_connection();
  std::optional<std::int64_t> data_version();
  void keep(SqliteDb db);
  void drop();

  std::filesystem::path perch_;
  bool open_per_call_;
  std::array<std::filesystem::path, 3> files_;
  bool changed_ = true;
  bool answered_no_ = false;  // the last answer was "no news", and no drain came since
  bool unflushed_ = false;    // enqueue_all committed without waiting for the disk

  // Kept-connection mode.
  std::optional<SqliteDb> db_;
  std::optional<SqliteStatement> version_query_;  // prepared once; finalised before db_ closes
  std::optional<platform::FileStamp> db_identity_;
  std::optional<std::int64_t> seen_version_;
  // The WAL file's stamp when data_version was last asked. Every commit by another connection
  // writes to the WAL, so while that stamp stands (and is old enough for coarse file times to
  // be trusted) the query, the dearest part of an idle pass, can be skipped.
  std::optional<platform::FileStamp> asked_wal_;
  bool asked_wal_settled_ = false;

  // Stamp mode.
  std::optional<Stamps> snapshot_;
  std::chrono::system_clock::time_point snapshot_time_;
};

}  // namespace lark
