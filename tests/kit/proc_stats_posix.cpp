// Readings from Linux's /proc and notices from inotify. Another POSIX system has neither: the
// readers then find no files and give nothing, and watch_folders gives no watch.
#include "kit/proc_stats.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

#if defined(__linux__)
#include <sys/inotify.h>
#endif

#include <fmt/format.h>

namespace lark::platform {
namespace {

// An unreadable file gives nothing, while an empty one gives an empty string. The text is read
// through to end of file without asking for a size, because files under /proc usually report a
// size of zero.
std::optional<std::string> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// Reads the first number after leading blanks and ignores whatever follows: " 1234 kB" gives 1234,
// and "5000 20 3" gives 5000. No digits, a minus sign or a value beyond 64 bits gives nothing.
std::optional<std::uint64_t> to_u64(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  text.remove_prefix(first);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// The number after "key" on its own line of a "key: value" file such as status or io.
std::optional<std::uint64_t> keyed_value(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    // The last line may lack a newline; min then turns npos into the end of the text.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    // The key must start the line and be followed directly by the colon, so "write_bytes" does not
    // match inside "cancelled_write_bytes", nor a longer name that begins with the key.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      return to_u64(line.substr(key.size() + 1));
    }
    at = end + 1;
  }
  return std::nullopt;
}

// utime + stime from /proc/<pid>/stat. The command name in parentheses may hold blanks, so
// the fields are counted from the last ')'.
std::optional<std::uint64_t> stat_cpu_ns(const std::string& dir) {
  const auto text = slurp(dir + "/stat");
  if (!text) return std::nullopt;
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text->substr(close + 1));
  std::string field;
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  // After ')' come state (field 3) ... utime (14), stime (15).
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14 || index == 15) {
      const auto v = to_u64(field);
      if (!v) return std::nullopt;
      (index == 14 ? utime : stime) = *v;
    }
  }
  // A text that runs out before field 15 leaves the stream failed; without this check the missing
  // times would pass for zeros.
  if (!fields) return std::nullopt;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::nullopt;
  // With 100 ticks a second each tick is 10,000,000 ns, so utime 3 and stime 2 give 50,000,000 ns.
  return (utime + stime) * (1000000000ull / static_cast<std::uint64_t>(ticks));
}

// Lists the numeric entries of the task folder. A folder that cannot be opened gives an empty
// list, and an error midway ends the listing with the ids found so far.
std::vector<std::uint32_t> thread_ids(const std::string& dir) {
  std::vector<std::uint32_t> ids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir + "/task", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    std::uint32_t id = 0;
    const auto [p, err] = std::from_chars(name.data(), name.data() + name.size(), id);
    // The whole name must be a number; from_chars alone would accept a leading number with other
    // text behind it.
    if (err == std::errc() && p == name.data() + name.size()) ids.push_back(id);
  }
  // Sorted so that the lists of two readings can be compared directly, whatever order the folder
  // was read in.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Sum of the first field of each thread's schedstat: nanoseconds spent running.
std::optional<std::uint64_t> schedstat_cpu_ns(const std::string& dir, const std::vector<std::uint32_t>& ids) {
  // Without threads the sum would be 0, which would look like an idle process instead of an
  // unknown one.
  if (ids.empty()) return std::nullopt;
  std::uint64_t total = 0;
  for (const std::uint32_t id : ids) {
    const auto text = slurp(fmt::format("{}/task/{}/schedstat", dir, id));
    // A thread that ended between the listing and now ran for nothing we can still see.
    if (!text) continue;
    const auto ns = to_u64(*text);
    // One unparsable figure discards the whole sum, since a partial total would understate the CPU
    // time.
    if (!ns) return std::nullopt;
    total += *ns;
  }
  return total;
}

std::optional<std::uint64_t> kib_to_bytes(std::optional<std::uint64_t> kib) {
  if (!kib) return std::nullopt;
  return *kib * 1024;
}

}  // namespace

// The files are read one after another, so the figures belong to slightly different moments. Each
// source fails on its own: a missing one leaves its fields empty and the rest stay usable.
ProcessStats read_process_stats(std::uint32_t pid) {
  const std::string dir = fmt::format("/proc/{}", pid);
  ProcessStats stats;
  stats.thread_ids = thread_ids(dir);
  // Uses the list just stored in stats, so cpu_ns covers no thread that a caller cannot see in
  // thread_ids.
  stats.cpu_ns = schedstat_cpu_ns(dir, stats.thread_ids);
  stats.cpu_ns_coarse = stat_cpu_ns(dir);
  if (const auto status = slurp(dir + "/status")) {
    stats.resident_bytes = kib_to_bytes(keyed_value(*status, "VmRSS"));
    stats.peak_resident_bytes = kib_to_bytes(keyed_value(*status, "VmHWM"));
  }
  // The kernel guards io more strictly than stat or status, so another user's process may give CPU
  // and memory figures but no write counters.
  if (const auto io = slurp(dir + "/io")) {
    stats.write_call_bytes = keyed_value(*io, "wchar");
    stats.write_calls = keyed_value(*io, "syscw");
    stats.storage_write_bytes = keyed_value(*io, "write_bytes");
  }
  return stats;
}

#if defined(__linux__)
namespace {

class InotifyWatch final : public FolderWatch {
 public:
  // Takes ownership of fd. The position of a descriptor is the folder index reported to callers,
  // so the order must be that of watch_folders' argument.
  InotifyWatch(int fd, std::vector<int> descriptors) : fd_(fd), descriptors_(std::move(descriptors)) {}
  // Closing the inotify descriptor also ends every watch added to it.
  ~InotifyWatch() override { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  InotifyWatch(const InotifyWatch&) = delete;
  InotifyWatch& operator=(const InotifyWatch&) = delete;

  std::vector<FileActivity> take() override {
    std::vector<FileActivity> found;
    // Far larger than one event with the longest file name, so a read always has room for at least
    // one. The kernel hands over whole events only, so none is split between two reads.
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;  // EAGAIN: nothing more waiting
      for (ssize_t at = 0; at < n;) {
        inotify_event event;
        std::memcpy(&event, buffer + at, sizeof event);
        const char* name = buffer + at + sizeof(inotify_event);
        // Advances past the header and the padded name before any continue below; a skipped event
        // would otherwise be parsed again forever.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        // Must come before the folder lookup: an overflow notice carries descriptor -1, belongs to
        // no folder and would be dropped there. The flag is never reset.
        if (event.mask & IN_Q_OVERFLOW) {
          overflowed_ = true;
          continue;
        }
        const auto folder = std::find(descriptors_.begin(), descriptors_.end(), event.wd);
        if (folder == descriptors_.end()) continue;
        FileActivity activity;
        activity.folder = static_cast<std::size_t>(folder - descriptors_.begin());
        // The kernel pads the name with null bytes, so len is an upper bound and strnlen finds the
        // real end. An event on the watched folder itself has no name and gives an empty one.
        activity.name = event.len > 0 ? std::string(name, ::strnlen(name, event.len)) : std::string();
        if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
          activity.kind = FileActivityKind::Created;
        } else if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
          activity.kind = FileActivityKind::Removed;
        } else if (event.mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE)) {
          activity.kind = FileActivityKind::Changed;
        } else {
          // Reached by notices outside the requested mask, such as the one the kernel sends when a
          // watch ends because its folder was deleted.
          continue;
        }
        found.push_back(std::move(activity));
      }
    }
    return found;
  }

  bool overflowed() const override { return overflowed_; }

 private:
  int fd_;
  std::vector<int> descriptors_;
  bool overflowed_ = false;
};

}  // namespace

std::unique_ptr<FolderWatch> watch_folders(const std::vector<std::filesystem::path>& folders) {
  // Non-blocking mode is what lets take() return once the queue is empty; close-on-exec keeps
  // programs started meanwhile from inheriting the descriptor.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  std::vector<int> descriptors;
  constexpr std::uint32_t kMask =
      IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;
  for (const auto& folder : folders) {
    // A folder given twice yields the same descriptor both times, so its events are reported under
    // the first index.
    const int wd = ::inotify_add_watch(fd, folder.c_str(), kMask);
    // All or nothing: one folder that cannot be watched gives up the whole watch, and closing fd
    // drops those already added.
    if (wd < 0) {
      ::close(fd);
      return nullptr;
    }
    descriptors.push_back(wd);
  }
  return std::make_unique<InotifyWatch>(fd, std::move(descriptors));
}
#else
std::unique_ptr<FolderWatch> watch_folders(const std::vector<std::filesystem::path>&) { return nullptr; }
#endif

}  // namespace lark::platform
