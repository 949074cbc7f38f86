#pragma once
// How one listener run is started: the values `lark poll <agent-id> listen` fills in and every
// later step of the run reads.
#include <cstdint>
#include <optional>
#include <string>

namespace lark {

inline constexpr const char* kVaskVersionText = "vask v1.11.17";

// How one run is started; the command line fills it from `lark poll <agent-id> listen`.
struct PollOptions {
  std::string agent_id;  // the agent whose perch is served
  std::string mode = "msg";  // recorded in info.json and the status file
  bool force = false;  // skip the duplicate check and re-initialise the perch
  bool live = false;  // start as a live listener; passed on at a handoff
  bool psyche = false;  // start as a psyche listener: events printed unsplit; passed on at a handoff
  std::uint64_t poll_interval_ms = 500;  // longest wait of a pass the change watch cannot vouch for
  std::optional<std::string> session_id;  // absent: LARK_SESSION_ID, else a fallback id
  std::optional<std::uint64_t> pulse_timeout_secs;  // run lifetime; absent: none
  bool exit_after_delivery = false;  // return after the first delivered batch
  std::optional<std::string> parent_hint;  // parent agent id, for a child agent's perch
  // Print messages from senders the OS cannot name (they closed right after writing) instead
  // of keeping them back; passed on at a handoff.
  bool trust_unnamed_senders = false;
};

}  // namespace lark
