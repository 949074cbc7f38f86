#pragma once
// How fast an idle listener reacts to what is not a loopback message (a stop request, a file
// dropped by the host, a message a sender queued in the spool, an alarm for the current
// second), and what silent connections cost it: the delay they add to an honest message, and
// the memory and open files they take.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_report.h"
#include "bench_sandbox.h"
#include "idle_figures.h"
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

// A stand-in for an agent's listener, owned by the bench: registered under the agent's id, it
// takes each connection, reads its frame and notes when the frame came whole.
class ArrivalServer {
 public:
  explicit ArrivalServer(const std::string& agent) {
    auto listening = platform::listen_tcp({0x7F000001, 0}, 128);
    if (!listening) return;
    listening_ = std::move(listening).value();
    const auto endpoint = platform::local_endpoint(listening_);
    if (!endpoint) return;
    address_ = socket_address_text(*endpoint);
    if (!register_agent(agent, address_, aviary_dir())) return;
    ready_ = true;
    thread_ = std::thread([this] { serve(); });
  }
  ~ArrivalServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ArrivalServer(const ArrivalServer&) = delete;
  ArrivalServer& operator=(const ArrivalServer&) = delete;

  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }

  // The moment the n-th frame (from 1) came whole, waiting up to `limit` for it.
  std::optional<Clock::time_point> arrival(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!came_.wait_for(lock, limit, [&] { return arrivals_.size() >= n; })) return std::nullopt;
    return arrivals_[n - 1];
  }

 private:
  void serve() {
    while (!stop_) {
      if (!platform::wait_readable(listening_, 100)) continue;
      auto connection = platform::accept_connection(listening_);
      if (!connection) continue;
      auto frame = read_frame(*connection, Clock::now() + std::chrono::seconds(2));
      const auto at = Clock::now();
      connection->close();  // a plain sender takes the close as "read"
      if (!frame) continue;
      std::lock_guard lock(mutex_);
      arrivals_.push_back(at);
      came_.notify_all();
    }
  }

  platform::Socket listening_;
  std::string address_;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable came_;
  std::vector<Clock::time_point> arrivals_;
  std::thread thread_;
};

// Rounds of a commune file written into a watched folder and handed on: from the write to the
// moment the frame for it came whole at `server`, which is registered as the receiving agent.
inline std::vector<double> drop_forward_rounds(ArrivalServer& server, const std::filesystem::path& drop, int rounds,
                                               int& missed) {
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto t0 = Clock::now();
    write_or_throw(drop, "hello");
    if (auto at = server.arrival(samples.size() + 1, std::chrono::seconds(5))) {
      samples.push_back(millis(*at - t0));
    } else {
      ++missed;
    }
    // Gone and back again is a new drop; the listener forgets it once it sees it gone.
    std::filesystem::remove(drop);
  }
  return samples;
}

// The CPU time and voluntary context switches (each a wake-up from a wait) of a process, where
// the system shows the switches (Linux); nothing elsewhere.
inline std::optional<std::uint64_t> voluntary_switches(std::uint32_t pid) {
  const Result<std::string> status = platform::read_file(fmt::format("/proc/{}/status", pid));
  if (!status) return std::nullopt;
  const std::string_view key = "voluntary_ctxt_switches:";
  const auto at = status->find(key);
  if (at == std::string::npos || (at > 0 && (*status)[at - 1] != '\n')) return std::nullopt;
  return std::strtoull(status->c_str() + at + key.size(), nullptr, 10);
}

// What `act` (done `count` times) costs an idle listener beyond its idle passes: CPU per act
// and wake-ups per act, against the same listener left alone for as long just before.
struct ActCost {
  std::optional<double> us_per_act;
  std::optional<double> wakes_per_act;
};

inline ActCost listener_cost_of(std::uint32_t pid, int count, const std::function<void(int)>& act) {
  const auto t0 = Clock::now();
  const platform::ProcessStats idle0 = platform::read_process_stats(pid);
  const auto idle_wakes0 = voluntary_switches(pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto idle_time = Clock::now() - t0;
  const platform::ProcessStats idle1 = platform::read_process_stats(pid);
  const auto idle_wakes1 = voluntary_switches(pid);
  const auto t1 = Clock::now();
  for (int i = 0; i < count; ++i) act(i);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the last notices are read
  const auto busy_time = Clock::now() - t1;
  const platform::ProcessStats busy1 = platform::read_process_stats(pid);
  const auto busy_wakes1 = voluntary_switches(pid);
  ActCost cost;
  const double scale = std::chrono::duration<double>(busy_time) / std::chrono::duration<double>(idle_time);
  const CpuDelta idle_cpu = cpu_delta(idle0, idle1);
  const CpuDelta busy_cpu = cpu_delta(idle1, busy1);
  if (idle_cpu.ms && busy_cpu.ms) cost.us_per_act = std::max(0.0, *busy_cpu.ms - *idle_cpu.ms * scale) * 1000 / count;
  if (idle_wakes0 && idle_wakes1 && busy_wakes1) {
    const double idle_wakes = static_cast<double>(*idle_wakes1 - *idle_wakes0) * scale;
    cost.wakes_per_act = std::max(0.0, static_cast<double>(*busy_wakes1 - *idle_wakes1) - idle_wakes) / count;
  }
  return cost;
}

inline std::string cost_text(const ActCost& cost) {
  return fmt::format("{} CPU and {} wake-ups each",
                     cost.us_per_act ? fmt::format("{:.1f} us", *cost.us_per_act) : std::string("n/a"),
                     cost.wakes_per_act ? fmt::format("{:.2f}", *cost.wakes_per_act) : std::string("n/a"));
}

struct DropFigures {
  Figure reaction;
  Figure unrelated;
};

inline constexpr double kDropReactionOverFloor = 1.5;
inline constexpr double kUnrelatedNameGoalUs = 10.0;

// A commune file appearing in the watched folder, from its write to the forwarded frame at a
// stand-in for the psyche listener, beside a bare loop on the same notifier that forwards the
// same way; then what writes to other names of that folder cost the waiting listener.
inline DropFigures run_react_drop_forward(const Sandbox& sandbox, int rounds) {
  DropFigures result{unavailable("react-drop-forward", "-"), unavailable("drop-unrelated", "-")};
  const std::string agent = "react-drop-fwd";
  const std::filesystem::path folder = sandbox.project() / ".claude";
  (void)create_dirs(folder);
  ArrivalServer psyche(agent + "-psyche");
  if (!psyche.ready()) {
    result.reaction = missed(std::move(result.reaction), "the bench could not stand in for the psyche listener");
    return result;
  }
  platform::ChildProcess run = sandbox.start_listener(agent);
  if (auto failed = Sandbox::registration_failure(agent, run)) {
    result.reaction = missed(std::move(result.reaction), *failed);
    return result;
  }
  wait_idle(agent, std::chrono::seconds(5));
  const std::filesystem::path drop = folder / (agent + "-commune.md");
  int missed_rounds = 0;
  const std::vector<double> samples = drop_forward_rounds(psyche, drop, rounds, missed_rounds);

  // Writes to other names of the same folder: a file the host rewrites in place, and files
  // that come and go (which no notifier can tell apart by name before it wakes the waiter).
  const int count = rounds * 10;
  const std::filesystem::path settings = folder / "settings.local.json";
  write_or_throw(settings, "{}");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // its creation is a pass of its own
  const ActCost in_place = listener_cost_of(run.pid(), count, [&](int i) {
    write_or_throw(settings, fmt::format("{{\"n\":{}}}", i));
  });
  const auto note = [&](int i) { return folder / fmt::format("note-{}.md", i); };
  const ActCost created = listener_cost_of(run.pid(), count, [&](int i) { write_or_throw(note(i), "x"); });
  for (int i = 0; i < count; ++i) std::filesystem::remove(note(i));
  (void)Sandbox::stop_listener(run, agent);

  // The floor: a bench child that waits on the same notifier for the file and forwards a frame
  // to the same stand-in, doing nothing else.
  std::vector<double> floor;
  int floor_missed = 0;
  const std::filesystem::path floor_drop = folder / "floor-commune.md";
  platform::ChildProcess bare =
      sandbox.start_self({"--forward-on-file", platform::path_to_text_lossy(folder), "floor-commune.md",
                          psyche.address(), std::to_string(rounds)});
  if (bare.wait_for_stdout("forward-watch ready\n", std::chrono::seconds(20))) {
    // The stand-in counts on: its next arrivals are the floor's.
    const std::size_t before = samples.size();
    for (int i = 0; i < rounds; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const auto t0 = Clock::now();
      write_or_throw(floor_drop, "hello");
      if (auto at = psyche.arrival(before + floor.size() + 1, std::chrono::seconds(5))) {
        floor.push_back(millis(*at - t0));
      } else {
        ++floor_missed;
      }
      std::filesystem::remove(floor_drop);
    }
  }
  bare.kill();

  Figure& f = result.reaction;
  f.name = "react-drop-forward";
  f.goal = fmt::format("p50 and p99 <= {:.1f}x the bare loop's", kDropReactionOverFloor);
  const double p50 = percentile(samples, 0.5), p99 = percentile(samples, 0.99);
  const double floor_p50 = percentile(floor, 0.5), floor_p99 = percentile(floor, 0.99);
  f.value = fmt::format("p50 {}, p99 {}, worst {} ({} rounds{})", ms_text(p50), ms_text(p99), ms_text(worst(samples)),
                        samples.size(), missed_rounds ? fmt::format(", {} NOT SEEN", missed_rounds) : "");
  f.floor = floor.empty() ? std::string("bare loop failed")
                          : fmt::format("bare notifier loop that forwards: p50 {}, p99 {} ({:.2f}x, {:.2f}x)",
                                        ms_text(floor_p50), ms_text(floor_p99), floor_p50 > 0 ? p50 / floor_p50 : 0.0,
                                        floor_p99 > 0 ? p99 / floor_p99 : 0.0);
  f.verdict = verdict_of(missed_rounds == 0 && floor_missed == 0 && !samples.empty() && !floor.empty() &&
                         p50 <= kDropReactionOverFloor * floor_p50 && p99 <= kDropReactionOverFloor * floor_p99);
  f.notes.push_back("from writing .claude/<agent>-commune.md to the frame coming whole at a bench socket registered "
                    "as <agent>-psyche; the floor is `lark_bench --forward-on-file`, which waits on the same notifier "
                    "(inotify on Linux, ReadDirectoryChangesW on Windows) and connects and writes one frame");

  Figure& u = result.unrelated;
  u.name = "drop-unrelated";
  u.goal = fmt::format("in-place writes: 0 wake-ups; new names: < {:.0f} us each", kUnrelatedNameGoalUs);
  u.value = fmt::format("in-place rewrite of another file: {}; another file created and written: {}",
                        cost_text(in_place), cost_text(created));
  u.floor = "the same listener left alone for 1.5 s just before each series, scaled to the series' time";
  const bool in_place_ok = in_place.wakes_per_act && *in_place.wakes_per_act < 0.05;
  const bool created_ok = created.us_per_act && *created.us_per_act < kUnrelatedNameGoalUs;
  u.verdict = !in_place.wakes_per_act || !created.us_per_act ? Verdict::Unavailable
                                                               : verdict_of(in_place_ok && created_ok);
  u.notes.push_back(fmt::format("{} writes in each series to the watched .claude folder. The writes to a file that "
                                "exists are filtered by the kernel (the named files are watched themselves); a new "
                                "name is one notice on the folder, which inotify cannot filter by name, so it wakes "
                                "the listener, which reads and drops it",
                                count));
  return result;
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
