#pragma once
// Figures of work that grows: a pulse file of many alarms, read, added to and listed by the
// lark commands, beside python's json module reading and writing the same file.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_report.h"
#include "bench_sandbox.h"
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

}  // namespace lark::bench
