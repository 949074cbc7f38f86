#include "store/spool_watch.h"

#include "store/spool.h"

#include <algorithm>

namespace lark {
namespace {

// File times are coarse (a few milliseconds on Linux, more elsewhere): a commit in the same
// tick as a snapshot can leave every stamp unchanged. A snapshot taken this soon after a file
// changed is not trusted, and the next pass drains again.
constexpr auto kSettleTime = std::chrono::seconds(2);

bool same_file(const std::optional<platform::FileStamp>& a, const std::optional<platform::FileStamp>& b) {
  return a && b && a->file_id == b->file_id;
}

}  // namespace

SpoolWatch::SpoolWatch(const std::filesystem::path& perch, StorePolicy policy)
    : perch_(perch),
      open_per_call_(policy == StorePolicy::open_per_call),
      files_{perch / "spool.db", perch / "spool.db-wal", perch / ".has-messages"} {}

SpoolWatch::Stamps SpoolWatch::read_stamps() const {
  Stamps stamps;
  for (std::size_t i = 0; i < files_.size(); ++i) stamps[i] = platform::file_stamp(files_[i]);
  return stamps;
}

void SpoolWatch::keep(SqliteDb db) {
  drop();
  db_.emplace(std::move(db));
  db_identity_ = platform::file_stamp(files_[0]);
  if (auto stmt = db_->prepare("PRAGMA data_version")) version_query_.emplace(std::move(stmt).value());
}

void SpoolWatch::drop() {
  version_query_.reset();
  db_.reset();
}

std::optional<std::int64_t> SpoolWatch::data_version() {
  if (!version_query_) return std::nullopt;
  auto row = version_query_->step();
  std::optional<std::int64_t> version;
  if (row && *row) version = version_query_->column_int64(0);
  (void)version_query_->reset();  // a failed reset shows up as a failed step next time
  return version;
}

bool SpoolWatch::kept_connection_is_current() {
  if (!db_) return false;
  if (!same_file(platform::file_stamp(files_[0]), db_identity_)) {
    drop();  // removed or replaced: whatever is there now is another file
    return false;
  }
  return true;
}

bool SpoolWatch::stamps_show_news() {
  if (!snapshot_ || read_stamps() != *snapshot_) return true;
  for (const auto& stamp : *snapshot_) {
    if (!stamp) continue;
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(stamp->mtime_ns)));
    if (mtime > snapshot_time_ - kSettleTime) return true;
  }
  return false;
}

bool SpoolWatch::may_have_news(bool files_unchanged) {
  if (changed_) return true;
  if (files_unchanged && answered_no_) return false;
  const bool news = look_for_news();
  answered_no_ = !news;
  return news;
}

bool SpoolWatch::look_for_news() {
  if (open_per_call_) return stamps_show_news();
  if (!kept_connection_is_current()) return true;
  const std::optional<platform::FileStamp> wal = platform::file_stamp(files_[1]);
  if (wal && wal == asked_wal_ && asked_wal_settled_) return false;
  const std::optional<std::int64_t> version = data_version();
  asked_wal_ = wal;
  asked_wal_settled_ = wal && std::chrono::system_clock::time_point(std::chrono::duration_cast<
                                  std::chrono::system_clock::duration>(std::chrono::nanoseconds(wal->mtime_ns))) <
                                  std::chrono::system_clock::now() - kSettleTime;
  return !version || version != seen_version_;
}

Status SpoolWatch::ensure_kept_connection() {
  if (kept_connection_is_current()) return {};
  auto db = open_spool(perch_);
  if (!db) return db.error();
  keep(std::move(db).value());
  return {};
}

void SpoolWatch::open_early() {
  if (open_per_call_ || db_) return;
  if (auto db = open_spool(perch_)) keep(std::move(db).value());
}

Status SpoolWatch::enqueue(std::string_view from_id, std::string_view body) {
  changed_ = true;
  if (open_per_call_) return enqueue_messages_in(perch_, from_id, {std::string(body)});
  if (Status s = ensure_kept_connection(); !s) return s.error();
  Status queued = enqueue_message_on(*db_, perch_, from_id, body);
  if (!queued) drop();  // start over with a fresh connection next time
  return queued;
}

Status SpoolWatch::enqueue_all(std::string_view from_id, const std::vector<std::string>& bodies) {
  changed_ = true;
  if (open_per_call_) return enqueue_messages_in(perch_, from_id, bodies);
  if (Status s = ensure_kept_connection(); !s) return s.error();
  Status queued = enqueue_messages_on(*db_, perch_, from_id, bodies, SpoolFlush::by_caller);
  if (!queued) drop();  // start over with a fresh connection next time
  // Also after a failure: a commit may have gone through before the error was seen.
  unflushed_ = true;
  return queued;
}

void SpoolWatch::flush() {
  if (!unflushed_) return;
  flush_spool(perch_);
  unflushed_ = false;
}

Result<std::vector<bool>> SpoolWatch::enqueue_entries(const std::vector<SpoolEntry>& entries) {
  // Held messages give a drain nothing to do: a burst of them must not make every pass drain.
  if (std::any_of(entries.begin(), entries.end(), [](const SpoolEntry& e) { return !e.held; })) changed_ = true;
  if (open_per_call_) return enqueue_entries_in(perch_, entries);
  if (Status s = ensure_kept_connection(); !s) return s.error();
  auto queued = enqueue_entries_on(*db_, perch_, entries);
  if (!queued) drop();  // start over with a fresh connection next time
  return queued;
}

Status SpoolWatch::record_delivered_keys(const std::vector<std::string>& keys) {
  if (keys.empty()) return {};
  if (open_per_call_) {
    auto db = open_spool(perch_);
    if (!db) return db.error();
    return lark::record_delivered_keys(*db, keys);
  }
  if (Status s = ensure_kept_connection(); !s) return s.error();
  Status recorded = lark::record_delivered_keys(*db_, keys);
  if (!recorded) drop();
  return recorded;
}

Result<std::int64_t> SpoolWatch::count_pending() {
  if (open_per_call_) {
    auto db = open_spool(perch_);
    if (!db) return db.error();
    return count_pending_on(*db);
  }
  if (Status s = ensure_kept_connection(); !s) return s.error();
  auto counted = count_pending_on(*db_);
  if (!counted) drop();
  return counted;
}

Result<std::size_t> SpoolWatch::deliver(const BeforeBatch& before_batch, const DeliverOne& deliver_one,
                                        const ChunkDone& chunk_done) {
  changed_ = false;
  answered_no_ = false;
  if (open_per_call_) {
    snapshot_ = read_stamps();
    snapshot_time_ = std::chrono::system_clock::now();
    auto db = open_spool(perch_);  // closed again at the end of the batch
    if (!db) return db.error();
    return deliver_pending(*db, before_batch, deliver_one, chunk_done);
  }
  if (Status s = ensure_kept_connection(); !s) return s.error();
  // Read before the batch: a commit by anyone else after this moment changes it, our own
  // marks do not.
  seen_version_ = data_version();
  auto delivered = deliver_pending(*db_, before_batch, deliver_one, chunk_done);
  if (!delivered) drop();  // start over with a fresh connection next time
  return delivered;
}

}  // namespace lark
