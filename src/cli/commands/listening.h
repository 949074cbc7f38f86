#pragma once
// Which agents have a listener right now: registry rows whose process is alive. Rows whose
// process has gone are removed on the way (only while they still name that process), as a
// sender does after a failed connect.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/registry.h"
#include "store/spool.h"

namespace lark {

Result<std::vector<RegistryRow>> listening_agents();

// The agent's row when its listener is alive; nothing otherwise (or when the registry cannot
// be read).
std::optional<RegistryRow> listening_agent(std::string_view agent_id);

// The vask home as text, for messages that say where a command looked.
std::string home_text();

// The agent's undelivered messages, or none when it has no spool yet (none is created).
Result<std::vector<SpoolMessage>> queued_messages(std::string_view agent_id);

}  // namespace lark
