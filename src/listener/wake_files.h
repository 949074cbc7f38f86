#pragma once
// What a waiting listener wakes for besides connections and the clock: the files whose
// appearance, removal or change one of its passes acts on. Each is watched by name in its
// folder, so the listener's own markers and database side files beside them do not wake it.
// A file it writes itself among these (the pulse file after firing, the spool after a drain,
// the idle marker around a delivery) wakes it once; that pass writes nothing, so it does not
// wake it again.
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/change_watch.h"

namespace lark {

struct WakeFiles {
  std::filesystem::path ready_file;     // removed: the run ends
  std::filesystem::path stop_file;      // created: a stop request
  std::filesystem::path idle_file;      // written or removed by the host: the agent's idle state changed
  std::filesystem::path spool_perch;    // its .has-messages and spool.db: a sender queued a message
  std::filesystem::path pulse_file;     // created or replaced: the alarms changed
  std::vector<std::filesystem::path> drop_files;  // the host's commune and signoff files
  std::optional<std::filesystem::path> host_plugin_registry;  // rewritten: another build may be installed
};

// A watch on those files' folders. Folders that do not exist yet are looked for again by
// rearm(); until then the pass's time limit is the listener's only news of them.
std::unique_ptr<platform::ChangeWatch> watch_wake_files(const WakeFiles& files);

}  // namespace lark
