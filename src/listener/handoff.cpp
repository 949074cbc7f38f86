/*
 * Passes a running listener over to a different executable, with hand_off choosing the way. Under
 * a wrapper it exits at once; as a successor whose trampoline is still there it closes its
 * endpoint and exits with 42; otherwise it starts the target itself and waits for it in a loop.
 * The listener lock stays held from round to round, and the environment built here tells the
 * successor the lock handle's value and our pid. A successor that exits with 42 sends the loop
 * back to look up the installed path again, while any other status ends our run unchanged.
 */
#include "listener/handoff.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "delivery/agent_endpoint.h"
#include "runtime/trace.h"
#include "listener/claim.h"
#include "listener/installed_build.h"
#include "store/listener_lock.h"
#include "store/perch_markers.h"
#include "store/process_age.h"
#include "listener/status_lines.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/spawn.h"

namespace lark {
namespace {

constexpr int kDeferStatus = 2;
// Shared between builds: a successor of one build returns it and a trampoline of another compares
// against it, so with a changed number an older trampoline would end its run instead of starting
// the next build.
constexpr int kBubbleStatus = 42;
constexpr int kFailedStatus = 1;

// The trampoline named in our environment has ended, or a later process has its pid. A
// trampoline of a build that names none is taken to be there, as before.
bool trampoline_gone() {
  // Unset, empty or malformed text counts as a trampoline that is still there: "12x" stops the
  // parse before its end and a number beyond 32 bits sets ec, so both give false and hand_off
  // bubbles.
  const std::optional<std::string> text = platform::env_text(kHandoffTrampolineVariable);
  std::uint32_t pid = 0;
  if (!text || text->empty()) return false;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), pid);
  if (ec != std::errc() || end != text->data() + text->size()) return false;
  if (!platform::is_process_alive(pid)) return true;
  return !may_be_parent(platform::process_start_time_ns(pid), platform::process_start_time_ns(platform::current_pid()));
}

// The lock to hand on. Where the lock a trampoline handed us ended with it (Windows), the
// perch is claimed afresh first; `lost` when another listener took it meanwhile.
struct Relock {
  std::optional<platform::FileLock> lock;  // nothing: the lock we hold is still good
  bool lost = false;
};

Relock relock_after_trampoline(const RunValues& run, const platform::FileLock& claim) {
  // An empty result tells hand_off to go on with the lock from run. Only an adopted lock that
  // ended with the process it came from has to be claimed again.
  if (!claim.adopted() || platform::inherited_lock_outlives_parent()) return {};
  const std::string& agent_id = run.options.agent_id;
  auto lock = try_claim_listener_at(run.files.lock_file, platform::current_pid());
  // A failed attempt and a lock held elsewhere both end as lost, and hand_off then exits with 1
  // without starting a successor.
  if (!lock || !*lock) {
    warning_line(fmt::format("HANDOFF_FAILED:{} the trampoline has gone and another listener holds the agent",
                             agent_id));
    return {std::nullopt, true};
  }
  return {std::move(*lock), false};
}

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

EnvPairs child_environment_from(EnvPairs ours, const EnvPairs& marks, bool names_ignore_case) {
  auto key = [names_ignore_case](const std::string& name) {
    std::string k = name;
    if (names_ignore_case) {
      // Only ASCII letters are folded, and the direction decides the order: '_' (0x5F) sorts after
      // 'B' (0x42) but before 'b' (0x62), so AB comes before A_B here and would come after it in
      // lower case.
      for (char& c : k) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return k;
  };
  std::set<std::string> taken;
  for (const auto& mark : marks) taken.insert(key(mark.first));
  if (names_ignore_case) {
    std::set<std::string> seen = taken;
    // seen starts with the marks' names, so our entries lose to a mark and later spellings lose to
    // the first: of Path=a followed by PATH=b, both with the key PATH, Path=a stays. The marks are
    // added afterwards, since this pass would erase them.
    std::erase_if(ours, [&](const auto& pair) { return !seen.insert(key(pair.first)).second; });
    ours.insert(ours.end(), marks.begin(), marks.end());
    std::stable_sort(ours.begin(), ours.end(), [&](const auto& a, const auto& b) { return key(a.first) < key(b.first); });
    return ours;
  }
  std::erase_if(ours, [&](const auto& pair) { return taken.count(pair.first) != 0; });
  std::sort(ours.begin(), ours.end());
  ours.insert(ours.end(), marks.begin(), marks.end());
  return ours;
}

std::vector<std::pair<std::string, std::string>> build_child_environment(std::optional<std::intptr_t> lock_in_child) {
  EnvPairs ours = platform::environment_pairs();
  // Only the handle we pass on may name a lock: one we were given ourselves is not the child's.
  std::erase_if(ours, [](const auto& pair) { return pair.first == kHandoffLockVariable; });
  EnvPairs marks{{"LARK_HANDOFF_CHILD", "1"}, {"VASK_TRAMPOLINE_GUARD", "1"}};
  if (lock_in_child) marks.emplace_back(kHandoffLockVariable, std::to_string(*lock_in_child));
  // Set on every call, so a pid we inherited from our own trampoline is always replaced and the
  // successor watches us, its direct parent.
  marks.emplace_back(kHandoffTrampolineVariable, std::to_string(platform::current_pid()));
  return child_environment_from(std::move(ours), marks, platform::environment_names_ignore_case());
}

SuccessorStart successor_start(ConsoleSeen console) {
  SuccessorStart start;
  start.no_window = !console.attached;
  return start;
}

RunStep hand_off(const std::filesystem::path& target, const RunValues& run, AgentEndpoint& listener) {
  const std::string& agent_id = run.options.agent_id;
  // Tested before anything is closed: on this exit hand_off has touched neither the endpoint nor
  // the ready file.
  if (platform::read_env("LARK_UNDER_WRAPPER").state == platform::EnvState::Text) {
    plain_line(fmt::format("HANDOFF_DEFER:{}", agent_id));
    return RunStep::exits(kDeferStatus);
  }
  // Declared outside the branch so that a fresh claim stays held until hand_off returns; held
  // refers to it in every round.
  std::optional<platform::FileLock> relocked;
  if (is_handoff_child()) {
    if (!trampoline_gone()) {
      close_endpoint(listener);
      std::error_code ignored;  // a ready file already gone is what we want
      std::filesystem::remove(run.files.ready_file, ignored);
      plain_line(fmt::format("HANDOFF_BUBBLE:{}", agent_id));
      return RunStep::exits(kBubbleStatus);
    }
    warning_line(fmt::format("HANDOFF_ORPHANED:{} the trampoline has gone; handing off directly", agent_id));
    Relock again = relock_after_trampoline(run, *run.listener_lock);
    if (again.lost) return RunStep::exits(kFailedStatus);
    if (again.lock) relocked.emplace(std::move(*again.lock));
  }
  const platform::FileLock& held = relocked ? *relocked : *run.listener_lock;
  std::filesystem::path current = target;
  for (;;) {
    status_line(kIconOk, fmt::format("HANDOFF:{} target={}", agent_id, platform::path_to_text_lossy(current)));
    close_endpoint(listener);
    std::error_code ignored;  // repeated on later rounds, harmless
    std::filesystem::remove(run.files.ready_file, ignored);
    platform::SpawnExtras extras;
    // The successor needs the handle in two forms: inherited through this field, and as a number
    // in its environment, converted by handle_in_child to the value it has there.
    extras.inherited_handle = held.native_handle();
    extras.forward_interrupts = true;
    const SuccessorStart how = successor_start({platform::console_attached(), platform::has_console_window()});
    extras.kill_on_close_job = how.kill_on_close_job;
    extras.no_window = how.no_window;
    const Result<int> outcome = platform::spawn_and_wait(
        current, build_child_args(agent_id, run.options.live, run.options.psyche),
        build_child_environment(platform::handle_in_child(held.native_handle())),
        [] { trace("[SPAWN-DEBUG] breakaway from job refused, starting without it\n"); }, extras);
    if (!outcome) {
      warning_line(fmt::format("HANDOFF_FAILED:{} {}", agent_id, outcome.message()));
      return RunStep::exits(kFailedStatus);
    }
    if (*outcome != kBubbleStatus) return RunStep::exits(*outcome);
    // The comparison is with our own executable, not with the build that just bubbled. If the
    // installation has gone back to our own build, or its file is missing, nothing comes back and
    // the run ends with 42; otherwise the next round starts the path found.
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
