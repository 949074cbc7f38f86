// lark_bench: runs the real lark listener in a private vask home and prints, for each figure,
// the measured value, its goal and the floor measured in the same run. See README.md,
// "Benchmarks". It also plays child roles for itself: --bare-loop, --exit-on-file,
// --forward-on-file, --sender and --zmq-receiver.
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_report.h"
#include "bench_roles.h"
#include "bench_sandbox.h"
#include "runtime/fatal.h"
#include "runtime/output.h"
#include "idle_figures.h"
#include "platform/args.h"
#include "platform/console.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "timing_figures.h"
#include "reaction_figures.h"
#include "relay_figures.h"
#include "scale_figures.h"
#include "spool_figures.h"
#include "traffic_figures.h"

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

namespace lark::bench {
namespace {

constexpr const char* kUsage =
    "usage: lark_bench [--quick] [--only NAME] [--lark PATH]\n"
    "  --quick      short durations for a smoke run\n"
    "  --only NAME  one figure: idle-cpu, idle-disk, idle-rss, alarm, latency, burst,\n"
    "               close-at-once, silent, react, startup, pulse, spool, relay\n"
    "  --lark PATH  the lark program to measure (default: lark beside this program)\n";

// The names --only accepts. Each has to match a wanted() test in run_bench: a name listed only
// here would pass parsing and then measure nothing. One name can cover several lines of output, as
// "react" does.
const std::vector<std::string> kFigureNames = {"idle-cpu", "idle-disk",     "idle-rss", "alarm", "latency", "burst",
                                               "close-at-once", "silent", "react",  "startup", "pulse", "spool",
                                               "relay"};

// The silent-peer figure holds 1000 connections from this process; the usual soft limit of
// 1024 open files leaves too little room beside the pipes to the children.
void raise_open_file_limit() {
#if !defined(_WIN32)
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    // A process may raise its soft limit up to the hard limit without extra rights, so this asks
    // for exactly that much and leaves the hard limit as it is.
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);  // best effort: the figure reports what it could hold
  }
#endif
}

// With only unset, every figure runs. With lark unset, run_bench takes the lark program from the
// folder of its own executable.
struct Options {
  bool quick = false;
  std::optional<std::string> only;
  std::optional<std::filesystem::path> lark;
};

// Returns nothing on the first bad argument and puts the reason in error; on success error is left
// untouched. Index 0 is the program name, so reading starts at 1. A repeated option overrides the
// earlier one.
std::optional<Options> parse_options(const std::vector<std::string>& args, std::string& error) {
  Options o;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--quick") {
      o.quick = true;
    } else if ((a == "--only" || a == "--lark") && i + 1 < args.size()) {
      if (a == "--only") {
        // ++i consumes the value, so the loop does not read it as an option. The size check above
        // makes this index valid; a trailing "--only" without a value falls to the last branch and
        // is reported as incomplete.
        o.only = args[++i];
        if (std::find(kFigureNames.begin(), kFigureNames.end(), *o.only) == kFigureNames.end()) {
          error = "unknown figure: " + *o.only;
          return std::nullopt;
        }
      } else {
        o.lark = platform::path_from_text(args[++i]);
      }
    } else {
      error = "unknown or incomplete option: " + a;
      return std::nullopt;
    }
  }
  return o;
}

// atoi yields 0 for text that does not start with a number, so a child role given such a count
// does no rounds: the sender delivers nothing and the bare loop ends right after its ready line.
int int_arg(const std::string& text) { return std::atoi(text.c_str()); }

// A figure that could not be measured at all still gets its line.
void print_guarded(const std::string& name, const std::function<void()>& measure) {
  // An exception ends only this measurement, and the run goes on with the next figure. Lines that
  // measure printed before throwing stay in the output, followed by the MISSED line.
  try {
    measure();
  } catch (const std::exception& e) {
    Figure f;
    f.name = name;
    f.value = std::string("could not be measured: ") + e.what();
    f.goal = "-";
    f.verdict = Verdict::Missed;
    f.print();
  }
}

int run_bench(const Options& o) {
  const auto self = platform::current_executable_path();
  if (!self) {
    write_stderr("lark_bench: cannot find its own program file\n");
    return 1;
  }
  // Made absolute because the sandbox starts its children with the project folder as working
  // directory, where a relative --lark path would point somewhere else.
  const std::filesystem::path lark =
      o.lark ? std::filesystem::absolute(*o.lark)
             : self->parent_path() / (std::string("lark") + platform::executable_suffix());
  if (std::error_code ec; !std::filesystem::exists(lark, ec)) {
    write_stderr(fmt::format("lark_bench: no lark program at {}\n", platform::path_to_text_lossy(lark)));
    return 1;
  }
  // The string_view refers to the literals at the call sites, and the lambda reads o by reference,
  // so both outlive each use.
  const auto wanted = [&](std::string_view name) { return !o.only || *o.only == name; };
  // run_idle takes its extra reading after 5 s only when the duration exceeds 10 s, so a quick run
  // has no note splitting the first seconds from the rest.
  const std::chrono::seconds idle_time = o.quick ? 5s : 60s;
  const int alarms = o.quick ? 20 : 100;
  const int alarm_span = o.quick ? 4 : 15;
  const int messages = o.quick ? 200 : 1000;
  const int burst_each = o.quick ? 100 : 1000;
  const int startups = o.quick ? 5 : 20;

  // Must come before the measurements: its constructor points this process's environment at the
  // temporary folder. It stands outside print_guarded, so a failure here ends the whole run, and
  // its destructor removes the folder on return.
  Sandbox sandbox(lark, *self);
  write_stdout(fmt::format("lark_bench ({} run) measuring {}\n", o.quick ? "quick" : "full",
                           platform::path_to_text_lossy(lark)));
  write_stdout("figure             | measured | goal | floor (same run) | verdict\n");

  // The three idle figures come from one watch of one listener, so asking for a single one still
  // takes the full idle time and only limits what is printed.
  if (wanted("idle-cpu") || wanted("idle-disk") || wanted("idle-rss")) {
    print_guarded("idle", [&] {
      const IdleFigures idle = run_idle(sandbox, idle_time);
      if (wanted("idle-cpu")) idle.cpu.print();
      if (wanted("idle-disk")) idle.disk.print();
      if (wanted("idle-rss")) idle.memory.print();
    });
  }
  if (wanted("alarm")) {
    // Each interval has its own guard, so a failure at 500 ms still lets the 100 ms figure run.
    for (const int interval : {500, 100}) {
      print_guarded(fmt::format("alarm-{}ms", interval),
                    [&] { run_alarm(sandbox, interval, alarms, alarm_span).print(); });
    }
    print_guarded("alarm-1s-ahead", [&] { run_alarm_ahead(sandbox, o.quick ? 10 : 100).print(); });
  }
  if (wanted("latency")) {
    print_guarded("message-latency", [&] {
      const LatencyFigures latency = run_latency(sandbox, messages);
      latency.latency.print();
      latency.versus_zmq.print();
    });
  }
  if (wanted("burst")) {
    print_guarded("burst", [&] { run_burst(sandbox, 8, burst_each, sandbox.project() / "burst-go").print(); });
  }
  if (wanted("close-at-once")) {
    print_guarded("close-at-once", [&] { run_close_at_once_burst(sandbox, 8, burst_each).print(); });
  }
  if (wanted("silent")) {
    print_guarded("silent", [&] {
      const SilentFigures silent = run_silent(sandbox, 20);
      silent.honest.print();
      silent.cost.print();
    });
    print_guarded("silent-10k", [&] { run_silent_crowd(sandbox).print(); });
  }
  if (wanted("react")) {
    const int rounds = o.quick ? 20 : 100;
    print_guarded("react-stop", [&] { run_react_stop(sandbox, rounds).print(); });
    print_guarded("react-drop-file", [&] { run_react_drop(sandbox, rounds).print(); });
    print_guarded("react-drop-forward", [&] {
      // Both lines come from one measurement; if it throws, a single line under the guard's name
      // replaces them.
      const DropFigures drop = run_react_drop_forward(sandbox, rounds);
      drop.reaction.print();
      drop.unrelated.print();
    });
    print_guarded("react-spool", [&] { run_react_spool(sandbox, rounds).print(); });
    print_guarded("react-alarm", [&] { run_react_alarm(sandbox, rounds).print(); });
  }
  if (wanted("startup")) {
    print_guarded("startup", [&] {
      const StartupFigures s = run_startup(sandbox, startups);
      s.ready.print();
      s.registered.print();
    });
  }
  if (wanted("pulse")) {
    print_guarded("pulse", [&] { run_pulse_scale(sandbox, o.quick ? 20000 : 100000).print(); });
  }
  if (wanted("spool")) {
    print_guarded("spool", [&] {
      const SpoolFigures s = run_spool_scale(sandbox, o.quick ? 50000 : 1000000);
      s.queue.print();
      s.drain.print();
    });
  }
  if (wanted("relay")) {
    print_guarded("relay", [&] {
      const RelayFigures r = run_relay_figures(sandbox, o.quick ? 100 : 500, o.quick ? 100 : 500);
      r.latency.print();
      r.burst.print();
    });
  }
  // Missed goals do not change the exit status: 0 means the bench ran to its end, and the verdicts
  // are only in the printed lines.
  return 0;
}

// Child roles are matched before the options, so a child never builds a sandbox of its own. A role
// with the wrong number of arguments matches no branch and is rejected by parse_options as an
// unknown option.
int bench_main(const std::vector<std::string>& args) {
  if (args.size() >= 3 && args[1] == "--bare-loop") {
    // Everything after the seconds is a path to stat. For a 60 s idle run the arguments are
    // "--bare-loop", "120" and five paths: size 8, with the paths at 3 to 7.
    return run_bare_loop(int_arg(args[2]), std::vector<std::string>(args.begin() + 3, args.end()));
  }
  if (args.size() == 6 && args[1] == "--sender") return run_sender(int_arg(args[2]), args[3], args[4], args[5]);
  if (args.size() == 2 && args[1] == "--zmq-receiver") return run_zmq_receiver();
  if (args.size() == 4 && args[1] == "--exit-on-file") return run_exit_on_file(args[2], args[3]);
  if (args.size() == 6 && args[1] == "--forward-on-file") {
    return run_forward_on_file(args[2], args[3], args[4], int_arg(args[5]));
  }
  // Help is recognised only as the sole argument; beside other options it counts as unknown.
  if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) {
    write_stdout(kUsage);
    return 0;
  }
  std::string error;
  const auto options = parse_options(args, error);
  if (!options) {
    write_stderr("lark_bench: " + error + "\n" + kUsage);
    // Differs from the 1 that run_bench returns when a program file is not found, so a caller can
    // tell a bad command line from a failed setup.
    return 64;
  }
  raise_open_file_limit();
  return run_bench(*options);
}

}  // namespace
}  // namespace lark::bench

int main(int argc, char** argv) {
  lark::platform::prepare_process();
  const auto args = lark::platform::command_line_args(argc, argv);
  return lark::run_main_body([&] { return lark::bench::bench_main(args); });
}
