#include "listener/claim.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "runtime/fatal.h"
#include "runtime/trace.h"
#include "store/info_record.h"
#include "store/listener_lock.h"
#include "store/perch_markers.h"
#include "store/process_age.h"
#include "listener/status_lines.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace lark {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRetryPause = std::chrono::milliseconds(20);

std::optional<std::intptr_t> inherited_lock_handle() {
  if (!is_handoff_child()) return std::nullopt;
  const std::optional<std::string> text = platform::env_text(kHandoffLockVariable);
  if (!text || text->empty()) return std::nullopt;
  std::intptr_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

std::optional<platform::FileLock> try_claim_once(const ClaimRequest& request) {
  auto lock = try_claim_listener_at(request.lock_file, request.own_pid);
  if (!lock) raise_fatal("Failed to lock perch", lock.message());
  return std::move(lock).value();
}

// A command that asks whether anybody listens (status, stop, a sender) takes a free lock for a
// moment: a start that meets such a probe tries again before it counts the lock as another's.
std::optional<platform::FileLock> try_claim(const ClaimRequest& request) {
  for (int attempt = 0;; ++attempt) {
    if (auto lock = try_claim_once(request)) return lock;
    if (attempt == 3) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The holder writes its pid right after taking the lock; a start that came in between waits a
// moment for it before falling back on what info.json says. That pid is named only while its
// process may have written the record: a later process that reused the number is not it.
std::optional<std::uint32_t> holder_pid(const ClaimRequest& request) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (auto pid = listener_lock_holder_at(request.lock_file)) return pid;
    std::this_thread::sleep_for(kRetryPause);
  }
  const std::optional<std::uint32_t> recorded = read_listener_pid(request.perch);
  const std::optional<std::int64_t> written = platform::modification_time_ns(request.perch / "info.json");
  if (recorded && written && record_owner_alive(*recorded, *written)) return recorded;
  return std::nullopt;
}

void report_duplicate(const ClaimRequest& request) {
  const std::optional<std::uint32_t> holder = holder_pid(request);
  const std::string pid = holder ? std::to_string(*holder) : std::string("unknown");
  // Says what to do next; a forced start has already asked the holder to stop.
  const std::string next = request.force ? fmt::format("it did not stop in time; try 'lark stop {}'", request.agent_id)
                                         : fmt::format("stop it with 'lark stop {}' or start with --force",
                                                       request.agent_id);
  warning_line(fmt::format("DUPLICATE:{} already has an active listener (pid {}); {}", request.agent_id, pid, next));
}

void remove_ignoring(const std::filesystem::path& path) {
  std::error_code ignored;  // already gone is as good as removed
  std::filesystem::remove(path, ignored);
}

// Asks the holder to stop and waits for its lock. The request is withdrawn when the wait runs
// out, so a holder that was merely slow keeps running rather than leaving the agent without
// any listener.
std::optional<platform::FileLock> take_over(const ClaimRequest& request) {
  const std::filesystem::path& stop = request.stop_file;
  (void)platform::write_file(stop, "");
  const auto until = Clock::now() + request.force_wait;
  for (;;) {
    if (auto lock = try_claim_once(request)) {
      // The holder removes the request when it sees it; one left over (the holder ended some
      // other way) would stop us on our first pass.
      remove_ignoring(stop);
      return lock;
    }
    if (Clock::now() >= until) break;
    std::this_thread::sleep_for(kRetryPause);
  }
  remove_ignoring(stop);
  return std::nullopt;
}

// A request older than our claim was meant for an earlier listener that ended some other way
// (killed after a stop that gave up, or a --no-wait request to one that was ending anyway).
void discard_stale_stop_request(const ClaimRequest& request) {
  const std::filesystem::path& stop = request.stop_file;
  const std::optional<std::int64_t> claimed = platform::modification_time_ns(request.lock_file);
  if (stop_request_predates_claim(platform::modification_time_ns(stop), claimed)) remove_ignoring(stop);
}

}  // namespace

bool stop_request_predates_claim(std::optional<std::int64_t> request_ns, std::optional<std::int64_t> claim_ns) {
  return request_ns && claim_ns && *request_ns < *claim_ns;
}

std::chrono::milliseconds force_wait_for(std::uint64_t poll_interval_ms) {
  const std::uint64_t twice = std::min<std::uint64_t>(poll_interval_ms, 60'000) * 2;
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(twice, 5'000, 60'000));
}

std::optional<platform::FileLock> claim_agent(const ClaimRequest& request) {
  if (const std::optional<std::intptr_t> handle = inherited_lock_handle()) {
    auto adopted = adopt_listener_lock_at(request.lock_file, *handle);
    if (adopted) {
      (void)adopted->write_content(std::to_string(request.own_pid));  // only the report reads it
      return std::move(adopted).value();
    }
    // Started as a successor but not under our trampoline's lock: claim like any listener.
    trace(fmt::format("[POLL-DEBUG] inherited lock refused: {}\n", adopted.message()));
  }
  if (auto lock = try_claim(request)) {
    discard_stale_stop_request(request);
    return lock;
  }
  if (request.force) {
    if (auto lock = take_over(request)) return lock;
  }
  report_duplicate(request);
  return std::nullopt;
}

}  // namespace lark
