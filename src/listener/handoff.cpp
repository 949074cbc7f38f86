#include "listener/handoff.h"

#include <algorithm>

#include <fmt/format.h>

#include "delivery/agent_endpoint.h"
#include "runtime/trace.h"
#include "listener/claim.h"
#include "listener/installed_build.h"
#include "store/perch_markers.h"
#include "listener/status_lines.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/spawn.h"

namespace lark {
namespace {

constexpr int kDeferStatus = 2;
constexpr int kBubbleStatus = 42;
constexpr int kFailedStatus = 1;

}  // namespace

std::vector<std::string> build_child_args(std::string_view agent_id, bool live, bool psyche) {
  std::vector<std::string> args{"poll", std::string(agent_id), "listen"};
  if (psyche) {
    args.emplace_back("--psyche");
  } else if (live) {
    args.emplace_back("--live");
  }
  return args;
}

std::vector<std::pair<std::string, std::string>> build_child_environment(std::optional<std::intptr_t> lock_in_child) {
  auto pairs = platform::environment_pairs();
  // Only the handle we pass on may name a lock: one we were given ourselves is not the child's.
  std::erase_if(pairs, [](const auto& pair) { return pair.first == kHandoffLockVariable; });
  std::sort(pairs.begin(), pairs.end());
  pairs.emplace_back("LARK_HANDOFF_CHILD", "1");
  pairs.emplace_back("VASK_TRAMPOLINE_GUARD", "1");
  if (lock_in_child) pairs.emplace_back(kHandoffLockVariable, std::to_string(*lock_in_child));
  return pairs;
}

SuccessorStart successor_start(bool have_console_window) {
  SuccessorStart start;
  start.no_window = !have_console_window;
  return start;
}

RunStep hand_off(const std::filesystem::path& target, const RunValues& run, AgentEndpoint& listener) {
  const std::string& agent_id = run.options.agent_id;
  if (platform::read_env("LARK_UNDER_WRAPPER").state == platform::EnvState::Text) {
    plain_line(fmt::format("HANDOFF_DEFER:{}", agent_id));
    return RunStep::exits(kDeferStatus);
  }
  if (is_handoff_child()) {
    close_endpoint(listener);
    std::error_code ignored;  // a ready file already gone is what we want
    std::filesystem::remove(run.files.ready_file, ignored);
    plain_line(fmt::format("HANDOFF_BUBBLE:{}", agent_id));
    return RunStep::exits(kBubbleStatus);
  }
  const platform::FileLock& claim = *run.listener_lock;
  std::filesystem::path current = target;
  for (;;) {
    status_line(kIconOk, fmt::format("HANDOFF:{} target={}", agent_id, platform::path_to_text_lossy(current)));
    close_endpoint(listener);
    std::error_code ignored;  // repeated on later rounds, harmless
    std::filesystem::remove(run.files.ready_file, ignored);
    platform::SpawnExtras extras;
    extras.inherited_handle = claim.native_handle();
    extras.forward_interrupts = true;
    const SuccessorStart how = successor_start(platform::has_console_window());
    extras.kill_on_close_job = how.kill_on_close_job;
    extras.no_window = how.no_window;
    const Result<int> outcome = platform::spawn_and_wait(
        current, build_child_args(agent_id, run.options.live, run.options.psyche),
        build_child_environment(platform::handle_in_child(claim.native_handle())),
        [] { trace("[SPAWN-DEBUG] breakaway from job refused, starting without it\n"); }, extras);
    if (!outcome) {
      warning_line(fmt::format("HANDOFF_FAILED:{} {}", agent_id, outcome.message()));
      return RunStep::exits(kFailedStatus);
    }
    if (*outcome != kBubbleStatus) return RunStep::exits(*outcome);
    const std::optional<std::filesystem::path> next = installed_lark_if_different();
    if (!next) {
      warning_line(fmt::format("HANDOFF_RESPAWN_RACE:{} handoff_available=None after bubble", agent_id));
      return RunStep::exits(kBubbleStatus);
    }
    status_line(kIconOk, fmt::format("HANDOFF_RESPAWN:{} next={}", agent_id, platform::path_to_text_lossy(*next)));
    current = *next;
  }
}

}  // namespace lark
