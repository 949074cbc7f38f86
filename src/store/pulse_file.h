#pragma once
// The alarm store: one pulse file per agent, pulses/"<agent id>.json", holding a JSON array of
// alarm objects. Every change replaces the whole file through "<name>.tmp" and a rename, so a
// reader sees the old or the new content, never a mix.
//
// Writers coordinate through an exclusive advisory lock on "<name>.lock" beside the pulse file
// (see pulse_lock_path): create_alarm, rewrite_pulse_file and commit_fired (alarm_fire.h) hold
// it around their read-modify-write, so concurrent writers in any threads or processes lose
// no alarm. Readers (load_pulse_file) take no lock. All functions are thread-safe.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/file_lock.h"

namespace lark {

struct AlarmEntry {
  std::string message;
  std::int64_t epoch = 0;  // target second, epoch seconds
  bool operator==(const AlarmEntry&) const = default;
};

// pulse_dir()/"<id>.json"; the pulses directory is created first (fatal when it cannot be).
// An id that check_agent_id refuses is the fatal error of require_agent_id.
std::filesystem::path pulse_file_path(std::string_view agent_id);

// The temporary and lock files of a pulse file: its name plus ".tmp" / ".lock" in the same
// directory (the current directory when the path has none); "new_alarm.json.tmp" /
// "new_alarm.json.lock" when the name is missing or not valid text.
std::filesystem::path pulse_temp_path(const std::filesystem::path& pulse_file);
std::filesystem::path pulse_lock_path(const std::filesystem::path& pulse_file);

// Holds the pulse file's writer lock for its lifetime, or nothing when the lock file cannot be
// opened or locked (the callers then go on unlocked rather than drop the change). Not
// reentrant: the functions of this store that write take it themselves.
std::optional<platform::FileLock> lock_pulse_file(const std::filesystem::path& pulse_file);

// Appends {"epoch", "message", "purpose" (= text)} to the agent's pulse file, keeping every
// existing element as it was. A file that cannot be read or parsed (or nests deeper than
// max_json_depth, base/json_document.h) counts as "[]". Succeeds only once the new file is in
// place; on an error the file is as it was. Errors: check_agent_id's text, "alarm text is not
// valid UTF-8", or "Failed to store the alarm: <cause naming the file>". pulse_file_path may raise its fatal
// error.
Status create_alarm(std::string_view agent_id, std::int64_t epoch, std::string_view text);

// Given the usable alarms of a pulse file in file order, the indexes of those to remove, or an
// error that leaves the file alone.
using AlarmChooser =
    std::function<Result<std::vector<std::size_t>>(const std::vector<AlarmEntry>& alarms)>;

// Under the writer lock: reads the file, lets choose pick alarms and writes the file without
// them. Every other element stays as it was, keys and elements that load_pulse_file skips
// included; "[]" when none is left. Gives the removed alarms (none: the file is not written),
// or choose's error, or the system's text when the file could not be replaced.
Result<std::vector<AlarmEntry>> remove_alarms(const std::filesystem::path& pulse_file,
                                              const AlarmChooser& choose);

struct LoadedPulses {
  std::vector<AlarmEntry> entries;       // usable alarms in file order
  std::optional<std::int64_t> mtime_ns;  // last-write time, nothing when unreadable/missing
};

// Never fails: a missing, unreadable or malformed file (too deep included) yields no entries.
// Elements that are not objects with an integer "epoch" (signed 64-bit) and a string "message"
// are skipped.
LoadedPulses load_pulse_file(const std::filesystem::path& path);

// The smallest epoch strictly later than now_secs(), or nothing.
std::optional<std::int64_t> next_alarm_epoch(const std::vector<AlarmEntry>& entries);

// The file text for these entries: objects {"epoch", "message"}, two-space indent, "[]" when
// empty, no final line break. "[]" also when the entries cannot be serialised (invalid UTF-8).
std::string pulse_file_text(const std::vector<AlarmEntry>& entries);

// Replaces the file's content with the entries, under the writer lock. Reports nothing.
void rewrite_pulse_file(const std::filesystem::path& path, const std::vector<AlarmEntry>& entries);

// As rewrite_pulse_file for a caller that already holds the writer lock; false when the file
// could not be replaced (its ".tmp" path blocked, the file held open elsewhere) and still holds
// what it held.
bool rewrite_pulse_file_locked(const std::filesystem::path& path, const std::vector<AlarmEntry>& entries);

}  // namespace lark
