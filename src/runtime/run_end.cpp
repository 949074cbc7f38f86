/*
 * Passes the run's exit status on to the platform layer.
 */
#include "runtime/run_end.h"

#include "platform/process.h"

namespace lark {

void end_process(int status) { platform::exit_process(status); }

}  // namespace lark
