#pragma once
// The relay's one connection to its NATS server, through Debian's nats.c: the account's
// message stream, the presence bucket, publishing with a message id, and one durable consumer
// per local agent. nats.c stays behind this file. The connection reconnects by itself; while it
// is away, publishing and fetching fail and the callers try again.
//
// Thread-safe: nats.c's connection and JetStream context may be used from any thread; one
// AgentInbox belongs to one thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "relay/relay_options.h"

namespace lark {

struct NatsSetup {
  std::chrono::seconds presence_ttl{30};      // records vanish this long after their last refresh
  std::chrono::milliseconds publish_wait{3000};  // below a sender's wait for its verdict
  std::chrono::minutes duplicate_window{20};  // a publish repeated within it is stored once
  std::chrono::hours keep_for{24 * 14};       // what nobody consumed is dropped after this
};

// One message from the stream.
struct RelayedMessage {
  std::string key;   // the sender's message key, or one made from the stream sequence
  std::string from;  // the sender's agent id, as its header says (unchecked)
  std::string body;
  std::uint64_t deliveries = 1;
};

// What the consumer should do with a message once the handler has seen it.
enum class Verdict {
  done,     // acknowledged: it is safe here (or was already)
  later,    // not acknowledged: it comes again after the consumer's wait
  dropped,  // it can never be delivered (malformed): never again
};

// One verdict per message, in order.
using BatchHandler = std::function<std::vector<Verdict>(const std::vector<RelayedMessage>& batch)>;

class AgentInbox {
 public:
  virtual ~AgentInbox() = default;
  // Waits up to `wait` for messages and hands what came, in stream order, to the handler as
  // one batch, so that one commit keeps them all. Gives how many were done or dropped; an
  // error when the server cannot be asked.
  virtual Result<std::size_t> take(std::size_t most, std::chrono::milliseconds wait, const BatchHandler& handler) = 0;
};

class NatsLink {
 public:
  virtual ~NatsLink() = default;
  // Stores the message in the account's stream under the key, waiting for the server's
  // acknowledgement; a key stored already (within the duplicate window) counts as stored.
  virtual Status publish(std::string_view agent_id, std::string_view key, std::string_view from,
                         std::string_view body) = 0;
  virtual Status put_presence(const std::string& agent_id, const std::string& value) = 0;
  virtual Status delete_presence(const std::string& agent_id) = 0;
  // Every current presence value.
  virtual Result<std::vector<std::string>> presence_values() = 0;
  // The agent's durable consumer, made when missing.
  virtual Result<std::unique_ptr<AgentInbox>> open_inbox(const std::string& agent_id) = 0;
  virtual bool connected() const = 0;
};

// Connects (one attempt; a refused login or an unreachable server is the error), and makes the
// stream and the presence bucket when missing.
Result<std::unique_ptr<NatsLink>> connect_nats(const RelayOptions& options, const NatsSetup& setup);

}  // namespace lark
