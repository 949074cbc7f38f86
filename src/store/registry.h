#pragma once
// The agent registry: the SQLite file ".registry" in the aviary, shared by every listener and
// sender of one vask home, mapping an agent id to its listener's loopback address, process id
// and registration time. Any thread or process may call at any time; no lock of ours is taken.
// Writes open their own connection and close it again; lookups share one kept connection per
// process (LookupBatch below), and a listener holds one for the removal of its own row
// (RegistryHold), both only as the store policy (store/store_policy.h) allows.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/sqlite_db.h"

namespace lark {

// aviary/.registry, the file the operations below use.
std::filesystem::path registry_path(const std::filesystem::path& aviary);

// Opens (creating if missing) the registry with its settings and the agents table; any
// failure is SQLite's error and leaves no connection open. The caller has created the aviary.
Result<SqliteDb> open_registry(const std::filesystem::path& aviary);

// What a registered listener does once it has a frame. `plain`: it closes the connection, as
// every build has; rows of other builds read as plain. `acknowledged`: it takes a frame that
// carries a message key (delivery/protocol.h), answers with one byte once the message is
// printed or safe in its spool, and only then closes. `relayed`: the relay of this machine
// stands in for an agent that listens on another machine; it answers as `acknowledged` does
// once the message is stored on the far side's server. Such a row holds no perch lock: it
// counts while the relay's process runs.
enum class Wire : std::int64_t { plain = 1, acknowledged = 2, relayed = 3 };

// Creates or wholly replaces the agent's row: this address, the calling process's id,
// started_stamp() now and the wire. An id that check_agent_id refuses is its error.
Status register_agent(std::string_view agent_id, std::string_view address,
                      const std::filesystem::path& aviary, Wire wire = Wire::plain);

// The registered address text, or nothing: no row, or any failure on the way.
std::optional<std::string> lookup_agent_address(std::string_view agent_id,
                                                const std::filesystem::path& aviary);

// The registered address text and wire, or nothing, as lookup_agent_address.
struct AgentRoute {
  std::string address;
  Wire wire = Wire::plain;
};
std::optional<AgentRoute> lookup_agent_route(std::string_view agent_id, const std::filesystem::path& aviary);

// The registered process id, or nothing: no row, a value that is not an integer from 0 to
// 4294967295, or any failure on the way.
std::optional<std::uint32_t> lookup_agent_pid(std::string_view agent_id,
                                              const std::filesystem::path& aviary);

// The registered "started" text, or nothing: no row, or any failure on the way.
std::optional<std::string> lookup_agent_started(std::string_view agent_id, const std::filesystem::path& aviary);

// The lookups of a process share one kept connection. Under StorePolicy::open_per_call
// (Windows, where an open file blocks removal) it is closed after each lookup, so that the
// aviary stays removable, unless a LookupBatch is alive: then it stays open until the last
// batch ends. For the few lookups of
// one delivery, made within milliseconds. Thread-safe.
class LookupBatch {
 public:
  LookupBatch();
  ~LookupBatch();
  LookupBatch(const LookupBatch&) = delete;
  LookupBatch& operator=(const LookupBatch&) = delete;
};

// One row of the registry as stored. A pid that is not an integer from 0 to 4294967295, or a
// column that is not text, reads as nothing / empty text.
struct RegistryRow {
  std::string id;
  std::string address;
  std::optional<std::uint32_t> pid;
  std::string started;
  Wire wire = Wire::plain;
};

// Every row, ordered by id; no rows when the registry file does not exist (nothing is created
// then). Errors are SQLite's.
Result<std::vector<RegistryRow>> list_registered_agents(const std::filesystem::path& aviary);

// Deletes the agent's row; an id without a row succeeds.
Status unregister_agent(std::string_view agent_id, const std::filesystem::path& aviary);

// A listener's hold on the registry for the removal of its own row on the way out, which a stop
// request waits for: through the held connection that removal opens nothing and waits for no
// disk flush (it leaves its frame in the WAL, as unregister_agent does). Under
// StorePolicy::open_per_call nothing is held, and the removal is unregister_agent's. A registry file
// removed or replaced since the hold was taken is not written through it either. The held
// connection is closed after that one use. Not copyable; one thread at a time.
class RegistryHold {
 public:
  static RegistryHold take(const std::filesystem::path& aviary);
  RegistryHold(RegistryHold&&) noexcept = default;
  RegistryHold& operator=(RegistryHold&& other) noexcept;
  Status unregister(std::string_view agent_id);

 private:
  RegistryHold() = default;
  std::filesystem::path aviary_;
  std::optional<SqliteDb> db_;
  std::optional<std::uint64_t> file_id_;
};

// Removes the agent's row only while it still names the given process: the pid is looked up
// again and the row deleted inside one write transaction, so a listener that registered
// afresh after the caller's own lookup keeps its row. Succeeds when there is nothing to do.
Status unregister_stale_agent(std::string_view agent_id, std::uint32_t pid,
                              const std::filesystem::path& aviary);

}  // namespace lark
