#pragma once
// The listener's entry operation: serves one agent for one run, from claiming its perch to the
// end of the run. Most ends of a run end the whole process (with its exit status); the only
// normal return is after a delivery when exit_after_delivery is set. Fatal start-up failures
// raise FatalError on the calling thread.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace lark {

inline constexpr const char* kVaskVersionText = "vask v1.11.17";

void poll_listen(std::string agent_id, std::string mode, bool force, bool live, bool psyche,
                 std::uint64_t poll_interval_ms, std::optional<std::string> session_id,
                 std::optional<std::uint64_t> pulse_timeout_secs, bool exit_after_delivery,
                 std::optional<std::string> parent_hint);

// The instant a pass waits until: one poll interval from now, or the next alarm's second when
// that comes sooner.
std::chrono::steady_clock::time_point wait_deadline(std::uint64_t poll_interval_ms,
                                                    std::optional<std::int64_t> next_alarm_epoch);

}  // namespace lark
