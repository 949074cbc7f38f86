#pragma once
// Internal to the poll loop: the values one run computes at start-up and its wait-loop state.
// Owned by poll_listen's thread alone.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "delivery/agent_endpoint.h"
#include "listener/drop_files.h"
#include "store/pulse_file.h"
#include "store/spool_watch.h"

namespace lark {

struct PollRun {
  // Parameters.
  std::string agent_id;
  std::string mode;
  bool live = false;
  bool psyche = false;
  std::uint64_t poll_interval_ms = 500;
  bool exit_after_delivery = false;

  // Values computed at start-up.
  std::filesystem::path aviary;
  std::filesystem::path perch;
  std::filesystem::path ready_file;
  std::filesystem::path info_path;
  std::filesystem::path idle_file;  // .idle-ready in the hint-less perch
  std::filesystem::path stop_file;  // .stop in the flat perch
  std::uint32_t own_pid = 0;
  std::atomic<bool>* stop_flag = nullptr;  // process lifetime: the interrupt handler keeps it

  // Wait-loop state.
  std::filesystem::path pulse_file;
  std::vector<AlarmEntry> alarm_cache;
  std::optional<std::int64_t> cached_stamp;
  std::optional<std::chrono::steady_clock::time_point> pulse_deadline;
  std::optional<std::chrono::steady_clock::time_point> spool_deadline;
  std::optional<std::filesystem::path> watch_dir;
  std::vector<DropFile> drop_candidates;  // the two drop-file paths below watch_dir
  std::int64_t start_time_ns = 0;
  std::set<std::string> seen_drop_files;
  std::optional<SpoolWatch> spool_watch;  // on the hint-less perch, where the spool lives
};

// Runs the wait loop until the run ends. Returns only after a delivery with
// exit_after_delivery set; the listener has then been closed busy.
void run_wait_loop(PollRun& run, AgentEndpoint& listener);

// Prints one delivered text: lifts its reply header and renders the event.
void deliver_text(const PollRun& run, std::string_view text);

}  // namespace lark
