#include "relay/relay_run.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "platform/host_name.h"
#include "platform/process.h"
#include "relay/local_inbox.h"
#include "relay/presence.h"
#include "relay/relay_worker.h"
#include "relay/remote_endpoint.h"
#include "runtime/clock.h"
#include "runtime/output.h"
#include "store/aviary.h"
#include "store/listener_presence.h"
#include "store/registry.h"

namespace lark {
namespace {

using Clock = std::chrono::steady_clock;

struct LocalAgent {
  PresenceRecord record;
  std::unique_ptr<RelayWorker> inbox;
};

struct RemoteAgent {
  PresenceRecord record;
  std::unique_ptr<RelayWorker> endpoint;
};

class Relay {
 public:
  Relay(NatsLink& link, const RelayRunOptions& options, std::string node)
      : link_(link), options_(options), node_(std::move(node)), aviary_(aviary_dir()) {}

  void pass() {
    refresh_local();
    refresh_remote();
  }

  // Withdraws everything this relay stood for, so that other machines stop addressing this
  // one at once rather than when the records expire.
  void end() {
    // Each worker may be in a wait of up to half a second: all are told first, then awaited.
    for (auto& [id, agent] : remote_) agent.endpoint->request_stop();
    for (auto& [id, agent] : local_) agent.inbox->request_stop();
    for (auto& [id, agent] : local_) (void)link_.delete_presence(id);
    remote_.clear();
    local_.clear();
    (void)write_remote_agents(RemoteAgents{platform::current_pid(), now_secs(), {}});
  }

 private:
  // Agents whose listener runs on this machine: their rows are not the relay's.
  // Nothing when the registry cannot be read: what was known stays as it is.
  std::optional<std::set<std::string>> listening_here() {
    std::set<std::string> ids;
    Result<std::vector<RegistryRow>> rows = list_registered_agents(aviary_);
    if (!rows) return std::nullopt;
    for (const RegistryRow& row : *rows) {
      if (row.wire == Wire::relayed || !row.pid) continue;
      if (listener_presence(aviary_, row.id, row) == ListenerPresence::registered) ids.insert(row.id);
    }
    return ids;
  }

  void refresh_local() {
    const std::optional<std::set<std::string>> found = listening_here();
    if (!found) return;
    const std::set<std::string>& now_here = *found;
    for (auto it = local_.begin(); it != local_.end();) {
      if (now_here.count(it->first)) {
        ++it;
        continue;
      }
      it->second.inbox->stop();
      (void)link_.delete_presence(it->first);
      it = local_.erase(it);
    }
    const bool heartbeat_due = Clock::now() >= next_heartbeat_;
    for (const std::string& id : now_here) {
      auto [it, fresh] = local_.try_emplace(id);
      if (fresh) {
        it->second.record = PresenceRecord{id, options_.connection.host, node_, utc_stamp()};
        it->second.inbox = std::make_unique<RelayWorker>(
            [this, id](const std::atomic<bool>& stopping) { run_local_inbox(link_, id, stopping); });
        // A remote endpoint for the same id gives way to the listener of this machine.
        if (auto r = remote_.find(id); r != remote_.end()) {
          r->second.endpoint->stop();
          remote_.erase(r);
        }
      }
      if (fresh || heartbeat_due) (void)link_.put_presence(id, presence_json(it->second.record));
    }
    if (heartbeat_due) next_heartbeat_ = Clock::now() + options_.setup.presence_ttl / 3;
  }

  void refresh_remote() {
    Result<std::vector<std::string>> values = link_.presence_values();
    if (!values) return;  // the server is away: what was known stays as it is
    std::map<std::string, PresenceRecord> elsewhere;
    for (const std::string& v : *values) {
      std::optional<PresenceRecord> r = parse_presence(v);
      if (!r || r->node == node_ || local_.count(r->id)) continue;
      elsewhere.try_emplace(r->id, std::move(*r));
    }
    for (auto it = remote_.begin(); it != remote_.end();) {
      if (elsewhere.count(it->first)) {
        ++it;
        continue;
      }
      it->second.endpoint->stop();
      it = remote_.erase(it);
    }
    RemoteAgents listing{platform::current_pid(), now_secs(), {}};
    const RemoteEndpointSetup setup{node_, {}};
    for (auto& [id, record] : elsewhere) {
      auto it = remote_.find(id);
      if (it == remote_.end()) {
        // Registered before it is listed: an agent that `lark agents --all` shows can be sent to.
        std::optional<StandIn> stand_in = stand_in_for(id);
        if (!stand_in) continue;  // a listener of this machine has the id, or no socket: tried again next pass
        auto shared = std::make_shared<StandIn>(std::move(*stand_in));
        it = remote_.try_emplace(id).first;
        it->second.endpoint = std::make_unique<RelayWorker>([this, id, setup, shared](const std::atomic<bool>& stopping) {
          run_remote_endpoint(link_, id, std::move(*shared), setup, stopping);
        });
      }
      it->second.record = record;
      listing.agents.push_back(record);
    }
    if (listing.agents != last_listing_) {
      (void)write_remote_agents(listing);
      last_listing_ = listing.agents;
    }
  }

  NatsLink& link_;
  const RelayRunOptions& options_;
  std::string node_;
  std::filesystem::path aviary_;
  std::map<std::string, LocalAgent> local_;
  std::map<std::string, RemoteAgent> remote_;
  std::optional<std::vector<PresenceRecord>> last_listing_;
  Clock::time_point next_heartbeat_ = Clock::now();
};

}  // namespace

int run_relay(const RelayRunOptions& options, const std::atomic<bool>& stop) {
  RelayRunOptions resolved = options;
  if (resolved.connection.host.empty()) resolved.connection.host = platform::host_name();
  if (Status s = check_relay_options(resolved.connection); !s) {
    write_stderr(fmt::format("lark: error: {}\n", s.message()));
    return 1;
  }
  Result<std::string> node = relay_node();
  if (!node) {
    write_stderr(fmt::format("lark: error: cannot keep the relay's node name: {}\n", node.message()));
    return 1;
  }
  Result<std::unique_ptr<NatsLink>> link = connect_nats(resolved.connection, resolved.setup);
  if (!link) {
    write_stderr(fmt::format("lark: error: {}\n", link.message()));
    return 1;
  }
  write_stderr(fmt::format("RELAY-READY:{} node={} server={}\n", resolved.connection.host, *node,
                           resolved.connection.server));
  Relay relay(**link, resolved, *node);
  while (!stop) {
    relay.pass();
    sleep_unless(stop, resolved.pass_interval);
  }
  relay.end();
  write_stderr("RELAY-STOPPED\n");
  return 0;
}

}  // namespace lark
