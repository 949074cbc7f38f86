#pragma once
// What a waiting listener wakes for besides connections and the clock: the files whose
// appearance, removal or change one of its passes acts on (run_files.h's watched_files). Each
// is watched by name in its folder, so the listener's own markers and database side files
// beside them do not wake it. A file it writes itself among these (the pulse file after
// firing, the spool after a drain, the idle marker around a delivery) wakes it once; that pass
// writes nothing, so it does not wake it again.
#include <memory>
#include <vector>

#include "listener/run_files.h"
#include "platform/change_watch.h"

namespace lark {

// A watch on those files' folders. Folders that do not exist yet are looked for again by
// rearm(); until then the pass's time limit is the listener's only news of them.
std::unique_ptr<platform::ChangeWatch> watch_wake_files(const std::vector<WatchedFiles>& watched);

// The folder of each watched group, for the checks that let a pass skip looking.
void set_watched_folders(UnchangedFiles& unchanged, const std::vector<WatchedFiles>& watched);

}  // namespace lark
