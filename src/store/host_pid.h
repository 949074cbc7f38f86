#pragma once
// Finds the host application's process (Claude Code) among this process's ancestors, so the
// info record can name it. Thread-safe.
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>

#include "platform/process.h"

namespace lark {

// How many generations up the search looks.
inline constexpr int kHostSearchDepth = 10;

// Walks up from self_pid through the table: the first ancestor within kHostSearchDepth
// generations whose executable name starts with "claude", in any case; else the direct
// parent; nothing when self_pid is not in the table or has parent 0. A loop in the table ends
// the walk. With started_at (a process's start time in nanoseconds, or nothing), a parent that
// started after its child is a stale id now used by a later process: the walk ends there, and
// when that is our own parent, there is no host to name.
using StartTimeLookup = std::function<std::optional<std::int64_t>(std::uint32_t pid)>;
std::optional<std::uint32_t> find_host_pid_in(
    const std::unordered_map<std::uint32_t, platform::ProcessEntry>& table, std::uint32_t self_pid,
    const StartTimeLookup& started_at = {});

// find_host_pid_in over one snapshot of the machine's processes, from this process; nothing
// when no snapshot can be taken.
std::optional<std::uint32_t> find_host_pid();

}  // namespace lark
