#pragma once
// The vask home and the tree below it: the shared aviary of perches and the pulses folder.
// The home is resolved from the environment at every call, so a change of VASK_HOME takes
// effect at the next call; only which folders below it have passed their check is kept, per
// process. Thread-safe.
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace lark {

// VASK_HOME when set to non-empty text, else default_vask_home(); created with its parents.
// Fatal: "Failed to create VASK_HOME directory" / "Failed to create vask home directory".
std::filesystem::path vask_home();

// LOCALAPPDATA/vask, else USERPROFILE/AppData/Local/vask; creates nothing. When neither is
// usable, POSIX builds fall back to the user's data folder (XDG_DATA_HOME or
// ~/.local/share, joined with vask); elsewhere it is the fatal error
// "LOCALAPPDATA or USERPROFILE must be set on Windows".
std::filesystem::path default_vask_home();

// vask_home()/aviary and vask_home()/pulses, created if missing.
// Fatal: "Failed to create aviary directory" / "Failed to create pulse directory".
std::filesystem::path aviary_dir();
std::filesystem::path pulse_dir();

// The home and its two folders, resolved (and created) once: for a listener run, which builds
// all its paths from one look at the environment. The fatal errors are those above.
struct HomeDirs {
  std::filesystem::path home;
  std::filesystem::path aviary;
  std::filesystem::path pulses;
};
HomeDirs home_dirs();

// Every folder below the home is checked the first time a process uses it (folders of a perch
// once they exist): a link in its place, another owner, or write access for others that
// cannot be taken away is the fatal error "Refusing an unsafe folder in the vask home", whose
// cause names the folder. Folders of ours that others may write are made private.

// Where vask_home() and aviary_dir() are, neither created nor checked.
std::filesystem::path vask_home_location();
std::filesystem::path aviary_location();

// For commands that only read: vask_home()/name ("aviary", "pulses") when the home and that
// folder exist already (the home checked as vask_home() checks it); nothing, and nothing
// created, when either is missing.
std::optional<std::filesystem::path> existing_home_folder(std::string_view name);

// Perch builders; they create nothing beyond the aviary. Agent ids are joined unchanged once
// require_agent_id (store/agent_id.h) has passed them; a bad id is its fatal error.
std::filesystem::path flat_perch_dir(std::string_view agent_id);
std::filesystem::path nested_perch_dir(std::string_view parent_id, std::string_view agent_id);
std::filesystem::path flat_info_path(std::string_view agent_id);
// The same below an aviary resolved already; they create nothing.
std::filesystem::path flat_perch_dir_in(const std::filesystem::path& aviary, std::string_view agent_id);
std::filesystem::path nested_perch_dir_in(const std::filesystem::path& aviary, std::string_view parent_id,
                                          std::string_view agent_id);

// Deletes the perch's listening markers (ready, poison, .idle-ready, .has-messages; failures
// ignored) and every inbox entry whose extension is exactly "msg". Only a failure to list the
// inbox is reported.
Status reset_perch(const std::filesystem::path& perch);

}  // namespace lark
