#include "store/aviary.h"

#include <mutex>
#include <set>

#include "runtime/fatal.h"
#include "store/agent_id.h"
#include "store/file_ops.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "platform/user_dirs.h"

namespace lark {
namespace {

// Folders below the home that passed platform::check_private_dir in this process. A checked
// folder is ours and private, so only this user can change what is in it: once its parent
// has passed too, it stays safe for the rest of the process, and each is looked at once per
// run or command rather than at every file.
class CheckedFolders {
 public:
  bool contains(const std::filesystem::path& dir) {
    std::lock_guard lock(mutex_);
    return checked_.count(dir.native()) != 0;
  }
  void add(const std::filesystem::path& dir) {
    std::lock_guard lock(mutex_);
    checked_.insert(dir.native());
  }

 private:
  std::mutex mutex_;
  std::set<std::filesystem::path::string_type> checked_;
};

CheckedFolders& checked_folders() {
  static CheckedFolders folders;
  return folders;
}

// A folder another user owns, may write or has linked elsewhere would let them plant or read
// what lark keeps there: it is a fatal error naming it. Ours but open to others: made private.
void require_private_dir(const std::filesystem::path& dir) {
  if (Status s = platform::check_private_dir(dir); !s) {
    raise_fatal("Refusing an unsafe folder in the vask home", s.message());
  }
  checked_folders().add(dir);
}

// Folders, and links in their place, are checked. Something else under the name is left as it
// stands: nothing can be written through it, and the failure surfaces at the first file below.
bool to_check(platform::EntryKind kind) {
  return kind == platform::EntryKind::Directory || kind == platform::EntryKind::Link;
}

// Checks an existing folder once; a missing one is left to whoever creates it, which lark
// does privately below a folder that has passed.
void check_if_present(const std::filesystem::path& dir) {
  if (!checked_folders().contains(dir) && to_check(platform::entry_kind(dir))) require_private_dir(dir);
}

// Creates the folder private when missing (again, if it went away during the run: the home
// it is made in is checked at every call), then checks it.
std::filesystem::path ensure_dir(std::filesystem::path dir, const char* fatal_message) {
  if (platform::entry_kind(dir) == platform::EntryKind::Missing) {
    if (Status s = create_dirs(dir); !s) raise_fatal(fatal_message, s.message());
  }
  check_if_present(dir);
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

namespace {

// Where the home is, from one look at the environment, and what failing to create it is called.
struct HomeChoice {
  std::filesystem::path path;
  const char* create_failure;
};

HomeChoice home_choice() {
  if (auto home = platform::env_text("VASK_HOME"); home && !home->empty()) {
    return {platform::path_from_text(*home), "Failed to create VASK_HOME directory"};
  }
  return {default_vask_home(), "Failed to create vask home directory"};
}

}  // namespace

std::filesystem::path vask_home() {
  const HomeChoice choice = home_choice();
  return ensure_home(choice.path, choice.create_failure);
}

std::filesystem::path vask_home_location() { return home_choice().path; }

std::filesystem::path aviary_location() { return home_choice().path / "aviary"; }

std::optional<std::filesystem::path> existing_home_folder(std::string_view name) {
  const HomeChoice choice = home_choice();
  if (!path_exists(choice.path)) return std::nullopt;
  // The home exists: it is only checked.
  const std::filesystem::path folder = ensure_home(choice.path, choice.create_failure) / platform::path_from_text(std::string(name));
  if (!path_exists(folder)) return std::nullopt;
  check_if_present(folder);
  return folder;
}

namespace {

std::filesystem::path aviary_below(const std::filesystem::path& home) {
  return ensure_dir(home / "aviary", "Failed to create aviary directory");
}

std::filesystem::path pulses_below(const std::filesystem::path& home) {
  return ensure_dir(home / "pulses", "Failed to create pulse directory");
}

}  // namespace

std::filesystem::path aviary_dir() { return aviary_below(vask_home()); }

std::filesystem::path pulse_dir() { return pulses_below(vask_home()); }

HomeDirs home_dirs() {
  HomeDirs dirs;
  dirs.home = vask_home();
  dirs.aviary = aviary_below(dirs.home);
  dirs.pulses = pulses_below(dirs.home);
  return dirs;
}

std::filesystem::path flat_perch_dir(std::string_view agent_id) {
  return flat_perch_dir_in(aviary_dir(), agent_id);
}

std::filesystem::path nested_perch_dir(std::string_view parent_id, std::string_view agent_id) {
  return nested_perch_dir_in(aviary_dir(), parent_id, agent_id);
}

std::filesystem::path flat_perch_dir_in(const std::filesystem::path& aviary, std::string_view agent_id) {
  require_agent_id(agent_id);
  std::filesystem::path perch = aviary / platform::path_from_text(agent_id);
  check_if_present(perch);
  return perch;
}

std::filesystem::path nested_perch_dir_in(const std::filesystem::path& aviary, std::string_view parent_id,
                                          std::string_view agent_id) {
  require_agent_id(parent_id);
  require_agent_id(agent_id);
  const std::filesystem::path parent = aviary / platform::path_from_text(parent_id);
  check_if_present(parent);
  check_if_present(parent / "nested");
  std::filesystem::path perch = parent / "nested" / platform::path_from_text(agent_id);
  check_if_present(perch);
  return perch;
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
