/*
 * Converts presence records to and from JSON and keeps two files in the relay directory, the node
 * name and the list of remote agents. Bucket values and entries of the list go through the same
 * pair of helpers, so both carry the same four text fields and pass the same checks on the way in.
 * The list is stamped with the process id of the relay that wrote it, and a reader gets it only
 * while that process is alive.
 */
#include "relay/presence.h"

#include <nlohmann/json.hpp>

#include "base/json_document.h"
#include "delivery/protocol.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "relay/relay_names.h"
#include "store/agent_id.h"
#include "store/aviary.h"
#include "store/file_ops.h"

namespace lark {
namespace {

constexpr std::size_t kLongestName = 255;

bool printable_name(std::string_view text) { return plain_name(text, kLongestName); }

std::optional<std::string> text_field(const nlohmann::ordered_json& doc, const char* key) {
  // The lookup on a const document must not meet a missing key, so contains comes first.
  if (!doc.contains(key) || !doc[key].is_string()) return std::nullopt;
  return doc[key].get<std::string>();
}

// All four fields must be there as text, while further keys are ignored.
std::optional<PresenceRecord> record_from(const nlohmann::ordered_json& doc) {
  if (!doc.is_object()) return std::nullopt;
  PresenceRecord r;
  for (auto [key, field] : {std::pair{"id", &r.id}, {"host", &r.host}, {"node", &r.node}, {"since", &r.since}}) {
    std::optional<std::string> v = text_field(doc, key);
    if (!v) return std::nullopt;
    *field = std::move(*v);
  }
  // The since field is checked as a plain name, not as a time: "yesterday" passes, "2 May" fails
  // on its space.
  if (!check_agent_id(r.id) || !printable_name(r.host) || !printable_name(r.node) || !printable_name(r.since)) {
    return std::nullopt;
  }
  return r;
}

nlohmann::ordered_json record_doc(const PresenceRecord& r) {
  return {{"id", r.id}, {"host", r.host}, {"node", r.node}, {"since", r.since}};
}

std::filesystem::path remote_agents_file() { return relay_dir() / "remote-agents.json"; }

}  // namespace

std::string presence_json(const PresenceRecord& record) { return record_doc(record).dump(); }

std::optional<PresenceRecord> parse_presence(std::string_view value) {
  return record_from(parse_json_document(value));
}

std::filesystem::path relay_dir() { return vask_home() / "relay"; }

Result<std::string> relay_node() {
  const std::filesystem::path file = relay_dir() / "node";
  // The stored name is kept across runs because a relay tells its own presence records from others
  // by it. A file that cannot be read, or whose text fails the check, for example through a
  // trailing newline, is replaced with a new name.
  if (Result<std::string> kept = platform::read_file(file); kept && printable_name(*kept)) return *kept;
  if (Status s = platform::create_private_dirs(relay_dir()); !s) return s.error();
  const std::string node = new_message_key().substr(0, 16);
  if (Status s = write_atomic(file, node); !s) return s.error();
  return node;
}

Status write_remote_agents(const RemoteAgents& remote) {
  // An explicit array, so that a list without agents is written as [] and not as null, which
  // read_remote_agents would refuse.
  nlohmann::ordered_json agents = nlohmann::ordered_json::array();
  for (const PresenceRecord& r : remote.agents) agents.push_back(record_doc(r));
  const nlohmann::ordered_json doc = {{"relay_pid", remote.relay_pid}, {"written", remote.written}, {"agents", agents}};
  return write_atomic(remote_agents_file(), doc.dump(2) + "\n");
}

std::optional<RemoteAgents> read_remote_agents() {
  Result<std::string> text = platform::read_file(remote_agents_file());
  if (!text) return std::nullopt;
  const nlohmann::ordered_json doc = parse_json_document(*text);
  if (!doc.is_object() || !doc.contains("relay_pid") || !doc["relay_pid"].is_number_unsigned() ||
      !doc.contains("agents") || !doc["agents"].is_array()) {
    return std::nullopt;
  }
  RemoteAgents remote;
  remote.relay_pid = doc["relay_pid"].get<std::uint32_t>();
  // A missing time is no reason to refuse the list: written then stays 0.
  if (doc.contains("written") && doc["written"].is_number_integer()) remote.written = doc["written"].get<std::int64_t>();
  // A relay that has ended knows nothing any more: its list would name agents that are gone.
  if (!platform::is_process_alive(remote.relay_pid)) return std::nullopt;
  // An entry that fails the checks is skipped and the others are kept.
  for (const auto& item : doc["agents"]) {
    if (std::optional<PresenceRecord> r = record_from(item)) remote.agents.push_back(std::move(*r));
  }
  return remote;
}

}  // namespace lark
