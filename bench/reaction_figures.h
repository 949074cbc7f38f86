#pragma once
// How fast an idle listener reacts to what is not a loopback message (a stop request, a file
// dropped by the host, a message a sender queued in the spool, an alarm for the current
// second), and what silent connections cost it: the delay they add to an honest message, and
// the memory and open files they take.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_report.h"
#include "bench_sandbox.h"
#include "delivery/agent_endpoint.h"
#include "delivery/protocol.h"
#include "kit/proc_stats.h"
#include "runtime/clock.h"
#include "store/aviary.h"
#include "store/file_ops.h"
#include "store/pulse_file.h"
#include "store/registry.h"
#include "store/spool.h"
#include "platform/open_file_limit.h"
#include "platform/path_text.h"
#include "platform/socket.h"

namespace lark::bench {

inline constexpr double kReactP50Goal = 2.0;
inline constexpr double kReactP99Goal = 10.0;

inline std::size_t occurrences(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Waits until the needle occurs at least `count` times in the child's output; false on time-out.
inline bool wait_for_occurrences(const platform::ChildProcess& child, std::string_view needle, std::size_t count,
                                 std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (occurrences(child.stdout_text(), needle) < count) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

inline void wait_idle(const std::string& agent, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!path_exists(flat_perch_dir(agent) / ".idle-ready") && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A reaction figure from its samples (ms) and the rounds that saw nothing.
inline Figure reaction_figure(std::string name, const std::vector<double>& samples, int missed, std::string floor,
                              std::string what) {
  Figure f;
  f.name = std::move(name);
  f.goal = fmt::format("p50 <= {:.0f} ms, p99 <= {:.0f} ms", kReactP50Goal, kReactP99Goal);
  const double p50 = percentile(samples, 0.5);
  const double p99 = percentile(samples, 0.99);
  f.value = fmt::format("p50 {}, p99 {}, worst {} ({} rounds{})", ms_text(p50), ms_text(p99), ms_text(worst(samples)),
                        samples.size(), missed ? fmt::format(", {} NOT SEEN", missed) : "");
  f.floor = std::move(floor);
  f.verdict = verdict_of(missed == 0 && !samples.empty() && p50 <= kReactP50Goal && p99 <= kReactP99Goal);
  f.notes.push_back(std::move(what));
  return f;
}

// A stop request: from writing .stop to the listener's exit, one fresh listener per round.
inline Figure run_react_stop(const Sandbox& sandbox, int rounds) {
  std::vector<double> samples;
  int missed = 0;
  for (int i = 0; i < rounds; ++i) {
    const std::string agent = fmt::format("react-stop-{}", i);
    platform::ChildProcess run = sandbox.start_listener(agent);
    if (!Sandbox::wait_registered(agent, std::chrono::seconds(20))) {
      ++missed;
      continue;
    }
    wait_idle(agent, std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into its wait
    const auto t0 = Clock::now();
    write_or_throw(flat_perch_dir(agent) / ".stop", "");
    if (run.wait_for_exit(std::chrono::seconds(10))) {
      samples.push_back(millis(Clock::now() - t0));
    } else {
      ++missed;
      run.kill();
    }
  }
  // The floor: a bench process that waits on the same change notification and just ends,
  // measured the same way (the file written, the exit seen through the process handle).
  std::vector<double> floor;
  const std::filesystem::path floor_folder = sandbox.profile() / "exit-floor";
  (void)create_dirs(floor_folder);
  for (int i = 0; i < rounds; ++i) {
    const std::string name = fmt::format("gone-{}", i);
    platform::ChildProcess bare = sandbox.start_self({"--exit-on-file", platform::path_to_text_lossy(floor_folder), name});
    if (!bare.wait_for_stdout("exit-watch ready\n", std::chrono::seconds(20))) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into its wait
    const auto t0 = Clock::now();
    write_or_throw(floor_folder / name, "");
    if (bare.wait_for_exit(std::chrono::seconds(10))) floor.push_back(millis(Clock::now() - t0));
  }
  const std::string floor_text =
      floor.empty() ? std::string("exit floor failed")
                    : fmt::format("a process that waits on the same notification and exits: p50 {}, p99 {}",
                                  ms_text(percentile(floor, 0.5)), ms_text(percentile(floor, 0.99)));
  return reaction_figure("react-stop", samples, missed, floor_text,
                         "from writing .stop in the flat perch to the listener's exit (read through the child's "
                         "process handle), which includes its registry update on the way out; poll interval 500 ms");
}

// A commune file appearing in the watched folder, from its write to the forwarded event line
// printed by the agent's psyche listener.
inline Figure run_react_drop(const Sandbox& sandbox, int rounds) {
  const std::string agent = "react-drop";
  const std::string psyche = agent + "-psyche";
  platform::ChildProcess receiver = sandbox.start_listener(psyche, {"--psyche"});
  platform::ChildProcess run = sandbox.start_listener(agent);
  if (!Sandbox::wait_registered(psyche, std::chrono::seconds(20)) ||
      !Sandbox::wait_registered(agent, std::chrono::seconds(20))) {
    Figure f = unavailable("react-drop", "-", "listeners did not register: " + run.stderr_text());
    f.verdict = Verdict::Missed;
    return f;
  }
  wait_idle(agent, std::chrono::seconds(5));
  wait_idle(psyche, std::chrono::seconds(5));
  const auto drop = sandbox.project() / ".claude" / (agent + "-commune.md");
  constexpr std::string_view kNeedle = "type=\"file_drop\" kind=\"commune\"";
  std::vector<double> samples;
  int missed = 0;
  for (int i = 0; i < rounds; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto t0 = Clock::now();
    write_or_throw(drop, "hello");
    if (wait_for_occurrences(receiver, kNeedle, static_cast<std::size_t>(i + 1 - missed), std::chrono::seconds(5))) {
      samples.push_back(millis(Clock::now() - t0));
    } else {
      ++missed;
    }
    // Gone and back again is a new drop; the listener forgets it once it sees it gone.
    std::filesystem::remove(drop);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  (void)Sandbox::stop_listener(run, agent);
  (void)Sandbox::stop_listener(receiver, psyche);
  return reaction_figure("react-drop-file", samples, missed, "-",
                         "from writing .claude/<agent>-commune.md to the psyche listener's event line; includes the "
                         "forward over loopback (see message-latency)");
}

// One idle listener, something written by `act(i)`, and the event line with `needle(i)`.
inline Figure run_react_event(const Sandbox& sandbox, const std::string& name, const std::string& agent, int rounds,
                              const std::function<void(int)>& act, const std::function<std::string(int)>& needle,
                              std::string what) {
  platform::ChildProcess run = sandbox.start_listener(agent);
  if (!Sandbox::wait_registered(agent, std::chrono::seconds(20))) {
    Figure f = unavailable(name, "-", "listener did not register: " + run.stderr_text());
    f.verdict = Verdict::Missed;
    return f;
  }
  wait_idle(agent, std::chrono::seconds(5));
  std::vector<double> samples, calls;
  int missed = 0;
  for (int i = 0; i < rounds; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the listener is back in its wait
    const auto before = Clock::now();
    act(i);
    // From the moment the write is done: the writer's own commit or rename is not the
    // listener's reaction (it is shown below).
    const auto t0 = Clock::now();
    calls.push_back(millis(t0 - before));
    if (run.wait_for_stdout(needle(i), std::chrono::seconds(5))) {
      samples.push_back(millis(Clock::now() - t0));
    } else {
      ++missed;
    }
  }
  (void)Sandbox::stop_listener(run, agent);
  Figure f = reaction_figure(name, samples, missed, "-", std::move(what));
  f.notes.push_back(fmt::format("the writing call itself took p50 {}, p99 {}", ms_text(percentile(calls, 0.5)),
                                ms_text(percentile(calls, 0.99))));
  return f;
}

inline Figure run_react_spool(const Sandbox& sandbox, int rounds) {
  const std::string agent = "react-spool";
  return run_react_event(
      sandbox, "react-spool", agent, rounds,
      [&](int i) { (void)enqueue_message(agent, "bench", fmt::format("queued-{:04}", i)); },
      [](int i) { return fmt::format(">queued-{:04}</EVENT>", i); },
      "from the return of enqueue_message (a sender that could not connect) to the event line");
}

inline Figure run_react_alarm(const Sandbox& sandbox, int rounds) {
  const std::string agent = "react-alarm";
  return run_react_event(
      sandbox, "react-alarm", agent, rounds,
      // A failed create shows as a round whose event never came.
      [&](int i) { (void)create_alarm(agent, now_secs(), fmt::format("now-{:04}", i)); },
      [](int i) { return fmt::format("now-{:04}", i); },
      "from the return of create_alarm for the current second to the alarm's event line");
}

// The file descriptors a process holds, where the system shows them (Linux); nothing elsewhere.
inline std::optional<std::size_t> open_files(std::uint32_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  if (ec || n == 0) return std::nullopt;
  return n;
}

// Raw connections to the agent's listener that send nothing.
inline std::vector<platform::Socket> silent_connections(const std::string& agent, int count) {
  std::vector<platform::Socket> held;
  const auto address = lookup_agent_address(agent, aviary_dir());
  const auto endpoint = address ? parse_socket_address(*address) : std::nullopt;
  if (!endpoint) return held;
  for (int i = 0; i < count; ++i) {
    auto c = platform::connect_tcp(*endpoint, Clock::now() + std::chrono::seconds(2));
    if (c) held.push_back(std::move(c).value());
  }
  return held;
}

struct SilentFigures {
  Figure honest;
  Figure cost;
};

// What a listener started by the bench reads at once: it inherits the bench's open-file limit,
// raised to the hard one at the bench's start as at the listener's.
inline std::size_t reading_capacity() { return reading_capacity_for(platform::open_file_limit()); }

inline SilentFigures run_silent(const Sandbox& sandbox, int rounds) {
  SilentFigures result;
  const std::string agent = "silent-agent";
  platform::ChildProcess run = sandbox.start_listener(agent);
  if (!Sandbox::wait_registered(agent, std::chrono::seconds(20))) {
    result.honest = unavailable("silent-100", "-", "listener did not register: " + run.stderr_text());
    result.cost = unavailable("silent-1000", "-", "listener did not register");
    return result;
  }
  wait_idle(agent, std::chrono::seconds(5));

  std::vector<double> samples;
  int missed = 0;
  std::size_t held_most = 0;
  for (int i = 0; i < rounds; ++i) {
    std::vector<platform::Socket> held = silent_connections(agent, 100);
    held_most = std::max(held_most, held.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // accepted by now, being read
    const std::string body = fmt::format("honest-{:03}", i);
    const auto t0 = Clock::now();
    (void)deliver_message(agent, "bench", body);  // a failed send shows as a message never printed
    if (run.wait_for_stdout(">" + body + "</EVENT>", std::chrono::seconds(10))) {
      samples.push_back(millis(Clock::now() - t0));
    } else {
      ++missed;
    }
    held.clear();  // the listener sees them end at its next look
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  Figure& honest = result.honest;
  honest.name = "silent-100";
  honest.goal = "p99 <= 50 ms";
  const double p99 = percentile(samples, 0.99);
  honest.value = fmt::format("p99 {}, p50 {}, worst {} ({} rounds of 100 silent connections{})", ms_text(p99),
                             ms_text(percentile(samples, 0.5)), ms_text(worst(samples)), samples.size(),
                             missed ? fmt::format(", {} NOT PRINTED", missed) : "");
  honest.verdict = verdict_of(missed == 0 && held_most == 100 && p99 <= 50);
  honest.notes.push_back("each round: 100 connections that send nothing, then one deliver_message; from the call "
                         "to the event line");

  // 1000 at once: what they cost the listener. On Linux the kernel keeps a silent connection
  // until its deferred accept runs out (a few seconds), then hands it over; the open files and
  // memory are read over that whole span, and the honest message is sent as the hand-over starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto before = platform::read_process_stats(run.pid());
  const std::optional<std::size_t> files_before = open_files(run.pid());
  std::vector<platform::Socket> many = silent_connections(agent, 1000);
  const std::size_t many_held = many.size();
  const auto connected = Clock::now();
  std::optional<std::size_t> files;  // the most seen at once
  std::optional<std::uint64_t> resident;
  double files_peak_at = 0;
  std::optional<std::thread> honest_send;
  bool printed = false;
  double after_ms = 0;
  const auto send_honest = [&] {
    honest_send.emplace([&] {
      const auto t0 = Clock::now();
      (void)deliver_message(agent, "bench", "after-1000");  // a failed send shows as not printed
      printed = run.wait_for_stdout(">after-1000</EVENT>", std::chrono::seconds(30));
      after_ms = millis(Clock::now() - t0);
    });
  };
  const std::size_t baseline = files_before.value_or(0);
  for (const auto give_up = connected + std::chrono::seconds(15); Clock::now() < give_up;
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    const auto stats = platform::read_process_stats(run.pid());
    if (stats.resident_bytes) resident = std::max(resident.value_or(0), *stats.resident_bytes);
    const std::optional<std::size_t> now_files = open_files(run.pid());
    if (!now_files) continue;
    if (!files || *now_files > *files) {
      files = now_files;
      files_peak_at = millis(Clock::now() - connected);
    }
    const bool handed_over = *files > baseline + 16;
    if (handed_over && !honest_send) send_honest();
    if (handed_over && *now_files <= baseline + 2) break;  // every silent one read and dropped
  }
  if (!honest_send) send_honest();
  honest_send->join();
  many.clear();
  (void)Sandbox::stop_listener(run, agent);
  platform::ProcessStats during;
  during.resident_bytes = resident;

  Figure& cost = result.cost;
  cost.name = "silent-1000";
  const std::size_t files_bound = std::min<std::size_t>(reading_capacity(), 1000) + 32;
  cost.goal = fmt::format("VmRSS <= 10 MB, open files <= {}", files_bound);
  const bool rss_ok = during.resident_bytes && *during.resident_bytes <= 10000000;
  const bool files_ok = !files || *files <= files_bound;
  const bool all_held = many_held == 1000;
  cost.value = fmt::format("VmRSS {} (before {}), open files at most {} (before {}, most {:.1f} s after the "
                           "connects; {} connections held)",
                           kib_text(during.resident_bytes), kib_text(before.resident_bytes),
                           files ? std::to_string(*files) : std::string("n/a"),
                           files_before ? std::to_string(*files_before) : std::string("n/a"), files_peak_at / 1000,
                           many_held);
  cost.floor = fmt::format("at most {} read at once by design (the oldest silent one makes room for the next); on "
                           "Linux a silent one is handed over only when its deferred accept runs out",
                           reading_capacity());
  cost.verdict = during.resident_bytes ? verdict_of(rss_ok && files_ok && all_held) : Verdict::Unavailable;
  cost.notes.push_back("read every 50 ms for up to 15 s after the connects, until the listener has dropped them");
  cost.notes.push_back(fmt::format("an honest message sent as the kernel hands them over was {} after {}",
                                   printed ? "printed" : "NOT PRINTED", ms_text(after_ms)));
  if (!files) cost.notes.push_back("open files cannot be counted on this platform");
  return result;
}

}  // namespace lark::bench
