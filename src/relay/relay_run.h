#pragma once
// `lark relay`: one process per user and machine that joins the agents of this machine to
// those of other machines through a NATS server with JetStream. Each pass (once a second) it
// looks at which agents listen here and which elsewhere: local ones are announced in the
// presence bucket and get a consumer that brings their messages into their spools; remote
// ones get a loopback endpoint registered under their id. Nothing changes for senders or
// listeners. Linked only into lark-relay, which alone loads the NATS client.
#include <atomic>
#include <chrono>

#include "relay/nats_link.h"
#include "relay/relay_options.h"

namespace lark {

struct RelayRunOptions {
  RelayOptions connection;
  NatsSetup setup;
  std::chrono::milliseconds pass_interval{1000};
};

// Connects and relays until *stop turns true, then withdraws its presence records and
// registry rows. Gives 0 after a stop, 1 when the options or the first connect fail (the
// reason on standard error).
int run_relay(const RelayRunOptions& options, const std::atomic<bool>& stop);

}  // namespace lark
