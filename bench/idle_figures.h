#pragma once
// The idle figures: one listener left alone with a realistic host plugin registry, watched
// from outside for its CPU time, its writes and file activity in its perch, and its resident
// memory, beside a bare loop that does only the unavoidable work of an idle pass.
#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_report.h"
#include "bench_sandbox.h"
#include "store/aviary.h"
#include "store/file_ops.h"
#include "store/pulse_file.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "kit/proc_stats.h"

namespace lark::bench {

struct IdleFigures {
  Figure cpu;
  Figure disk;
  Figure memory;
};

inline const char* const kIdleCpuGoal = "<= 1.0x floor";
inline const char* const kIdleDiskGoal = "0 bytes written, 0 files created or removed in the perch";
inline const char* const kIdleMemoryGoal = "<= 6 MB (6,000,000 bytes)";

// Every entry below a folder with its size and modification time.
using Listing = std::map<std::string, std::pair<std::uint64_t, std::int64_t>>;

inline Listing list_tree(const std::filesystem::path& root) {
  Listing listing;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    const auto size = it->is_regular_file(size_ec) ? it->file_size(size_ec) : 0;
    const auto mtime = platform::modification_time_ns(it->path()).value_or(0);
    std::error_code rel_ec;
    listing[platform::path_to_text_lossy(std::filesystem::relative(it->path(), root, rel_ec))] = {
        size_ec ? 0 : size, mtime};
  }
  return listing;
}

struct ListingDiff {
  std::vector<std::string> added, removed, changed;
};

inline ListingDiff diff(const Listing& before, const Listing& after) {
  ListingDiff d;
  for (const auto& [name, stamp] : after) {
    const auto it = before.find(name);
    if (it == before.end()) {
      d.added.push_back(name);
    } else if (it->second != stamp) {
      d.changed.push_back(name);
    }
  }
  for (const auto& [name, stamp] : before) {
    if (!after.count(name)) d.removed.push_back(name);
  }
  return d;
}

inline std::string joined(const std::vector<std::string>& names, std::size_t at_most = 8) {
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < at_most; ++i) text += (i ? ", " : "") + names[i];
  if (names.size() > at_most) text += fmt::format(", ... ({} in all)", names.size());
  return text.empty() ? "none" : text;
}

// CPU nanoseconds between two readings: the precise per-thread sum when the same threads
// were alive both times, else the whole-process figure at clock-tick resolution.
struct CpuDelta {
  std::optional<double> ms;
  bool precise = false;
};

inline CpuDelta cpu_delta(const platform::ProcessStats& a, const platform::ProcessStats& b) {
  CpuDelta d;
  if (a.cpu_ns && b.cpu_ns && a.thread_ids == b.thread_ids && *b.cpu_ns >= *a.cpu_ns) {
    d.ms = static_cast<double>(*b.cpu_ns - *a.cpu_ns) / 1e6;
    d.precise = true;
  } else if (a.cpu_ns_coarse && b.cpu_ns_coarse && *b.cpu_ns_coarse >= *a.cpu_ns_coarse) {
    d.ms = static_cast<double>(*b.cpu_ns_coarse - *a.cpu_ns_coarse) / 1e6;
  }
  return d;
}

inline std::optional<std::uint64_t> delta(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  if (!a || !b || *b < *a) return std::nullopt;
  return *b - *a;
}

inline std::string opt_text(std::optional<std::uint64_t> v, std::string_view unit) {
  return v ? fmt::format("{} {}", *v, unit) : std::string("n/a");
}

inline std::string kib_text(std::optional<std::uint64_t> bytes) {
  return bytes ? fmt::format("{} kB", *bytes / 1024) : std::string("n/a");
}

// The first and last moment something was noticed, in seconds from the start of a watch.
struct TimeSpan {
  std::optional<double> first, last;
  void saw(Clock::duration at) {
    const double s = std::chrono::duration<double>(at).count();
    if (!first) first = s;
    last = s;
  }
  std::string text() const {
    return first ? fmt::format("from +{:.1f} s to +{:.1f} s", *first, *last) : std::string("never");
  }
};

// What the folder watch saw, per entry name: "spool.db-wal created 3, removed 3".
struct ActivityTally {
  std::map<std::string, std::array<int, 3>> by_name;  // created, removed, changed
  int created = 0, removed = 0, changed = 0;

  void add(const std::string& name, platform::FileActivityKind kind) {
    const int k = static_cast<int>(kind);
    ++by_name[name][static_cast<std::size_t>(k)];
    (kind == platform::FileActivityKind::Created ? created
     : kind == platform::FileActivityKind::Removed ? removed
                                                   : changed)++;
  }
  std::string text() const {
    std::vector<std::string> parts;
    for (const auto& [name, n] : by_name) {
      parts.push_back(fmt::format("{} (+{} -{} ~{})", name.empty() ? "." : name, n[0], n[1], n[2]));
    }
    return joined(parts, 12);
  }
};

inline IdleFigures run_idle(const Sandbox& sandbox, std::chrono::seconds duration) {
  IdleFigures result{unavailable("idle-cpu", kIdleCpuGoal), unavailable("idle-disk", kIdleDiskGoal),
                     unavailable("idle-rss", kIdleMemoryGoal)};
  const platform::ProcessStats probe = platform::read_process_stats(platform::current_pid());
  if (!probe.cpu_ns && !probe.cpu_ns_coarse) return result;

  const std::string agent = "idle-agent";
  const std::filesystem::path perch = flat_perch_dir(agent);
  const std::filesystem::path drops = sandbox.project() / ".claude";

  // The floor runs first, so that it is in its steady loop for all of the listener's idle time.
  const std::vector<std::filesystem::path> stat_paths = {
      pulse_file_path(agent), perch / "ready", perch / ".stop", drops / (agent + "-commune.md"),
      drops / (agent + "-signoff.md")};
  std::vector<std::string> bare_args = {"--bare-loop", std::to_string(duration.count() + 60)};
  for (const auto& p : stat_paths) bare_args.push_back(platform::path_to_text_lossy(p));
  platform::ChildProcess bare = sandbox.start_self(bare_args);
  if (!bare.wait_for_stdout("bare-loop ready\n", 20s)) {
    result.cpu.value = "bare loop did not start: " + bare.stderr_text();
    result.cpu.verdict = Verdict::Missed;
    return result;
  }

  // The perch exists before the listener starts, as it does after any earlier run, so it can
  // be watched from the first moment.
  (void)create_dirs(perch / "inbox");
  const std::vector<std::filesystem::path> folders = {perch, perch / "inbox", aviary_dir(), pulse_dir()};
  std::unique_ptr<platform::FolderWatch> watch = platform::watch_folders(folders);
  ActivityTally perch_activity;  // the perch and its inbox
  ActivityTally other_activity;  // the aviary (registry) and the pulses folder
  TimeSpan perch_times;          // when perch activity was noticed, seconds into the idle time
  TimeSpan write_times;          // when the listener's write counters were seen to move
  Clock::time_point t0;
  auto drain_watch = [&] {
    if (!watch) return;
    static const char* const kPrefix[] = {"", "inbox/", "aviary/", "pulses/"};
    for (const auto& a : watch->take()) {
      (a.folder <= 1 ? perch_activity : other_activity).add(kPrefix[a.folder] + a.name, a.kind);
      if (a.folder <= 1) perch_times.saw(Clock::now() - t0);
    }
  };

  // Idle time starts when the listener says it is idle: its start-up has registered it and
  // written the idle marker, and only the wait loop is left.
  platform::ChildProcess run = sandbox.start_listener(agent);
  bool idle = Sandbox::wait_registered(agent, 20s);
  for (const auto until = Clock::now() + 20s; idle && !path_exists(perch / ".idle-ready");) {
    if (Clock::now() > until) idle = false;
    std::this_thread::sleep_for(1ms);
  }
  if (!idle) {
    result.cpu.value = "listener did not become idle: " + run.stderr_text();
    result.cpu.verdict = Verdict::Missed;
    return result;
  }
  const platform::ProcessStats lark0 = platform::read_process_stats(run.pid());
  const platform::ProcessStats bare0 = platform::read_process_stats(bare.pid());
  t0 = Clock::now();
  drain_watch();  // what came before belongs to the start-up
  perch_activity = {};
  other_activity = {};
  perch_times = {};
  const Listing first_listing = list_tree(perch);
  std::optional<std::uint64_t> last_wchar = lark0.write_call_bytes;
  // A second reading a little into the idle time separates the first passes from the rest.
  constexpr auto kSettled = 5s;
  std::optional<platform::ProcessStats> lark_settled, bare_settled;

  Listing previous = first_listing;
  std::vector<std::string> appeared, disappeared;
  while (Clock::now() - t0 < duration) {
    std::this_thread::sleep_for(100ms);
    const Listing now = list_tree(perch);
    const ListingDiff d = diff(previous, now);
    appeared.insert(appeared.end(), d.added.begin(), d.added.end());
    disappeared.insert(disappeared.end(), d.removed.begin(), d.removed.end());
    previous = now;
    drain_watch();
    const auto wchar_now = platform::read_process_stats(run.pid()).write_call_bytes;
    if (wchar_now != last_wchar) write_times.saw(Clock::now() - t0);
    last_wchar = wchar_now;
    if (!lark_settled && duration > kSettled * 2 && Clock::now() - t0 >= kSettled) {
      lark_settled = platform::read_process_stats(run.pid());
      bare_settled = platform::read_process_stats(bare.pid());
    }
  }
  const platform::ProcessStats lark1 = platform::read_process_stats(run.pid());
  const platform::ProcessStats bare1 = platform::read_process_stats(bare.pid());
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  drain_watch();
  const ListingDiff overall = diff(first_listing, list_tree(perch));
  const bool still_running = !run.wait_for_exit(0ms).has_value();
  bare.kill();
  (void)Sandbox::stop_listener(run, agent);

  // CPU against the bare loop over the same seconds.
  const CpuDelta lark_cpu = cpu_delta(lark0, lark1);
  const CpuDelta bare_cpu = cpu_delta(bare0, bare1);
  Figure& cpu = result.cpu;
  if (lark_cpu.ms && bare_cpu.ms) {
    const double per_minute = *lark_cpu.ms * 60 / seconds;
    cpu.value = fmt::format("{} CPU in {:.1f} s ({} per minute)", ms_text(*lark_cpu.ms), seconds, ms_text(per_minute));
    cpu.goal = fmt::format("<= 1.0x floor = {}", ms_text(*bare_cpu.ms));
    cpu.floor = fmt::format("{} (bare loop: 5 stats + 500 ms poll per pass, same seconds)", ms_text(*bare_cpu.ms));
    cpu.verdict = verdict_of(still_running && *lark_cpu.ms <= *bare_cpu.ms);
    cpu.notes.push_back(fmt::format("listener/floor = {:.1f}x; CPU from {}; lark threads {}",
                                    *bare_cpu.ms > 0 ? *lark_cpu.ms / *bare_cpu.ms : 0.0,
                                    lark_cpu.precise && bare_cpu.precise ? "per-thread scheduler time (ns)"
                                                                         : "process ticks (10-16 ms steps)",
                                    lark1.thread_ids.empty() ? std::string("not listed on this platform")
                                                             : fmt::format("{} -> {}", lark0.thread_ids.size(),
                                                                           lark1.thread_ids.size())));
    if (lark_settled && bare_settled) {
      const CpuDelta lark_rest = cpu_delta(*lark_settled, lark1);
      const CpuDelta bare_rest = cpu_delta(*bare_settled, bare1);
      if (lark_rest.ms && bare_rest.ms) {
        cpu.notes.push_back(fmt::format("first {} s: lark {}, floor {}; after that: lark {}, floor {} ({:.1f}x)",
                                        kSettled.count(), ms_text(*lark_cpu.ms - *lark_rest.ms),
                                        ms_text(*bare_cpu.ms - *bare_rest.ms), ms_text(*lark_rest.ms),
                                        ms_text(*bare_rest.ms),
                                        *bare_rest.ms > 0 ? *lark_rest.ms / *bare_rest.ms : 0.0));
      }
    }
    std::error_code size_ec;
    cpu.notes.push_back(fmt::format("host plugin registry in the profile: {} bytes, its vask@tessel folder holds no lark",
                                    std::filesystem::file_size(sandbox.plugin_registry_path(), size_ec)));
    if (!still_running) cpu.notes.push_back("the listener ended during the idle time: " + run.stderr_text());
  }

  // Writes and file activity.
  Figure& disk = result.disk;
  const auto storage = delta(lark0.storage_write_bytes, lark1.storage_write_bytes);
  const auto wchar = delta(lark0.write_call_bytes, lark1.write_call_bytes);
  const auto calls = delta(lark0.write_calls, lark1.write_calls);
  {
    const int created = watch ? perch_activity.created : static_cast<int>(appeared.size());
    const int removed = watch ? perch_activity.removed : static_cast<int>(disappeared.size());
    disk.value = fmt::format("{} to storage (write_bytes), {} through write calls (wchar, {} calls); perch: {} created, "
                             "{} removed ({})",
                             opt_text(storage, "B"), opt_text(wchar, "B"), calls.value_or(0), created, removed,
                             watch ? "inotify" : "listing every 100 ms");
    const bool quiet = storage.value_or(0) == 0 && wchar.value_or(0) == 0 && created == 0 && removed == 0 &&
                       appeared.empty() && disappeared.empty() && overall.added.empty() && overall.removed.empty();
    // Without write counters only the files were seen: churn misses the goal, a quiet perch
    // cannot meet it.
    disk.verdict = !quiet ? Verdict::Missed : (storage || wchar) ? Verdict::Met : Verdict::Unavailable;
    disk.notes.push_back(fmt::format("perch activity noticed {}; write counters moved {} (seen every 100 ms)",
                                     perch_times.text(), write_times.text()));
    if (watch) {
      disk.notes.push_back(fmt::format("perch per name (+created -removed ~changed): {}{}", perch_activity.text(),
                                       watch->overflowed() ? " (notices were dropped: more happened)" : ""));
      disk.notes.push_back(fmt::format("aviary and pulses folders, not in the goal: {}", other_activity.text()));
    }
    disk.notes.push_back(fmt::format("listing every 100 ms: {} appeared ({}), {} disappeared ({})", appeared.size(),
                                     joined(appeared), disappeared.size(), joined(disappeared)));
    disk.notes.push_back(fmt::format("perch at start vs end (names, sizes, mtimes): added {}, removed {}, changed {}",
                                     joined(overall.added), joined(overall.removed), joined(overall.changed)));
  }

  // Resident memory at the end of the idle time.
  Figure& memory = result.memory;
  if (lark1.resident_bytes) {
    memory.value = fmt::format("VmRSS {} kB ({:.2f} MB)", *lark1.resident_bytes / 1024,
                               static_cast<double>(*lark1.resident_bytes) / 1e6);
    memory.verdict = verdict_of(*lark1.resident_bytes <= 6000000);
    memory.notes.push_back(fmt::format("peak VmHWM {}; the bare loop (same runtime and library) holds VmRSS {}",
                                       kib_text(lark1.peak_resident_bytes), kib_text(bare1.resident_bytes)));
  }
  return result;
}

}  // namespace lark::bench
