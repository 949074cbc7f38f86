#pragma once
// The listener's entry operation: serves one agent for one run, from claiming its perch to the
// end of the run. Fatal start-up failures raise FatalError on the calling thread.
#include <memory>

#include "listener/poll_options.h"
#include "runtime/run_end.h"

namespace lark {

// One run of the listener. What the run holds (its endpoint, its watches) stays held while the
// object lives, so a process that ends on the run's outcome ends holding them, as after a
// crash, and no clean-up runs in between. The agent's listener lock is let go as the run ends,
// since every end has closed the endpoint and taken the registry row away: the system may
// take a while to drop a lock held by a process that has ended (Windows says so), and a
// stop waiting for it, or the next listener, should not wait with it. A trampoline's run ends
// only once its successor has ended, so the successor keeps the lock for the whole of its run.
class ListenerRun {
 public:
  ListenerRun();
  ~ListenerRun();  // not copyable: it owns what the run holds

  // Serves the agent until the run ends, and says how: RunStep::ends after a delivery with
  // exit_after_delivery set, otherwise RunStep::exits with the run's exit status (1 for a
  // duplicate listener or a failed bind). The listener lock is no longer held on return. Once
  // per object.
  RunStep serve(const PollOptions& options);

 private:
  RunStep serve_until_the_end(const PollOptions& options);

  struct State;
  std::unique_ptr<State> state_;
};

// Serves one run and ends the process with its exit status; returns only after a delivery
// with exit_after_delivery set.
void poll_listen(const PollOptions& options);

}  // namespace lark
