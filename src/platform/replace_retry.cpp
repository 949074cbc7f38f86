#include "platform/replace_retry.h"

#include <algorithm>
#include <thread>

namespace lark::platform {

AttemptOutcome retry_with_backoff(const std::function<AttemptOutcome()>& attempt, const RetryPlan& plan,
                                  const std::function<void(std::chrono::milliseconds)>& sleep_for) {
  std::chrono::milliseconds slept{0};
  std::chrono::milliseconds delay = std::max(plan.first_delay, std::chrono::milliseconds(1));
  for (;;) {
    const AttemptOutcome outcome = attempt();
    if (outcome != AttemptOutcome::Transient || slept >= plan.budget) return outcome;
    // The last delay is cut to what the budget has left, so the whole wait stays near it.
    const std::chrono::milliseconds wait = std::min(delay, plan.budget - slept);
    if (sleep_for) {
      sleep_for(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
    slept += wait;
    delay = std::min(delay * 2, plan.longest_delay);
  }
}

}  // namespace lark::platform
