/*
 * Answers who is listening now by weighing the registry rows in the aviary folder with
 * listener_presence, and finds an agent's files without creating them. Both listener queries look
 * for an existing aviary first, then read the rows, then judge those that concern them; a row
 * judged not registered goes to unregister_stale_agent with the pid it named. The path helpers
 * build on one another: existing_spool_file starts from existing_perch, and queued_messages peeks
 * only once existing_spool_file has found something.
 */
#include "cli/commands/listening.h"

#include "platform/path_text.h"
#include "platform/process.h"
#include "store/aviary.h"
#include "store/file_ops.h"
#include "store/listener_lock.h"
#include "store/perch_path.h"

namespace lark {

Result<std::vector<RegistryRow>> listening_agents() {
  const std::optional<std::filesystem::path> existing = existing_home_folder("aviary");
  if (!existing) return std::vector<RegistryRow>{};  // nobody has listened here yet
  const std::filesystem::path& aviary = *existing;
  Result<std::vector<RegistryRow>> rows = list_registered_agents(aviary);
  // An unreadable registry is an error here, whereas agent_listener carries on without a row and
  // still asks listener_presence.
  if (!rows) return rows;
  std::vector<RegistryRow> alive;
  for (RegistryRow& row : *rows) {
    if (!row.pid) continue;  // a row no listener could have written; left for its owner
    if (listener_presence(aviary, row.id, row) == ListenerPresence::registered) {
      alive.push_back(std::move(row));
    } else {
      (void)unregister_stale_agent(row.id, *row.pid, aviary);  // a listing still works without it
    }
  }
  return alive;
}

AgentListener agent_listener(std::string_view agent_id) {
  // Nothing is created to find out: without an aviary nobody has listened here yet.
  const std::optional<std::filesystem::path> aviary = existing_home_folder("aviary");
  if (!aviary) return AgentListener{};
  std::optional<RegistryRow> own_row;
  if (Result<std::vector<RegistryRow>> rows = list_registered_agents(*aviary)) {
    for (RegistryRow& row : *rows) {
      // Should two rows carry the same id, the last one with a pid wins. A row without a pid is
      // passed over, so own_row->pid can be dereferenced below.
      if (row.id == agent_id && row.pid) own_row = std::move(row);
    }
  }
  AgentListener found;
  found.presence = listener_presence(*aviary, agent_id, own_row);
  if (found.presence == ListenerPresence::registered) {
    // The pid is copied before the row is moved out. After the move own_row still counts as
    // holding a value, and the presence test below keeps it from being used again.
    found.pid = own_row->pid;
    found.row = std::move(own_row);
  } else if (found.presence == ListenerPresence::starting) {
    found.pid = listener_lock_holder_at(listener_lock_file(flat_perch_dir_in(*aviary, agent_id)));
  }
  if (found.presence != ListenerPresence::registered && own_row) {
    (void)unregister_stale_agent(agent_id, *own_row->pid, *aviary);  // the answer stands without it
  }
  return found;
}

std::string home_text() { return platform::path_to_text_lossy(vask_home_location()); }

namespace {

std::optional<std::filesystem::path> if_present(std::filesystem::path path) {
  if (!path_exists(path)) return std::nullopt;
  return path;
}

}  // namespace

std::optional<std::filesystem::path> existing_perch(std::string_view agent_id) {
  const std::optional<std::filesystem::path> aviary = existing_home_folder("aviary");
  if (!aviary) return std::nullopt;
  return if_present(perch_path_in(*aviary, agent_id));
}

std::optional<std::filesystem::path> existing_spool_file(std::string_view agent_id) {
  const std::optional<std::filesystem::path> perch = existing_perch(agent_id);
  if (!perch) return std::nullopt;
  return if_present(spool_file(*perch));
}

std::optional<std::filesystem::path> existing_pulse_file(std::string_view agent_id) {
  const std::optional<std::filesystem::path> pulses = existing_home_folder("pulses");
  if (!pulses) return std::nullopt;
  return if_present(*pulses / platform::path_from_text(std::string(agent_id) + ".json"));
}

std::filesystem::path perch_location(std::string_view agent_id) {
  // Built from vask_home_location rather than existing_home_folder, so a path comes back even when
  // the home or the aviary is missing.
  return perch_path_in(vask_home_location() / "aviary", agent_id);
}

Result<std::vector<SpoolMessage>> queued_messages(std::string_view agent_id) {
  if (!existing_spool_file(agent_id)) return std::vector<SpoolMessage>{};
  return peek_undelivered(agent_id);
}

}  // namespace lark
