#pragma once
// Figures of a big queue: a spool of many undelivered messages listed by `lark queue` and
// drained by a listener that starts with them waiting, beside one SELECT of the same rows in
// the bench process.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_report.h"
#include "bench_sandbox.h"
#include "idle_figures.h"
#include "kit/proc_stats.h"
#include "store/spool.h"

namespace lark::bench {

struct SpoolFigures {
  Figure queue;
  Figure drain;
};

inline constexpr std::uint64_t kSpoolResidentGoal = 20u * 1000 * 1000;

// Queues `count` messages "drain-NNNNNNN" from one sender, in commits of 50,000.
inline void fill_spool(const std::string& agent, int count) {
  auto db = open_agent_spool(agent);
  if (!db) throw std::runtime_error("cannot open the spool: " + db.message());
  constexpr int kChunk = 50000;
  std::vector<std::string> bodies;
  for (int first = 0; first < count; first += kChunk) {
    bodies.clear();
    for (int i = first; i < std::min(count, first + kChunk); ++i) bodies.push_back(fmt::format("drain-{:07}", i));
    const std::filesystem::path perch = flat_perch_dir(agent);
    if (Status s = enqueue_messages_on(*db, perch, "bench", bodies); !s) {
      throw std::runtime_error("cannot fill the spool: " + s.message());
    }
  }
}

// The floor: the rows the listener hands out, read by one SELECT in this process (columns
// copied out, nothing marked). Seconds, or nothing when the read failed.
inline std::optional<double> select_all_seconds(const std::string& agent, std::int64_t& rows) {
  auto db = open_agent_spool(agent);
  if (!db) return std::nullopt;
  auto select = db->prepare(
      "SELECT m.id, m.from_id, m.body, m.created_at, k.msg_key FROM messages m "
      "LEFT JOIN message_keys k ON k.message_id = m.id WHERE m.delivered = 0 AND m.deferred = 0 "
      "ORDER BY m.id ASC");
  if (!select) return std::nullopt;
  rows = 0;
  std::size_t bytes = 0;
  const auto t0 = Clock::now();
  for (;;) {
    auto more = select->step();
    if (!more) return std::nullopt;
    if (!*more) break;
    bytes += select->column_text(1).size() + select->column_text(2).size();
    (void)select->column_int64(0);
    (void)select->column_int64(3);
    (void)select->column_optional_text(4);
    ++rows;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return bytes > 0 ? std::optional<double>(seconds) : std::nullopt;
}

// A second floor for the drain: the store's own delivery (deliver_pending, chunked reads and
// one commit of marks per chunk) of a spool holding the same rows, run in the bench process and
// handing the rows to nobody. What the listener takes beyond it is its process, its start-up
// and its output; under wine, chiefly the latter two. Seconds, or nothing when it failed.
inline std::optional<double> bare_delivery_seconds(const std::string& agent, int count) {
  fill_spool(agent, count);
  auto db = open_agent_spool(agent);
  if (!db) return std::nullopt;
  const auto t0 = Clock::now();
  const auto delivered = deliver_pending(*db, {}, [](const PendingMessage&) {});
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return delivered && *delivered == static_cast<std::size_t>(count) ? std::optional<double>(seconds) : std::nullopt;
}

// The largest resident set the child reached while it ran, read every `every` until it ends
// or `limit` passes; the exit status through `status`.
inline std::optional<std::uint64_t> watch_peak_resident(platform::ChildProcess& run, std::chrono::milliseconds every,
                                                        std::chrono::seconds limit, std::optional<int>& status) {
  std::optional<std::uint64_t> peak;
  for (const auto give_up = Clock::now() + limit; Clock::now() < give_up;) {
    const auto stats = platform::read_process_stats(run.pid());
    if (stats.peak_resident_bytes) peak = std::max(peak.value_or(0), *stats.peak_resident_bytes);
    status = run.wait_for_exit(every);
    if (status) return peak;
  }
  return peak;
}

inline SpoolFigures run_spool_scale(const Sandbox& sandbox, int count) {
  SpoolFigures result;
  const std::string agent = "drain-agent";
  const std::string kilo = fmt::format("{}k", count / 1000);
  result.queue.name = "queue-" + kilo;
  result.queue.goal = "VmHWM < 20 MB";
  result.drain.name = "drain-" + kilo;
  result.drain.goal = ">= 200000 msg/s, VmHWM < 20 MB";
  fill_spool(agent, count);

  std::int64_t rows = 0;
  const std::optional<double> select = select_all_seconds(agent, rows);
  const std::string floor =
      select ? fmt::format("one SELECT of the {} rows in the bench: {:.3f} s ({:.0f} rows/s)", rows, *select,
                           rows / std::max(*select, 1e-9))
             : std::string("the SELECT of the rows failed");

  // `lark queue` first: the drain empties the queue.
  {
    const auto t0 = Clock::now();
    platform::ChildProcess run = sandbox.start_lark({"queue", agent});
    std::optional<int> status;
    const auto peak = watch_peak_resident(run, 5ms, 300s, status);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const bool listed = status && *status == 0;
    Figure& f = result.queue;
    f.value = fmt::format("{:.2f} s, VmHWM {}{}", seconds, kib_text(peak), listed ? "" : " (DID NOT END WELL)");
    f.floor = select ? fmt::format("{} (ratio {:.2f})", floor, seconds / std::max(*select, 1e-9)) : floor;
    f.verdict = peak ? verdict_of(listed && *peak < kSpoolResidentGoal) : Verdict::Unavailable;
    f.notes.push_back("lark queue's time is process start to exit, its listing read by the bench through a pipe");
  }

  const std::optional<double> bare = bare_delivery_seconds("drain-floor", count);

  // The drain: a listener started with the whole queue waiting prints every message.
  Figure& f = result.drain;
  const auto t0 = Clock::now();
  platform::ChildProcess run = sandbox.start_listener(agent);
  std::optional<std::uint64_t> peak;
  // Marks are committed in id order, so the drain is over once the newest row is marked: a
  // look-up by key, which costs the listener next to nothing, unlike counting the rows.
  auto db = open_agent_spool(agent);
  auto last_marked = db ? db->prepare("SELECT delivered FROM messages WHERE id = (SELECT MAX(id) FROM messages)")
                        : Result<SqliteStatement>(db.error());
  const auto give_up = t0 + std::chrono::seconds(60 + count / 1000);
  for (; last_marked && Clock::now() < give_up; std::this_thread::sleep_for(20ms)) {
    const auto stats = platform::read_process_stats(run.pid());
    if (stats.peak_resident_bytes) peak = std::max(peak.value_or(0), *stats.peak_resident_bytes);
    const auto row = last_marked->step();
    const bool done = row && *row && last_marked->column_int64(0) == 1;
    (void)last_marked->reset();
    if (done) break;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::optional<std::int64_t> left;
  if (auto pending = count_pending(agent)) left = *pending;
  const bool last_printed =
      run.stdout_text().find(fmt::format(">drain-{:07}</EVENT>", count - 1)) != std::string::npos;
  (void)Sandbox::stop_listener(run, agent);
  const bool drained = left && *left == 0 && last_printed;
  const double rate = count / std::max(seconds, 1e-9);
  f.value = fmt::format("{:.0f} msg/s ({:.2f} s), VmHWM {}{}", rate, seconds, kib_text(peak),
                        drained ? "" : fmt::format(" (NOT DRAINED: {} left)", left ? std::to_string(*left) : "?"));
  f.floor = select ? fmt::format("{} (ratio {:.2f})", floor, seconds / std::max(*select, 1e-9)) : floor;
  f.verdict = peak ? verdict_of(drained && rate >= 200000 && *peak < kSpoolResidentGoal) : Verdict::Unavailable;
  f.notes.push_back(fmt::format("from the listener's start to the spool's last mark ({} delivered rows, marked {} "
                                "to a commit), every message printed to the bench's pipe",
                                count, kDeliveryMarkBatch));
  f.notes.push_back(bare ? fmt::format("the same delivery by the store in the bench, printing nothing: {:.3f} s ({:.0f} "
                                       "msg/s; the listener took {:.2f}x that)",
                                       *bare, count / std::max(*bare, 1e-9), seconds / std::max(*bare, 1e-9))
                         : std::string("the store's delivery in the bench failed"));
  return result;
}

}  // namespace lark::bench
