#pragma once
// What one listener run knows: the values fixed at start-up, and the state its wait loop
// carries from pass to pass. Both are owned by poll_listen's thread alone.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <memory>

#include "listener/alarm_fire.h"
#include "listener/poll_options.h"
#include "listener/printed_keys.h"
#include "listener/run_files.h"
#include "listener/unchanged_files.h"
#include "platform/change_watch.h"
#include "platform/file_lock.h"
#include "store/pulse_file.h"
#include "store/spool_watch.h"

namespace lark {

// Fixed once start-up has computed them; read by the start-up steps, the wait loop and the
// handoff.
struct RunValues {
  PollOptions options;
  RunFiles files;
  std::uint32_t own_pid = 0;
  std::atomic<bool>* stop_flag = nullptr;  // process lifetime: the interrupt handler keeps it
  std::optional<platform::FileLock> listener_lock;  // held for the whole run (listener/claim.h)
};

// Set up by start-up, then owned by the wait loop.
struct WaitState {
  std::vector<AlarmEntry> alarm_cache;
  std::optional<std::int64_t> cached_stamp;  // the pulse file's time when the cache was loaded or written
  UnrecordedFires unrecorded_fires;  // fired, but the pulse file could not be rewritten yet
  std::optional<std::chrono::steady_clock::time_point> pulse_deadline;  // end of the run's lifetime
  std::optional<std::chrono::steady_clock::time_point> spool_deadline;  // held messages are delivered then
  std::int64_t start_time_ns = 0;  // a signoff file older than this is stale
  std::set<std::string> seen_drop_files;
  std::optional<SpoolWatch> spool_watch;  // on the hint-less perch, where the spool lives
  std::unique_ptr<platform::ChangeWatch> wake_watch;  // ends a wait when a file a pass acts on changes
  UnchangedFiles unchanged;  // which file checks the last quiet waits let a pass skip
  PrintedKeys queue_keys;    // keys of the queued messages printed lately: their frames are repeats
  bool idle_seen = false;    // the idle marker's presence at its last look
  bool skipped_wait_for_due = false;  // the last pass had a due alarm and did not wait for it
  bool idle_mark_owed = false;    // the idle marker could not be written back after a delivery
  bool held_said = false;         // the run has said that it keeps messages back
  bool descriptors_said = false;  // the run has said that accepting pauses for lack of descriptors
};

}  // namespace lark
