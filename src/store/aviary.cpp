#include "store/aviary.h"

#include "runtime/fatal.h"
#include "store/agent_id.h"
#include "store/file_ops.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "platform/user_dirs.h"

namespace lark {
namespace {

// Creates the folder private, or makes an existing one private. Something else that exists
// under the name is returned as it stands: the failure surfaces at the first file below it.
std::filesystem::path ensure_dir(std::filesystem::path dir, const char* fatal_message) {
  if (path_exists(dir)) {
    (void)create_dirs(dir);  // tightening only; a file or foreign folder is left as it is
    return dir;
  }
  if (Status s = create_dirs(dir); !s) raise_fatal(fatal_message, s.message());
  return dir;
}

// Everything below the home is private to the user; a home that someone else owns or may
// write could have its files read, replaced or linked elsewhere, so it is never used.
std::filesystem::path ensure_home(std::filesystem::path home, const char* fatal_message) {
  if (!path_exists(home)) {
    if (Status s = create_dirs(home); !s) raise_fatal(fatal_message, s.message());
  }
  if (Status s = platform::check_home_is_private(home); !s) {
    raise_fatal("Refusing an unsafe vask home",
                s.message() + "; make it yours and private (chmod go-w " + platform::path_to_text_lossy(home) +
                    ") or set VASK_HOME to a folder of your own");
  }
  return home;
}

}  // namespace

std::filesystem::path default_vask_home() {
  if (auto local = platform::env_text("LOCALAPPDATA"); local && !local->empty()) {
    return platform::path_from_text(*local) / "vask";
  }
  const platform::EnvValue profile = platform::read_env("USERPROFILE");
  if (profile.state == platform::EnvState::Text) {
    return platform::path_from_text(profile.text) / "AppData" / "Local" / "vask";
  }
  if (auto data = platform::fallback_data_dir()) return *data / "vask";
  raise_fatal("LOCALAPPDATA or USERPROFILE must be set on Windows",
              profile.state == platform::EnvState::Unset
                  ? "environment variable not found"
                  : "environment variable was not valid unicode");
}

std::filesystem::path vask_home() {
  if (auto home = platform::env_text("VASK_HOME"); home && !home->empty()) {
    return ensure_home(platform::path_from_text(*home), "Failed to create VASK_HOME directory");
  }
  return ensure_home(default_vask_home(), "Failed to create vask home directory");
}

std::filesystem::path vask_home_location() {
  const std::optional<std::string> given = platform::env_text("VASK_HOME");
  return given && !given->empty() ? platform::path_from_text(*given) : default_vask_home();
}

std::optional<std::filesystem::path> existing_home_folder(std::string_view name) {
  if (!path_exists(vask_home_location())) return std::nullopt;
  const std::filesystem::path folder = vask_home() / platform::path_from_text(std::string(name));  // the home exists: only checked
  if (!path_exists(folder)) return std::nullopt;
  return folder;
}

std::filesystem::path aviary_dir() {
  return ensure_dir(vask_home() / "aviary", "Failed to create aviary directory");
}

std::filesystem::path pulse_dir() {
  return ensure_dir(vask_home() / "pulses", "Failed to create pulse directory");
}

std::filesystem::path flat_perch_dir(std::string_view agent_id) {
  require_agent_id(agent_id);
  return aviary_dir() / platform::path_from_text(agent_id);
}

std::filesystem::path nested_perch_dir(std::string_view parent_id, std::string_view agent_id) {
  require_agent_id(parent_id);
  require_agent_id(agent_id);
  return aviary_dir() / platform::path_from_text(parent_id) / "nested" /
         platform::path_from_text(agent_id);
}

std::filesystem::path flat_info_path(std::string_view agent_id) {
  return flat_perch_dir(agent_id) / "info.json";
}

Status reset_perch(const std::filesystem::path& perch) {
  for (const char* marker : {"ready", "poison", ".idle-ready", ".has-messages"}) {
    std::error_code ignored;  // a missing marker is the normal case
    std::filesystem::remove(perch / marker, ignored);
  }
  // A linked inbox leads somewhere else, whose files are not ours to delete.
  if (platform::entry_kind(perch / "inbox") == platform::EntryKind::Link) return {};
  std::error_code ec;
  std::filesystem::directory_iterator it(perch / "inbox", ec);
  if (ec) return make_error(ec.message());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // extension() treats a name that only starts with a dot (".msg") as having none.
    if (it->path().extension() == ".msg") {
      std::error_code ignored;  // a failed delete leaves the file for the next reset
      std::filesystem::remove(it->path(), ignored);
    }
  }
  return {};
}

}  // namespace lark
