/*
 * Keeps an agent's idle state as an empty file whose presence alone is the signal, and names the
 * path of its stop marker.
 */
#include "lark/perch_markers.h"

#include "common/aviary.h"
#include "common/file_ops.h"
#include "common/perch_path.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace lark {

std::filesystem::path idle_ready_path(std::string_view agent_id) {
  return perch_path(agent_id) / ".idle-ready";
}

// Built on flat_perch_dir where the idle marker uses perch_path, so don't assume both lie in one
// directory.
std::filesystem::path stop_marker_path(std::string_view agent_id) {
  return flat_perch_dir(agent_id) / ".stop";
}

bool is_idle(std::string_view agent_id) { return path_exists(idle_ready_path(agent_id)); }

void mark_idle(std::string_view agent_id) {
  (void)platform::write_file(idle_ready_path(agent_id), "");  // failure: the agent counts as busy
}

void clear_idle(std::string_view agent_id) {
  std::error_code ignored;  // already absent is the same as cleared
  std::filesystem::remove(idle_ready_path(agent_id), ignored);
}

// Only the variable's state is tested, so its text makes no difference.
bool is_handoff_child() {
  return platform::read_env("LARK_HANDOFF_CHILD").state == platform::EnvState::Text;
}

}  // namespace lark
