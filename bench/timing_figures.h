/*
 * Starts listener processes in a sandbox, times what they print, and turns the samples into
 * figures with a value, a floor, a verdict and notes. The alarm runs first make sure the listener
 * registered, then wait for its event lines while a second thread measures plain sleeps over the
 * same seconds, so both meet the same machine load. That thread fills a vector of the enclosing
 * function, which may be read only after the join. The start-up run uses a new listener each round
 * and stops it before the next, because a leftover registry row would spoil the timing.
 */
#pragma once
// Timing figures: how late alarms are printed after their second begins, and how long a
// listener takes from process start to its READY line and to its registry row.
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_report.h"
#include "bench_sandbox.h"
#include "runtime/clock.h"
#include "store/registry.h"
#include "store/pulse_file.h"
#include "platform/run_capture.h"

namespace lark::bench {

// Lateness in ms of std::this_thread::sleep_until (clock_nanosleep on the monotonic clock)
// to instants every 100 ms from first_ns to last_ns of the wall clock: what a waiter that
// knew the instant exactly would achieve on this machine, right now.
inline std::vector<double> sleep_lateness(std::uint64_t first_ns, std::uint64_t last_ns) {
  std::vector<double> samples;
  // Both ends are included: a span of 2 s gives 21 instants.
  for (std::uint64_t target = first_ns; target <= last_ns; target += 100000000) {
    const auto wall_now = static_cast<std::int64_t>(epoch_nanos());
    // Signed on purpose: an instant already past gives a negative distance and is skipped, where
    // unsigned subtraction would wrap to a huge sleep.
    const std::int64_t ahead = static_cast<std::int64_t>(target) - wall_now;
    if (ahead < 0) continue;
    // The wall clock distance is carried over to Clock, while the lateness below is read from the
    // wall clock again, the same clock the alarms are judged by.
    std::this_thread::sleep_until(Clock::now() + std::chrono::nanoseconds(ahead));
    samples.push_back(static_cast<double>(static_cast<std::int64_t>(epoch_nanos()) - static_cast<std::int64_t>(target)) /
                      1e6);
  }
  return samples;
}

// How far an alarm's p50 lateness may lie above the sleep_until floor's p50 of the same run.
inline constexpr double kAlarmP50OverFloorMs = 1.0;

inline std::string alarm_p50_note(double p50, double floor_p50) {
  return fmt::format("p50 over the floor's p50: {} (goal <= {:.1f} ms)", ms_text(p50 - floor_p50),
                     kAlarmP50OverFloorMs);
}

// Needs count >= 1, since the floor thread reads targets.back(). A listener that fails to register
// ends the run at once as a missed figure.
inline Figure run_alarm(const Sandbox& sandbox, int interval_ms, int count, int span_secs) {
  Figure f;
  f.name = fmt::format("alarm-{}ms", interval_ms);
  // For a 500 ms interval the worst alarm may be 510 ms late.
  const double goal = interval_ms + 10.0;
  f.goal = fmt::format("worst <= {:.0f} ms (poll interval + 10 ms), p50 <= floor p50 + {:.0f} ms", goal,
                       kAlarmP50OverFloorMs);
  const std::string agent = fmt::format("alarm-agent-{}", interval_ms);
  platform::ChildProcess run = sandbox.start_listener(agent, {"--poll-interval-ms", std::to_string(interval_ms)});
  if (auto failed = Sandbox::registration_failure(agent, run)) return missed(std::move(f), *failed);
  std::this_thread::sleep_for(300ms);

  // Several alarms per second over span_secs, all written before the first is due.
  const std::int64_t first = now_secs() + 2;
  std::vector<std::int64_t> targets;
  // Multiplying before dividing spreads the alarms over whole seconds: 10 alarms over 3 s get
  // offsets 0,0,0,0,1,1,1,2,2,2. The targets never decrease, so waiting for them by index follows
  // the order in which they fall due.
  for (int i = 0; i < count; ++i) targets.push_back(first + static_cast<std::int64_t>(i) * span_secs / count);
  auto message = [&](int i) { return fmt::format("bench-alarm-{}-{:03}", interval_ms, i); };
  // A failed write shows as an alarm that never fires.
  for (int i = 0; i < count; ++i) (void)create_alarm(agent, targets[static_cast<std::size_t>(i)], message(i));
  // Has to be read right after the writes. A late finish only adds a note and leaves the verdict
  // alone.
  const bool written_in_time = now_secs() < first;

  std::vector<double> floor;
  // Covers the alarms' seconds up to one second past the last target. It shares targets with the
  // loop below, so neither side may change that vector while the thread runs.
  std::thread floor_thread([&] {
    floor = sleep_lateness(static_cast<std::uint64_t>(first) * 1000000000ull,
                           static_cast<std::uint64_t>(targets.back() + 1) * 1000000000ull);
  });
  std::vector<double> late;
  int missing = 0;
  for (int i = 0; i < count; ++i) {
    const std::int64_t target = targets[static_cast<std::size_t>(i)];
    // Time left until 5 s after the target: 0.2 s into the target second this is 4800 ms. Once
    // that moment has passed the limit is zero, not negative.
    const auto limit = std::chrono::milliseconds(
        std::max<std::int64_t>(0, (target + 5) * 1000 - static_cast<std::int64_t>(epoch_nanos() / 1000000)));
    // The closing tag right after the number makes the match exact, so one message cannot be taken
    // for the beginning of a longer one.
    if (run.wait_for_stdout(">" + message(i) + "</EVENT>", limit)) {
      // Kept signed so that an alarm printed early shows as a negative lateness, which the verdict
      // and a note below look for.
      late.push_back(static_cast<double>(static_cast<std::int64_t>(epoch_nanos()) - target * 1000000000) / 1e6);
    } else {
      ++missing;
    }
  }
  floor_thread.join();
  (void)Sandbox::stop_listener(run, agent);

  const double worst_late = worst(late);
  // min_element on an empty vector gives end(), which must not be dereferenced, hence the 0.
  const double earliest = late.empty() ? 0 : *std::min_element(late.begin(), late.end());
  f.value = fmt::format("worst {}, p50 {}, earliest {} ({} alarms over {} s{})", ms_text(worst_late),
                        ms_text(percentile(late, 0.5)), ms_text(earliest), late.size(), span_secs,
                        missing ? fmt::format(", {} NOT PRINTED", missing) : "");
  f.floor = fmt::format("sleep_until worst {}, p50 {} ({} wake-ups)", ms_text(worst(floor)),
                        ms_text(percentile(floor, 0.5)), floor.size());
  const double p50 = percentile(late, 0.5);
  const double floor_p50 = percentile(floor, 0.5);
  // Empty samples must fail explicitly, because the 0 put in for earliest would otherwise pass its
  // check.
  f.verdict = verdict_of(missing == 0 && !late.empty() && !floor.empty() && worst_late <= goal && earliest >= 0 &&
                         p50 <= floor_p50 + kAlarmP50OverFloorMs);
  f.notes.push_back(alarm_p50_note(p50, floor_p50));
  f.notes.push_back("lateness = when the bench reads the alarm's event line minus the start of its target second");
  if (earliest < 0) f.notes.push_back("an alarm was printed BEFORE its target second");
  if (!written_in_time) f.notes.push_back("writing the alarms took past the first target second");
  return f;
}

// One alarm per round, written about a second before its target while the listener waits:
// the listener has to see the pulse file change, reload it and end its wait at the second.
inline Figure run_alarm_ahead(const Sandbox& sandbox, int rounds) {
  Figure f;
  f.name = "alarm-1s-ahead";
  f.goal = fmt::format("p50 <= floor p50 + {:.0f} ms", kAlarmP50OverFloorMs);
  const std::string agent = "alarm-ahead-agent";
  platform::ChildProcess run = sandbox.start_listener(agent);
  if (auto failed = Sandbox::registration_failure(agent, run)) return missed(std::move(f), *failed);
  std::this_thread::sleep_for(300ms);

  const std::int64_t first = now_secs() + 1;
  std::vector<double> floor;
  // With 10 rounds this samples 101 instants, from the first target to one second past the last.
  std::thread floor_thread([&] {
    floor = sleep_lateness(static_cast<std::uint64_t>(first) * 1000000000ull,
                           static_cast<std::uint64_t>(first + rounds) * 1000000000ull);
  });
  std::vector<double> late;
  int missing = 0;
  for (int i = 0; i < rounds; ++i) {
    // A little into the second before the target, so that the alarm is about 1 s ahead.
    const std::int64_t target = first + i;
    // For a target at second 1000 the alarm is written at 999.05, which leaves the listener 0.95
    // s.
    const auto start_at = std::chrono::nanoseconds((target - 1) * 1000000000 + 50000000 -
                                                   static_cast<std::int64_t>(epoch_nanos()));
    // The moment may already be past, in the first round or after a round that waited out its 5 s;
    // the alarm is then written at once, with less lead.
    if (start_at > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(start_at);
    const std::string message = fmt::format("ahead-{:03}", i);
    (void)create_alarm(agent, target, message);  // a failed write shows as an alarm never printed
    // The 5 s run from the write, so a round on schedule gives up about 4 s after its target.
    if (run.wait_for_stdout(">" + message + "</EVENT>", std::chrono::seconds(5))) {
      late.push_back(static_cast<double>(static_cast<std::int64_t>(epoch_nanos()) - target * 1000000000) / 1e6);
    } else {
      ++missing;
    }
  }
  floor_thread.join();
  (void)Sandbox::stop_listener(run, agent);

  const double p50 = percentile(late, 0.5);
  const double floor_p50 = percentile(floor, 0.5);
  f.value = fmt::format("p50 {}, p99 {}, worst {} ({} rounds{})", ms_text(p50), ms_text(percentile(late, 0.99)),
                        ms_text(worst(late)), late.size(), missing ? fmt::format(", {} NOT PRINTED", missing) : "");
  f.floor = fmt::format("sleep_until p50 {}, worst {} ({} wake-ups)", ms_text(floor_p50), ms_text(worst(floor)),
                        floor.size());
  // Only the median is judged here; p99 and worst are reported without a limit.
  f.verdict = verdict_of(missing == 0 && !late.empty() && !floor.empty() && p50 <= floor_p50 + kAlarmP50OverFloorMs);
  f.notes.push_back(alarm_p50_note(p50, floor_p50));
  f.notes.push_back("each round writes one alarm 0.95 s before its second; lateness = when the bench reads its "
                    "event line minus the start of that second; poll interval 500 ms");
  return f;
}

// Both figures come from the same starts, so a failure in any round misses both.
struct StartupFigures {
  Figure ready;
  Figure registered;
};

inline StartupFigures run_startup(const Sandbox& sandbox, int runs) {
  StartupFigures result;
  result.ready.name = "startup-ready";
  result.ready.goal = "median <= 10 ms";
  result.registered.name = "startup-registered";
  result.registered.goal = "median <= 30 ms";

  // The floor: the one git call a listener cannot avoid when its project is a work tree.
  std::vector<double> git;
  std::string git_error;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    auto r = platform::run_capture("git", {"-C", platform::path_to_text_lossy(sandbox.project()), "symbolic-ref",
                                           "--short", "-q", "HEAD"});
    if (!r) {
      git_error = r.message();
      break;
    }
    git.push_back(millis(Clock::now() - t0));
  }
  // Context: the same program started with the same pipes, only to print its version.
  std::vector<double> version;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    platform::ChildProcess v = sandbox.start_lark({"--version"});
    // A timeout only shortens the version samples, which appear in a note and not in a verdict.
    if (!v.wait_for_exit(20s)) break;
    version.push_back(millis(Clock::now() - t0));
  }

  const std::string agent = "startup-agent";
  std::vector<double> ready, registered;
  std::string failure;
  for (int i = 0; i < runs && failure.empty(); ++i) {
    // With an old row present the lookup after READY would succeed at once and time nothing.
    if (lookup_agent_address(agent, aviary_dir())) {
      failure = "a registry row was left from the run before";
      break;
    }
    const auto t0 = Clock::now();
    platform::ChildProcess run = sandbox.start_listener(agent);
    // The space after the name keeps a longer agent name with the same beginning from matching.
    if (!run.wait_for_stderr("READY:" + agent + " ", 20s)) {
      failure = "no READY line: " + run.stderr_text();
      break;
    }
    ready.push_back(millis(Clock::now() - t0));
    const auto until = Clock::now() + 20s;
    bool found = false;
    // The lookup comes before the deadline check, so it runs at least once. As polling starts
    // after READY, a row written earlier is timed at about the READY moment, and registered is
    // never below ready.
    while (!(found = lookup_agent_address(agent, aviary_dir()).has_value()) && Clock::now() < until) {
      std::this_thread::sleep_for(100us);
    }
    if (!found) {
      failure = "no registry row: " + run.stderr_text();
      break;
    }
    registered.push_back(millis(Clock::now() - t0));
    // This round's samples are already stored and stay in the value, but the failure ends the loop
    // and misses both figures.
    if (Sandbox::stop_listener(run, agent) != 0) failure = "the listener did not end on a stop request";
  }

  // The git error is shown only when no call succeeded; otherwise the median covers the calls
  // before it.
  const std::string floor =
      git.empty() ? fmt::format("git n/a ({})", git_error.empty() ? "no runs" : git_error)
                  : fmt::format("git symbolic-ref --short -q HEAD median {}", ms_text(median(git)));
  auto fill = [&](Figure& f, const std::vector<double>& samples, double goal) {
    f.value = fmt::format("median {}, min {}, worst {} ({} runs{})", ms_text(median(samples)),
                          ms_text(samples.empty() ? 0 : *std::min_element(samples.begin(), samples.end())),
                          ms_text(worst(samples)), samples.size(), failure.empty() ? "" : "; " + failure);
    f.floor = floor;
    f.verdict = verdict_of(failure.empty() && !samples.empty() && median(samples) <= goal);
  };
  // These limits repeat the goal texts set at the top of the function, so change them together.
  fill(result.ready, ready, 10);
  fill(result.registered, registered, 30);
  result.ready.notes.push_back(fmt::format(
      "from just before the process is started to the moment the bench reads READY from its stderr pipe, "
      "in a {}; `lark --version` from start to exit takes median {}",
      sandbox.git_project() ? "git work tree with an origin remote" : "plain folder (git is not available)",
      version.empty() ? std::string("n/a") : ms_text(median(version))));
  result.registered.notes.push_back("from the same start to the first lookup_agent_address that finds the row "
                                    "(polled every 0.1 ms after READY)");
  return result;
}

}  // namespace lark::bench
