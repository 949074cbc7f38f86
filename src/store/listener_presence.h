#pragma once
// Whether an agent has a listener right now, judged one way by everything that asks: the
// listing, status, stop, and a sender that found nobody at the registered address. A running
// pid proves little, since pids are reused: the process must also have started no later than
// the record naming it was written. Where a lock handed to a successor stays held after its
// trampoline ends (POSIX), a free listener lock means that nobody listens, whatever the
// records say; a held one means a listener, registered yet or still starting.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "store/registry.h"

namespace lark {

enum class ListenerPresence {
  absent,
  starting,    // the perch is held, but no registry row names its holder yet
  registered,  // the registry row's process runs and may have written the row
};

struct PresenceFacts {
  std::optional<bool> lock_held;  // nothing: the lock could not be probed
  bool free_lock_means_absent = false;  // platform::inherited_lock_outlives_parent()
  bool row_owner_runs = false;    // see row_owner_runs()
  bool holder_runs = false;       // the pid the lock file records runs and may have written it
};

ListenerPresence judge_presence(const PresenceFacts& facts);

// The latest instant (nanoseconds since 1970) a registry row's "started" text may stand for:
// it has whole seconds in local time, labelled PST, PDT or PT (then the machine's own offset,
// and of a reading that occurs twice the later instant). Nothing when it does not parse.
std::optional<std::int64_t> started_text_latest_ns(std::string_view started);

// The row's process runs and started no later than the row was written (a row whose time
// cannot be read is judged by its pid alone).
bool row_owner_runs(const RegistryRow& row);

// Whether somebody holds the agent's listener lock (in its flat perch in the aviary) right
// now; nothing when it cannot be told. The probe takes the lock for a moment when it is free,
// which a listener starting in that moment rides out (claim_agent tries again).
std::optional<bool> listener_lock_held(const std::filesystem::path& aviary, std::string_view agent_id);

// The agent's listener as its registry row (if any) and its lock in the aviary show it now.
ListenerPresence listener_presence(const std::filesystem::path& aviary, std::string_view agent_id,
                                   const std::optional<RegistryRow>& row);

// For a sender that reached nobody: whether the agent's row (which names pid) still stands for
// a running listener; false when it is stale and may be removed.
bool registered_listener_runs(std::string_view agent_id, std::uint32_t pid, const std::filesystem::path& aviary);

}  // namespace lark
