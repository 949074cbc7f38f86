/*
 * Turns info records into JSON text and back, strictly for full records and loosely when only the
 * listener's pid is wanted. The strict path parses with a duplicate-key check, then reads the
 * fields through small typed helpers that throw ReadError; parse_info catches it and returns an
 * ordinary error. Marking a record busy runs that strict read, changes the pid and replaces the
 * file with the serialized result. Nothing is locked between the read and the write, so that
 * sequence needs one writer per file.
 */
#include "store/info_record.h"

#include <array>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/clock.h"
#include "platform/fs.h"
#include "store/file_ops.h"
#include "platform/process.h"

namespace lark {
namespace {

using Json = nlohmann::ordered_json;

// Indexed by PerchState's numeric value in both directions, so the order must match the enum: Live
// is 2 and kStateNames[2] is "live". A new state needs its name here at the same position, and in
// read_state's error text.
constexpr std::array<const char*, 7> kStateNames = {"listener", "capsule", "live",   "psyche",
                                                    "spine",    "touch",   "working"};

constexpr const char* kPidMismatch = "data did not match any variant of untagged enum PidValue";

// Raised inside the typed read only; parse_info turns it into its error.
struct ReadError {
  std::string message;
};

// nlohmann keeps the last of two equal keys without a word; a record that names a key twice is
// ambiguous, so the typed read refuses it. The callback sees every object's keys in order.
Json parse_rejecting_duplicates(std::string_view text) {
  // One key set per open object, innermost last, so a key counts as repeated only within its own
  // object: two history entries may each have "name".
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        // insert reports false for a key already in the set. Only the first repeat is remembered
        // and the parse runs on, so malformed text is reported as a syntax error even when a
        // duplicate came earlier.
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second &&
            !duplicate) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    // Returning true keeps the value in the document; the callback only observes and filters
    // nothing out.
    return true;
  };
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end(), watch);
  } catch (const Json::exception& e) {
    throw ReadError{e.what()};
  }
  if (duplicate) throw ReadError{"duplicate field `" + *duplicate + "`"};
  return doc;
}

[[noreturn]] void invalid_type(const Json& value, const char* key, const char* expected) {
  throw ReadError{fmt::format("invalid type: {} for `{}`, expected {}", value.type_name(), key,
                              expected)};
}

const Json& required(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw ReadError{fmt::format("missing field `{}`", key)};
  return *it;
}

std::string text_value(const Json& value, const char* key) {
  if (!value.is_string()) invalid_type(value, key, "a string");
  return value.get<std::string>();
}

std::string required_text(const Json& obj, const char* key) {
  return text_value(required(obj, key), key);
}

// Absent and null both mean absent.
const Json* optional_value(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> optional_text(const Json& obj, const char* key) {
  const Json* v = optional_value(obj, key);
  if (v == nullptr) return std::nullopt;
  return text_value(*v, key);
}

std::optional<std::uint32_t> as_u32(const Json& value) {
  // nlohmann stores a non-negative integer literal as unsigned, so -1 and 5.0 are both refused
  // here. A value over the limit, such as 4294967296, gives nothing instead of wrapping to 0.
  if (!value.is_number_unsigned()) return std::nullopt;
  const auto n = value.get<std::uint64_t>();
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

PidValue read_pid(const Json& value) {
  // The JSON type alone decides: "123" in quotes becomes a text marker, not process id 123.
  if (value.is_string()) return PidValue::text(value.get<std::string>());
  if (auto n = as_u32(value)) return PidValue::number(*n);
  throw ReadError{kPidMismatch};
}

PerchState read_state(const Json& value) {
  const std::string name = text_value(value, "state");
  if (auto state = perch_state_from_name(name)) return *state;
  throw ReadError{fmt::format(
      "unknown variant `{}`, expected one of `listener`, `capsule`, `live`, `psyche`, `spine`, "
      "`touch`, `working`",
      name)};
}

ProjectHistoryEntry read_history_entry(const Json& value) {
  if (!value.is_object()) invalid_type(value, "project_history", "an object");
  return {required_text(value, "name"), required_text(value, "branch"),
          required_text(value, "first_seen"), required_text(value, "last_seen")};
}

InfoJson read_info(const Json& doc) {
  if (!doc.is_object()) invalid_type(doc, "info.json", "an object");
  InfoJson info;
  // The fields are checked in this order, so a record with several bad fields reports the first
  // one met here.
  info.lark_id = required_text(doc, "lark_id");
  info.started = required_text(doc, "started");
  info.mode = required_text(doc, "mode");
  info.pid = read_pid(required(doc, "pid"));
  info.session_id = required_text(doc, "session_id");
  info.state = read_state(required(doc, "state"));
  if (const Json* v = optional_value(doc, "parent_pid")) {
    info.parent_pid = as_u32(*v);
    // Absent and null never get this far, so an empty result from as_u32 means a wrong type or a
    // value out of range.
    if (!info.parent_pid) invalid_type(*v, "parent_pid", "an integer from 0 to 4294967295");
  }
  info.parent_id = optional_text(doc, "parent_id");
  info.agent_id = optional_text(doc, "agent_id");
  info.cwd = optional_text(doc, "cwd");
  // Looked up directly rather than through optional_value, so an explicit null is refused as not
  // being a sequence.
  if (auto it = doc.find("project_history"); it != doc.end()) {
    if (!it->is_array()) invalid_type(*it, "project_history", "a sequence");
    for (const Json& entry : *it) info.project_history.push_back(read_history_entry(entry));
  }
  return info;
}

}  // namespace

const char* perch_state_name(PerchState state) {
  return kStateNames[static_cast<std::size_t>(state)];
}

std::optional<PerchState> perch_state_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (name == kStateNames[i]) return static_cast<PerchState>(i);
  }
  return std::nullopt;
}

Result<std::string> serialize_info(const InfoJson& info) {
  // ordered_json keeps insertion order, so the order of these assignments is the key order in the
  // file.
  Json doc = Json::object();
  doc["lark_id"] = info.lark_id;
  doc["started"] = info.started;
  doc["mode"] = info.mode;
  if (const auto* n = info.pid.as_number()) {
    doc["pid"] = *n;
  } else {
    doc["pid"] = *info.pid.as_text();
  }
  doc["session_id"] = info.session_id;
  doc["state"] = perch_state_name(info.state);
  if (info.parent_pid) doc["parent_pid"] = *info.parent_pid;
  if (info.parent_id) doc["parent_id"] = *info.parent_id;
  if (info.agent_id) doc["agent_id"] = *info.agent_id;
  if (info.cwd) doc["cwd"] = *info.cwd;
  if (!info.project_history.empty()) {
    Json history = Json::array();
    for (const ProjectHistoryEntry& e : info.project_history) {
      Json entry = Json::object();
      entry["name"] = e.name;
      entry["branch"] = e.branch;
      entry["first_seen"] = e.first_seen;
      entry["last_seen"] = e.last_seen;
      history.push_back(std::move(entry));
    }
    doc["project_history"] = std::move(history);
  }
  try {
    return doc.dump();
  } catch (const Json::exception& e) {  // text that is not valid UTF-8
    return make_error(e.what());
  }
}

Result<InfoJson> parse_info(std::string_view text) {
  try {
    return read_info(parse_rejecting_duplicates(text));
  } catch (const ReadError& e) {
    return make_error(e.message);
  }
}

InfoJson new_info_record(std::string_view agent_id, std::string_view mode, std::uint32_t pid,
                         std::string_view session_id, PerchState state,
                         std::optional<std::uint32_t> host_pid, std::optional<std::string> cwd) {
  // parent_id, agent_id and project_history stay empty, so serialize_info omits them until they
  // are set.
  InfoJson info;
  info.lark_id = std::string(agent_id);
  info.started = started_stamp();
  info.mode = std::string(mode);
  info.pid = PidValue::number(pid);
  info.session_id = std::string(session_id);
  info.state = state;
  info.parent_pid = host_pid;
  info.cwd = std::move(cwd);
  return info;
}

// Doubled braces are fmt's escape for a single one: pid 42 gives {"pid":42}. parse_info refuses
// this text for want of lark_id, while read_listener_pid accepts it.
std::string minimal_info_text(std::uint32_t pid) { return fmt::format("{{\"pid\":{}}}", pid); }

std::optional<std::uint32_t> read_listener_pid(const std::filesystem::path& perch) {
  auto text = platform::read_file(perch / "info.json");
  if (!text) return std::nullopt;
  const Json doc = Json::parse(text.value(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;  // a parse failure is "discarded", not an object
  auto it = doc.find("pid");
  if (it == doc.end() || !it->is_number_unsigned()) return std::nullopt;
  // The cast keeps the low 32 bits: 4294967301 gives 5, where as_u32 would give nothing.
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

void mark_info_busy(const std::filesystem::path& info_path) {
  auto text = platform::read_file(info_path);
  if (!text) return;
  auto info = parse_info(text.value());
  if (!info) return;
  // Reached only by a record with all required keys; the minimal one has already failed parse_info
  // and keeps its numeric pid.
  info->pid = PidValue::text(kBusyPid);
  auto out = serialize_info(*info);
  if (!out) return;
  // Best effort by design: the agent stops listening either way, and a stale number only
  // makes the next listener check whether that process still runs. Replaced whole, so a link
  // or FIFO in its place is replaced rather than written through.
  (void)write_atomic(info_path, *out);
}

std::string fallback_session_id() {
  // The process id tells apart two processes that read the same nanosecond.
  return fmt::format("{}-{}", epoch_nanos(), platform::current_pid());
}

}  // namespace lark
