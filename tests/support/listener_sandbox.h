#pragma once
// A private world for listener processes: a temporary folder holding the vask home ("vask"),
// a user profile ("profile") and a project folder with its ".claude" folder ("project").
// While the object lives, this process's VASK_HOME and USERPROFILE point into it too, so a test
// sees the files of the listeners it starts.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/child_process.h"
#include "support/test_support.h"

namespace lark::testing {

using EnvOverrides = std::vector<std::pair<std::string, std::optional<std::string>>>;

class ListenerSandbox {
 public:
  explicit ListenerSandbox(std::string_view label);

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return root() / "vask"; }
  std::filesystem::path profile() const { return root() / "profile"; }
  std::filesystem::path project() const { return root() / "project"; }

  // Working directory the project; the sandbox's home and profile (also as HOME); none of the
  // variables that change a listener's role or output; then the extra overrides, in order.
  platform::ChildOptions child_options(const EnvOverrides& extra = {}) const;

  // Starts bin/<program> with child_options(extra); a failure to start throws.
  platform::ChildProcess start(std::string_view program, const std::vector<std::string>& args,
                               const EnvOverrides& extra = {}) const;

  // `lark poll <agent> listen` with the extra flags.
  platform::ChildProcess start_listener(std::string_view agent, const std::vector<std::string>& flags = {},
                                        const EnvOverrides& extra = {}) const;

  // Waits until the agent's registry row names a process that pred accepts; gives its pid.
  template <class Pred>
  static std::optional<std::uint32_t> wait_registered_pid(std::string_view agent, Pred pred,
                                                          std::chrono::milliseconds limit);
  // Waits until the row names this very process (a row an earlier listener left does not count).
  static bool wait_registered(std::string_view agent, std::uint32_t pid, std::chrono::milliseconds limit);

 private:
  TempDir dir_;
  ScopedEnv home_env_;
  ScopedEnv profile_env_;
};

std::optional<std::uint32_t> registered_pid(std::string_view agent);

template <class Pred>
std::optional<std::uint32_t> ListenerSandbox::wait_registered_pid(std::string_view agent, Pred pred,
                                                                  std::chrono::milliseconds limit) {
  std::optional<std::uint32_t> found;
  const bool accepted = eventually(
      [&] {
        found = registered_pid(agent);
        return found && pred(*found);
      },
      limit);
  return accepted ? found : std::nullopt;
}

}  // namespace lark::testing
