/*
 * Checks the environment switch per line and writes through write_stderr, so an OutputCapture
 * collects traces too.
 */
#include "runtime/trace.h"

#include "runtime/output.h"
#include "platform/env.h"

namespace lark {

bool trace_enabled() {
  auto value = platform::env_text("VASK_TRACE");
  return value && !value->empty() && *value != "0";
}

void trace(std::string_view line) {
  if (trace_enabled()) write_stderr(line);
}

}  // namespace lark
