#include "cli/commands/listening.h"

#include "store/aviary.h"
#include "store/listener_lock.h"

namespace lark {

Result<std::vector<RegistryRow>> listening_agents() {
  const std::filesystem::path aviary = aviary_dir();
  Result<std::vector<RegistryRow>> rows = list_registered_agents(aviary);
  if (!rows) return rows;
  std::vector<RegistryRow> alive;
  for (RegistryRow& row : *rows) {
    if (!row.pid) continue;  // a row no listener could have written; left for its owner
    if (listener_presence(row.id, row) == ListenerPresence::registered) {
      alive.push_back(std::move(row));
    } else {
      (void)unregister_stale_agent(row.id, *row.pid, aviary);  // a listing still works without it
    }
  }
  return alive;
}

AgentListener agent_listener(std::string_view agent_id) {
  std::optional<RegistryRow> own_row;
  if (Result<std::vector<RegistryRow>> rows = list_registered_agents(aviary_dir())) {
    for (RegistryRow& row : *rows) {
      if (row.id == agent_id && row.pid) own_row = std::move(row);
    }
  }
  AgentListener found;
  found.presence = listener_presence(agent_id, own_row);
  if (found.presence == ListenerPresence::registered) {
    found.pid = own_row->pid;
    found.row = std::move(own_row);
  } else if (found.presence == ListenerPresence::starting) {
    found.pid = listener_lock_holder(agent_id);
  }
  if (found.presence != ListenerPresence::registered && own_row) {
    (void)unregister_stale_agent(agent_id, *own_row->pid, aviary_dir());  // the answer stands without it
  }
  return found;
}

}  // namespace lark
