#pragma once
// Handing the agent over to another installed build of the listener: defer to a wrapper,
// bubble up to our own trampoline, or become the trampoline that runs the new build.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace lark {

class AgentEndpoint;

// "poll", the agent id, "listen", then "--psyche" (psyche wins) or "--live", or nothing more.
std::vector<std::string> build_child_args(std::string_view agent_id, bool live, bool psyche);

// The successor's environment: ours, sorted by name then value, then LARK_HANDOFF_CHILD=1 and
// VASK_TRAMPOLINE_GUARD=1.
std::vector<std::pair<std::string, std::string>> build_child_environment();

// Never returns: ends the process with 2 (deferred), 42 (bubbled, or the build vanished after
// a bubble), 1 (the successor could not start) or the successor's own status.
[[noreturn]] void hand_off(const std::filesystem::path& target, std::string_view agent_id, bool live,
                           bool psyche, AgentEndpoint& listener, const std::filesystem::path& ready_file);

}  // namespace lark
