// The decisions of a listener's life that only a race or a reused pid would show: who counts
// as listening, and which stop request a starting listener obeys.
#include "store/listener_presence.h"

#include <gtest/gtest.h>

#include "listener/claim.h"
#include "runtime/clock.h"

namespace lark {
namespace {

// A readable lock_held with lock_tells set settles the matter: free means absent even if row_runs
// is true, and held means registered or, without a running row, starting. When lock_held is
// nullopt or lock_tells is false, a free lock proves nothing, so a running row gives registered,
// otherwise a running holder gives starting, and neither gives absent.
TEST(JudgePresence, TheLockDecidesWhereItOutlivesATrampoline) {
  using P = ListenerPresence;
  struct Case {
    const char* label;
    std::optional<bool> lock_held;
    bool lock_tells;
    bool row_runs;
    bool holder_runs;
    P expected;
  } cases[] = {
      {"POSIX: registered", true, true, true, true, P::registered},
      {"POSIX: lock free, row's process alive (reused pid)", false, true, true, false, P::absent},
      {"POSIX: lock held, no row yet", true, true, false, true, P::starting},
      {"POSIX: lock held, stale row of a killed listener", true, true, false, false, P::starting},
      {"POSIX: lock unreadable, row alive", std::nullopt, true, true, false, P::registered},
      {"POSIX: lock unreadable, nothing runs", std::nullopt, true, false, false, P::absent},
      {"Windows: successor whose trampoline ended", false, false, true, true, P::registered},
      {"Windows: lock free, row's pid taken by a later process", false, false, false, false, P::absent},
      {"Windows: lock held, no row yet", true, false, false, true, P::starting},
      {"Windows: lock free, holder still starting", false, false, false, true, P::starting},
  };
  for (const Case& c : cases) {
    // The braces fill the argument by position, and its last three values are all bools, so
    // swapping two of them would still compile and test the wrong case.
    EXPECT_EQ(judge_presence({c.lock_held, c.lock_tells, c.row_runs, c.holder_runs}), c.expected) << c.label;
  }
}

TEST(StartedText, GivesTheLatestInstantTheRowMayStandFor) {
  constexpr std::int64_t kSec = 1'000'000'000;
  // 2026-01-15 10:00:00 PST is 18:00:00 UTC; the text drops the fraction, so one second on.
  const std::int64_t utc = epoch_from_civil({2026, 1, 15, 18, 0, 0});
  EXPECT_EQ(started_text_latest_ns("2026-01-15 10:00:00 PST"), (utc + 1) * kSec);
  // The suffix sets the offset, not the date: 11:00 at UTC-7 is 18:00 UTC, the same instant as
  // 10:00 PST, even though January has no daylight time.
  EXPECT_EQ(started_text_latest_ns("2026-01-15 11:00:00 PDT"), (utc + 1) * kSec);
  const std::optional<std::int64_t> local = epoch_from_local({2026, 1, 15, 10, 0, 0});
  ASSERT_TRUE(local.has_value());
  // PT gives no fixed offset and is read in the machine's own zone, so the expected value comes
  // from epoch_from_local and holds wherever the test runs.
  EXPECT_EQ(started_text_latest_ns("2026-01-15 10:00:00 PT"), (*local + 1) * kSec);
  // Each text breaks the expected form in one way, such as a missing or unknown zone or a
  // one-digit month, and must give nullopt rather than a guessed instant.
  for (const char* bad : {"then", "", "2026-01-15 10:00:00", "2026-01-15 10:00:00 CET", "2026-1-15 10:00:00 PST",
                          "2026-01-15T10:00:00 PST", "2026-01-15 10:00:0x PST"}) {
    EXPECT_EQ(started_text_latest_ns(bad), std::nullopt) << bad;
  }
}

// Stale means strictly earlier than the claim, so 100 against 200 is dropped while 200 against 200
// is obeyed. With either time missing the answer is false, which keeps a doubtful stop request in
// force.
TEST(StopRequestAtStart, OnlyOneMadeBeforeTheClaimIsStale) {
  struct Case {
    const char* label;
    std::optional<std::int64_t> request;
    std::optional<std::int64_t> claim;
    bool stale;
  } cases[] = {
      {"left by an earlier listener's stop", 100, 200, true},
      {"made while this listener starts", 300, 200, false},
      {"made in the claim's own tick", 200, 200, false},
      {"no request", std::nullopt, 200, false},
      {"claim time unreadable: obeyed", 100, std::nullopt, false},
  };
  for (const Case& c : cases) EXPECT_EQ(stop_request_predates_claim(c.request, c.claim), c.stale) << c.label;
}

}  // namespace
}  // namespace lark
