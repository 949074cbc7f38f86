#pragma once
// Presence: which agents listen on which machine. Each relay puts one record per local agent
// into the account's key-value bucket and refreshes it before the bucket's time-to-live runs
// out, so a machine that goes away drops out by itself. A record says only what another
// machine needs to address the agent: its id, the host's name, this machine's relay node and
// since when; never a path or a process id.
//
// The relay also keeps the records of the other machines in <vask home>/relay/remote-agents.json,
// for `lark agents --all`, which needs no connection of its own.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace lark {

struct PresenceRecord {
  std::string id;
  std::string host;
  std::string node;   // the relay that put it: a random name per vask home
  std::string since;  // RFC 3339 in UTC
  friend bool operator==(const PresenceRecord&, const PresenceRecord&) = default;
};

std::string presence_json(const PresenceRecord& record);
// Nothing for a value that is not such a record: not JSON, a field missing or not text, an id
// that check_agent_id refuses, a host or node that is empty, too long or not printable ASCII.
// Another machine wrote it.
std::optional<PresenceRecord> parse_presence(std::string_view value);

// <vask home>/relay: the relay's own files.
std::filesystem::path relay_dir();

// This vask home's relay node name, made once (16 random hex digits) and kept in relay/node.
Result<std::string> relay_node();

// What the running relay knows of the other machines.
struct RemoteAgents {
  std::uint32_t relay_pid = 0;
  std::int64_t written = 0;  // epoch seconds
  std::vector<PresenceRecord> agents;
};

Status write_remote_agents(const RemoteAgents& remote);
// Nothing when there is no file, it does not parse, or its relay no longer runs.
std::optional<RemoteAgents> read_remote_agents();

}  // namespace lark
