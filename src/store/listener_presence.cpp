/*
 * Decides whether an agent's listener is absent, starting or registered by weighing the lock, the
 * registry row and the pid in the lock file. listener_presence gathers these facts, and
 * judge_presence ranks them without touching the system. A recorded pid counts only if its process
 * runs and did not start after the record was written, which for a row means turning its
 * local-time text into an instant. Relayed rows skip the lock and are judged by their process
 * alone.
 */
#include "store/listener_presence.h"

#include <charconv>

#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "runtime/clock.h"
#include "store/agent_id.h"
#include "store/aviary.h"
#include "store/file_ops.h"
#include "store/listener_lock.h"
#include "store/process_age.h"

namespace lark {
namespace {

constexpr std::int64_t kNsPerSec = 1'000'000'000;

bool read_number(std::string_view text, std::size_t at, std::size_t width, int& out) {
  if (at + width > text.size()) return false;
  const char* first = text.data() + at;
  const auto [end, ec] = std::from_chars(first, first + width, out);
  // The number must fill its field: "7 " in a two-character field stops after one character and is
  // refused.
  return ec == std::errc() && end == first + width;
}

std::optional<platform::CivilTime> parse_civil(std::string_view text) {
  // "YYYY-MM-DD HH:MM:SS"
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  int year = 0;
  platform::CivilTime civil;
  if (!read_number(text, 0, 4, year) || !read_number(text, 5, 2, civil.month) || !read_number(text, 8, 2, civil.day) ||
      !read_number(text, 11, 2, civil.hour) || !read_number(text, 14, 2, civil.minute) ||
      !read_number(text, 17, 2, civil.second)) {
    return std::nullopt;
  }
  civil.year = year;
  return civil;
}

}  // namespace

ListenerPresence judge_presence(const PresenceFacts& facts) {
  // An empty lock_held equals neither false nor true, so a lock that could not be probed settles
  // nothing here and leaves the verdict to the process checks.
  if (facts.lock_held == false && facts.free_lock_means_absent) return ListenerPresence::absent;
  // This comes before the held-lock test, because a registered listener normally holds the lock
  // too and would otherwise be reported as starting.
  if (facts.row_owner_runs) return ListenerPresence::registered;
  if (facts.lock_held == true || facts.holder_runs) return ListenerPresence::starting;
  return ListenerPresence::absent;
}

std::optional<std::int64_t> started_text_latest_ns(std::string_view started) {
  // The date and time contain a blank themselves, so only the last one separates the zone label.
  const std::size_t blank = started.rfind(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::optional<platform::CivilTime> civil = parse_civil(started.substr(0, blank));
  if (!civil) return std::nullopt;
  const std::string_view zone = started.substr(blank + 1);
  std::optional<std::int64_t> secs;
  if (zone == "PST" || zone == "PDT") {
    // The civil time is first counted as if it were UTC, then moved by the zone's offset: 12:00:00
    // PST plus 28800 seconds is 20:00:00 UTC, and PDT adds an hour less.
    secs = epoch_from_civil(*civil) + (zone == "PST" ? 28800 : 25200);
  } else if (zone == "PT") {
    secs = epoch_from_local(*civil);
    // A reading the clock passes twice (the hour a change of offset repeats): the later one.
    if (secs && epoch_from_civil(local_stamp(*secs + 3600).civil) == epoch_from_civil(*civil)) *secs += 3600;
  }
  if (!secs) return std::nullopt;
  return (*secs + 1) * kNsPerSec;  // the text drops the fraction of its second
}

bool row_owner_runs(const RegistryRow& row) {
  if (!row.pid) return false;
  const std::optional<std::int64_t> written = started_text_latest_ns(row.started);
  if (!written) return platform::is_process_alive(*row.pid);
  return record_owner_alive(*row.pid, *written);
}

std::optional<bool> listener_lock_held(const std::filesystem::path& aviary, std::string_view agent_id) {
  if (!check_agent_id(agent_id)) return std::nullopt;  // a row no listener could have written has no lock
  const std::filesystem::path path = listener_lock_file(flat_perch_dir_in(aviary, agent_id));
  // Without a lock file nobody can hold the lock, so the answer is a definite false, not unknown.
  // Returning here also keeps the probe away from a path that does not exist.
  if (!path_exists(path)) return false;
  Result<std::optional<platform::FileLock>> probe = platform::FileLock::try_acquire(path);
  if (!probe) return std::nullopt;
  // Getting the lock means it was free. The probe's own hold ends with this function, so it must
  // not be kept any longer.
  return !probe->has_value();
}

namespace {

bool lock_holder_runs(const std::filesystem::path& aviary, std::string_view agent_id) {
  if (!check_agent_id(agent_id)) return false;
  const std::filesystem::path lock_file = listener_lock_file(flat_perch_dir_in(aviary, agent_id));
  const std::optional<std::uint32_t> pid = listener_lock_holder_at(lock_file);
  // The lock file's modification time stands for the moment its pid was recorded; a process that
  // started later, beyond the slack, merely reuses the number.
  const std::optional<std::int64_t> written = platform::modification_time_ns(lock_file);
  return pid && written && record_owner_alive(*pid, *written);
}

}  // namespace

ListenerPresence listener_presence(const std::filesystem::path& aviary, std::string_view agent_id,
                                   const std::optional<RegistryRow>& row) {
  // The relay stands in for an agent of another machine: no perch, no lock, only its process.
  if (row && row->wire == Wire::relayed) {
    return row_owner_runs(*row) ? ListenerPresence::registered : ListenerPresence::absent;
  }
  PresenceFacts facts;
  facts.lock_held = listener_lock_held(aviary, agent_id);
  facts.free_lock_means_absent = platform::inherited_lock_outlives_parent();
  // The same rule opens judge_presence; applying it here saves the process lookups when they
  // cannot change the answer.
  if (facts.lock_held == false && facts.free_lock_means_absent) return ListenerPresence::absent;
  facts.row_owner_runs = row && row_owner_runs(*row);
  // The holder matters only when the row's process does not count, so the lock file is read only
  // then.
  facts.holder_runs = !facts.row_owner_runs && lock_holder_runs(aviary, agent_id);
  return judge_presence(facts);
}

bool registered_listener_runs(std::string_view agent_id, std::uint32_t pid, const std::filesystem::path& aviary) {
  const std::optional<AgentRoute> route = lookup_agent_route(agent_id, aviary);
  // A missing start time becomes empty text, which does not parse, so the row is judged by pid
  // alone. A missing route counts as plain and so goes through the lock check.
  RegistryRow row{std::string(agent_id), {}, pid, lookup_agent_started(agent_id, aviary).value_or(""),
                  route ? route->wire : Wire::plain};
  // A held lock whose row names an ended process gives starting, hence false: the running listener
  // is not the one this row describes.
  return listener_presence(aviary, agent_id, row) == ListenerPresence::registered;
}

}  // namespace lark
