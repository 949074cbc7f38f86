#pragma once
// Tells the wait loop whether the agent's spool may hold something it has not drained yet, so
// an idle listener does not open the spool twice a second for nothing: every open and close
// creates and deletes the database's WAL side files and costs several disk flushes.
// Used by the poll loop's thread only.
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>

#include "platform/fs.h"

namespace lark {

class SpoolWatch {
 public:
  explicit SpoolWatch(const std::filesystem::path& perch);

  // True when a drain is worth its cost: a spool file changed since the snapshot of the last
  // drain, that snapshot is too recent to trust, or mark_changed() was called.
  bool may_have_news();

  // Takes the snapshot; call right before a drain reads the spool, so anything committed after
  // that moment changes a file and shows up as news.
  void before_drain();

  // Our own loop wrote to the spool (a fired alarm, a held message).
  void mark_changed() { changed_ = true; }

 private:
  using Stamps = std::array<std::optional<platform::FileStamp>, 3>;
  Stamps read_stamps() const;

  std::array<std::filesystem::path, 3> files_;
  std::optional<Stamps> snapshot_;
  std::chrono::system_clock::time_point snapshot_time_;
  bool changed_ = true;
};

}  // namespace lark
