#pragma once
// Handing the agent over to another installed build of the listener: defer to a wrapper,
// bubble up to our own trampoline, or become the trampoline that runs the new build.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "listener/wait_state.h"
#include "runtime/run_end.h"

namespace lark {

class AgentEndpoint;

// "poll", the agent id, "listen", then "--psyche" (psyche wins) or "--live", or nothing more.
std::vector<std::string> build_child_args(std::string_view agent_id, bool live, bool psyche);

// The successor's environment: ours, sorted by name then value, then LARK_HANDOFF_CHILD=1 and
// VASK_TRAMPOLINE_GUARD=1, then, with a lock handle, LARK_HANDOFF_LOCK=<its value in the
// child> (any LARK_HANDOFF_LOCK of ours is left out).
std::vector<std::pair<std::string, std::string>> build_child_environment(
    std::optional<std::intptr_t> lock_in_child = std::nullopt);

// How a successor is started besides its program, arguments and environment. It always runs in
// a kill-on-close job that the trampoline holds: it leaves the host's job, so without ours a
// tree kill of the host would leave it running, holding the agent. It opens no console window
// when we have none to share with it, so that none pops up.
struct SuccessorStart {
  bool kill_on_close_job = true;
  bool no_window = false;
};
SuccessorStart successor_start(bool have_console_window);

// Ends the run: with 2 (deferred), 42 (bubbled, or the build vanished after a bubble), 1 (the
// successor could not start) or the successor's own status. A trampoline keeps the agent's
// listener lock (run.listener_lock) for as long as it runs, and its successors run under it
// (they inherit its handle), so no other listener of the agent can start in between; the
// signals it catches while a successor runs are passed on to that successor.
RunStep hand_off(const std::filesystem::path& target, const RunValues& run, AgentEndpoint& listener);

}  // namespace lark
