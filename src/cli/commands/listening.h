#pragma once
// Which agents have a listener right now, judged as store/listener_presence.h judges it. Rows
// that no longer stand for a running listener are removed on the way (only while they still
// name that process), as a sender does after a failed connect.
#include <cstdint>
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

// The agent's undelivered messages, or none when it has no spool yet (none is created).
Result<std::vector<SpoolMessage>> queued_messages(std::string_view agent_id);

}  // namespace lark
