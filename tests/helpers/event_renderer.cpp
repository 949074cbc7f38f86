// Test helper: event_renderer <bytes> <split|whole> renders a message of that many "<" (the
// byte that grows most when escaped) into an event on standard output, as the listener prints
// a delivered frame, then writes to standard error how far the process's peak resident bytes
// grew from its start, as "growth=<n>" ("growth=unknown" where the platform gives no reading).
// Exit status 2 on bad arguments.
#include <cstdio>
#include <string>
#include <vector>

#include "kit/proc_stats.h"
#include "listener/events.h"
#include "platform/args.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = lark::platform::command_line_args(argc, argv);
  if (args.size() != 3 || (args[2] != "split" && args[2] != "whole")) return 2;
  auto peak = [] { return lark::platform::read_process_stats(lark::platform::current_pid()).peak_resident_bytes; };
  const auto before = peak();
  {
    const std::string body(std::stoull(args[1]), '<');
    lark::emit_message_event("me", "peer", body, args[2] == "whole");
  }
  const auto after = peak();
  std::fprintf(stderr, "growth=%s\n", before && after ? std::to_string(*after - *before).c_str() : "unknown");
  return 0;
}
