#include "store/pulse_file.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "store/aviary.h"
#include "runtime/clock.h"
#include "store/file_ops.h"
#include "base/json_document.h"
#include "base/utf8.h"
#include "store/agent_id.h"
#include "store/pulse_text.h"
#include "platform/fs.h"
#include "platform/path_text.h"

namespace lark {
namespace {

using ordered_json = nlohmann::ordered_json;

std::filesystem::path sibling_path(const std::filesystem::path& pulse_file, std::string_view suffix) {
  std::filesystem::path dir = pulse_file.parent_path();
  if (dir.empty()) dir = ".";
  std::string name = "new_alarm.json";
  if (pulse_file.has_filename()) {
    if (auto text = platform::path_to_text(pulse_file.filename())) name = *text;
  }
  return dir / platform::path_from_text(name + std::string(suffix));
}

// Two-space indent, ": " after keys, "[]" for an empty array and no final line break: the
// layout other readers and writers of pulse files expect. Throws on invalid UTF-8.
std::string serialise(const ordered_json& array) { return array.dump(2); }

// Writes the text through the temporary sibling and renames it over the pulse file; the caller
// holds the writer lock. On a failure the old file stays whole and the first failing step's
// error is returned.
Status replace_pulse_file(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path tmp = pulse_temp_path(path);
  if (Status s = platform::write_file(tmp, text); !s) return s;
  if (Status s = platform::rename_replace(tmp, path); !s) return s;
  platform::flush_file(path);
  return {};
}

// The file's JSON array, or an empty one when it is missing, unreadable or not an array.
ordered_json read_pulse_array(const std::filesystem::path& path) {
  if (path_exists(path)) {
    if (auto content = platform::read_file(path)) {
      auto parsed = parse_json_document(*content);
      if (!parsed.is_discarded() && parsed.is_array()) return parsed;
    }
  }
  return ordered_json::array();
}

std::optional<std::int64_t> integer_epoch(const ordered_json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;  // fractional numbers, and integers too large for the parser's types
}

// The alarm an element holds, or nothing when it is not an object with an integer "epoch" and a
// string "message".
std::optional<AlarmEntry> element_alarm(const ordered_json& element) {
  if (!element.is_object()) return std::nullopt;
  const auto epoch_it = element.find("epoch");
  const auto message_it = element.find("message");
  if (epoch_it == element.end() || message_it == element.end()) return std::nullopt;
  if (!message_it->is_string()) return std::nullopt;
  const auto epoch = integer_epoch(*epoch_it);
  if (!epoch) return std::nullopt;
  return AlarmEntry{message_it->get<std::string>(), *epoch};
}

}  // namespace

std::filesystem::path pulse_file_path(std::string_view agent_id) {
  require_agent_id(agent_id);
  return pulse_dir() / platform::path_from_text(std::string(agent_id) + ".json");
}

std::filesystem::path pulse_temp_path(const std::filesystem::path& pulse_file) {
  return sibling_path(pulse_file, ".tmp");
}

std::filesystem::path pulse_lock_path(const std::filesystem::path& pulse_file) {
  return sibling_path(pulse_file, ".lock");
}

std::optional<platform::FileLock> lock_pulse_file(const std::filesystem::path& pulse_file) {
  auto lock = platform::FileLock::acquire(pulse_lock_path(pulse_file));
  if (!lock) return std::nullopt;
  return std::move(lock).value();
}

Status create_alarm(std::string_view agent_id, std::int64_t epoch, std::string_view text) {
  if (Status s = check_agent_id(agent_id); !s) return s;
  if (!is_valid_utf8(text)) return make_error("alarm text is not valid UTF-8");
  const std::filesystem::path target = pulse_file_path(agent_id);
  // Without the lock a concurrent writer could slip in between our read and our rename and
  // one of the two alarms would be lost; if the lock cannot be had at all, writing unguarded
  // still beats dropping the alarm.
  const auto lock = lock_pulse_file(target);

  ordered_json array = read_pulse_array(target);
  ordered_json alarm = ordered_json::object();
  alarm["epoch"] = epoch;
  alarm["message"] = std::string(text);
  alarm["purpose"] = std::string(text);
  array.push_back(std::move(alarm));

  std::string serialised;
  try {
    serialised = serialise(array);
  } catch (const ordered_json::exception&) {
    // Only the new text is checked above; an old element cannot be invalid once parsed.
    return make_error("alarm text is not valid UTF-8");
  }
  if (Status s = replace_pulse_file(target, serialised); !s) {
    return make_error("Failed to store the alarm: " + s.message());
  }
  return {};
}

Result<std::vector<AlarmEntry>> remove_alarms(const std::filesystem::path& pulse_file,
                                              const AlarmChooser& choose) {
  const auto lock = lock_pulse_file(pulse_file);
  ordered_json array = read_pulse_array(pulse_file);

  std::vector<AlarmEntry> alarms;
  std::vector<std::size_t> element_of;  // alarms[i] is array[element_of[i]]
  for (std::size_t e = 0; e < array.size(); ++e) {
    if (auto alarm = element_alarm(array[e])) {
      alarms.push_back(std::move(*alarm));
      element_of.push_back(e);
    }
  }
  Result<std::vector<std::size_t>> chosen = choose(alarms);
  if (!chosen) return chosen.error();
  std::vector<bool> drop(array.size(), false);
  std::vector<AlarmEntry> removed;
  for (std::size_t i : *chosen) {
    if (i >= alarms.size() || drop[element_of[i]]) continue;
    drop[element_of[i]] = true;
    removed.push_back(alarms[i]);
  }
  if (removed.empty()) return removed;

  ordered_json kept = ordered_json::array();
  for (std::size_t e = 0; e < array.size(); ++e) {
    if (!drop[e]) kept.push_back(std::move(array[e]));
  }
  std::string text;
  try {
    text = kept.empty() ? "[]" : serialise(kept);
  } catch (const ordered_json::exception&) {
    return make_error("the pulse file holds text that is not valid UTF-8");
  }
  if (Status s = replace_pulse_file(pulse_file, text); !s) return s.error();
  return removed;
}

LoadedPulses load_pulse_file(const std::filesystem::path& path) {
  LoadedPulses loaded;
  if (!path_exists(path)) return loaded;
  loaded.mtime_ns = platform::modification_time_ns(path);
  auto content = platform::read_file(path);
  if (!content) return loaded;
  if (auto entries = read_pulse_text(*content)) loaded.entries = std::move(*entries);
  return loaded;
}

std::optional<std::int64_t> next_alarm_epoch(const std::vector<AlarmEntry>& entries) {
  const std::int64_t now = now_secs();
  std::optional<std::int64_t> next;
  for (const AlarmEntry& entry : entries) {
    if (entry.epoch > now && (!next || entry.epoch < *next)) next = entry.epoch;
  }
  return next;
}

std::string pulse_file_text(const std::vector<AlarmEntry>& entries) {
  if (entries.empty()) return "[]";
  ordered_json array = ordered_json::array();
  for (const AlarmEntry& entry : entries) {
    ordered_json alarm = ordered_json::object();
    alarm["epoch"] = entry.epoch;
    alarm["message"] = entry.message;
    array.push_back(std::move(alarm));
  }
  try {
    return serialise(array);
  } catch (const ordered_json::exception&) {
    return "[]";
  }
}

void rewrite_pulse_file(const std::filesystem::path& path, const std::vector<AlarmEntry>& entries) {
  // The lock keeps two writers from sharing the ".tmp" file, and a create_alarm from being
  // overwritten half-way through its read-modify-write.
  const auto lock = lock_pulse_file(path);
  (void)rewrite_pulse_file_locked(path, entries);  // reports nothing, as documented
}

bool rewrite_pulse_file_locked(const std::filesystem::path& path, const std::vector<AlarmEntry>& entries) {
  return static_cast<bool>(replace_pulse_file(path, pulse_file_text(entries)));
}

}  // namespace lark
