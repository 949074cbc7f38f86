/*
 * Moves messages from an agent's consumer on the server into its local spool. The loop opens an
 * inbox and takes batches from it; each goes through queue_relayed, whose verdicts tell the inbox
 * how to settle the messages. Malformed ones are sorted out before the spool is written, so a bad
 * message does not hold back the rest of its batch. A failed open or take leads to a pause and a
 * fresh inbox, and stopping is what ends the loop.
 */
#include "relay/local_inbox.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "delivery/protocol.h"
#include "relay/relay_names.h"
#include "relay/relay_worker.h"
#include "runtime/output.h"
#include "store/agent_id.h"
#include "store/spool.h"

namespace lark {
namespace {

// Keys are the senders' 32 hex digits or a stream sequence: short printable text.
constexpr std::size_t kLongestKey = 128;

// Why a message from the server cannot be an agent's message, or nothing.
std::optional<std::string> malformed(const RelayedMessage& m) {
  // A message without a sender is accepted; a sender that is given must be a proper id.
  if (!m.from.empty()) {
    if (Status s = check_agent_id(m.from); !s) return s.message();
  }
  if (!is_valid_utf8(m.body)) return std::string("body is not valid UTF-8");
  if (m.body.size() > max_frame_bytes) return fmt::format("body of {} bytes is too large", m.body.size());
  if (!plain_name(m.key, kLongestKey)) return std::string("unusable message id");
  return std::nullopt;
}

}  // namespace

std::vector<Verdict> queue_relayed(const std::string& agent_id, const std::vector<RelayedMessage>& batch) {
  // Each message starts as done and is changed only by a failure: to dropped when malformed, to
  // later when the spool write fails.
  std::vector<Verdict> verdicts(batch.size(), Verdict::done);
  std::vector<SpoolEntry> entries;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const RelayedMessage& m = batch[i];
    if (std::optional<std::string> why = malformed(m)) {
      write_stderr(fmt::format("lark relay: dropped a message for {}: {}\n", agent_id, *why));
      verdicts[i] = Verdict::dropped;
      continue;
    }
    entries.push_back(SpoolEntry{m.from, m.body, m.key, std::nullopt});
  }
  if (entries.empty()) return verdicts;
  if (const Result<std::vector<bool>> queued = enqueue_entries(agent_id, entries); !queued) {
    write_stderr(fmt::format("lark relay: cannot queue {} message(s) for {}, they come again: {}\n", entries.size(),
                             agent_id, queued.message()));
    for (Verdict& v : verdicts) {
      // Dropped verdicts stand, as another delivery would not mend the message. After a failed
      // write, done, dropped, done becomes later, dropped, later.
      if (v == Verdict::done) v = Verdict::later;
    }
  }
  return verdicts;
}

void run_local_inbox(NatsLink& link, const std::string& agent_id, const std::atomic<bool>& stopping) {
  constexpr std::size_t kBatch = 256;
  // Also bounds how long an idle fetch can delay noticing a stop.
  constexpr std::chrono::milliseconds kFetchWait{500};
  constexpr std::chrono::milliseconds kRetryPause{500};
  std::unique_ptr<AgentInbox> inbox;
  std::string last_error;
  // Writes a text only when it differs from the last one, so a long outage does not print the same
  // line at every retry.
  auto say_once = [&](const std::string& text) {
    if (text == last_error) return;
    last_error = text;
    write_stderr(fmt::format("lark relay: {}: {}\n", agent_id, text));
  };
  while (!stopping) {
    if (!inbox) {
      Result<std::unique_ptr<AgentInbox>> opened = link.open_inbox(agent_id);
      if (!opened) {
        say_once(opened.message());
        sleep_unless(stopping, kRetryPause);
        continue;
      }
      inbox = std::move(opened).value();
    }
    Result<std::size_t> taken = inbox->take(
        kBatch, kFetchWait, [&](const std::vector<RelayedMessage>& batch) { return queue_relayed(agent_id, batch); });
    if (!taken) {
      // After an outage the subscription may be stale: bind to the consumer afresh.
      say_once(taken.message());
      inbox.reset();
      sleep_unless(stopping, kRetryPause);
      continue;
    }
    // After a success the same failure is news again and gets printed.
    last_error.clear();
  }
}

}  // namespace lark
