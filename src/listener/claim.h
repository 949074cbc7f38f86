#pragma once
// Claiming an agent for one listener run: the agent's listener lock (store/listener_lock.h),
// held until the process ends, so that two listeners of one agent never run at once, however
// they were started.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/file_lock.h"

namespace lark {

// Set by a handoff trampoline in its successor's environment: the inherited handle
// (descriptor) of the trampoline's listener lock, in decimal.
inline constexpr const char* kHandoffLockVariable = "LARK_HANDOFF_LOCK";

struct ClaimRequest {
  std::string agent_id;
  std::uint32_t own_pid = 0;
  std::filesystem::path perch;  // where info.json names an older listener's pid, for the report
  std::filesystem::path lock_file;  // the agent's listener lock (store/listener_lock.h)
  std::filesystem::path stop_file;  // the stop request a forced start makes and a start clears
  // Ask a running holder to stop (its .stop request) and wait for its lock, instead of
  // refusing at once.
  bool force = false;
  // How long a forced start waits for the holder to let go.
  std::chrono::milliseconds force_wait{5000};
};

// The wait a forced start allows the holder, which sees the stop request within one of its
// passes: twice the poll interval, at least 5 and at most 60 seconds.
std::chrono::milliseconds force_wait_for(std::uint64_t poll_interval_ms);

// Whether a stop request found at the start was made before this listener claimed the perch
// (request and claim as file times); such a request is removed, not obeyed. Unknown: false.
bool stop_request_predates_claim(std::optional<std::int64_t> request_ns, std::optional<std::int64_t> claim_ns);

// Returns the held lock. A handoff successor (LARK_HANDOFF_CHILD) that inherited its
// trampoline's lock runs under it; any other start removes a stop request older than its
// claim. When someone else holds the lock (and a forced start's wait ran out): the DUPLICATE
// warning and nothing; the run then ends with status 1. A lock that cannot be taken at all is
// the fatal error "Failed to lock perch".
std::optional<platform::FileLock> claim_agent(const ClaimRequest& request);

}  // namespace lark
