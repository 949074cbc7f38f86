#pragma once
// The listener's wait loop: pass after pass, it checks everything that can happen to the
// agent, waits for loopback messages or a change to a file it acts on, and delivers what is due.
#include <chrono>
#include <cstdint>
#include <optional>

#include "listener/wait_state.h"
#include "runtime/run_end.h"

namespace lark {

class AgentEndpoint;

// Runs passes until one ends the run, and says how: RunStep::ends after a delivery with
// exit_after_delivery set (the endpoint has then been closed busy), RunStep::exits(status) for
// every other end (a stop, the lifetime over, a signoff, a handoff).
RunStep run_wait_loop(const RunValues& run, WaitState& wait, AgentEndpoint& endpoint);

// The instant a pass waits until: one poll interval from now, or the next alarm's second when
// that comes sooner.
std::chrono::steady_clock::time_point wait_deadline(std::uint64_t poll_interval_ms,
                                                    std::optional<std::int64_t> next_alarm_epoch);

}  // namespace lark
