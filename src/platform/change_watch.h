#pragma once
// Waking on events instead of the clock: change notifications for a few folders (inotify on
// Linux, ReadDirectoryChangesW on Windows), waited on together with a listening socket and
// the connections being read (poll on POSIX; WSAEventSelect and WaitForMultipleObjects on
// Windows).
//
// Only the entry names a caller asks for count: a change to any other entry of a watched
// folder is read and forgotten inside the wait, so a caller's own writes to other files of
// the same folder do not end its waits. A folder that cannot be watched (missing, or the
// system gives no notifications) is tried again by rearm(); until then the caller's timed
// wait is its only news of it.
//
// Used by one thread at a time. Not copyable.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/socket.h"

namespace lark::platform {

// What ended a wait. More than one may be true.
struct Activity {
  bool connection_waiting = false;     // the listening socket has a connection to accept
  std::vector<std::size_t> readable;   // indices into the streams given: bytes or an end came
  bool changed = false;                // a named entry of a watched folder changed
  // The watch's notices were taken in this wake, so `changed` says whether any had come by
  // then. Where a wake by a socket returns before the watch is looked at (Windows), it is false
  // and a caller cannot tell whether files changed too.
  bool changes_seen = false;
};

class ChangeWatch;

// What counts as a change of a watched entry.
enum class EntryChanges {
  presence_and_writes,  // its coming, going or renaming, and a write to it
  presence,             // its coming, going or renaming: for a marker whose being there is all it says
};

// The notice for a notifier or folder watch the system refused for lack of room, or nothing
// for any other failure: on POSIX errno EMFILE or ENFILE when creating the notifier (creating)
// and ENOSPC when adding a folder; on Windows a lack of quota or system resources.
std::optional<std::string> watch_limit_notice(int system_error, bool creating);

// Waits up to timeout (0: just look) for any of: a connection on the listening socket
// (null: not looked at, for a caller that takes no more connections now),
// bytes (or the peer's end) on one of the streams, a change the watch reports. The watch may
// be null. A failure of the wait itself returns an empty Activity, like a time-out; a signal
// that interrupts the wait returns early with an empty Activity, so the caller can look at
// its flags. The time is kept to the system's finest timer (ppoll on Linux, a high-resolution
// waitable timer on Windows where there is one), not rounded to whole milliseconds: an alarm's
// wait ends when its second begins, not up to a millisecond (or a clock tick) after it.
Activity wait_for_activity(const Socket* listening, const std::vector<const Socket*>& streams, ChangeWatch* watch,
                           std::chrono::nanoseconds timeout);

// The longest timeout a wait is given: what the system's millisecond waits can take.
inline constexpr std::chrono::nanoseconds kLongestWait = std::chrono::milliseconds(0x7FFFFFFF);

// The timeout for a wait that is to end at `until`, seen at `now`: to the nanosecond (rounding
// up to a whole millisecond would make every alarm up to a millisecond late), 0 when `until`
// has come, and at most kLongestWait.
inline std::chrono::nanoseconds wait_timeout(std::chrono::steady_clock::time_point until,
                                             std::chrono::steady_clock::time_point now) {
  if (until <= now) return std::chrono::nanoseconds::zero();
  return std::min<std::chrono::nanoseconds>(until - now, kLongestWait);
}

class ChangeWatch {
 public:
  ChangeWatch();
  ~ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // Watches the folder for the creation, removal, renaming (in or out) and writing of the
  // named entries (names compared as the platform compares file names); with
  // EntryChanges::presence, not for their writing where the system can tell the two apart
  // (Linux). Adding a folder again adds its names; a name added both ways is watched for its
  // writes. The folder itself being removed or moved also counts as a change.
  void add(const std::filesystem::path& folder, const std::vector<std::string>& names,
           EntryChanges changes = EntryChanges::presence_and_writes);

  // Tries to watch the folders that are not watched yet (missing before, removed since).
  // Where a moved folder's watch goes with it unannounced (Windows), it also compares, about
  // once a second, the folder each path names with the one armed, and arms those that differ
  // again. Cheap when every folder is watched; called on every pass.
  void rearm();

  // True while every added folder is watched.
  bool all_armed() const;

  // The moment rearm() next has work that only the passing of time brings (Windows: the
  // comparison of the folders' paths with the folders armed, about once a second); the end
  // of time where there is none (Linux: a folder moved away is announced).
  std::chrono::steady_clock::time_point next_rearm_due() const;

  // The first time a system limit kept a folder (or the whole watch) from being watched: its
  // notice (watch_limit_notice); nothing on every later call, and while no limit was met.
  std::optional<std::string> take_limit_notice();

  // The folder's watch as a number a caller can keep: 0 while the folder is not watched, or is
  // watched but not to be trusted (not on a local volume, where a change may come without a
  // notice); otherwise a number that is new each time the folder is armed. On Linux a missing
  // folder whose parent is watched for its creation counts as armed (found_missing is then
  // true): its files are known to be absent. Files of the folder
  // that a caller looked at while the number was N, and whose change no wait has reported
  // since, are as the caller saw them as long as the number is still N. A change is reported
  // for lost notices and for the folder itself going away, so those never leave N standing.
  // The folder is found by the exact text it was added with (this runs on every pass); any
  // other spelling gives 0.
  std::uint64_t trusted_arm(const std::filesystem::path& folder) const;

  // True when the folder's last arm (by add() or rearm()) failed because nothing is at its
  // path: at that moment none of its entries existed either. Found as trusted_arm finds it.
  bool found_missing(const std::filesystem::path& folder) const;

  struct Impl;

 private:
  friend Activity wait_for_activity(const Socket*, const std::vector<const Socket*>&, ChangeWatch*,
                                    std::chrono::nanoseconds);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lark::platform
