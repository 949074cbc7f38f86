#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

namespace lark::platform {

std::uint32_t current_pid();

// True when a process with this id exists and we may query it. On Windows OpenProcess with
// PROCESS_QUERY_LIMITED_INFORMATION; on POSIX kill(pid, 0), where a process we may not signal
// counts as not alive, as a refused OpenProcess does on Windows. A process that has ended is
// not alive even while it can still be found (an open handle on Windows, a zombie not yet
// reaped on POSIX).
bool is_process_alive(std::uint32_t pid);

// When the process started, in nanoseconds since 1970 on the system clock, or nothing when that
// cannot be read (no such process, or not ours to query). Windows: the creation time; POSIX:
// the start in clock ticks after boot from /proc, added to the boot time, which /proc gives in
// whole seconds, so the reading may be up to a second early (never late). Pids are reused, so
// this tells a process apart from an earlier one that had its id.
std::optional<std::int64_t> process_start_time_ns(std::uint32_t pid);

struct ProcessEntry {
  std::uint32_t parent_pid = 0;
  std::string exe_name;  // executable file name only, UTF-8, invalid sequences replaced
};

// One consistent snapshot of every process of the machine, or nothing when it cannot be taken.
std::optional<std::unordered_map<std::uint32_t, ProcessEntry>> snapshot_processes();

// Path of the running executable, or nothing.
std::optional<std::filesystem::path> current_executable_path();

// Flushes standard output and standard error and ends the process at once, from any thread,
// without running static destructors under threads that are still running.
[[noreturn]] void exit_process(int status);

}  // namespace lark::platform

namespace lark::platform {

// ".exe" on Windows, "" on POSIX: the suffix of this build's program files.
const char* executable_suffix();

}  // namespace lark::platform
