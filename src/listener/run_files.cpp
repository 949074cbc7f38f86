#include "listener/run_files.h"

#include "listener/installed_build.h"
#include "platform/path_text.h"
#include "store/aviary.h"
#include "store/listener_lock.h"
#include "store/perch_path.h"

namespace lark {
namespace {

std::string name_of(const std::filesystem::path& path) { return platform::path_to_text_lossy(path.filename()); }

WatchedFiles one_file(FileGroup group, const std::filesystem::path& file) {
  return {group, file.parent_path(), {name_of(file)}};
}

// A marker whose being there, as a file, is all a pass asks of it.
WatchedFiles one_marker(FileGroup group, const std::filesystem::path& file) {
  WatchedFiles watched = one_file(group, file);
  watched.changes = platform::EntryChanges::presence;
  return watched;
}

}  // namespace

RunFiles run_files(const PollOptions& options) {
  const std::string& id = options.agent_id;
  const HomeDirs dirs = home_dirs();
  RunFiles files;
  files.aviary = dirs.aviary;
  files.perch = perch_path_in(dirs.aviary, id, options.parent_hint);
  files.spool_perch = perch_path_in(dirs.aviary, id);
  files.flat_perch = flat_perch_dir_in(dirs.aviary, id);
  files.lock_file = listener_lock_file(files.flat_perch);
  files.ready_file = files.perch / "ready";
  files.info_path = files.perch / "info.json";
  files.flat_info_path = files.flat_perch / "info.json";
  files.status_file = files.perch / "status";
  files.idle_file = files.spool_perch / ".idle-ready";
  files.stop_file = files.flat_perch / ".stop";
  files.pulse_file = dirs.pulses / platform::path_from_text(id + ".json");
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (!ec) files.drop_files = drop_file_paths(cwd, id);
  files.host_plugin_registry = host_plugin_registry_file();
  return files;
}

std::vector<WatchedFiles> watched_files(const RunFiles& files) {
  std::vector<WatchedFiles> watched{
      one_marker(FileGroup::ready_file, files.ready_file),
      one_marker(FileGroup::stop_file, files.stop_file),
      // The host marks the agent idle here: a drain of what is queued may be due.
      one_marker(FileGroup::idle_marker, files.idle_file),
      // Every sender touches .has-messages after its commit; spool.db itself for a spool that
      // is created, removed or replaced.
      {FileGroup::spool, files.spool_perch, {".has-messages", "spool.db"}},
      one_file(FileGroup::pulse_file, files.pulse_file),
  };
  if (!files.drop_files.empty()) {
    WatchedFiles drops{FileGroup::drop_files, files.drop_files.front().path.parent_path(), {}};
    for (const DropFile& drop : files.drop_files) drops.names.push_back(name_of(drop.path));
    watched.push_back(std::move(drops));
  }
  if (files.host_plugin_registry) watched.push_back(one_file(FileGroup::installed_build, *files.host_plugin_registry));
  return watched;
}

}  // namespace lark
