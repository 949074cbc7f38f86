#include "delivery/agent_endpoint.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <thread>

#include "store/aviary.h"
#include "store/file_ops.h"
#include "store/perch_path.h"
#include "delivery/known_listeners.h"
#include "delivery/protocol.h"
#include "platform/file_lock.h"
#include "store/listener_lock.h"
#include "store/registry.h"
#include "store/spool.h"
#include "platform/process.h"
#include "kit/child_process.h"
#include "platform/path_text.h"
#include "platform/change_watch.h"
#include "platform/socket.h"
#include "support/endpoint_receive.h"
#include "support/test_support.h"

namespace lark {
namespace {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kInfo =
    R"({"lark_id":"a1","started":"2025-01-02 03:04:05 PT","mode":"msg","pid":4242,)"
    R"("session_id":"s-1","state":"listener"})";

AgentEndpoint start(std::string_view agent_id, std::chrono::milliseconds poll = 200ms) {
  Result<AgentEndpoint> listener = start_agent_endpoint(agent_id, poll);
  if (!listener) throw std::runtime_error(listener.message());
  return std::move(listener).value();
}

// A raw peer connection to the listener, for peers that misbehave.
platform::Socket connect_to(const AgentEndpoint& listener) {
  const auto endpoint = parse_socket_address(listener.address());
  if (!endpoint) throw std::runtime_error("bad address " + listener.address());
  Result<platform::Socket> s = platform::connect_tcp(*endpoint, steady_clock::now() + 2s);
  if (!s) throw std::runtime_error(s.message());
  return std::move(s).value();
}

// deliver_message waits for the listener to close the connection (so the listener can name
// its owner), so a test that is itself the listener sends from a thread of its own.
class BackgroundDelivery {
 public:
  BackgroundDelivery(std::string to, std::string from, std::string body)
      : thread_([=, this] { delivered_ = deliver_message(to, from, body).ok(); }) {}
  // Every background delivery in these tests goes to a live listener that reads it.
  ~BackgroundDelivery() {
    thread_.join();
    EXPECT_TRUE(delivered_) << "deliver_message reported a failure";
  }
  BackgroundDelivery(const BackgroundDelivery&) = delete;
  BackgroundDelivery& operator=(const BackgroundDelivery&) = delete;

 private:
  bool delivered_ = false;
  std::thread thread_;
};

void send_raw(platform::Socket& peer, std::string_view wire) {
  ASSERT_TRUE(platform::write_all(peer, wire, steady_clock::now() + 2s).ok());
}

// A loopback port on which nothing listens (bound once, then released).
std::string closed_port_address() {
  Result<platform::Socket> s = platform::listen_tcp({0x7F000001, 0}, 1);
  if (!s) throw std::runtime_error(s.message());
  const auto bound = platform::local_endpoint(*s);
  if (!bound) throw std::runtime_error(bound.message());
  return socket_address_text(*bound);
}

// The process id of a helper child that has ended. The child object still holds the process
// (its handle, on Windows) while the pid is checked, as a parent that has not cleaned up would.
struct ExitedChild {
  std::optional<platform::ChildProcess> process;
  std::uint32_t pid = 0;
};

ExitedChild exited_child(const testing::TempDir& dir) {
  Result<platform::ChildProcess> child = platform::ChildProcess::start(
      testing::program_path("write_own_pid"), {platform::path_to_text_lossy(dir / "child.pid")});
  if (!child) throw std::runtime_error(child.message());
  if (child->wait_for_exit(20s) != 0) throw std::runtime_error("helper child failed");
  ExitedChild exited;
  exited.pid = child->pid();
  if (testing::read_text(dir / "child.pid") != std::to_string(exited.pid)) {
    throw std::runtime_error("the helper reported another pid than the one started");
  }
  exited.process.emplace(std::move(child).value());
  return exited;
}

using testing::receive_acknowledged;
using testing::receive_by;
using testing::receive_one;

std::vector<SpoolMessage> spooled(std::string_view agent_id) {
  Result<std::vector<SpoolMessage>> messages = peek_undelivered(agent_id);
  if (!messages) throw std::runtime_error(messages.message());
  return std::move(messages).value();
}

TEST(AgentEndpoint, StartRegistersTheBoundLoopbackAddressAndOurPid) {
  testing::TempHome home;
  AgentEndpoint listener = start("a1", 250ms);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(listener.address(), m, std::regex(R"(127\.0\.0\.1:(\d+))")))
      << listener.address();
  EXPECT_NE(m[1].str(), "0");
  EXPECT_EQ(lookup_agent_address("a1", aviary_dir()), listener.address());
  EXPECT_EQ(lookup_agent_pid("a1", aviary_dir()), platform::current_pid());
  EXPECT_EQ(listener.poll_interval_ms(), 250u);
  EXPECT_EQ(listener.info_path(), flat_info_path("a1"));
  EXPECT_FALSE(listener.closed());
}

TEST(AgentEndpoint, StartFailsWithTheRegistryError) {
  testing::TempHome home;
  // A directory where the registry file should be: SQLite cannot open it.
  ASSERT_TRUE(create_dirs(aviary_dir() / ".registry").ok());
  Result<AgentEndpoint> listener = start_agent_endpoint("a1", 200ms);
  ASSERT_FALSE(listener.ok());
  EXPECT_EQ(listener.message().rfind("Failed to register address: ", 0), 0u) << listener.message();
}

TEST(AgentEndpoint, ReceivesWhatDeliverMessageSendsAndLeavesTheSpoolAlone) {
  testing::TempHome home;
  AgentEndpoint listener = start("a1");
  {
    BackgroundDelivery sent("a1", "s1", "hello");
    EXPECT_EQ(receive_by(listener, steady_clock::now() + 5s), "__REPLY_TO__:s1\nhello\n");
  }
  {
    BackgroundDelivery sent("a1", "", "hi\n\n");
    EXPECT_EQ(receive_by(listener, steady_clock::now() + 5s), "hi\n\n\n");
  }
  EXPECT_FALSE(std::filesystem::exists(spool_file(perch_path("a1"))));
}

TEST(AgentEndpoint, APassedDeadlineStillTakesAWaitingMessage) {
  testing::TempHome home;
  AgentEndpoint listener = start("a1", 10s);
  platform::Socket peer = connect_to(listener);
  send_raw(peer, frame_length_prefix(3) + "hi\n");
  ASSERT_TRUE(platform::wait_readable(listener.socket(), 5000)) << "the connection never arrived";
  const auto start_time = steady_clock::now();
  EXPECT_EQ(receive_one(listener, start_time - 1s), "hi\n");
  EXPECT_LT(steady_clock::now() - start_time, 5s);
  peer.close();
}

TEST(AgentEndpoint, OneQuietCallReturnsWithinAboutOneWaitSlice) {
  struct Case {
    const char* name;
    std::chrono::milliseconds poll;
    std::chrono::milliseconds deadline;
  };
  const Case cases[] = {{"poll interval shorter than the deadline", 500ms, 10s},
                        {"deadline shorter than the poll interval", 30s, 100ms}};
  testing::TempHome home;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentEndpoint listener = start("a1", c.poll);
    const auto start_time = steady_clock::now();
    EXPECT_EQ(receive_one(listener, start_time + c.deadline), std::nullopt);
    EXPECT_LT(steady_clock::now() - start_time, 3s);
  }
}

// A peer that breaks its frame (or never finishes it) yields nothing and holds up nobody: the
// honest message sent after it comes first, and the bad connection is dropped by its limit.
TEST(AgentEndpoint, ABrokenOrSilentPeerDoesNotHoldTheListener) {
  struct Case {
    const char* name;
    std::string wire;
    bool stall;  // keep the connection open after the bytes
  };
  const Case cases[] = {
      {"closed after two bytes of the length", std::string(2, '\0'), false},
      {"two bytes, then silence", std::string(2, '\0'), true},
      {"nothing at all", "", true},
      {"announces one byte over the limit, then silence", frame_length_prefix(max_frame_bytes + 1),
       true},
      {"invalid UTF-8", frame_length_prefix(1) + "\xFF", false},
  };
  testing::TempHome home;
  AgentEndpoint listener = start("a1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Socket bad = connect_to(listener);
    send_raw(bad, c.wire);
    if (!c.stall) bad.close();
    BackgroundDelivery after("a1", "s2", "after");

    EXPECT_EQ(receive_by(listener, steady_clock::now() + 10s), "__REPLY_TO__:s2\nafter\n");
    const auto give_up = steady_clock::now() + connection_read_limit + 10s;
    while (listener.connections_in_reading() > 0 && steady_clock::now() < give_up) {
      EXPECT_EQ(receive_one(listener, steady_clock::now() + 1s), std::nullopt);
    }
    EXPECT_EQ(listener.connections_in_reading(), 0u) << "the bad connection was never dropped";
  }
}

TEST(AgentEndpoint, ReadingCapacityFollowsTheOpenFileLimit) {
  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t capacity;
  };
  const Case cases[] = {
      {std::nullopt, most_connections_in_reading},  // no such limit (Windows)
      {0, fewest_connections_in_reading},
      {64, fewest_connections_in_reading},
      {1024, 1024 - descriptors_kept_for_self},
      {20000, 20000 - descriptors_kept_for_self},
      {std::uint64_t{1} << 40, most_connections_in_reading},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reading_capacity_for(c.limit), c.capacity) << (c.limit ? std::to_string(*c.limit) : "none");
  }
}

TEST(AgentEndpoint, TheReadLimitShrinksAsTheListenerFills) {
  struct Case {
    std::size_t in_reading, capacity;
    std::chrono::milliseconds limit;
  };
  const auto span = connection_read_limit - shortest_read_limit;
  const Case cases[] = {
      {0, 1000, connection_read_limit},
      {500, 1000, connection_read_limit},
      {750, 1000, connection_read_limit - span / 2},
      {1000, 1000, shortest_read_limit},
      {5000, 1000, shortest_read_limit},
      {0, 1, connection_read_limit},
      {1, 1, connection_read_limit},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_limit_when(c.in_reading, c.capacity), c.limit) << c.in_reading << " of " << c.capacity;
  }
}

// A full listener makes room for a sender by resetting the oldest connection that has sent
// nothing, rather than leave the sender waiting until the silent ones run out of time.
TEST(AgentEndpoint, AFullListenerDropsTheOldestSilentConnectionForANewSender) {
  testing::TempHome home;
  AgentEndpoint listener = start("a1");
  listener.set_reading_capacity(2);
  std::vector<platform::Socket> silent;
  for (int i = 0; i < 2; ++i) silent.push_back(connect_to(listener));
  // Where the system hands a silent connection over only after its deferred accept (Linux),
  // that takes a few seconds.
  ASSERT_TRUE(testing::eventually(
      [&] {
        (void)receive_one(listener, steady_clock::now() + 50ms);
        return listener.connections_in_reading() == 2;
      },
      20s));
  BackgroundDelivery honest("a1", "s2", "room made");
  EXPECT_EQ(receive_by(listener, steady_clock::now() + 10s), "__REPLY_TO__:s2\nroom made\n");
  char byte = 0;
  const Status oldest = platform::read_exact(silent[0], &byte, 1, steady_clock::now() + 5s);
  EXPECT_FALSE(oldest.ok()) << "the oldest silent connection is still open";
  EXPECT_EQ(listener.connections_under_way(), 1u) << "the younger silent one should still be read";
}

// The local port of the connection this process keeps to the agent's listener, or 0 when it
// keeps none; the connection is kept on.
std::uint16_t kept_connection_port(std::string_view agent_id) {
  std::optional<platform::Socket> kept = take_kept_connection(aviary_dir(), agent_id);
  if (!kept) return 0;
  const Result<platform::Ipv4Endpoint> local = platform::local_endpoint(*kept);
  keep_connection(aviary_dir(), agent_id, std::move(*kept));
  return local ? local->port : 0;
}

// A sender sends its next messages on the connection of its first, which the listener reads on
// after acknowledging; nothing goes to the spool, and each message comes once.
TEST(AgentEndpoint, ASendersNextMessagesComeOnTheConnectionItKept) {
  testing::TempHome home;
  AgentEndpoint listener = start("a1");
  std::uint16_t first_port = 0;
  for (const char* body : {"one", "two", "three"}) {
    {
      BackgroundDelivery sent("a1", "s", body);
      EXPECT_EQ(receive_by(listener, steady_clock::now() + 10s), std::string("__REPLY_TO__:s\n") + body + "\n");
    }
    const std::uint16_t port = kept_connection_port("a1");
    ASSERT_NE(port, 0) << "no connection kept after " << body;
    if (first_port == 0) first_port = port;
    EXPECT_EQ(port, first_port) << body << " came on a new connection";
  }
  EXPECT_EQ(listener.connections_in_reading(), 1u);
  EXPECT_EQ(listener.connections_under_way(), 0u) << "a kept connection counts as being read";
  EXPECT_TRUE(receive_acknowledged(listener, steady_clock::now() + 300ms).empty()) << "a message came twice";
  EXPECT_TRUE(spooled("a1").empty());
}

// A kept connection the listener dropped (here to make room for a new peer) is not used again:
// the next message comes on a new connection, once, and nothing goes to the spool.
TEST(AgentEndpoint, AKeptConnectionTheListenerDroppedIsNotUsedAgain) {
  testing::TempHome home;
  AgentEndpoint listener = start("a1");
  listener.set_reading_capacity(1);
  {
    BackgroundDelivery sent("a1", "s", "one");
    EXPECT_EQ(receive_by(listener, steady_clock::now() + 10s), "__REPLY_TO__:s\none\n");
  }
  const std::uint16_t kept_port = kept_connection_port("a1");
  ASSERT_NE(kept_port, 0);
  // A peer that has something to say takes the only place: the kept connection gives way.
  platform::Socket peer = connect_to(listener);
  const std::string payload = "__REPLY_TO__:p\npeer\n";
  send_raw(peer, frame_length_prefix(static_cast<std::uint32_t>(payload.size())) + payload);
  EXPECT_EQ(receive_by(listener, steady_clock::now() + 10s), payload);
  {
    BackgroundDelivery sent("a1", "s", "two");
    EXPECT_EQ(receive_by(listener, steady_clock::now() + 10s), "__REPLY_TO__:s\ntwo\n");
  }
  EXPECT_NE(kept_connection_port("a1"), kept_port) << "the dropped connection was used again";
  EXPECT_TRUE(receive_acknowledged(listener, steady_clock::now() + 300ms).empty()) << "a message came twice";
  EXPECT_TRUE(spooled("a1").empty()) << "a message went to the spool";
}

// A listener of an earlier build acknowledges and then closes each connection: every message
// still reaches it, once, each on a connection of its own.
TEST(AgentEndpoint, AListenerThatClosesAfterEachMessageGetsEachOnce) {
  testing::TempHome home;
  Result<platform::Socket> listening = platform::listen_tcp({0x7F000001, 0}, 16);
  ASSERT_TRUE(listening.ok()) << listening.message();
  const auto bound = platform::local_endpoint(*listening);
  ASSERT_TRUE(bound.ok());
  ASSERT_TRUE(register_agent("old", socket_address_text(*bound), aviary_dir(), Wire::acknowledged).ok());
  constexpr int kMessages = 5;
  std::vector<std::string> read;
  std::thread server([&] {
    for (int i = 0; i < kMessages && platform::wait_readable(*listening, 10000); ++i) {
      Result<platform::Socket> c = platform::accept_connection(*listening);
      if (!c) return;
      Result<std::string> frame = read_frame(*c, steady_clock::now() + 5s);
      if (!frame) return;
      read.push_back(split_message_key(std::move(frame).value()).text);
      (void)platform::write_all(*c, std::string_view(&kAcknowledgement, 1), steady_clock::now() + 1s);
    }  // closed at once, as listeners of that build do
  });
  for (int i = 0; i < kMessages; ++i) {
    const Result<DeliveryOutcome> sent = deliver_message("old", "s", std::to_string(i));
    ASSERT_TRUE(sent.ok()) << sent.message();
    EXPECT_TRUE(*sent == Delivery::delivered) << "message " << i << " was queued";
  }
  server.join();
  ASSERT_EQ(read.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(read[static_cast<std::size_t>(i)], fmt::format("__REPLY_TO__:s\n{}\n", i));
  EXPECT_TRUE(spooled("old").empty());
}

// A wait that brings a frame and a change of a watched file is never taken as news that the
// files are as before: the pass after it looks at them.
TEST(AgentEndpoint, AWaitThatBringsAChangeWithAFrameIsNotQuiet) {
  testing::TempHome home;
  testing::TempDir dir;
  AgentEndpoint listener = start("a1");
  platform::ChangeWatch watch;
  watch.add(dir.path(), {"wanted"});
  platform::Socket peer = connect_to(listener);
  testing::write_text(dir.path() / "wanted", "1");
  const std::string payload = "__REPLY_TO__:p\nhello\n";
  send_raw(peer, frame_length_prefix(static_cast<std::uint32_t>(payload.size())) + payload);
  bool framed = false, changed = false, quiet_after_change = false;
  for (const auto give_up = steady_clock::now() + 10s; !(framed && changed) && steady_clock::now() < give_up;) {
    Received got = receive_messages(listener, steady_clock::now() + 200ms, &watch);
    framed = framed || !got.frames.empty();
    changed = changed || got.changed;
    quiet_after_change = quiet_after_change || (got.changed && got.quiet);
    acknowledge(listener, got.frames);
  }
  EXPECT_TRUE(framed);
  EXPECT_TRUE(changed);
  EXPECT_FALSE(quiet_after_change) << "a wait that reported a change was quiet";
}

// A process that delivered to a listener goes straight to it next time, but never past it: once
// the agent listens elsewhere, the message follows, and the old address is not tried forever.
TEST(AgentEndpoint, AMessageFollowsTheAgentToItsNextListener) {
  testing::TempHome home;
  std::optional<AgentEndpoint> first(start("a1"));
  for (const char* body : {"one", "two"}) {
    BackgroundDelivery sent("a1", "s", body);
    EXPECT_EQ(receive_by(*first, steady_clock::now() + 10s), std::string("__REPLY_TO__:s\n") + body + "\n");
  }
  close_endpoint(*first);
  first.reset();
  AgentEndpoint second = start("a1");
  {
    BackgroundDelivery sent("a1", "s", "three");
    EXPECT_EQ(receive_by(second, steady_clock::now() + 10s), "__REPLY_TO__:s\nthree\n");
  }
  EXPECT_TRUE(spooled("a1").empty()) << "a message went to the old listener's spool";
}

// Senders that all connect while the listener is busy elsewhere: every message comes once, and
// each sender's in the order it sent them.
TEST(AgentEndpoint, ManyWaitingConnectionsComeOnceEachInSenderOrder) {
  testing::TempHome home;
  AgentEndpoint listener = start("a1");
  constexpr int kSenders = 4;
  // Fewer rounds under wine, where taking a connection in costs a few hundred milliseconds
  // (its owner is looked up in the whole TCP table, through the wine server).
  const int each = testing::on_windows() ? 10 : 100;
  // Raw senders that behave as deliver_message does (one whole frame, then wait for the
  // listener's close before the next connect), without its registry lookups and time limits:
  // what is tested is the listener, and a slow machine must not send anything to the spool.
  std::vector<std::thread> senders;
  for (int k = 0; k < kSenders; ++k) {
    senders.emplace_back([&listener, k, each] {
      for (int i = 0; i < each; ++i) {
        const std::string payload = fmt::format("__REPLY_TO__:s{}\n{}\n", k, i);
        platform::Socket peer = connect_to(listener);
        send_raw(peer, frame_length_prefix(static_cast<std::uint32_t>(payload.size())) + payload);
        EXPECT_TRUE(platform::wait_peer_close(peer, steady_clock::now() + 60s).ok()) << "s" << k << " " << i;
      }
    });
  }
  std::vector<int> next(kSenders, 0);
  int received = 0;
  for (const auto give_up = steady_clock::now() + 120s; received < kSenders * each && steady_clock::now() < give_up;) {
    for (const std::string& text : receive_acknowledged(listener, steady_clock::now() + 1s)) {
      const ReplySplit split = split_reply_header(text);
      const int k = std::stoi(split.sender.substr(1));
      EXPECT_EQ(split.body, std::to_string(next[static_cast<std::size_t>(k)])) << "sender " << split.sender;
      ++next[static_cast<std::size_t>(k)];
      ++received;
    }
  }
  for (std::thread& t : senders) t.join();
  EXPECT_TRUE(spooled("a1").empty()) << "a sender fell back to the spool";
  EXPECT_EQ(received, kSenders * each);
  EXPECT_TRUE(receive_acknowledged(listener, steady_clock::now()).empty()) << "a message came twice";
}

// What the kernel had accepted for a listener that ends, and what it was still reading, is
// queued in its spool in order; a silent peer among them does not keep it from ending. (Where
// the system reports a connection only once bytes came, Linux, the silent one is never taken in
// at all.)
TEST(AgentEndpoint, ClosingQueuesWaitingAndHalfReadFramesInTheSpool) {
  testing::TempHome home;
  AgentEndpoint listener = start("a1");
  platform::Socket one = connect_to(listener);
  send_raw(one, frame_length_prefix(20) + "__REPLY_TO__:s1\none\n");
  EXPECT_EQ(receive_by(listener, steady_clock::now() + 5s), "__REPLY_TO__:s1\none\n");
  // Taken in just before the end, well within their read limit however slow the machine.
  platform::Socket silent = connect_to(listener);
  platform::Socket half = connect_to(listener);
  const std::string wire = frame_length_prefix(4) + "two\n";
  send_raw(half, wire.substr(0, 5));
  const std::size_t expected_in_reading = testing::on_windows() ? 2u : 1u;
  for (const auto give_up = steady_clock::now() + 5s;
       listener.connections_in_reading() < expected_in_reading && steady_clock::now() < give_up;) {
    EXPECT_EQ(receive_one(listener, steady_clock::now() + 100ms), std::nullopt);
  }
  ASSERT_EQ(listener.connections_in_reading(), expected_in_reading);

  send_raw(half, wire.substr(5));
  // A sender that wrote its frame (the kernel accepted it) but was never taken by the listener.
  platform::Socket three = connect_to(listener);
  send_raw(three, frame_length_prefix(22) + "__REPLY_TO__:s1\nthree\n");
  close_endpoint(listener);
  EXPECT_TRUE(listener.closed());
  EXPECT_EQ(lookup_agent_address("a1", aviary_dir()), std::nullopt);
  std::vector<std::string> bodies;
  for (const SpoolMessage& m : spooled("a1")) bodies.push_back(m.from_id + ":" + m.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{":two", "s1:three"}));
  const auto endpoint = parse_socket_address(listener.address());
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_FALSE(platform::connect_tcp(*endpoint, steady_clock::now() + 2s).ok()) << "the socket is still open";
}

TEST(AgentEndpoint, TheLargestFrameFromDeliverMessageIsReadWhole) {
  testing::TempHome home;
  AgentEndpoint listener = start("a1");
  const std::string body(max_frame_bytes - 1, 'z');  // plus the LF: exactly the limit
  // The sender blocks until the listener reads, as a real one does with a frame this size.
  std::optional<Result<DeliveryOutcome>> outcome;
  std::thread sender([&] { outcome.emplace(deliver_message("a1", "", body)); });
  // A frame this size can take more than one wait; the connection stays with the listener.
  std::optional<std::string> got;
  for (const auto give_up = steady_clock::now() + 30s; !got && steady_clock::now() < give_up;) {
    got = receive_one(listener, steady_clock::now() + 10s);
  }
  sender.join();
  EXPECT_EQ(testing::must(std::move(*outcome)), Delivery::delivered);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), max_frame_bytes);
  EXPECT_TRUE(*got == body + "\n");
  EXPECT_FALSE(std::filesystem::exists(spool_file(perch_path("a1"))));
}

TEST(DeliverMessage, WithoutARowQueuesInTheRecipientsSpool) {
  testing::TempHome home;
  EXPECT_EQ(testing::must(deliver_message("b1", "s1", "hello there")), Delivery::queued);
  const std::vector<SpoolMessage> messages = spooled("b1");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].from_id, "s1");
  EXPECT_EQ(messages[0].body, "hello there");
}

// A row nobody answers on: the message goes to the spool, and the row goes once it no longer
// stands for a running listener: its process gone, a later process under its pid, or (where
// the lock tells) nobody holding the agent's listener lock.
TEST(DeliverMessage, AnUnreachableRowFallsBackToTheSpool) {
  testing::TempHome home;
  testing::TempDir scratch;
  const ExitedChild dead = exited_child(scratch);
  const std::uint32_t dead_pid = dead.pid;
  const std::uint32_t self = platform::current_pid();
  const bool lock_tells = platform::inherited_lock_outlives_parent();
  struct Case {
    const char* name;
    std::string address;
    std::uint32_t pid;
    std::optional<std::string> started;  // nothing: the registration's own time
    bool hold_lock;
    bool row_kept;
  };
  const Case cases[] = {
      {"closed port, process gone", closed_port_address(), dead_pid, {}, true, false},
      {"closed port, listener alive", closed_port_address(), self, {}, true, true},
      {"closed port, process alive without the lock", closed_port_address(), self, {}, false, !lock_tells},
      {"closed port, pid taken by a later process", closed_port_address(), self, "2020-01-01 00:00:00 PST", true,
       false},
      // Never connected, so nothing says the row is stale.
      {"unparsable address, process gone", "not an address", dead_pid, {}, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "r" + std::to_string(n++);
    const std::optional<platform::FileLock> lock =
        c.hold_lock ? testing::must(try_claim_listener(id, self)) : std::nullopt;
    ASSERT_TRUE(register_agent(id, c.address, aviary_dir()).ok());
    {
      Result<SqliteDb> db = open_registry(aviary_dir());
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE(db->exec("UPDATE agents SET pid = " + std::to_string(c.pid) + " WHERE id = '" + id + "'").ok());
      if (c.started) {
        ASSERT_TRUE(db->exec("UPDATE agents SET started = '" + *c.started + "' WHERE id = '" + id + "'").ok());
      }
    }
    EXPECT_EQ(testing::must(deliver_message(id, "s1", "queued")), Delivery::queued);
    EXPECT_EQ(lookup_agent_address(id, aviary_dir()).has_value(), c.row_kept);
    const std::vector<SpoolMessage> messages = spooled(id);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].from_id, "s1");
    EXPECT_EQ(messages[0].body, "queued");
  }
}

// What the end of a listener leaves behind, for each way of ending it. After a close, the test
// re-creates the row and restores info.json to see that destruction leaves both alone.
TEST(AgentEndpoint, EndOfLifeUnregistersAndMarksBusyOnlyWhenNotClosed) {
  enum class Close { kNone, kPlain, kBusy };
  struct Case {
    const char* name;
    Close close;
    bool busy_after_close;
  };
  const Case cases[] = {{"destroyed open", Close::kNone, false},
                        {"close_endpoint, then destroyed", Close::kPlain, false},
                        {"close_endpoint_busy, then destroyed", Close::kBusy, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    const auto info = flat_info_path("a1");
    ASSERT_TRUE(create_dirs(info.parent_path()).ok());
    testing::write_text(info, kInfo);
    std::string address;
    {
      AgentEndpoint listener = start("a1");
      address = listener.address();
      if (c.close != Close::kNone) {
        c.close == Close::kBusy ? close_endpoint_busy(listener) : close_endpoint(listener);
        EXPECT_TRUE(listener.closed());
        EXPECT_EQ(lookup_agent_address("a1", aviary_dir()), std::nullopt);
        EXPECT_EQ(nlohmann::json::parse(testing::read_text(info))["pid"] == "BUSY",
                  c.busy_after_close);
        ASSERT_TRUE(register_agent("a1", "127.0.0.1:1", aviary_dir()).ok());
        testing::write_text(info, kInfo);
      }
    }
    if (c.close == Close::kNone) {
      EXPECT_EQ(lookup_agent_address("a1", aviary_dir()), std::nullopt);
      const auto record = nlohmann::json::parse(testing::read_text(info));
      EXPECT_EQ(record["pid"], "BUSY");
      EXPECT_EQ(record["lark_id"], "a1");
      EXPECT_EQ(record["session_id"], "s-1");
    } else {
      EXPECT_EQ(lookup_agent_address("a1", aviary_dir()), "127.0.0.1:1");
      EXPECT_EQ(testing::read_text(info), kInfo);
    }
    const auto endpoint = parse_socket_address(address);
    ASSERT_TRUE(endpoint.has_value());
    EXPECT_FALSE(platform::connect_tcp(*endpoint, steady_clock::now() + 2s).ok())
        << "the listening socket outlived its listener";
  }
}

TEST(AgentEndpoint, OnlyTheLastOwnerOfAMovedListenerEndsIt) {
  testing::TempHome home;
  std::optional<AgentEndpoint> target;
  {
    AgentEndpoint first = start("a1");
    target.emplace(std::move(first));
  }
  EXPECT_TRUE(lookup_agent_address("a1", aviary_dir()).has_value()) << "the moved-from listener unregistered";
  {
    BackgroundDelivery sent("a1", "", "still here");
    EXPECT_EQ(receive_by(*target, steady_clock::now() + 5s), "still here\n");
  }

  // Assigning over an open listener ends it as destruction would.
  *target = start("a2");
  EXPECT_EQ(lookup_agent_address("a1", aviary_dir()), std::nullopt);
  EXPECT_TRUE(lookup_agent_address("a2", aviary_dir()).has_value());
  target.reset();
  EXPECT_EQ(lookup_agent_address("a2", aviary_dir()), std::nullopt);
}

// Senders speak first, so on Linux a listener is told of a connection only once bytes came:
// an idle listener wakes once per message, and a silent peer costs it nothing until later.
TEST(AgentEndpoint, AConnectionIsReportedOnceItHasBytes) {
  if (testing::on_windows()) GTEST_SKIP() << "Winsock reports every connection at once";
  testing::TempHome home;
  AgentEndpoint listener = start("a1");
  platform::Socket peer = connect_to(listener);
  EXPECT_FALSE(platform::wait_readable(listener.socket(), 300)) << "reported before any byte came";
  send_raw(peer, frame_length_prefix(4) + "one\n");
  EXPECT_TRUE(platform::wait_readable(listener.socket(), 2000));
  EXPECT_EQ(receive_by(listener, steady_clock::now() + 5s), "one\n");
}

// A handoff successor must not keep our port or a peer's connection open: no socket on either
// side of a delivery is handed to child processes.
TEST(AgentEndpoint, NoSocketIsInheritedByChildProcesses) {
  testing::TempHome home;
  AgentEndpoint listener = start("a1");
  platform::Socket peer = connect_to(listener);
  send_raw(peer, "x");  // a connection is reported once it has bytes (Linux)
  ASSERT_TRUE(platform::wait_readable(listener.socket(), 2000));
  Result<platform::Socket> accepted = platform::accept_connection(listener.socket());
  ASSERT_TRUE(accepted.ok()) << accepted.message();
  EXPECT_FALSE(platform::inherited_by_children(listener.socket())) << "listening socket";
  EXPECT_FALSE(platform::inherited_by_children(peer)) << "connecting socket";
  EXPECT_FALSE(platform::inherited_by_children(*accepted)) << "accepted socket";
}

TEST(ProcessAlive, OurOwnProcessIsAliveAndFinishedOrImpossibleOnesAreNot) {
  testing::TempDir scratch;
  const ExitedChild exited = exited_child(scratch);
  EXPECT_TRUE(platform::is_process_alive(platform::current_pid()));
  struct Case {
    const char* name;
    std::uint32_t pid;
  };
  const Case cases[] = {{"child that has exited", exited.pid},
                        {"pid 0", 0},
                        {"largest pid", 4294967295u}};
  for (const Case& c : cases) {
    EXPECT_FALSE(platform::is_process_alive(c.pid)) << c.name << " (pid " << c.pid << ")";
  }
}

}  // namespace
}  // namespace lark
