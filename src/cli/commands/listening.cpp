#include "cli/commands/listening.h"

#include "platform/path_text.h"
#include "platform/process.h"
#include "store/aviary.h"
#include "store/file_ops.h"
#include "store/perch_path.h"

namespace lark {

Result<std::vector<RegistryRow>> listening_agents() {
  const std::optional<std::filesystem::path> existing = existing_home_folder("aviary");
  if (!existing) return std::vector<RegistryRow>{};  // nobody has listened here yet
  const std::filesystem::path& aviary = *existing;
  Result<std::vector<RegistryRow>> rows = list_registered_agents(aviary);
  if (!rows) return rows;
  std::vector<RegistryRow> alive;
  for (RegistryRow& row : *rows) {
    if (!row.pid) continue;  // a row no listener could have written; left for its owner
    if (platform::is_process_alive(*row.pid)) {
      alive.push_back(std::move(row));
    } else {
      (void)unregister_stale_agent(row.id, *row.pid, aviary);  // a listing still works without it
    }
  }
  return alive;
}

std::optional<RegistryRow> listening_agent(std::string_view agent_id) {
  Result<std::vector<RegistryRow>> rows = listening_agents();
  if (!rows) return std::nullopt;
  for (RegistryRow& row : *rows) {
    if (row.id == agent_id) return std::move(row);
  }
  return std::nullopt;
}

std::string home_text() { return platform::path_to_text_lossy(vask_home_location()); }

Result<std::vector<SpoolMessage>> queued_messages(std::string_view agent_id) {
  if (!path_exists(spool_file(perch_path(agent_id)))) return std::vector<SpoolMessage>{};
  return peek_undelivered(agent_id);
}

}  // namespace lark
