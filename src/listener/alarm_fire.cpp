#include "listener/alarm_fire.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "runtime/clock.h"
#include "runtime/output.h"
#include "store/spool.h"
#include "runtime/trace.h"
#include "platform/fs.h"

namespace lark {
namespace {

// Each line checks the trace setting afresh, so tracing can be switched mid-pass.
void trace_line(const std::string& line) {
  if (trace_enabled()) write_stderr(line);
}

// Quotes, backslashes and control characters (C0, DEL and the C1 range U+0080..U+009F) are
// escaped; everything else, other non-ASCII text included, is written as it is.
void append_debug_escaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        out += fmt::format("\\u{{{:x}}}", next);
        ++i;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out += c;
        }
    }
  }
}

void report_spool_failure(std::string_view agent_id, std::size_t alarms, std::string_view line_start,
                          std::string_view cause) {
  for (std::size_t i = 0; i < alarms; ++i) write_stderr(fmt::format("{} {}: {}\n", line_start, agent_id, cause));
}

// Queues the bodies in one transaction; every alarm of a failed one gets its error line.
void fire_guarded_spool_write(std::string_view agent_id, const std::vector<std::string>& bodies,
                              const SpoolWrite& write) {
  try {
    const Status status = write ? write(agent_id, bodies) : enqueue_messages(agent_id, agent_id, bodies);
    if (status) {
      for (std::size_t i = 0; i < bodies.size(); ++i) trace_line(fmt::format("[FIRE] spooled to {}\n", agent_id));
    } else {
      report_spool_failure(agent_id, bodies.size(), "[FIRE-ERROR] spool write failed for", status.message());
    }
  } catch (const std::exception& fault) {
    // Fatal errors on the spool's path (no home, no aviary) must not end the listener: the
    // alarms are reported and the pass goes on.
    report_spool_failure(agent_id, bodies.size(), "[FIRE-PANIC]", fault.what());
  } catch (...) {
    report_spool_failure(agent_id, bodies.size(), "[FIRE-PANIC]", "unknown fault");
  }
}

// The spooled text of an alarm fired now, traced when tracing is on.
std::string fired_text_of(const AlarmEntry& entry, const std::string& fired_text) {
  // Targets before 1970 are fired like any other: local_time_text renders an instant that the
  // platform cannot convert to local time (the Windows runtime refuses anything before 1970)
  // in UTC with the offset "+00:00".
  const std::string target_text = local_time_text(entry.epoch);
  trace_line(fmt::format("[FIRE] epoch={} target={} message={}\n", entry.epoch, target_text, entry.message));
  return timed_pulse_text(target_text, fired_text, entry.message);
}

}  // namespace

void fire_alarm(const AlarmEntry& entry, std::string_view agent_id, const SpoolWrite& write) {
  fire_guarded_spool_write(agent_id, {fired_text_of(entry, local_time_text(now_secs()))}, write);
}

DueAlarms due_alarms(const std::vector<AlarmEntry>& entries) {
  const std::int64_t now = now_secs();
  DueAlarms due;
  FireOutcome& outcome = due.outcome;
  outcome.remaining.reserve(entries.size());
  std::optional<std::string> fired_text;  // formatted only when something is due
  for (const AlarmEntry& entry : entries) {
    if (entry.epoch > now) {
      outcome.remaining.push_back(entry);
      continue;
    }
    if (!fired_text) fired_text = local_time_text(now);
    due.bodies.push_back(fired_text_of(entry, *fired_text));
    outcome.fired.push_back(entry);
    ++outcome.fired_count;
  }
  return due;
}

FireOutcome fire_due_entries(const std::vector<AlarmEntry>& entries, std::string_view agent_id,
                             const SpoolWrite& write) {
  DueAlarms due = due_alarms(entries);
  if (!due.bodies.empty()) fire_guarded_spool_write(agent_id, due.bodies, write);
  return std::move(due.outcome);
}

namespace {

// Removes one element per alarm of `gone`; gives how many were removed.
std::size_t remove_each_once(std::vector<AlarmEntry>& entries, const std::vector<AlarmEntry>& gone) {
  std::size_t removed = 0;
  for (const AlarmEntry& done : gone) {
    const auto it = std::find(entries.begin(), entries.end(), done);
    if (it == entries.end()) continue;
    entries.erase(it);
    ++removed;
  }
  return removed;
}

}  // namespace

void UnrecordedFires::add(const std::vector<AlarmEntry>& fired) {
  alarms_.insert(alarms_.end(), fired.begin(), fired.end());
}

void UnrecordedFires::hide_from(std::vector<AlarmEntry>& entries) const {
  if (!alarms_.empty()) (void)remove_each_once(entries, alarms_);
}

CommittedFires commit_fired_loaded(const std::filesystem::path& pulse_file, const std::vector<AlarmEntry>& fired) {
  const auto lock = lock_pulse_file(pulse_file);
  CommittedFires outcome{load_pulse_file(pulse_file), true};
  if (remove_each_once(outcome.file.entries, fired) > 0) {
    outcome.recorded = rewrite_pulse_file_locked(pulse_file, outcome.file.entries);
    outcome.file.mtime_ns = platform::modification_time_ns(pulse_file);
  }
  return outcome;
}

std::vector<AlarmEntry> commit_fired(const std::filesystem::path& pulse_file,
                                     const std::vector<AlarmEntry>& fired) {
  return commit_fired_loaded(pulse_file, fired).file.entries;
}

std::string debug_entry_list(const std::vector<AlarmEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("({}, \"", entries[i].epoch);
    append_debug_escaped(out, entries[i].message);
    out += "\")";
  }
  out += "]";
  return out;
}

std::size_t fire_due_from_cache(std::vector<AlarmEntry>& cache, std::string_view agent_id,
                                UnrecordedFires& unrecorded, const SpoolWrite& write) {
  if (cache.empty()) {
    trace_line("[DRAIN-DEBUG] cache empty, returning early\n");
    return 0;
  }
  const std::int64_t now = now_secs();
  if (trace_enabled()) {
    write_stderr(
        fmt::format("[DRAIN-DEBUG] now_secs()={}, entries: {}\n", now, debug_entry_list(cache)));
  }
  FireOutcome outcome = fire_due_entries(cache, agent_id, write);
  trace_line(fmt::format("[DRAIN-DEBUG] fired={}, remaining={}\n", outcome.fired_count,
                         outcome.remaining.size()));
  if (outcome.fired_count > 0) {
    unrecorded.add(outcome.fired);
    cache = std::move(outcome.remaining);
  }
  return outcome.fired_count;
}

bool record_fires(std::vector<AlarmEntry>& cache, const std::filesystem::path& pulse_file,
                  std::optional<std::int64_t>& mtime_ns, UnrecordedFires& unrecorded) {
  if (unrecorded.empty()) return false;
  // The entries that come back are the file's without the fired ones, whether or not the
  // rewrite worked; when it did not, the fires stay remembered and are tried again.
  CommittedFires committed = commit_fired_loaded(pulse_file, unrecorded.alarms());
  if (committed.recorded) unrecorded.clear();
  cache = std::move(committed.file.entries);
  mtime_ns = committed.file.mtime_ns;
  return true;
}

std::size_t drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view agent_id,
                                 const std::filesystem::path& pulse_file,
                                 std::optional<std::int64_t>& mtime_ns, UnrecordedFires& unrecorded) {
  // Runs on every pass of the wait loop: the line is formatted only when it will be written.
  if (trace_enabled()) trace_line(fmt::format("[DRAIN-DEBUG] called with {} entries\n", cache.size()));
  (void)record_fires(cache, pulse_file, mtime_ns, unrecorded);  // earlier fires first
  const std::size_t fired = fire_due_from_cache(cache, agent_id, unrecorded);
  if (fired > 0) (void)record_fires(cache, pulse_file, mtime_ns, unrecorded);
  return fired;
}

std::size_t drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view agent_id,
                                 const std::filesystem::path& pulse_file, std::optional<std::int64_t>& mtime_ns) {
  UnrecordedFires forgotten_after_the_call;
  return drain_due_into_cache(cache, agent_id, pulse_file, mtime_ns, forgotten_after_the_call);
}

std::size_t drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view agent_id,
                                 const std::filesystem::path& pulse_file) {
  std::optional<std::int64_t> ignored;
  return drain_due_into_cache(cache, agent_id, pulse_file, ignored);
}

}  // namespace lark
