// ReadDirectoryChangesW (overlapped, one event per folder) for the folders, and one
// WSAEventSelect event for the sockets, all waited on with WaitForMultipleObjects.
// ReadDirectoryChangesW rather than FindFirstChangeNotificationW: it names the entries that
// changed, so the listener's own markers and database side files in the same folders do not
// end its waits.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <utility>

#include "platform/armed_folder.h"
#include "platform/change_watch.h"
#include "platform/file_identity.h"
#include "platform/local_volume.h"
#include "platform/win32_interrupt_event.h"
#include "platform/win32_text.h"

namespace lark::platform {

namespace {

constexpr DWORD kNotifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;
constexpr DWORD kBufferBytes = 16384;

// Not in every SDK's headers; the value is fixed by the system.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

// The timer that ends a wait on time. A wait's own time-out, and a plain timer, fire on the
// system's clock tick (15.6 ms by default), which would make every alarm up to a tick late;
// a high-resolution timer (Windows 10 1803 and later) fires within about half a millisecond.
// Where the system has none, the plain timer is the fallback, and null means the wait's own
// time-out alone.
HANDLE make_wait_timer() {
  if (HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS)) {
    return timer;
  }
  return CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
}

// Arms the timer to fire after `left`; false when it could not be armed.
bool arm_wait_timer(HANDLE timer, std::chrono::nanoseconds left) {
  if (!timer) return false;
  LARGE_INTEGER due;
  due.QuadPart = -std::max<LONGLONG>(left.count() / 100, 1);  // negative: relative, in 100 ns units
  return SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) != 0;
}

SOCKET sock_of(const Socket& socket) { return static_cast<SOCKET>(socket.handle()); }

bool same_name(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// The last component of what the path-name call gives for the entry, or nothing.
std::optional<std::wstring> entry_name_by(DWORD(WINAPI* convert)(LPCWSTR, LPWSTR, DWORD),
                                          const std::filesystem::path& entry) {
  std::wstring out(MAX_PATH, L'\0');
  DWORD n = convert(entry.c_str(), out.data(), static_cast<DWORD>(out.size()));
  if (n > out.size()) {
    out.resize(n);
    n = convert(entry.c_str(), out.data(), static_cast<DWORD>(out.size()));
  }
  if (n == 0 || n > out.size()) return std::nullopt;
  out.resize(n);
  return std::filesystem::path(out).filename().wstring();
}

}  // namespace

struct ChangeWatch::Impl {
  struct Folder {
    std::filesystem::path path;
    std::vector<WatchedName> names;
    std::optional<FileIdentity> identity;  // the folder armed, when it could be read
    HANDLE dir = INVALID_HANDLE_VALUE;  // INVALID_HANDLE_VALUE: not watched now
    std::uint64_t arm_number = 0;       // this arm's number, or 0 when its notices are not trusted
    bool missing = false;               // the last arm found nothing at the path
    DWORD arm_error = 0;                // why the last arm failed, 0 when it did not
    OVERLAPPED overlapped{};
    std::vector<DWORD> buffer = std::vector<DWORD>(kBufferBytes / sizeof(DWORD));  // DWORD-aligned, as asked

    ~Folder() { disarm(); }

    bool start_read() {
      ResetEvent(overlapped.hEvent);
      return ReadDirectoryChangesW(dir, buffer.data(), kBufferBytes, FALSE, kNotifyFilter, nullptr, &overlapped,
                                   nullptr) != 0;
    }

    void arm(std::uint64_t& arms) {
      arm_error = 0;
      if (!overlapped.hEvent) overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (!overlapped.hEvent) {
        arm_error = GetLastError();
        return;
      }
      dir = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
      if (dir == INVALID_HANDLE_VALUE) {
        arm_error = GetLastError();
        missing = arm_error == ERROR_FILE_NOT_FOUND || arm_error == ERROR_PATH_NOT_FOUND;
        return;
      }
      missing = false;
      identity = file_identity(path);
      learn_short_names();
      if (!start_read()) {
        arm_error = GetLastError();
        close_dir();
        return;
      }
      // Decided once per arm: a share or removable drive may miss changes made elsewhere.
      arm_number = on_local_volume(path) ? ++arms : 0;
    }

    // A notice may name an entry that exists now by its 8.3 short name, also when it is removed.
    void learn_short_names() {
      for (WatchedName& w : names) {
        const std::optional<std::wstring> short_name = entry_name_by(&GetShortPathNameW, path / w.name);
        w.short_name = short_name && !same_name(*short_name, w.name) ? *short_name : std::wstring();
      }
    }

    bool names_ours(std::wstring_view notice) const {
      const NoticeNameMatch match{same_name, [this](std::wstring_view name) {
                                    return entry_name_by(&GetLongPathNameW, path / std::wstring(name));
                                  }};
      return notice_names_watched(notice, names, match);
    }

    void close_dir() {
      arm_number = 0;
      if (dir == INVALID_HANDLE_VALUE) return;
      CloseHandle(dir);
      dir = INVALID_HANDLE_VALUE;
    }

    void disarm() {
      if (dir != INVALID_HANDLE_VALUE) {
        DWORD ignored = 0;
        // The buffer must outlive the read: wait for the cancelled read to finish.
        if (CancelIoEx(dir, &overlapped) || GetLastError() != ERROR_NOT_FOUND) {
          GetOverlappedResult(dir, &overlapped, &ignored, TRUE);
        }
        close_dir();
      }
      if (overlapped.hEvent) {
        CloseHandle(overlapped.hEvent);
        overlapped.hEvent = nullptr;
      }
    }

    // The read has completed: true when it names one of ours (or lost notices). Starts the
    // next read; a folder whose read fails (removed, say) is left for rearm().
    bool finish_read() {
      DWORD bytes = 0;
      if (!GetOverlappedResult(dir, &overlapped, &bytes, FALSE)) {
        close_dir();
        return true;
      }
      bool changed = bytes == 0;  // 0: more changed than the buffer held
      const auto* base = reinterpret_cast<const unsigned char*>(buffer.data());
      for (DWORD at = 0; !changed && bytes != 0;) {
        const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + at);
        const std::size_t chars = info->FileNameLength / sizeof(wchar_t);
        if (names_ours(std::wstring_view(info->FileName, chars))) changed = true;
        if (info->NextEntryOffset == 0) break;
        at += info->NextEntryOffset;
      }
      if (!start_read()) {
        // The folder is no longer watched (removed, say): what happens in it from now on
        // would go unnoticed, so this counts as a change too.
        close_dir();
        return true;
      }
      return changed;
    }
  };

  std::vector<std::unique_ptr<Folder>> folders;  // never moved: reads in flight point into them
  WSAEVENT socket_event = WSA_INVALID_EVENT;
  HANDLE wait_timer = nullptr;
  std::uint64_t arms = 0;
  std::chrono::steady_clock::time_point next_relook{};
  std::optional<std::string> limit;  // the first limit met, until taken
  bool limit_taken = false;

  void arm(Folder& folder) {
    folder.arm(arms);
    if (!limit && !limit_taken && folder.arm_error != 0) limit = watch_limit_notice(folder.arm_error, false);
  }

  ~Impl() {
    if (socket_event != WSA_INVALID_EVENT) WSACloseEvent(socket_event);
    if (wait_timer) CloseHandle(wait_timer);
  }
};

ChangeWatch::ChangeWatch() : impl_(std::make_unique<Impl>()) {
  impl_->socket_event = WSACreateEvent();
  impl_->wait_timer = make_wait_timer();
}

ChangeWatch::~ChangeWatch() = default;

// ReadDirectoryChangesW asks the same of every entry of a folder, so a name watched for its
// presence only is also reported when it is written: one wake more, never one fewer.
void ChangeWatch::add(const std::filesystem::path& folder, const std::vector<std::string>& names, EntryChanges) {
  for (auto& known : impl_->folders) {
    if (known->path == folder) {
      for (const std::string& n : names) known->names.push_back({win32::widen(n), {}});
      if (known->dir != INVALID_HANDLE_VALUE) known->learn_short_names();
      return;
    }
  }
  auto entry = std::make_unique<Impl::Folder>();
  entry->path = folder;
  for (const std::string& n : names) entry->names.push_back({win32::widen(n), {}});
  impl_->arm(*entry);
  impl_->folders.push_back(std::move(entry));
}

void ChangeWatch::rearm() {
  // The handle follows a folder that is moved or renamed, and no notice tells of it: now and
  // then the path is asked which folder it names. A new arm also makes callers look again.
  const auto now = std::chrono::steady_clock::now();
  const bool relook = now >= impl_->next_relook;
  if (relook) impl_->next_relook = now + kArmedFolderRelook;
  for (auto& folder : impl_->folders) {
    if (relook && folder->dir != INVALID_HANDLE_VALUE &&
        armed_folder_replaced(folder->identity, file_identity(folder->path))) {
      folder->disarm();
    }
    if (folder->dir == INVALID_HANDLE_VALUE) impl_->arm(*folder);
  }
}

bool ChangeWatch::all_armed() const {
  return std::all_of(impl_->folders.begin(), impl_->folders.end(),
                     [](const auto& f) { return f->dir != INVALID_HANDLE_VALUE; });
}

std::chrono::steady_clock::time_point ChangeWatch::next_rearm_due() const { return impl_->next_relook; }

std::optional<std::string> watch_limit_notice(int system_error, bool) {
  const auto error = static_cast<DWORD>(system_error);
  if (error == ERROR_NOT_ENOUGH_QUOTA || error == ERROR_NO_SYSTEM_RESOURCES || error == ERROR_TOO_MANY_OPEN_FILES ||
      error == ERROR_NOT_ENOUGH_MEMORY) {
    return "no change notices for some folders: the system is out of resources for them (" +
           std::to_string(error) + "); changes are seen on the timed passes only";
  }
  return std::nullopt;
}

std::optional<std::string> ChangeWatch::take_limit_notice() {
  if (!impl_->limit) return std::nullopt;
  impl_->limit_taken = true;
  return std::exchange(impl_->limit, std::nullopt);
}

std::uint64_t ChangeWatch::trusted_arm(const std::filesystem::path& folder) const {
  for (const auto& known : impl_->folders) {
    if (known->path.native() == folder.native()) return known->dir != INVALID_HANDLE_VALUE ? known->arm_number : 0;
  }
  return 0;
}

bool ChangeWatch::found_missing(const std::filesystem::path& folder) const {
  for (const auto& known : impl_->folders) {
    if (known->path.native() == folder.native()) return known->dir == INVALID_HANDLE_VALUE && known->missing;
  }
  return false;
}

namespace {

// A time in whole milliseconds, rounded up so that a wait never ends before it, and at most
// the longest finite wait.
std::int32_t whole_millis(std::chrono::nanoseconds t) {
  if (t <= std::chrono::nanoseconds::zero()) return 0;
  return static_cast<std::int32_t>(std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(t).count(),
                                                       std::numeric_limits<std::int32_t>::max() - 1));
}

// Which sockets are ready right now, without waiting; -1 on failure.
int look_at_sockets(const Socket* listening, const std::vector<const Socket*>& streams, std::int32_t timeout_ms,
                    Activity& activity) {
  std::vector<WSAPOLLFD> fds;
  fds.reserve(streams.size() + 1);
  if (listening) fds.push_back({sock_of(*listening), POLLRDNORM, 0});
  for (const Socket* s : streams) fds.push_back({sock_of(*s), POLLRDNORM, 0});
  if (fds.empty()) {
    // WSAPoll refuses an empty set. A console event ends the pause as it ends every wait.
    const DWORD pause = static_cast<DWORD>(std::max<std::int32_t>(timeout_ms, 0));
    if (HANDLE interrupt = win32::interrupt_event()) {
      WaitForSingleObject(interrupt, pause);
    } else {
      Sleep(pause);
    }
    return 0;
  }
  const int n = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), std::max<std::int32_t>(timeout_ms, 0));
  if (n <= 0) return n;
  const std::size_t first_stream = listening ? 1 : 0;
  activity.connection_waiting = listening && (fds[0].revents & POLLRDNORM) != 0;
  for (std::size_t i = first_stream; i < fds.size(); ++i) {
    if (fds[i].revents != 0) activity.readable.push_back(i - first_stream);
  }
  return n;
}

}  // namespace

Activity wait_for_activity(const Socket* listening, const std::vector<const Socket*>& streams, ChangeWatch* watch,
                           std::chrono::nanoseconds timeout) {
  Activity activity;
  ChangeWatch::Impl* impl = watch ? watch->impl_.get() : nullptr;
  if (!impl || impl->socket_event == WSA_INVALID_EVENT) {
    (void)look_at_sockets(listening, streams, whole_millis(timeout), activity);
    return activity;
  }
  // One event for every socket; which one fired is read with a look that does not wait.
  if (listening) WSAEventSelect(sock_of(*listening), impl->socket_event, FD_ACCEPT);
  for (const Socket* s : streams) WSAEventSelect(sock_of(*s), impl->socket_event, FD_READ | FD_CLOSE);

  const auto until = std::chrono::steady_clock::now() + std::max(timeout, std::chrono::nanoseconds::zero());
  for (;;) {
    // Reset before looking: anything that happens after the look sets the event again.
    WSAResetEvent(impl->socket_event);
    activity.changes_seen = false;  // a socket that wakes this look returns before the folders are looked at
    if (look_at_sockets(listening, streams, 0, activity) > 0) return activity;

    std::vector<HANDLE> handles{impl->socket_event};
    std::vector<ChangeWatch::Impl::Folder*> owners{nullptr};
    for (auto& folder : impl->folders) {
      if (folder->dir == INVALID_HANDLE_VALUE) continue;
      handles.push_back(folder->overlapped.hEvent);
      owners.push_back(folder.get());
    }
    const std::size_t watched = handles.size();
    const auto left = until - std::chrono::steady_clock::now();
    // The timer ends the wait on time; the wait's own time-out, a tick later, only backs it up.
    const bool timed = left > std::chrono::nanoseconds::zero() && arm_wait_timer(impl->wait_timer, left);
    if (timed) handles.push_back(impl->wait_timer);
    const std::size_t timer_index = timed ? handles.size() - 1 : handles.size();
    // Last, so that a wake by it is told apart: a console event (Ctrl-C, close, logoff,
    // shutdown) ends the wait at once, and the caller looks at its flag.
    HANDLE interrupt = static_cast<HANDLE>(win32::interrupt_event());
    if (interrupt) handles.push_back(interrupt);
    const DWORD backstop = static_cast<DWORD>(whole_millis(left) + (timed ? 1 : 0));
    const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, backstop);
    if (r == WAIT_TIMEOUT || r == WAIT_FAILED || r >= WAIT_OBJECT_0 + handles.size()) return activity;
    const std::size_t index = r - WAIT_OBJECT_0;
    if (index >= watched) {
      // The interrupt, or the timer. A timer that had fired for an earlier wait and was never
      // waited on again may still be signalled: only a wake at the end of the time ends it.
      if (index != timer_index || std::chrono::steady_clock::now() >= until) return activity;
      continue;
    }
    if (index == 0) {
      // A socket: the next look says which. A wake with nothing to show at the end of the
      // time must not spin on an event that keeps being set.
      if (std::chrono::steady_clock::now() >= until) {
        (void)look_at_sockets(listening, streams, 0, activity);
        return activity;
      }
      continue;
    }
    // Every completed read, not only the first one signalled, so none waits for a later pass.
    for (std::size_t i = 1; i < watched; ++i) {
      if (WaitForSingleObject(handles[i], 0) == WAIT_OBJECT_0 && owners[i]->finish_read()) activity.changed = true;
    }
    activity.changes_seen = true;
    if (activity.changed) return activity;
    // Only entries nobody asked about changed: wait on for the time that is left.
  }
}

}  // namespace lark::platform
