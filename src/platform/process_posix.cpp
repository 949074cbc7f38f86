#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <sstream>
#include <string>

#include "base/utf8.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace lark::platform {

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

namespace {

// A /proc file's text, empty when it cannot be read. A process that ends and is reaped between
// the open and the read makes the read fail (ESRCH); that is an answer ("gone"), not an error.
std::string read_proc_text(const std::filesystem::path& path) {
  Result<std::string> text = read_file(path);
  return text ? std::move(*text) : std::string();
}

// True when /proc shows the process as ended but not yet reaped by its parent. Unknown (no
// /proc entry readable) counts as not ended.
bool is_zombie(std::uint32_t pid) {
  const std::string stat = read_proc_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state == 'Z' || state == 'X';
}

// Boot time in whole seconds since 1970 ("btime" of /proc/stat); it does not change while the
// system runs.
std::optional<std::int64_t> boot_time_secs() {
  static const std::optional<std::int64_t> cached = []() -> std::optional<std::int64_t> {
    std::istringstream stat_file(read_proc_text("/proc/stat"));
    std::string key;
    while (stat_file >> key) {
      if (key == "btime") {
        long long secs = 0;
        if (stat_file >> secs) return secs;
        return std::nullopt;
      }
      stat_file.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return std::nullopt;
  }();
  return cached;
}

}  // namespace

std::optional<std::int64_t> process_start_time_ns(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const auto boot = boot_time_secs();
  const long ticks_per_sec = ::sysconf(_SC_CLK_TCK);
  if (!boot || ticks_per_sec <= 0) return std::nullopt;
  const std::string stat = read_proc_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After the command: state, then fields 4 to 22 of proc(5); the start time is field 22.
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i < 22; ++i) {
    if (!(rest >> field)) return std::nullopt;
  }
  unsigned long long start_ticks = 0;
  if (!(rest >> start_ticks)) return std::nullopt;
  const auto whole = static_cast<std::int64_t>(start_ticks / static_cast<unsigned long long>(ticks_per_sec));
  const auto part = static_cast<std::int64_t>(start_ticks % static_cast<unsigned long long>(ticks_per_sec));
  return (*boot + whole) * 1'000'000'000 + part * 1'000'000'000 / ticks_per_sec;
}

bool is_process_alive(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  // EPERM means the process exists but is not ours: counted as not alive, like Windows.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  // An ended process whose parent has not reaped it still answers kill(); like an ended
  // process whose handle is still open on Windows, it no longer runs.
  return !is_zombie(pid);
}

std::optional<std::unordered_map<std::uint32_t, ProcessEntry>> snapshot_processes() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec);
  if (ec) return std::nullopt;
  std::unordered_map<std::uint32_t, ProcessEntry> table;
  // Advanced with an error code: a throwing increment would turn a hiccup of /proc into an
  // exception for callers that are promised an answer.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::filesystem::path dir = it->path();
    const std::string name = dir.filename().string();
    if (name.empty() || name.size() > 10 || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const unsigned long long pid = std::stoull(name);
    if (pid > UINT32_MAX) continue;
    // The whole file: the command name may itself hold a line break or a ')'.
    const std::string stat = read_proc_text(dir / "stat");
    if (stat.empty()) continue;  // the process ended meanwhile
    // Fields after the parenthesised command: state, then the parent id.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state;
    unsigned long ppid = 0;
    if (!(rest >> state >> ppid)) continue;
    ProcessEntry pe;
    pe.parent_pid = static_cast<std::uint32_t>(ppid);
    std::error_code link_ec;
    auto exe = std::filesystem::read_symlink(dir / "exe", link_ec);
    if (!link_ec) {
      pe.exe_name = utf8_lossy(exe.filename().native());
    } else {
      // Not ours to inspect: fall back to the command name the kernel shows to everyone.
      const auto open = stat.find('(');
      if (open != std::string::npos && open < close) {
        pe.exe_name = utf8_lossy(stat.substr(open + 1, close - open - 1));
      }
    }
    table.emplace(static_cast<std::uint32_t>(pid), std::move(pe));
  }
  if (ec) return std::nullopt;
  return table;
}

std::optional<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

void exit_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace lark::platform

namespace lark::platform {
const char* executable_suffix() { return ""; }
}  // namespace lark::platform
