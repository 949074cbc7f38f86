// The Windows build reads nothing here. These readings serve the idle figures of the
// benchmark, which are taken on Linux: under wine, GetProcessTimes, GetProcessMemoryInfo and
// GetProcessIoCounters would describe wine's emulation (with wineserver's share of the work
// left out), not what the listener costs on Windows, and there is no cheap counterpart to
// inotify for files that live a few milliseconds.
#include "kit/proc_stats.h"

namespace lark::platform {

ProcessStats read_process_stats(std::uint32_t) { return {}; }

std::unique_ptr<FolderWatch> watch_folders(const std::vector<std::filesystem::path>&) { return nullptr; }

}  // namespace lark::platform
