/*
 * Keeps small signals between processes as files in an agent's perch: idle, stop requested and
 * ready. The forms taking an agent id resolve the path and call the _at forms, so a loop can
 * resolve it once and reuse it. State lives only on disk, so each check sees what another process
 * last did.
 */
#include "store/perch_markers.h"

#include "store/aviary.h"
#include "store/file_ops.h"
#include "store/perch_path.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace lark {

std::filesystem::path idle_ready_path(std::string_view agent_id) {
  return perch_path(agent_id) / ".idle-ready";
}

std::filesystem::path stop_marker_path(std::string_view agent_id) {
  return flat_perch_dir(agent_id) / ".stop";
}

bool is_idle(std::string_view agent_id) { return is_idle_at(idle_ready_path(agent_id)); }
void mark_idle(std::string_view agent_id) { (void)mark_idle_at(idle_ready_path(agent_id)); }
void clear_idle(std::string_view agent_id) { clear_idle_at(idle_ready_path(agent_id)); }

bool is_idle_at(const std::filesystem::path& idle_file) { return path_exists(idle_file); }

bool mark_idle_at(const std::filesystem::path& idle_file) {
  // The content stays empty because is_idle_at tests only whether the path exists.
  return platform::write_file(idle_file, "").ok();  // failure: the agent counts as busy
}

void clear_idle_at(const std::filesystem::path& idle_file) {
  // Passing an error code also keeps remove from throwing on a file system failure.
  std::error_code ignored;  // already absent is the same as cleared
  std::filesystem::remove(idle_file, ignored);
}

bool stop_requested_at(const std::filesystem::path& stop_file) {
  return platform::entry_kind(stop_file) == platform::EntryKind::File;
}

bool ready_file_present(const std::filesystem::path& ready_file) {
  return platform::entry_kind(ready_file) == platform::EntryKind::File;
}

void clear_ready_path(const std::filesystem::path& ready_file) {
  std::error_code ec;  // absent is the normal case
  std::filesystem::remove(ready_file, ec);  // never follows a link: removes the link itself
  // The removal above already took a file, a link or an empty folder; a folder still here could
  // not be removed, typically because it has contents.
  if (platform::entry_kind(ready_file) != platform::EntryKind::Directory) return;
  std::filesystem::path aside = ready_file;
  // With pid 4711 the folder "ready" becomes "ready.displaced-4711" beside its old place.
  aside += ".displaced-" + std::to_string(platform::current_pid());
  std::filesystem::rename(ready_file, aside, ec);  // failing that, creating the file reports it
}

bool is_handoff_child() {
  return platform::read_env("LARK_HANDOFF_CHILD").state == platform::EnvState::Text;
}

}  // namespace lark
