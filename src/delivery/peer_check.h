#pragma once
// Only the agent's own user may reach it: whoever can write an event can steer the agent.
// Both ends of a delivery ask the OS who owns the other socket (platform/peer_identity.h).
#include <filesystem>
#include <string_view>

#include "platform/socket.h"

namespace lark {

// For a connection a listener accepted, before reading anything: true when the connecting
// socket belongs to our user, or the OS lists it without naming an owner (wine). A peer of
// another user, or one already closed so far that no owner is left to name, is refused; so a
// sender keeps its end open until the listener has closed (deliver_message does). A refusal is
// traced as "[PEER-REFUSED] ..." when tracing is on.
bool peer_may_send(const platform::Socket& accepted, std::string_view agent_id);

// For a connection a sender made, before writing: true when the listening socket belongs to
// our user and, where the OS tells, to the process the recipient's registry row names (or the
// OS names no owner, as under wine). Anything else is someone on a freed port. Traced as above.
bool reached_own_listener(const platform::Socket& connected, std::string_view recipient_id,
                          const std::filesystem::path& aviary);

}  // namespace lark
