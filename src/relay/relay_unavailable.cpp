// The relay of a build without the NATS client (the Windows build: see the README's "More
// than one machine").
#include "relay/relay_run.h"
#include "runtime/output.h"

namespace lark {

bool relay_available() { return false; }

int run_relay(const RelayRunOptions&, const std::atomic<bool>&) {
  write_stderr(
      "lark: error: this build of lark has no relay: it needs the NATS client library, which the Windows "
      "build does not include; run lark relay on a Linux machine or container of the same account\n");
  return 1;
}

}  // namespace lark
