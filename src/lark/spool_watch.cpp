#include "lark/spool_watch.h"

namespace lark {
namespace {

// File times are coarse (a few milliseconds on Linux, up to seconds elsewhere): a commit in
// the same tick as the snapshot can leave every stamp as it was. A snapshot taken this soon
// after a file changed is not trusted, and the next pass drains again.
constexpr auto kSettleTime = std::chrono::seconds(2);

}  // namespace

SpoolWatch::SpoolWatch(const std::filesystem::path& perch)
    : files_{perch / "spool.db", perch / "spool.db-wal", perch / ".has-messages"} {}

SpoolWatch::Stamps SpoolWatch::read_stamps() const {
  Stamps stamps;
  for (std::size_t i = 0; i < files_.size(); ++i) stamps[i] = platform::file_stamp(files_[i]);
  return stamps;
}

bool SpoolWatch::may_have_news() {
  if (changed_ || !snapshot_) return true;
  if (read_stamps() != *snapshot_) return true;
  for (const auto& stamp : *snapshot_) {
    if (!stamp) continue;
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(stamp->mtime_ns)));
    if (mtime > snapshot_time_ - kSettleTime) return true;
  }
  return false;
}

void SpoolWatch::before_drain() {
  snapshot_ = read_stamps();
  snapshot_time_ = std::chrono::system_clock::now();
  changed_ = false;
}

}  // namespace lark
