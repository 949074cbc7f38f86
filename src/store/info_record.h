#pragma once
// The agent info record, info.json: which agent a perch belongs to, which process listens for
// it, since when, in which state, and the projects it has worked in. Plain values; the
// functions are thread-safe, but nothing locks the file itself: whole-file writes replace it
// in one call, and a reader that meets a half-written file sees no record.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace lark {

enum class PerchState { Listener, Capsule, Live, Psyche, Spine, Touch, Working };

// "listener", "capsule", "live", "psyche", "spine", "touch", "working".
const char* perch_state_name(PerchState state);
// Exact, case-sensitive; nothing for any other text.
std::optional<PerchState> perch_state_from_name(std::string_view name);

// The pid key: a listener's process id (Number), or a marker text such as "BUSY" (Text). In
// JSON the two are told apart by type alone.
struct PidValue {
  std::variant<std::uint32_t, std::string> value;

  static PidValue number(std::uint32_t pid) { return {pid}; }
  static PidValue text(std::string marker) { return {std::move(marker)}; }
  const std::uint32_t* as_number() const { return std::get_if<std::uint32_t>(&value); }
  const std::string* as_text() const { return std::get_if<std::string>(&value); }
  friend bool operator==(const PidValue&, const PidValue&) = default;
};

// The marker an agent's record carries while it works instead of listening.
inline constexpr const char* kBusyPid = "BUSY";

struct ProjectHistoryEntry {
  std::string name, branch, first_seen, last_seen;
  friend bool operator==(const ProjectHistoryEntry&, const ProjectHistoryEntry&) = default;
};

struct InfoJson {
  std::string lark_id, started, mode;
  PidValue pid;
  std::string session_id;
  PerchState state = PerchState::Listener;
  std::optional<std::uint32_t> parent_pid;  // the host application's process
  std::optional<std::string> parent_id, agent_id;
  std::optional<std::string> cwd;  // slash_path_text form
  std::vector<ProjectHistoryEntry> project_history;
  friend bool operator==(const InfoJson&, const InfoJson&) = default;
};

// Compact JSON, keys in field order; absent optionals and an empty history are omitted.
// Fails only on text that is not valid UTF-8.
Result<std::string> serialize_info(const InfoJson& info);

// The typed read: the six keys up to state are required, absent or null optionals are absent,
// project_history may be absent (empty) and its entries need all four keys; unknown keys are
// ignored; any object that gives a key twice fails the read. A pid that is neither a string
// nor an integer from 0 to 4294967295 fails with
// "data did not match any variant of untagged enum PidValue".
Result<InfoJson> parse_info(std::string_view text);

// A fresh record started now: pid = Number(pid), parent_pid = host_pid, no history.
InfoJson new_info_record(std::string_view agent_id, std::string_view mode, std::uint32_t pid,
                         std::string_view session_id, PerchState state,
                         std::optional<std::uint32_t> host_pid, std::optional<std::string> cwd);

// The record a psyche listener writes instead: {"pid":<pid>}.
std::string minimal_info_text(std::uint32_t pid);

// The pid of perch/info.json read as generic JSON when it is an integer from 0 to 2^64-1, cut
// to its low 32 bits; nothing for an unreadable file, "BUSY", a negative or fractional pid.
std::optional<std::uint32_t> read_listener_pid(const std::filesystem::path& perch);

// Rewrites a record that passes the typed read with pid "BUSY", in typed order (unknown keys
// are dropped). Does nothing to a file that cannot be read or does not pass the read.
void mark_info_busy(const std::filesystem::path& info_path);

// "<nanoseconds since 1970>-<process id>". Fatal "System clock before UNIX epoch" before 1970.
std::string fallback_session_id();

}  // namespace lark
