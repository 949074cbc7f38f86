/*
 * Tells a remembered process from a later one with the same pid by comparing start times; an
 * unknown start never rules a process out.
 */
#include "store/process_age.h"

#include "platform/process.h"

namespace lark {

bool may_own_record(std::optional<std::int64_t> process_started_ns, std::int64_t record_written_ns) {
  // A record written at 100 s accepts a start at 102 s, but not at 103 s.
  return !process_started_ns || *process_started_ns <= record_written_ns + kStartTimeSlackNs;
}

bool may_be_parent(std::optional<std::int64_t> parent_started_ns, std::optional<std::int64_t> child_started_ns) {
  return !parent_started_ns || !child_started_ns || *parent_started_ns <= *child_started_ns;
}

bool record_owner_alive(std::uint32_t pid, std::int64_t record_written_ns) {
  return platform::is_process_alive(pid) &&
         may_own_record(platform::process_start_time_ns(pid), record_written_ns);
}

}  // namespace lark
