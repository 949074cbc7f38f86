#include <fmt/format.h>

#include "store/aviary.h"
#include "runtime/run_end.h"
#include "runtime/clock.h"
#include "runtime/fatal.h"
#include "store/file_ops.h"
#include "runtime/output.h"
#include "store/spool.h"
#include "runtime/trace.h"
#include "listener/installed_build.h"
#include "listener/alarm_fire.h"
#include "listener/drop_files.h"
#include "listener/events.h"
#include "listener/handoff.h"
#include "store/perch_markers.h"
#include "listener/poll.h"
#include "listener/poll_run.h"
#include "listener/status_lines.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace lark {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kHeldMessageTimeout = std::chrono::seconds(300);

std::string debug_form(const std::optional<std::int64_t>& value) {
  return value ? fmt::format("Some({})", *value) : "None";
}

std::string debug_form(Clock::time_point t) {
  return fmt::format("Instant({}ns)", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          t.time_since_epoch()).count());
}

void remove_ignoring(const std::filesystem::path& path) {
  std::error_code ignored;  // already gone is as good as deleted
  std::filesystem::remove(path, ignored);
}

// File times are coarse (a few milliseconds on Linux, more elsewhere): a second write in the
// same clock tick as the one the cache was loaded from leaves the time as it was. While the
// cached time is this fresh, the file is read again on every pass.
constexpr std::int64_t kStampSettleNs = 2'000'000'000;

bool stamp_unsettled(const std::optional<std::int64_t>& stamp) {
  return stamp && *stamp > static_cast<std::int64_t>(epoch_nanos_or_zero()) - kStampSettleNs;
}

// Reloads the alarm cache when the pulse file's modification time has moved.
void check_pulse_file(PollRun& run) {
  const std::optional<std::int64_t> stamp = platform::modification_time_ns(run.pulse_file);
  if (stamp == run.cached_stamp) {
    if (!stamp_unsettled(stamp)) return;
    LoadedPulses loaded = load_pulse_file(run.pulse_file);
    run.alarm_cache = std::move(loaded.entries);
    run.cached_stamp = loaded.mtime_ns ? loaded.mtime_ns : stamp;
    return;
  }
  trace(fmt::format("[POLL-DEBUG] mtime changed: {} -> {}\n", debug_form(run.cached_stamp), debug_form(stamp)));
  LoadedPulses loaded = load_pulse_file(run.pulse_file);
  trace(fmt::format("[POLL-DEBUG] loaded {} entries from pulse file\n", loaded.entries.size()));
  run.alarm_cache = std::move(loaded.entries);
  run.cached_stamp = loaded.mtime_ns ? loaded.mtime_ns : stamp;
}

void forward_drop_files(PollRun& run, AgentEndpoint& listener) {
  if (!run.watch_dir) return;
  const std::vector<DropFile> found = scan_drop_files(run.drop_candidates);
  for (const DropFile& drop : take_new_drop_files(run.seen_drop_files, found)) {
    const std::string event = render_file_drop_event(drop.kind, drop.path_text, run.agent_id);
    // A fault or a failed delivery while forwarding must not end the listener; the file
    // stays seen either way.
    (void)catch_fault([&] { (void)deliver_message(run.agent_id + "-psyche", run.agent_id, event); });
    if (drop.kind != "signoff") continue;
    const auto mtime = platform::modification_time_ns(drop.path);
    const bool stale = !mtime || *mtime < run.start_time_ns;
    if (stale) {
      status_line(kIconOk, fmt::format("INIT-STALE-SIGNOFF:{} (file_drop emitted; listener continues)",
                                       run.agent_id));
      continue;
    }
    status_line(kIconStop, fmt::format("STOP:{} (signoff dropped)", run.agent_id));
    remove_ignoring(run.ready_file);
    close_endpoint(listener);
    (void)reset_perch(run.perch);  // leftovers only cost the next start a re-initialisation
    end_process(0);
  }
}

void end_terminated(PollRun& run, AgentEndpoint& listener) {
  close_endpoint(listener);
  status_line(kIconStop, fmt::format("TERMINATED:{}", run.agent_id));
  end_process(0);
}

// Prints every text in order; returns true when the run is to end after this delivery.
bool deliver_batch(PollRun& run, AgentEndpoint& listener, const std::vector<std::string>& texts) {
  clear_idle_at(run.idle_file);
  for (const std::string& text : texts) deliver_text(run, text);
  if (run.exit_after_delivery) {
    close_endpoint_busy(listener);
    return true;
  }
  return false;
}

}  // namespace

void deliver_text(const PollRun& run, std::string_view text) {
  const ReplySplit split = split_reply_header(text);
  emit_message_event(run.agent_id, split.sender, split.body, run.psyche);
}

void run_wait_loop(PollRun& run, AgentEndpoint& listener) {
  for (;;) {
    check_pulse_file(run);
    forward_drop_files(run, listener);

    if (run.pulse_deadline && Clock::now() >= *run.pulse_deadline) {
      const std::string stamp = started_stamp();
      clear_idle_at(run.idle_file);
      close_endpoint_busy(listener);
      write_stdout(fmt::format("PULSE_TRIGGER ({})\n", stamp));
      end_process(0);
    }

    if (run.spool_deadline) {
      if (is_idle_at(run.idle_file)) {
        run.spool_deadline.reset();
      } else if (auto pending = count_pending(run.agent_id); (pending ? *pending : 1) == 0) {
        run.spool_deadline.reset();
      } else if (Clock::now() >= *run.spool_deadline) {
        status_line(kIconOk, fmt::format("TIMEOUT:{} (5m spool timeout, delivering)", run.agent_id));
        auto texts = run.spool_watch->drain();
        if (texts) {
          if (deliver_batch(run, listener, *texts)) return;
          run.spool_deadline.reset();
          mark_idle_at(run.idle_file);
        } else if (run.exit_after_delivery) {
          clear_idle_at(run.idle_file);
          close_endpoint_busy(listener);
          return;
        } else {
          run.spool_deadline.reset();
        }
      }
    }

    if (run.stop_flag->load(std::memory_order_seq_cst)) {
      remove_ignoring(run.ready_file);
      end_terminated(run, listener);
    }
    if (!ready_file_present(run.ready_file)) end_terminated(run, listener);
    if (stop_requested_at(run.stop_file)) {
      remove_ignoring(run.stop_file);
      remove_ignoring(run.ready_file);
      end_terminated(run, listener);
    }

    if (auto target = installed_lark_if_different()) {
      hand_off(*target, run.agent_id, run.live, run.psyche, listener, run.ready_file);
    }

    const std::optional<std::int64_t> next = next_alarm_epoch(run.alarm_cache);
    const Clock::time_point deadline = wait_deadline(run.poll_interval_ms, next);
    if (trace_enabled()) {  // formatted only when it will be written: this runs every pass
      trace(fmt::format("[POLL-DEBUG] deadline: next_epoch={}, now={}\n", debug_form(next),
                        debug_form(Clock::now())));
    }

    if (std::optional<std::string> text = receive_message(listener, deadline)) {
      ReplySplit received = split_reply_header(*text);
      if (is_idle_at(run.idle_file)) {
        std::vector<std::string> texts;
        if (run.spool_watch->may_have_news()) {
          if (auto queued = run.spool_watch->drain()) texts = std::move(queued).value();
        }
        clear_idle_at(run.idle_file);
        for (const std::string& t : texts) deliver_text(run, t);
        emit_message_event(run.agent_id, received.sender, received.body, run.psyche);
        if (run.exit_after_delivery) {
          close_endpoint_busy(listener);
          return;
        }
        mark_idle_at(run.idle_file);
      } else {
        (void)enqueue_message(run.agent_id, received.sender, received.body);  // lost on failure, as documented
        run.spool_watch->mark_changed();
        if (!run.spool_deadline) run.spool_deadline = Clock::now() + kHeldMessageTimeout;
      }
    }

    if (trace_enabled()) {
      trace(fmt::format("[POLL-DEBUG] calling drain_due_into_cache with {} entries\n", run.alarm_cache.size()));
    }
    std::optional<std::int64_t> rewritten_stamp;
    if (drain_due_into_cache(run.alarm_cache, run.agent_id, run.pulse_file, rewritten_stamp) > 0) {
      // Our own rewrite must not look like an outside change; the stamp was read under the
      // writer lock, so a create_alarm right after it still does.
      run.cached_stamp = rewritten_stamp;
      run.spool_watch->mark_changed();
    }

    if (is_idle_at(run.idle_file) && run.spool_watch->may_have_news()) {
      if (auto texts = run.spool_watch->drain()) {
        if (texts->empty()) {
          run.spool_deadline.reset();
        } else {
          if (deliver_batch(run, listener, *texts)) return;
          run.spool_deadline.reset();
          mark_idle_at(run.idle_file);
        }
      }
    }
  }
}

}  // namespace lark
