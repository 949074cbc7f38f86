#pragma once
// The files of one listener run, built once at its start from one look at the vask home, and
// the list of those a pass acts on, each with the check of a pass that looks at it and the
// names its change watch wakes for. The watch (wake_files.h) and the unchanged-files checks
// (unchanged_files.h) are both made from that one list.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "listener/drop_files.h"
#include "listener/poll_options.h"
#include "listener/unchanged_files.h"

namespace lark {

// Every file of the run below the vask home is named here once: nothing the run does later
// resolves the home again, so a VASK_HOME changed in the process while the run goes on (the
// regression tests set it for their own homes) cannot move one of them.
struct RunFiles {
  std::filesystem::path aviary;
  std::filesystem::path perch;        // the run's perch; below the parent's for a child agent
  std::filesystem::path spool_perch;  // the hint-less perch: the spool and the idle marker
  std::filesystem::path flat_perch;   // the aviary joined with the agent id, whatever the layout
  std::filesystem::path lock_file;    // the listener lock, in the flat perch
  std::filesystem::path ready_file;   // removed: the run ends
  std::filesystem::path info_path;
  std::filesystem::path flat_info_path;  // the flat perch's info.json: project history, busy mark
  std::filesystem::path status_file;
  std::filesystem::path idle_file;   // .idle-ready, written and removed by the host and the run
  std::filesystem::path stop_file;   // .stop in the flat perch: a stop request
  std::filesystem::path pulse_file;  // the agent's alarms
  std::vector<DropFile> drop_files;  // the host's commune and signoff files; none without a working folder
  std::optional<std::filesystem::path> host_plugin_registry;  // names the installed build
};

// Resolves the vask home once (creating the aviary and pulses folders, with their fatal errors)
// and the working folder, and builds every path of the run. A bad agent or parent id is
// require_agent_id's fatal error.
RunFiles run_files(const PollOptions& options);

// Files a pass acts on in one folder: which check looks at them, and the names whose
// creation, removal or change wakes a wait.
struct WatchedFiles {
  FileGroup group;
  std::filesystem::path folder;
  std::vector<std::string> names;
  // Markers whose presence is all a pass looks at are not watched for their writes: the
  // listener writes the idle marker around every delivery.
  platform::EntryChanges changes = platform::EntryChanges::presence_and_writes;
};

// One entry per FileGroup the run has (no drop files without a working folder, no installed
// build without the host's registry file).
std::vector<WatchedFiles> watched_files(const RunFiles& files);

}  // namespace lark
