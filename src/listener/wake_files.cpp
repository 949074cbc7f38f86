#include "listener/wake_files.h"

#include "platform/path_text.h"

namespace lark {
namespace {

std::string name_of(const std::filesystem::path& path) {
  return platform::path_to_text_lossy(path.filename());
}

}  // namespace

std::unique_ptr<platform::ChangeWatch> watch_wake_files(const WakeFiles& files) {
  auto watch = std::make_unique<platform::ChangeWatch>();
  watch->add(files.ready_file.parent_path(), {name_of(files.ready_file)});
  watch->add(files.stop_file.parent_path(), {name_of(files.stop_file)});
  // The host marks the agent idle here: a drain of what is queued may be due.
  watch->add(files.idle_file.parent_path(), {name_of(files.idle_file)});
  // Every sender touches .has-messages after its commit; spool.db itself for a spool that is
  // created, removed or replaced.
  watch->add(files.spool_perch, {".has-messages", "spool.db"});
  watch->add(files.pulse_file.parent_path(), {name_of(files.pulse_file)});
  for (const std::filesystem::path& drop : files.drop_files) watch->add(drop.parent_path(), {name_of(drop)});
  if (files.host_plugin_registry) {
    watch->add(files.host_plugin_registry->parent_path(), {name_of(*files.host_plugin_registry)});
  }
  return watch;
}

}  // namespace lark
