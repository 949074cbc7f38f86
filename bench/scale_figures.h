#pragma once
// Figures of work that grows: a pulse file of many alarms, read, added to and listed by the
// lark commands, beside python's json module reading and writing the same file; and honest
// messages sent while ten thousand connections that send nothing are held open.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_report.h"
#include "bench_sandbox.h"
#include "delivery/agent_endpoint.h"
#include "reaction_figures.h"
#include "runtime/clock.h"
#include "store/pulse_file.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "platform/run_capture.h"

namespace lark::bench {

// python's json.loads plus a compact json.dumps of the file, best of three, in ms; nothing
// when python3 cannot be run.
inline std::optional<double> python_json_round_trip_ms(const std::filesystem::path& file) {
  const char* code =
      "import json,sys,time\n"
      "best=1e9\n"
      "for _ in range(3):\n"
      "  t=time.perf_counter(); d=json.loads(open(sys.argv[1],encoding='utf-8').read())\n"
      "  json.dumps(d,separators=(',',':')); best=min(best,time.perf_counter()-t)\n"
      "print(best*1000)\n";
  auto run = platform::run_capture("python3", {"-c", code, platform::path_to_text_lossy(file)});
  if (!run || run->exit_code != 0) return std::nullopt;
  try {
    return std::stod(run->out);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Wall time of one lark command, best of three, in ms; nothing when one did not end well.
inline std::optional<double> lark_command_ms(const Sandbox& sandbox, const std::vector<std::string>& args) {
  std::optional<double> best;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    platform::ChildProcess run = sandbox.start_lark(args);
    const std::optional<int> status = run.wait_for_exit(120s);
    if (!status || *status != 0) return std::nullopt;
    const double ms = millis(Clock::now() - t0);
    if (!best || ms < *best) best = ms;
  }
  return best;
}

inline Figure run_pulse_scale(const Sandbox& sandbox, int alarms) {
  Figure f;
  f.name = fmt::format("pulse-{}k", alarms / 1000);
  f.goal = "lark alarm and lark alarms each <= 2x python";
  const std::string agent = "pulse-agent";
  const std::filesystem::path file = pulse_file_path(agent);
  std::vector<AlarmEntry> entries;
  const std::int64_t far = now_secs() + 86400;
  for (int i = 0; i < alarms; ++i) entries.push_back({fmt::format("far alarm number {}", i), far + i});
  if (Status s = platform::write_file(file, pulse_file_text(entries)); !s) {
    f.value = "could not write the pulse file: " + s.message();
    f.verdict = Verdict::Missed;
    return f;
  }
  const std::optional<double> python = python_json_round_trip_ms(file);
  const std::optional<double> list = lark_command_ms(sandbox, {"alarms", agent});
  // Each add grows the file by one alarm: three of 100,000 change nothing worth counting.
  const std::optional<double> add = lark_command_ms(sandbox, {"alarm", "-q", agent, "+90000", "bench"});
  auto text = [](std::optional<double> ms) { return ms ? ms_text(*ms) : std::string("FAILED"); };
  f.value = fmt::format("lark alarm {}, lark alarms {} (best of 3)", text(add), text(list));
  if (!python) {
    f.floor = "python3 n/a";
    f.verdict = Verdict::Unavailable;
    return f;
  }
  f.floor = fmt::format("python json.loads + compact json.dumps {} (best of 3); ratios {:.2f}x / {:.2f}x",
                        ms_text(*python), add ? *add / *python : 0.0, list ? *list / *python : 0.0);
  f.verdict = verdict_of(add && list && *add <= 2 * *python && *list <= 2 * *python);
  f.notes.push_back("lark times are process start to exit; python's are its json calls alone");
  return f;
}

// Honest messages, one every kHonestGap, from a thread of the bench; the latency of each from
// the call to its event line, in ms. Stops once `stop` is set; a message not printed within
// 10 s counts in `missed`.
struct HonestRounds {
  std::vector<double> samples;
  int missed = 0;
};

inline constexpr auto kHonestGap = std::chrono::milliseconds(50);

inline HonestRounds honest_rounds(platform::ChildProcess& run, const std::string& agent, const std::string& tag,
                                  const std::atomic<bool>& stop, int at_most) {
  HonestRounds rounds;
  for (int i = 0; i < at_most && !stop; ++i) {
    const std::string body = fmt::format("{}-{:04}", tag, i);
    const auto t0 = Clock::now();
    (void)deliver_message(agent, "bench", body);  // a failed send shows as a message not printed
    if (run.wait_for_stdout(">" + body + "</EVENT>", std::chrono::seconds(10))) {
      rounds.samples.push_back(millis(Clock::now() - t0));
    } else {
      ++rounds.missed;
    }
    std::this_thread::sleep_for(kHonestGap);
  }
  return rounds;
}

inline constexpr int kSilentCrowd = 10000;
inline constexpr std::uint64_t kSilentCrowdRssBound = 32ull * 1024 * 1024;
inline constexpr auto kSilentCrowdSpan = std::chrono::seconds(12);

// kSilentCrowd connections that send nothing, held open from the bench while an honest sender
// delivers a message every 50 ms, for kSilentCrowdSpan from the connects
// (on Linux the kernel hands a silent connection over only when its deferred accept runs
// out, seconds later, and drops what does not fit in its queues). The peer: the same honest rounds to the same listener just before.
inline Figure run_silent_crowd(const Sandbox& sandbox) {
  Figure f;
  f.name = fmt::format("silent-{}k", kSilentCrowd / 1000);
  f.goal = fmt::format("honest p99 <= 50 ms, every one printed; VmRSS <= {} MB, open files <= reading capacity + 32",
                       kSilentCrowdRssBound >> 20);
  const std::string agent = "crowd-agent";
  platform::ChildProcess run = sandbox.start_listener(agent);
  if (auto failed = Sandbox::registration_failure(agent, run)) return missed(std::move(f), *failed);
  wait_idle(agent, std::chrono::seconds(5));
  const std::atomic<bool> never{false};
  const HonestRounds alone = honest_rounds(run, agent, "alone", never, 40);
  const auto before = platform::read_process_stats(run.pid());
  const std::optional<std::size_t> files_before = open_files(run.pid());

  std::vector<platform::Socket> crowd = silent_connections(agent, kSilentCrowd);
  const auto connected = Clock::now();
  std::atomic<bool> stop{false};
  HonestRounds among;
  std::thread honest([&] { among = honest_rounds(run, agent, "among", stop, 100000); });
  std::optional<std::size_t> files;
  std::optional<std::uint64_t> resident;
  // The kernel hands deferred connections over in waves as their deferred accept runs out, and
  // the listener drops each wave after its read limit: a fixed span covers them all.
  for (const auto until = connected + kSilentCrowdSpan; Clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    const auto stats = platform::read_process_stats(run.pid());
    if (stats.resident_bytes) resident = std::max(resident.value_or(0), *stats.resident_bytes);
    if (const std::optional<std::size_t> now_files = open_files(run.pid())) files = std::max(files.value_or(0), *now_files);
  }
  const double held_for = millis(Clock::now() - connected);
  stop = true;
  honest.join();
  const std::size_t crowd_held = crowd.size();
  crowd.clear();
  (void)Sandbox::stop_listener(run, agent);

  const double p99 = percentile(among.samples, 0.99);
  const std::size_t files_bound = reading_capacity() + 32;
  f.value = fmt::format("honest p99 {}, p50 {}, worst {} ({} messages{}); VmRSS at most {} (before {}), open files at "
                        "most {} (before {})",
                        ms_text(p99), ms_text(percentile(among.samples, 0.5)), ms_text(worst(among.samples)),
                        among.samples.size(), among.missed ? fmt::format(", {} NOT PRINTED", among.missed) : "",
                        kib_text(resident), kib_text(before.resident_bytes),
                        files ? std::to_string(*files) : std::string("n/a"),
                        files_before ? std::to_string(*files_before) : std::string("n/a"));
  f.floor = fmt::format("the same honest sender with no silent connection, same run: p99 {}, p50 {} ({} messages); "
                        "ratio of p99 {:.2f}x",
                        ms_text(percentile(alone.samples, 0.99)), ms_text(percentile(alone.samples, 0.5)),
                        alone.samples.size(), p99 / std::max(percentile(alone.samples, 0.99), 1e-9));
  const bool all_held = crowd_held == static_cast<std::size_t>(kSilentCrowd);
  const bool rss_ok = resident && *resident <= kSilentCrowdRssBound;
  const bool files_ok = !files || *files <= files_bound;
  f.verdict = verdict_of(all_held && among.missed == 0 && alone.missed == 0 && !among.samples.empty() && p99 <= 50 &&
                         rss_ok && files_ok);
  f.notes.push_back(fmt::format("{} silent connections held for {:.1f} s{}; the listener reads at most {} at once "
                                "(its soft open-file limit, raised to the hard one, less what it keeps for itself)",
                                crowd_held, held_for / 1000, all_held ? "" : " (FEWER THAN ASKED: the bench's own limit)",
                                reading_capacity()));
  if (!files) f.notes.push_back("open files cannot be counted on this platform");
  return f;
}

}  // namespace lark::bench
