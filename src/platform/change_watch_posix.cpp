// inotify and poll. On a POSIX system without inotify this file would need another notifier;
// every caller already copes with a watch that arms nothing.
#include <poll.h>
#include <time.h>
#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/change_watch.h"
#include "platform/local_volume.h"
#include "platform/posix_interrupt_pipe.h"

namespace lark::platform {

namespace {

// inotify cannot filter a folder's events by name, so what a watch asks of the folder itself
// is kept to the entries coming and going (which no other watch can see), and the writes are
// asked of the named entries themselves: a write to any other file of the folder then wakes
// nobody. IN_MODIFY is left out on purpose: a writer's every write() would wake the wait, and
// the files we watch are complete when closed or renamed in.
constexpr std::uint32_t kNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr std::uint32_t kWriteEvents = IN_CLOSE_WRITE | IN_ATTRIB;
constexpr std::uint32_t kSelfEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

int fd_of(const Socket& socket) { return static_cast<int>(socket.handle()); }

// A time for ppoll or a timer, 0 when it is negative.
timespec timespec_of(std::chrono::nanoseconds t) {
  const std::int64_t ns = std::max<std::int64_t>(t.count(), 0);
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// Arms the timer descriptor to fire at `until` (steady_clock is CLOCK_MONOTONIC here), which
// also clears an expiry left from an earlier wait; false when it could not be armed.
bool arm_timer(int timer_fd, std::chrono::steady_clock::time_point until) {
  if (timer_fd < 0) return false;
  itimerspec when{};
  when.it_value = timespec_of(until.time_since_epoch());
  if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;  // 0 would disarm
  return ::timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &when, nullptr) == 0;
}

}  // namespace

struct ChangeWatch::Impl {
  struct Folder {
    std::filesystem::path path;
    std::set<std::string> names;
    std::set<std::string> written;  // those of the names whose writes count, not only their presence
    int wd = -1;  // -1: not watched now
    std::uint64_t arm_number = 0;  // this arm's number, or 0 when its notices are not trusted
    bool missing = false;          // the last arm found nothing at the path
    // The watches on the named entries that exist, by name. An entry that could not be watched
    // for a reason other than its absence (no room for another watch) makes the folder's own
    // watch report writes too, as the only way left to see them.
    std::map<std::string, int> entry_wds;
    bool writes_on_folder = false;
    // While the folder is missing, its parent's watch for the folder's name: until it reports
    // the folder created or renamed in, none of the folder's entries can exist.
    int parent_wd = -1;
    bool appeared = false;
  };
  int fd = -1;
  // Ends a wait on time. poll's own time-out is allowed to fire late by 0.1% of its length
  // (half a millisecond for a 500 ms wait, which an alarm would show); a timer descriptor only
  // by the thread's timer slack (50 us by default). -1: poll's time-out alone.
  int timer_fd = -1;
  std::vector<Folder> folders;
  std::uint64_t arms = 0;
  std::optional<std::string> limit;  // the first limit met, until taken
  bool limit_taken = false;

  void note_limit(int err, bool creating) {
    if (!limit && !limit_taken) limit = watch_limit_notice(err, creating);
  }

  std::uint32_t folder_mask(const Folder& folder) const {
    return kNameEvents | kSelfEvents | IN_ONLYDIR | (folder.writes_on_folder ? kWriteEvents : 0);
  }

  void arm(Folder& folder) {
    if (fd < 0) return;
    int wd = ::inotify_add_watch(fd, folder.path.c_str(), folder_mask(folder));
    int err = errno;
    if (wd < 0 && err == ENOENT && watch_parent(folder)) {
      // Made between the two calls: the parent's watch came too late to report it.
      wd = ::inotify_add_watch(fd, folder.path.c_str(), folder_mask(folder));
      err = errno;
    }
    folder.wd = wd >= 0 ? wd : -1;
    folder.missing = wd < 0 && err == ENOENT;
    if (wd < 0) {
      note_limit(err, false);
      if (!folder.missing) {
        drop_parent_watch(folder);
      } else if (folder.parent_wd < 0) {
        folder.arm_number = 0;
      }
      return;
    }
    drop_parent_watch(folder);
    // Decided once per arm: a folder does not move to another volume without being
    // removed or moved itself, which disarms it.
    folder.arm_number = on_local_volume(folder.path) ? ++arms : 0;
    for (const std::string& name : folder.names) watch_entry(folder, name);
  }

  // Watches the missing folder's parent for the folder's creation; true when it does. The
  // arm it gives counts as the folder's own, for a caller that knows its files are absent.
  bool watch_parent(Folder& folder) {
    folder.appeared = false;
    if (folder.parent_wd < 0) {
      const std::filesystem::path parent = folder.path.parent_path();
      if (parent.empty() || parent == folder.path) return false;
      // IN_MASK_ADD: the parent may be a watched folder itself, whose mask must stay.
      const int wd = ::inotify_add_watch(fd, parent.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_MASK_ADD);
      if (wd < 0) return false;
      folder.parent_wd = wd;
      folder.arm_number = on_local_volume(parent) ? ++arms : 0;
    }
    return true;
  }

  void drop_parent_watch(Folder& folder) {
    const int wd = std::exchange(folder.parent_wd, -1);
    folder.appeared = false;
    folder.arm_number = 0;
    if (wd >= 0 && !wd_in_use(wd)) ::inotify_rm_watch(fd, wd);
  }

  // An event on a missing folder's parent: the folder made or renamed in (rearm() arms it),
  // or the parent's watch gone (the folder's absence can no longer be vouched for).
  bool parent_event(const inotify_event& event) {
    bool changed = false;
    for (Folder& folder : folders) {
      if (folder.parent_wd != event.wd) continue;
      if (event.mask & IN_IGNORED) {
        folder.parent_wd = -1;
        folder.arm_number = 0;
        continue;
      }
      if ((event.mask & (IN_CREATE | IN_MOVED_TO)) && event.len &&
          folder.path.filename().native() == std::string_view(event.name)) {
        folder.appeared = true;
        changed = true;
      }
    }
    return changed;
  }

  bool wd_in_use(int wd) const {
    for (const Folder& folder : folders) {
      if (folder.wd == wd || folder.parent_wd == wd) return true;
      for (const auto& [name, entry_wd] : folder.entry_wds) {
        if (entry_wd == wd) return true;
      }
    }
    return false;
  }

  // Stops the watch on one named entry, unless another name (a hard link) still uses it.
  void unwatch_entry(Folder& folder, const std::string& name) {
    const auto it = folder.entry_wds.find(name);
    if (it == folder.entry_wds.end()) return;
    const int wd = it->second;
    folder.entry_wds.erase(it);
    if (!wd_in_use(wd)) ::inotify_rm_watch(fd, wd);  // fails harmlessly when already dropped
  }

  // Watches the writes to the named entry of an armed folder, as the entry is now (a file
  // renamed over it is another file).
  void watch_entry(Folder& folder, const std::string& name) {
    if (fd < 0 || folder.wd < 0 || !folder.written.count(name)) return;
    const int wd = ::inotify_add_watch(fd, (folder.path / name).c_str(), kWriteEvents | IN_DONT_FOLLOW);
    const int err = errno;
    const auto known = folder.entry_wds.find(name);
    if (known != folder.entry_wds.end() && known->second == wd) return;
    unwatch_entry(folder, name);
    if (wd >= 0) {
      folder.entry_wds[name] = wd;
      return;
    }
    if (err == ENOENT || err == ENOTDIR || folder.writes_on_folder) return;  // nothing there to watch
    note_limit(err, false);
    folder.writes_on_folder = true;
    (void)::inotify_add_watch(fd, folder.path.c_str(), folder_mask(folder));  // same descriptor, wider mask
  }

  // The folder at this descriptor is gone from its path (removed, moved away, unmounted):
  // its watch is dropped so that rearm() watches whatever comes to the path next, not the
  // folder that moved. Every folder sharing the descriptor (one folder reached by two
  // paths) loses it too, and the watches on its entries go with it.
  void disarm(int wd) {
    ::inotify_rm_watch(fd, wd);  // fails harmlessly when the kernel has already dropped it
    for (Folder& folder : folders) {
      if (folder.wd != wd) continue;
      folder.wd = -1;
      folder.arm_number = 0;
      while (!folder.entry_wds.empty()) unwatch_entry(folder, folder.entry_wds.begin()->first);
    }
  }

  Folder* folder_at(int wd) {
    for (Folder& folder : folders) {
      if (folder.wd == wd) return &folder;
    }
    return nullptr;
  }

  // One event on a folder's own watch; true when it is a change a caller asked about.
  bool folder_event(const inotify_event& event) {
    if (event.mask & kSelfEvents) {
      // The folder went away (or its watch did): rearm() looks for it again.
      disarm(event.wd);
      return true;
    }
    bool changed = false;
    const std::string name = event.len ? std::string(event.name) : std::string();
    for (Folder& folder : folders) {
      if (folder.wd != event.wd || !folder.names.count(name)) continue;
      changed = true;
      if (event.mask & (IN_CREATE | IN_MOVED_TO)) watch_entry(folder, name);
      if (event.mask & (IN_DELETE | IN_MOVED_FROM)) unwatch_entry(folder, name);
    }
    return changed;
  }

  // One event on a named entry's watch: a write is a change; the kernel dropping the watch
  // (the file is gone, which its folder's watch has reported) only forgets it.
  bool entry_event(const inotify_event& event) {
    if (event.mask & IN_IGNORED) {
      for (Folder& folder : folders) {
        std::erase_if(folder.entry_wds, [&](const auto& entry) { return entry.second == event.wd; });
      }
      return false;
    }
    return (event.mask & kWriteEvents) != 0 && wd_in_use(event.wd);
  }

  // Notices were dropped: anything may have happened, and the entries' watches may be on
  // files that are no longer there.
  void resync_entries() {
    for (Folder& folder : folders) {
      for (const std::string& name : folder.names) watch_entry(folder, name);
    }
  }

  // Reads every queued event; true when one of them concerns a named entry or a watched
  // folder itself. Never blocks (the descriptor is non-blocking).
  bool take_events() {
    bool changed = false;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return changed;  // EAGAIN: all read; another error: nothing more to learn now
      }
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          changed = true;
          resync_entries();
          continue;
        }
        if (parent_event(*event)) changed = true;
        if (folder_at(event->wd) ? folder_event(*event) : entry_event(*event)) changed = true;
      }
      // A short read took everything queued: the next read would only say so.
      if (static_cast<std::size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buffer) return changed;
    }
  }
};

ChangeWatch::ChangeWatch() : impl_(std::make_unique<Impl>()) {
  impl_->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);  // -1: no notifications, timed waits only
  if (impl_->fd < 0) impl_->note_limit(errno, true);
  impl_->timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
}

std::optional<std::string> watch_limit_notice(int system_error, bool creating) {
  constexpr std::string_view kFallback = "; changes are seen on the timed passes only";
  if (creating && (system_error == EMFILE || system_error == ENFILE)) {
    return fmt::format("no change notices: the limit of inotify instances is reached "
                       "(fs.inotify.max_user_instances, or open files){}", kFallback);
  }
  if (!creating && system_error == ENOSPC) {
    return fmt::format("no change notices for some folders: the limit of inotify watches is reached "
                       "(fs.inotify.max_user_watches){}", kFallback);
  }
  return std::nullopt;
}

std::optional<std::string> ChangeWatch::take_limit_notice() {
  if (!impl_->limit) return std::nullopt;
  impl_->limit_taken = true;
  return std::exchange(impl_->limit, std::nullopt);
}

ChangeWatch::~ChangeWatch() {
  if (impl_->fd >= 0) ::close(impl_->fd);
  if (impl_->timer_fd >= 0) ::close(impl_->timer_fd);
}

void ChangeWatch::add(const std::filesystem::path& folder, const std::vector<std::string>& names,
                      EntryChanges changes) {
  const bool writes = changes == EntryChanges::presence_and_writes;
  for (Impl::Folder& known : impl_->folders) {
    if (known.path == folder) {
      known.names.insert(names.begin(), names.end());
      if (writes) known.written.insert(names.begin(), names.end());
      for (const std::string& name : names) impl_->watch_entry(known, name);
      return;
    }
  }
  Impl::Folder& entry = impl_->folders.emplace_back();
  entry.path = folder;
  entry.names.insert(names.begin(), names.end());
  if (writes) entry.written.insert(names.begin(), names.end());
  impl_->arm(entry);
}

void ChangeWatch::rearm() {
  for (Impl::Folder& folder : impl_->folders) {
    if (folder.wd < 0) impl_->arm(folder);
  }
}

bool ChangeWatch::all_armed() const {
  return impl_->fd >= 0 && std::all_of(impl_->folders.begin(), impl_->folders.end(),
                                       [](const Impl::Folder& f) { return f.wd >= 0; });
}

std::chrono::steady_clock::time_point ChangeWatch::next_rearm_due() const {
  return std::chrono::steady_clock::time_point::max();
}

std::uint64_t ChangeWatch::trusted_arm(const std::filesystem::path& folder) const {
  for (const Impl::Folder& known : impl_->folders) {
    if (known.path.native() != folder.native()) continue;
    const bool vouched_missing = known.parent_wd >= 0 && !known.appeared;
    return known.wd >= 0 || vouched_missing ? known.arm_number : 0;
  }
  return 0;
}

bool ChangeWatch::found_missing(const std::filesystem::path& folder) const {
  for (const Impl::Folder& known : impl_->folders) {
    if (known.path.native() == folder.native()) return known.wd < 0 && known.missing;
  }
  return false;
}

Activity wait_for_activity(const Socket* listening, const std::vector<const Socket*>& streams, ChangeWatch* watch,
                           std::chrono::nanoseconds timeout) {
  const int inotify_fd = watch ? watch->impl_->fd : -1;
  const auto until = std::chrono::steady_clock::now() + std::max(timeout, std::chrono::nanoseconds::zero());
  // A wait that does not just look ends by the timer, where there is one.
  const bool timed = timeout > std::chrono::nanoseconds::zero() && watch && arm_timer(watch->impl_->timer_fd, until);
  std::vector<pollfd> fds;
  fds.reserve(streams.size() + 4);
  fds.push_back({listening ? fd_of(*listening) : -1, POLLIN, 0});
  fds.push_back({inotify_fd, POLLIN, 0});  // a negative descriptor is skipped by poll
  fds.push_back({timed ? watch->impl_->timer_fd : -1, POLLIN, 0});
  fds.push_back({posix::interrupt_pipe(), POLLIN, 0});
  constexpr std::size_t kFirstStream = 4;
  for (const Socket* s : streams) fds.push_back({fd_of(*s), POLLIN, 0});

  Activity activity;
  for (;;) {
    const timespec left = timespec_of(until - std::chrono::steady_clock::now());
    const int n = ::ppoll(fds.data(), fds.size(), timed ? nullptr : &left, nullptr);
    if (n <= 0) return activity;  // time-out, failure or a signal: the caller looks at its flags
    if (fds[3].revents != 0) {  // a caught interrupt: the caller looks at its flags
      posix::drain_interrupt_pipe();
      return activity;
    }
    activity.connection_waiting = (fds[0].revents & POLLIN) != 0;
    for (std::size_t i = kFirstStream; i < fds.size(); ++i) {
      if (fds[i].revents != 0) activity.readable.push_back(i - kFirstStream);
    }
    // One poll looked at every descriptor: a notice queued before the wake shows here too.
    activity.changes_seen = watch != nullptr;
    if (fds[1].revents != 0) activity.changed = watch->impl_->take_events();
    if (activity.connection_waiting || !activity.readable.empty() || activity.changed) return activity;
    if (fds[2].revents != 0) return activity;  // the time is over
    // Only changes to entries nobody asked about: wait on for the time that is left.
  }
}

}  // namespace lark::platform
