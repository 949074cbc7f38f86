#include "platform/replace_retry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lark {
namespace {

using platform::AttemptOutcome;
using std::chrono::milliseconds;

// Each case scripts the attempts' answers (the last one repeats) and expects how many attempts
// are made, the outcome, and the waits between them.
TEST(RetryWithBackoff, InjectedRefusals) {
  struct Case {
    const char* name;
    std::vector<AttemptOutcome> answers;
    int attempts;
    AttemptOutcome outcome;
    std::vector<int> waits_ms;  // empty: not checked beyond their sum
    int total_wait_ms;
  };
  const auto T = AttemptOutcome::Transient;
  const auto D = AttemptOutcome::Done;
  const auto F = AttemptOutcome::Failed;
  const Case cases[] = {
      {"first try works", {D}, 1, D, {}, 0},
      {"lasting refusal fails at once", {F}, 1, F, {}, 0},
      {"held briefly, then done", {T, T, T, D}, 4, D, {1, 2, 4}, 7},
      {"held, then a lasting refusal", {T, T, F}, 3, F, {1, 2}, 3},
      // 1+2+...+64 = 127 ms, then 100 ms steps; the 19th is cut to the 73 ms the budget has left.
      {"held past the budget", {T}, 27, T, {}, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t next = 0;
    int calls = 0;
    std::vector<int> waits;
    const AttemptOutcome got = platform::retry_with_backoff(
        [&] {
          ++calls;
          const AttemptOutcome a = c.answers[std::min(next, c.answers.size() - 1)];
          ++next;
          return a;
        },
        platform::RetryPlan{}, [&](milliseconds ms) { waits.push_back(static_cast<int>(ms.count())); });
    EXPECT_EQ(got, c.outcome);
    EXPECT_EQ(calls, c.attempts);
    if (!c.waits_ms.empty()) {
      EXPECT_EQ(waits, c.waits_ms);
    }
    int total = 0;
    for (int w : waits) total += w;
    EXPECT_EQ(total, c.total_wait_ms);
    for (int w : waits) EXPECT_LE(w, 100);
  }
}

}  // namespace
}  // namespace lark
