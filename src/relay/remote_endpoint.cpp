#include "relay/remote_endpoint.h"

#include <fmt/format.h>

#include "delivery/agent_endpoint.h"
#include "delivery/peer_check.h"
#include "delivery/protocol.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "relay/relay_worker.h"
#include "runtime/output.h"
#include "store/aviary.h"
#include "store/file_ops.h"
#include "store/listener_presence.h"
#include "store/perch_path.h"
#include "store/registry.h"
#include "store/reply_header.h"
#include "store/spool.h"

namespace lark {
namespace {

using Clock = std::chrono::steady_clock;
constexpr platform::Ipv4Endpoint kBindEndpoint{0x7F000001, 0};  // 127.0.0.1:0
constexpr int kBacklog = 1024;
constexpr std::int32_t kWaitMs = 250;

// A listener of this machine registered for the agent: the row is not the relay's to take.
bool taken_by_local_listener(const std::string& agent_id, const std::filesystem::path& aviary) {
  const std::optional<AgentRoute> route = lookup_agent_route(agent_id, aviary);
  const std::optional<std::uint32_t> pid = lookup_agent_pid(agent_id, aviary);
  if (!route || !pid || *pid == platform::current_pid()) return false;
  if (route->wire == Wire::relayed) return false;  // another relay's, or an earlier run's of ours
  return registered_listener_runs(agent_id, *pid, aviary);
}

struct RelayFault {
  std::string text;
};

void queue_here(const std::string& agent_id, SpoolEntry entry) {
  if (Result<std::vector<bool>> q = enqueue_entries(agent_id, {std::move(entry)}); !q) {
    write_stderr(fmt::format("lark relay: lost a message for {}: {}\n", agent_id, q.message()));
  }
}

// One accepted connection of a sender: its frame, published, then its verdict.
void serve_connection(NatsLink& link, const std::string& agent_id, platform::Socket& connection,
                      const AdmissionDecision& decision) {
  Result<std::string> payload = read_frame(connection, Clock::now() + connection_read_limit);
  if (!payload) return;  // a broken frame is its sender's problem, as at a listener
  KeyedPayload keyed = split_message_key(std::move(*payload));
  ReplySplit split = split_reply_header(keyed.text);
  if (decision.admission == Admission::hold) {
    // An unnamed sender that waits can queue the message itself, which only our user can.
    if (keyed.key) {
      platform::reset_connection(connection);
    } else {
      queue_here(agent_id, SpoolEntry{std::move(split.sender), std::move(split.body), std::nullopt, decision.reason});
    }
    return;
  }
  const std::string key = keyed.key.value_or(new_message_key());
  if (Status stored = link.publish(agent_id, key, split.sender, split.body)) {
    if (keyed.key) (void)platform::write_all(connection, std::string_view(&kAcknowledgement, 1), Clock::now());
    return;
  }
  if (keyed.key) {
    platform::reset_connection(connection);  // the sender queues it here, under its key
    return;
  }
  // A sender of the bare protocol has left already: the copy here is the only one.
  queue_here(agent_id, SpoolEntry{std::move(split.sender), std::move(split.body), key, std::nullopt});
}

void serve_waiting(NatsLink& link, const std::string& agent_id, const platform::Socket& listening) {
  std::vector<platform::Socket> accepted;
  while (accepted.size() < max_accepts_per_look) {
    platform::AcceptOutcome outcome = platform::try_accept(listening);
    if (!outcome.socket.valid()) break;
    accepted.push_back(std::move(outcome.socket));
  }
  if (accepted.empty()) return;
  std::vector<const platform::Socket*> sockets;
  for (const platform::Socket& s : accepted) sockets.push_back(&s);
  const std::vector<AdmissionDecision> decisions = admit_connections(listening, sockets, agent_id, PeerTrust{});
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    if (decisions[i].admission == Admission::refuse) continue;  // closed unread
    serve_connection(link, agent_id, accepted[i], decisions[i]);
  }
}

}  // namespace

std::size_t forward_spooled(NatsLink& link, const std::string& agent_id, const std::string& node) {
  if (!path_exists(spool_file(perch_path(agent_id)))) return 0;
  Result<SqliteDb> db = open_agent_spool(agent_id);
  if (!db) return 0;
  std::size_t published = 0;
  try {
    (void)deliver_pending(
        *db, [](const DeliverySummary&) {},
        [&](const PendingMessage& m) {
          // A row without a sender's key still publishes under one name every time it is tried.
          const std::string key = m.key.value_or(fmt::format("spool:{}:{}:{}", node, m.id, m.created_at));
          if (Status s = link.publish(agent_id, key, m.from_id, m.body); !s) throw RelayFault{s.message()};
          ++published;
        });
  } catch (const RelayFault&) {
    // The rest stays queued for the next look; the server's outage is said by whoever met it first.
  }
  return published;
}

std::optional<StandIn> stand_in_for(const std::string& agent_id) {
  const std::filesystem::path aviary = aviary_dir();
  if (taken_by_local_listener(agent_id, aviary)) return std::nullopt;
  Result<platform::Socket> listening = platform::listen_tcp(kBindEndpoint, kBacklog);
  if (!listening) {
    write_stderr(fmt::format("lark relay: cannot listen for {}: {}\n", agent_id, listening.message()));
    return std::nullopt;
  }
  Result<platform::Ipv4Endpoint> bound = platform::local_endpoint(*listening);
  if (!bound) {
    write_stderr(fmt::format("lark relay: cannot listen for {}: {}\n", agent_id, bound.message()));
    return std::nullopt;
  }
  if (Status s = register_agent(agent_id, socket_address_text(*bound), aviary, Wire::relayed); !s) {
    write_stderr(fmt::format("lark relay: cannot register {}: {}\n", agent_id, s.message()));
    return std::nullopt;
  }
  return StandIn{std::move(listening).value()};
}

void run_remote_endpoint(NatsLink& link, const std::string& agent_id, StandIn stand_in,
                         const RemoteEndpointSetup& setup, const std::atomic<bool>& stopping) {
  const platform::Socket& listening = stand_in.listening;
  auto next_spool_look = Clock::now();
  while (!stopping) {
    if (platform::wait_readable(listening, kWaitMs)) serve_waiting(link, agent_id, listening);
    if (Clock::now() >= next_spool_look) {
      (void)forward_spooled(link, agent_id, setup.node);
      next_spool_look = Clock::now() + setup.spool_interval;
    }
  }
  // Only while the row is still ours: a listener that started here meanwhile keeps its own.
  (void)unregister_stale_agent(agent_id, platform::current_pid(), aviary_dir());
  serve_waiting(link, agent_id, listening);  // senders already in the backlog
}

}  // namespace lark
