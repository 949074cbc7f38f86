#pragma once
// When to try a whole-file replace again. On Windows a replace fails while another program
// holds the target open without delete sharing (antivirus, the indexer, sync clients, a
// reader of ours), often for longer than a few quick retries last. Portable, so the decision
// is tested on every platform with injected failures.
#include <chrono>
#include <functional>

namespace lark::platform {

enum class AttemptOutcome {
  Done,       // the replace happened
  Transient,  // refused for now (the target is held open); worth another try
  Failed,     // refused for a reason that waiting does not change
};

struct RetryPlan {
  std::chrono::milliseconds first_delay{1};    // doubles after every transient refusal...
  std::chrono::milliseconds longest_delay{100};  // ...up to this
  std::chrono::milliseconds budget{2000};      // no retry once the delays add up to this
};

// Calls attempt until it answers Done or Failed, or answers Transient once the delays slept
// between attempts have used up the plan's budget; sleeps through sleep_for between attempts
// (the real sleep when empty). Returns the last answer.
AttemptOutcome retry_with_backoff(const std::function<AttemptOutcome()>& attempt, const RetryPlan& plan = {},
                                  const std::function<void(std::chrono::milliseconds)>& sleep_for = {});

}  // namespace lark::platform
