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
#include <string>

#include "relay/nats_link.h"

namespace lark {

struct RemoteEndpointSetup {
  std::string node;  // this relay's node name, for the keys of queued messages without one
  std::chrono::milliseconds spool_interval{1000};  // how often the agent's spool here is looked at
};

// Binds, registers and serves until stopping turns true; then removes the registry row while it
// is still the relay's. An agent that a listener of this machine has registered is left alone:
// the function returns at once.
void run_remote_endpoint(NatsLink& link, const std::string& agent_id, const RemoteEndpointSetup& setup,
                         const std::atomic<bool>& stopping);

// Publishes the deliverable messages of the agent's spool here, oldest first, marking each
// delivered once the server has stored it. Stops at the first that the server does not take.
// Gives how many were published.
std::size_t forward_spooled(NatsLink& link, const std::string& agent_id, const std::string& node);

}  // namespace lark
