#pragma once
// The relay's side of an agent that listens on another machine: a loopback listening socket
// registered in the local registry as the agent's address (Wire::relayed), so that senders on
// this machine reach the agent as they reach a local one. Each frame is published to the
// account's stream under the sender's message key, and the sender hears the acknowledgement
// byte only once the server has stored it; otherwise its connection is reset and the sender
// queues the message in the agent's spool here, from which the endpoint publishes it once the
// server takes messages again. The same peer check as a listener's: only the user's own
// processes get in.
#include <atomic>
#include <optional>
#include <string>

#include "platform/socket.h"
#include "relay/nats_link.h"

namespace lark {

struct RemoteEndpointSetup {
  std::string node;  // this relay's node name, for the keys of queued messages without one
  std::chrono::milliseconds spool_interval{1000};  // how often the agent's spool here is looked at
};

// The registered stand-in: its listening socket, whose address the registry row names.
struct StandIn {
  platform::Socket listening;
};

// Binds and registers the stand-in, so that senders reach it once this returns. Nothing when a
// listener of this machine has registered the agent (its row is not the relay's to take) or
// the socket or the row cannot be made (said on standard error).
std::optional<StandIn> stand_in_for(const std::string& agent_id);

// Serves the stand-in until stopping turns true; then removes the registry row while it is
// still the relay's and serves the senders already waiting.
void run_remote_endpoint(NatsLink& link, const std::string& agent_id, StandIn stand_in,
                         const RemoteEndpointSetup& setup, const std::atomic<bool>& stopping);

// Publishes the deliverable messages of the agent's spool here, oldest first, marking each
// delivered once the server has stored it. Stops at the first that the server does not take.
// Gives how many were published.
std::size_t forward_spooled(NatsLink& link, const std::string& agent_id, const std::string& node);

}  // namespace lark
