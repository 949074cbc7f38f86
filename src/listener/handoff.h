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

// Set by a trampoline in its successor's environment: the trampoline's own pid in decimal, so
// that a successor can tell whether anybody is left to take a bubble.
inline constexpr const char* kHandoffTrampolineVariable = "LARK_HANDOFF_TRAMPOLINE";

// The successor's environment: ours, sorted by name then value, then LARK_HANDOFF_CHILD=1 and
// VASK_TRAMPOLINE_GUARD=1, then, with a lock handle, LARK_HANDOFF_LOCK=<its value in the
// child>, then LARK_HANDOFF_TRAMPOLINE=<our pid> (any LARK_HANDOFF_LOCK or
// LARK_HANDOFF_TRAMPOLINE of ours is left out).
std::vector<std::pair<std::string, std::string>> build_child_environment(
    std::optional<std::intptr_t> lock_in_child = std::nullopt);

// The environment block's entries from ours and the marks we add. Where names ignore case
// (Windows), a name is kept once, in the form and with the value of its first entry, as
// lookups in our own environment find it; our entries that a mark names give way to the mark;
// and the whole block is sorted by name without regard to case, as Windows expects of an
// environment block. Elsewhere: ours without the names the marks set, sorted by name then
// value, then the marks in their order.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;
EnvPairs child_environment_from(EnvPairs ours, const EnvPairs& marks, bool names_ignore_case);

// How a successor is started besides its program, arguments and environment. It always runs in
// a kill-on-close job that the trampoline holds: it leaves the host's job, so without ours a
// tree kill of the host would leave it running, holding the agent. It shares our console
// whenever we have one, even one without a window (a host that started us hidden), so that
// Ctrl-C and the console's close reach it as they reach us; only without any console is it
// started with no console of its own either, so that no window pops up.
struct SuccessorStart {
  bool kill_on_close_job = true;
  bool no_window = false;
};
struct ConsoleSeen {
  bool attached = false;  // platform::console_attached()
  bool window = false;    // platform::has_console_window()
};
SuccessorStart successor_start(ConsoleSeen console);

// Ends the run: with 2 (deferred), 42 (bubbled, or the build vanished after a bubble), 1 (the
// successor could not start) or the successor's own status. A successor whose trampoline has
// gone (killed) does not bubble, since nobody would start the new build: it becomes the
// trampoline itself. A trampoline keeps the agent's listener lock (run.listener_lock) for as
// long as it runs, and its successors run under it (they inherit its handle), so no other
// listener of the agent can start in between; the signals it catches while a successor runs
// are passed on to that successor.
RunStep hand_off(const std::filesystem::path& target, const RunValues& run, AgentEndpoint& listener);

}  // namespace lark
