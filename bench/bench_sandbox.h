#pragma once
// The private world lark_bench runs listeners in: a vask home, a user profile holding the
// host's plugin registry, and a git project as the listeners' working directory, all below one
// temporary folder. The bench points its own VASK_HOME, USERPROFILE and HOME there too, so the
// library calls it makes (deliver_message, create_alarm, registry look-ups) reach the same files.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "store/aviary.h"
#include "store/file_ops.h"
#include "store/registry.h"
#include "kit/child_process.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/run_capture.h"

namespace lark::bench {

using namespace std::chrono_literals;

inline void write_or_throw(const std::filesystem::path& path, std::string_view bytes) {
  if (Status s = platform::write_file(path, bytes); !s) {
    throw std::runtime_error(fmt::format("cannot write {}: {}", platform::path_to_text_lossy(path), s.message()));
  }
}

// A host plugin registry of about min_bytes: many plugins with the fields such a registry
// carries, and a "vask@tessel" entry whose installPath is an existing folder without a lark
// in it, so a listener reads and checks it on every pass but never hands off.
inline std::string plugin_registry_text(const std::filesystem::path& profile, const std::filesystem::path& vask_dir,
                                        std::size_t min_bytes) {
  const std::string cache = slash_path_text(profile / ".claude" / "plugins" / "cache");
  auto entry = [](std::string path, int n) {
    nlohmann::ordered_json e;
    e["scope"] = "user";
    e["installPath"] = std::move(path);
    e["version"] = fmt::format("{}.{}.{}", 1 + n % 4, n % 10, (n * 7) % 23);
    e["installedAt"] = fmt::format("2025-{:02}-{:02}T{:02}:14:07.512Z", 1 + n % 12, 1 + n % 28, n % 24);
    e["lastUpdated"] = fmt::format("2025-{:02}-{:02}T{:02}:41:55.018Z", 1 + n % 12, 1 + (n + 3) % 28, (n + 5) % 24);
    e["gitCommitSha"] = fmt::format("{:08x}{:08x}{:08x}{:08x}{:08x}", n * 2654435761u, n * 40503u + 17, n * 9176u + 3,
                                    n * 31u + 99, n * 7919u);
    e["isLocal"] = n % 5 == 0;
    return e;
  };
  nlohmann::ordered_json doc;
  doc["version"] = 2;
  nlohmann::ordered_json& plugins = doc["plugins"];
  plugins = nlohmann::ordered_json::object();
  static const char* const kMarkets[] = {"anthropic-tools", "community", "acme-internal", "tessel"};
  static const char* const kNames[] = {"formatter", "linter", "review", "deploy", "docs", "tests", "metrics",
                                       "search", "notes", "issues", "release", "i18n"};
  for (int n = 0; doc.dump(2).size() < min_bytes; ++n) {
    const std::string market = kMarkets[n % 4];
    const std::string name = fmt::format("{}-{}", kNames[n % 12], n / 12);
    const std::string key = name + "@" + market;
    plugins[key] = nlohmann::ordered_json::array({entry(fmt::format("{}/{}/{}/{}", cache, market, name, n), n)});
    if (n == 20) {
      plugins["vask@tessel"] = nlohmann::ordered_json::array({entry(slash_path_text(vask_dir), 1117)});
    }
  }
  return doc.dump(2);
}

class Sandbox {
 public:
  Sandbox(std::filesystem::path lark, std::filesystem::path self) : lark_(std::move(lark)), self_(std::move(self)) {
    root_ = std::filesystem::temp_directory_path() / fmt::format("lark-bench-{}", platform::current_pid());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(project() / ".claude");
    const auto vask_install = profile() / ".claude" / "plugins" / "cache" / "tessel" / "vask" / "1.11.17";
    std::filesystem::create_directories(vask_install);
    write_or_throw(plugin_registry_path(), plugin_registry_text(profile(), vask_install, 20 * 1024));
    // Our own library calls must see the same home; set before any thread starts.
    for (const auto& [name, value] : env_overrides()) {
      if (value) {
        platform::set_env(name, *value);
      } else {
        platform::unset_env(name);
      }
    }
    make_git_project();
    // A registry already exists on any machine where agents have run before.
    (void)lookup_agent_address("nobody", aviary_dir());
  }
  ~Sandbox() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);  // best effort: a folder left in temp is harmless
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  std::filesystem::path home() const { return root_ / "vask"; }
  std::filesystem::path profile() const { return root_ / "profile"; }
  std::filesystem::path project() const { return root_ / "project"; }
  std::filesystem::path plugin_registry_path() const {
    return profile() / ".claude" / "plugins" / "installed_plugins.json";
  }
  const std::filesystem::path& lark() const { return lark_; }
  const std::filesystem::path& self() const { return self_; }
  bool git_project() const { return git_project_; }

  std::vector<std::pair<std::string, std::optional<std::string>>> env_overrides() const {
    const std::string profile_text = platform::path_to_text_lossy(profile());
    return {{"VASK_HOME", platform::path_to_text_lossy(home())},
            {"USERPROFILE", profile_text},
            {"HOME", profile_text},
            {"LOCALAPPDATA", std::nullopt},
            {"LARK_HANDOFF_CHILD", std::nullopt},
            {"LARK_UNDER_WRAPPER", std::nullopt},
            {"LARK_SESSION_ID", std::nullopt},
            {"VASK_TRACE", std::nullopt}};
  }

  // `lark poll <agent> listen <extra...>` in the project folder, output captured.
  platform::ChildProcess start_listener(const std::string& agent, const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args{"poll", agent, "listen"};
    args.insert(args.end(), extra.begin(), extra.end());
    return start(lark_, args);
  }

  // The lark program with any arguments.
  platform::ChildProcess start_lark(const std::vector<std::string>& args) const { return start(lark_, args); }

  // This bench program again, in one of its child roles.
  platform::ChildProcess start_self(const std::vector<std::string>& args) const { return start(self_, args); }

  // True once the agent has a registry row, false when limit passes first.
  // Why a listener just started is of no use to a figure: it did not register in time.
  static std::optional<std::string> registration_failure(const std::string& agent, const platform::ChildProcess& run) {
    if (wait_registered(agent, std::chrono::seconds(20))) return std::nullopt;
    return "listener did not register: " + run.stderr_text();
  }

  static bool wait_registered(const std::string& agent, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (lookup_agent_address(agent, aviary_dir())) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // Ends a listener the way its host does (a stop request), so it unregisters and deletes its
  // ready file; kills it when it does not end in time. The exit status, or nothing if killed.
  static std::optional<int> stop_listener(platform::ChildProcess& run, const std::string& agent) {
    (void)platform::write_file(flat_perch_dir(agent) / ".stop", "");
    if (auto status = run.wait_for_exit(20s)) return status;
    run.kill();
    (void)run.wait_for_exit(5s);
    return std::nullopt;
  }

 private:
  platform::ChildProcess start(const std::filesystem::path& program, const std::vector<std::string>& args) const {
    platform::ChildOptions options;
    options.cwd = project();
    options.env_overrides = env_overrides();
    auto child = platform::ChildProcess::start(program, args, options);
    if (!child) throw std::runtime_error(child.message());
    return std::move(child).value();
  }

  // A work tree with a branch and an origin, as an agent's project has; without git on this
  // system the project is a plain folder and the listener's git calls fail quickly.
  void make_git_project() {
    const std::string dir = platform::path_to_text_lossy(project());
    auto init = platform::run_capture("git", {"init", "-q", dir});
    if (!init || init->exit_code != 0) return;
    auto remote = platform::run_capture("git", {"-C", dir, "remote", "add", "origin",
                                                "https://example.invalid/team/bench-project.git"});
    git_project_ = remote && remote->exit_code == 0;
  }

  std::filesystem::path lark_;
  std::filesystem::path self_;
  std::filesystem::path root_;
  bool git_project_ = false;
};

}  // namespace lark::bench
