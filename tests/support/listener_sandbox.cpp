/*
 * Builds a private folder tree and runs child programs inside it. The constructor points this
 * process's environment at the tree, and child_options gives each child the same folders.
 * start_listener only puts the arguments together and goes through start; wait_registered then
 * polls the registry by way of registered_pid until the child's row appears.
 */
#include "support/listener_sandbox.h"

#include <stdexcept>
#include <thread>

#include "store/aviary.h"
#include "store/registry.h"
#include "platform/path_text.h"

namespace lark::testing {

// Members are initialized in declaration order: dir_ must exist before the variables are pointed
// into it, and they are restored before it is removed.
ListenerSandbox::ListenerSandbox(std::string_view label)
    : dir_(label),
      home_env_("VASK_HOME", platform::path_to_text_lossy(dir_.path() / "vask")),
      profile_env_("USERPROFILE", platform::path_to_text_lossy(dir_.path() / "profile")) {
  // Makes the project folder too, as a missing parent. The vask home gets no folder here.
  std::filesystem::create_directories(project() / ".claude");
  std::filesystem::create_directories(profile());
}

platform::ChildOptions ListenerSandbox::child_options(const EnvOverrides& extra) const {
  platform::ChildOptions options;
  options.cwd = project();
  const std::string profile_text = platform::path_to_text_lossy(profile());
  // An entry with nullopt is a variable the child must not have, even when the shell that runs the
  // tests sets it.
  options.env_overrides = {{"VASK_HOME", platform::path_to_text_lossy(home())},
                           {"USERPROFILE", profile_text},
                           {"HOME", profile_text},
                           {"LOCALAPPDATA", std::nullopt},
                           {"LARK_HANDOFF_CHILD", std::nullopt},
                           {"LARK_HANDOFF_TRAMPOLINE", std::nullopt},
                           {"LARK_UNDER_WRAPPER", std::nullopt},
                           {"VASK_TRACE", std::nullopt}};
  options.env_overrides.insert(options.env_overrides.end(), extra.begin(), extra.end());
  return options;
}

platform::ChildProcess ListenerSandbox::start(std::string_view program, const std::vector<std::string>& args,
                                              const EnvOverrides& extra) const {
  auto child = platform::ChildProcess::start(program_path(program), args, child_options(extra));
  if (!child) throw std::runtime_error(std::string(program) + ": " + child.message());
  return std::move(child).value();
}

platform::ChildProcess ListenerSandbox::start_listener(std::string_view agent, const std::vector<std::string>& flags,
                                                       const EnvOverrides& extra) const {
  // For agent "a1" and the flags {"-x"} the command is: lark poll a1 listen -x.
  std::vector<std::string> args{"poll", std::string(agent), "listen"};
  args.insert(args.end(), flags.begin(), flags.end());
  return start("lark", args, extra);
}

bool ListenerSandbox::wait_registered(std::string_view agent, std::uint32_t pid, std::chrono::milliseconds limit) {
  // A row with another pid counts as no row yet, so the wait goes on, and gives false at the
  // limit.
  return wait_registered_pid(agent, [&](std::uint32_t found) { return found == pid; }, limit).has_value();
}

std::optional<std::uint32_t> registered_pid(std::string_view agent) {
  return lookup_agent_pid(agent, aviary_dir());
}

}  // namespace lark::testing
