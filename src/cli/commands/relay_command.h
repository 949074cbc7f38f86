#pragma once
// `lark relay` and the program that runs it. The relay links the NATS client, and every
// listener would load that client (and OpenSSL) for nothing: `lark relay` checks its
// arguments and then runs lark-relay, installed beside lark, which parses them again and
// relays.
#include <string>
#include <vector>

#include "cli/commands/command.h"
#include "relay/relay_run.h"

namespace lark {

// What lark-relay does once its settings are known: relay (run_relay) until Ctrl-C or SIGTERM.
using RelayRun = int (*)(const RelayRunOptions& options);

// lark-relay's main: its arguments are those after "relay", parsed as `lark relay` parses
// them; the environment and relay.json fill in the rest, then `relay` runs.
int relay_program_main(const std::vector<std::string>& args, RelayRun relay);

}  // namespace lark
