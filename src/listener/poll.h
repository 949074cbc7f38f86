#pragma once
// The listener's entry operation: serves one agent for one run, from claiming its perch to the
// end of the run. Most ends of a run end the whole process (with its exit status); the only
// normal return is after a delivery when exit_after_delivery is set. Fatal start-up failures
// raise FatalError on the calling thread.
#include "listener/poll_options.h"

namespace lark {

void poll_listen(const PollOptions& options);

}  // namespace lark
