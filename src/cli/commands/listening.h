#pragma once
// Which agents have a listener right now, judged as store/listener_presence.h judges it. Rows
// that no longer stand for a running listener are removed on the way (only while they still
// name that process), as a sender does after a failed connect.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/listener_presence.h"
#include "store/registry.h"
#include "store/spool.h"

namespace lark {

// The registered listeners: rows whose listener runs.
Result<std::vector<RegistryRow>> listening_agents();

struct AgentListener {
  ListenerPresence presence = ListenerPresence::absent;
  std::optional<RegistryRow> row;    // when registered
  std::optional<std::uint32_t> pid;  // the row's; while starting the pid its lock file names, if any
};

// The agent's listener now; absent also when the registry cannot be read and no lock is held.
AgentListener agent_listener(std::string_view agent_id);

// The vask home as text, for messages that say where a command looked.
std::string home_text();

// What a command that only looks may touch: paths of files that exist already. Each gives
// nothing, and creates nothing, when the home, its folder or the file is missing.
std::optional<std::filesystem::path> existing_perch(std::string_view agent_id);
std::optional<std::filesystem::path> existing_spool_file(std::string_view agent_id);
std::optional<std::filesystem::path> existing_pulse_file(std::string_view agent_id);

// Where the agent's perch is or would be, for showing; nothing is created.
std::filesystem::path perch_location(std::string_view agent_id);

// The agent's undelivered messages, or none when it has no spool yet (none is created).
Result<std::vector<SpoolMessage>> queued_messages(std::string_view agent_id);

}  // namespace lark
