#pragma once
// The relay's side of an agent that listens on this machine: its durable consumer on the
// server, and each message taken from it put into the agent's spool under the message's key,
// from where the listener prints it as any queued message. Only once the spool has committed
// it is the message acknowledged to the server; a message that comes again (the relay died
// before the acknowledgement reached the server, or the server restarted) finds its key in the
// spool and is not queued twice.
#include <string>

#include "relay/nats_link.h"

namespace lark {

// What the consumer does with each message of a batch for the agent: all that can be delivered
// are queued in its spool in one commit (or were there already) and are done; all are left for
// later when the spool cannot be written; one that can never be delivered (a sender id or body
// another machine made up) is dropped.
std::vector<Verdict> queue_relayed(const std::string& agent_id, const std::vector<RelayedMessage>& batch);

// Runs the agent's consumer until stopping turns true.
void run_local_inbox(NatsLink& link, const std::string& agent_id, const std::atomic<bool>& stopping);

}  // namespace lark
