#pragma once
// The listener's entry operation: serves one agent for one run, from claiming its perch to the
// end of the run. Fatal start-up failures raise FatalError on the calling thread.
#include <memory>

#include "listener/poll_options.h"
#include "runtime/run_end.h"

namespace lark {

// One run of the listener. What the run holds (the agent's listener lock, its registry row and
// endpoint, its watches) stays held while the object lives, so a process that ends on the
// run's outcome ends holding them, as after a crash: no other listener can claim the agent, and
// no clean-up runs, in between.
class ListenerRun {
 public:
  ListenerRun();
  ~ListenerRun();  // not copyable: it owns what the run holds

  // Serves the agent until the run ends, and says how: RunStep::ends after a delivery with
  // exit_after_delivery set, otherwise RunStep::exits with the run's exit status (1 for a
  // duplicate listener or a failed bind). Once per object.
  RunStep serve(const PollOptions& options);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Serves one run and ends the process with its exit status; returns only after a delivery
// with exit_after_delivery set.
void poll_listen(const PollOptions& options);

}  // namespace lark
