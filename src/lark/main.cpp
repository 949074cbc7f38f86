/*
 * Prints a usage line to stderr and gives 64 as the result.
 */
#include "common/fatal.h"
#include "common/output.h"
#include "platform/console.h"

int main() {
  lark::platform::prepare_console();
  return lark::run_main_body([] {
    lark::write_stderr("usage: lark poll <agent-id> listen [options]\n");
    return 64;
  });
}
