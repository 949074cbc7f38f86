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

// The relay command's options from its arguments (after "relay"), with the environment and
// relay.json filling in the rest. False when help was asked for (and printed). A usage error is
// thrown as UsageError; a relay.json that does not parse is the error.
Result<bool> parse_relay_arguments(const std::vector<std::string>& args, RelayRunOptions& out);

// lark-relay's main: its arguments are those after "relay".
int relay_program_main(const std::vector<std::string>& args);

}  // namespace lark
