#pragma once
// Firing due alarms: each due alarm becomes "TIMED PULSE (target=..; fired=..): <message>" in
// the agent's own spool (sender: the agent itself), and leaves the pulse file. Diagnostics go
// to standard error: trace lines when tracing is on, "[FIRE-ERROR]" / "[FIRE-PANIC]" always.
//
// With one listener per agent, every alarm of the pulse file reaches the spool once, whoever
// wrote it and whenever: commit_fired removes exactly the fired entries from the file under
// the pulse file's writer lock, and the caller's cache is replaced by what the file then
// holds, so an alarm that another writer added since the last reload is neither overwritten
// nor lost, and a fired one is never written back.
//
// When the pulse file cannot be rewritten (its ".tmp" path blocked; on Windows another process
// holding the file open), the fired alarms stay in the file. The run then remembers them in an
// UnrecordedFires: they are hidden from every later reload of the file and their removal is
// retried on every later drain, so they never fire again.
//
// These functions run on the listener's wait-loop thread, which owns the cache; they may run
// concurrently with create_alarm in other threads and processes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/pulse_file.h"
#include "listener/timed_pulse.h"

namespace lark {

struct FireOutcome {
  std::vector<AlarmEntry> remaining;  // not yet due, in order
  std::vector<AlarmEntry> fired;      // fired (whatever the spool write's outcome), in order
  std::size_t fired_count = 0;
};

// How the texts of the alarms fired together reach the agent's spool, in one transaction:
// (from_id, bodies), as enqueue_messages takes them after the agent id. Empty:
// enqueue_messages itself.
using SpoolWrite = std::function<Status(std::string_view from_id, const std::vector<std::string>& bodies)>;

// Queues the alarm's text in the agent's spool. A spool error is reported as "[FIRE-ERROR]",
// any fault raised inside the spool write (fatal errors included) as "[FIRE-PANIC]"; neither
// reaches the caller, who counts the alarm as fired in every case.
void fire_alarm(const AlarmEntry& entry, std::string_view agent_id, const SpoolWrite& write = {});

// The entries with epoch <= now_secs() (one reading), in order, with the texts they fire with,
// and the rest: what fire_due_entries fires, for a caller that hands the texts on itself.
struct DueAlarms {
  FireOutcome outcome;
  std::vector<std::string> bodies;  // one per fired entry, in the same order
};
DueAlarms due_alarms(const std::vector<AlarmEntry>& entries);

// Fires, in order, every entry with epoch <= now_secs() (one reading before the pass), all in
// one spool write: one transaction, one flush, however many are due.
FireOutcome fire_due_entries(const std::vector<AlarmEntry>& entries, std::string_view agent_id,
                             const SpoolWrite& write = {});

// Alarms this run fired whose removal from the pulse file is not written yet.
class UnrecordedFires {
 public:
  bool empty() const { return alarms_.empty(); }
  const std::vector<AlarmEntry>& alarms() const { return alarms_; }
  void add(const std::vector<AlarmEntry>& fired);
  void clear() { alarms_.clear(); }
  // Removes one element of entries per remembered alarm (equal epoch and message, first match
  // in order): what a reload of the file must not bring back. A second alarm of the same epoch
  // and text that someone added meanwhile stays.
  void hide_from(std::vector<AlarmEntry>& entries) const;

 private:
  std::vector<AlarmEntry> alarms_;
};

struct CommittedFires {
  // The entries the file holds once the fired ones are out, with the file's modification time
  // read under the lock (so a later write by anyone changes it).
  LoadedPulses file;
  // False when the rewrite failed: the file itself still holds the fired alarms.
  bool recorded = true;
};

// Under the pulse file's writer lock: re-reads the file, removes exactly the fired entries (one
// file entry per fired entry, matched by epoch and message, first match in file order) and
// rewrites the file when something was removed. Fired entries the file no longer holds count
// as recorded.
CommittedFires commit_fired_loaded(const std::filesystem::path& pulse_file, const std::vector<AlarmEntry>& fired);
// The same, returning the file's remaining entries only: the caller's new alarm cache.
std::vector<AlarmEntry> commit_fired(const std::filesystem::path& pulse_file,
                                     const std::vector<AlarmEntry>& fired);

// Fires the due entries of the cache. When anything fired, the cache becomes commit_fired()'s
// result; otherwise the cache and the file stay untouched. Returns the number fired, so the
// caller knows that the file changed. The second form also stores, when anything fired, the
// file's modification time as read under the lock right after the commit; a poll loop that
// keeps that value cannot mistake a later create_alarm for its own rewrite. The third form
// first retries recording the unrecorded fires (and forgets them once the file is without
// them), and adds to them what this call fired when the rewrite fails; the shorter forms
// remember nothing beyond the call.
std::size_t drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view agent_id,
                                 const std::filesystem::path& pulse_file);
std::size_t drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view agent_id,
                                 const std::filesystem::path& pulse_file,
                                 std::optional<std::int64_t>& mtime_ns);
std::size_t drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view agent_id,
                                 const std::filesystem::path& pulse_file, std::optional<std::int64_t>& mtime_ns,
                                 UnrecordedFires& unrecorded);

// The two halves of a drain, for a caller that prints the fired alarms before it records
// them (the record waits for the disk). fire_due_from_cache fires the cache's due entries into
// the spool and moves them from the cache to `unrecorded`, leaving the file untouched; it
// returns the number fired. record_fires then takes every unrecorded fire out of the file
// (commit_fired_loaded): the cache becomes the file's entries without them and mtime_ns the
// file's time read under the lock, and the fires are forgotten once the rewrite worked. It
// returns false, touching nothing, when there was nothing to record.
std::size_t fire_due_from_cache(std::vector<AlarmEntry>& cache, std::string_view agent_id,
                                UnrecordedFires& unrecorded, const SpoolWrite& write = {});
bool record_fires(std::vector<AlarmEntry>& cache, const std::filesystem::path& pulse_file,
                  std::optional<std::int64_t>& mtime_ns, UnrecordedFires& unrecorded);

// The cache as the "[DRAIN-DEBUG] now_secs()=" line lists it: [(epoch, "message"), ...].
std::string debug_entry_list(const std::vector<AlarmEntry>& entries);

}  // namespace lark
