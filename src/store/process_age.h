#pragma once
// Pids are reused, quickly on Windows: a process found under a remembered pid may be a later
// one that got the number. Its start time tells them apart. Thread-safe.
#include <cstdint>
#include <optional>

namespace lark {

// File times and the start-time readings are coarser than the instants they stand for (POSIX
// reads boot time in whole seconds, FAT keeps file times in two-second steps).
inline constexpr std::int64_t kStartTimeSlackNs = 2'000'000'000;

// False only when the process is known to have started later than the record naming it was
// written (beyond the slack): it cannot be the process that wrote it. Unknown start: true.
bool may_own_record(std::optional<std::int64_t> process_started_ns, std::int64_t record_written_ns);

// False only when the parent is known to have started after the child: a parent id that a
// later process has taken over. Either start unknown: true.
bool may_be_parent(std::optional<std::int64_t> parent_started_ns, std::optional<std::int64_t> child_started_ns);

// The process runs and may be the one that wrote a record at record_written_ns (nanoseconds
// since 1970).
bool record_owner_alive(std::uint32_t pid, std::int64_t record_written_ns);

}  // namespace lark
