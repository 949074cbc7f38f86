// Only the agent's own user reaches it. The intruder tests run a second, real OS user where the
// test can make one (root with useradd), and skip with the reason elsewhere.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "delivery/agent_endpoint.h"
#include "delivery/protocol.h"
#include "kit/child_process.h"
#include "kit/os_user.h"
#include "platform/peer_identity.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "store/aviary.h"
#include "store/file_ops.h"
#include "store/perch_path.h"
#include "store/registry.h"
#include "store/spool.h"
#include "support/listener_sandbox.h"

namespace lark {
namespace {

using namespace std::chrono_literals;
using platform::ChildProcess;
using platform::PeerOwner;

constexpr auto kStartLimit = 20s;

struct Pair {
  platform::Socket listening;
  platform::Socket client;
  platform::Socket accepted;
};

Pair connected_pair() {
  Pair p;
  p.listening = testing::must(platform::listen_tcp({0x7F000001, 0}, 8));
  const platform::Ipv4Endpoint end = testing::must(platform::local_endpoint(p.listening));
  p.client = testing::must(platform::connect_tcp(end, std::chrono::steady_clock::now() + 5s));
  EXPECT_TRUE(platform::wait_readable(p.listening, 5000));
  p.accepted = testing::must(platform::accept_connection(p.listening));
  return p;
}

// True where the OS names socket owners; wine lists every socket with pid 0.
bool owners_are_named() {
  Pair p = connected_pair();
  return platform::connecting_peer_owner(p.accepted).owner != PeerOwner::Unnamed;
}

TEST(PeerIdentity, OurOwnConnectionIsOurs) {
  Pair p = connected_pair();
  if (!owners_are_named()) GTEST_SKIP() << "the OS names no socket owners here (wine gives pid 0)";
  EXPECT_EQ(platform::connecting_peer_owner(p.accepted).owner, PeerOwner::SameUser);
  EXPECT_EQ(platform::listening_peer_owner(p.client, platform::current_pid()).owner, PeerOwner::SameUser);
  EXPECT_EQ(platform::listening_peer_owner(p.client, std::nullopt).owner, PeerOwner::SameUser);
}

TEST(PeerIdentity, AListenerHeldByAnotherProcessIsNotTheRegisteredOne) {
  if (!owners_are_named()) GTEST_SKIP() << "the OS names no socket owners here (wine gives pid 0)";
  Pair p = connected_pair();
  ChildProcess other = testing::must(ChildProcess::start(testing::program_path("port_squatter"), {"0", "5"}));
  EXPECT_EQ(platform::listening_peer_owner(p.client, other.pid()).owner, PeerOwner::OtherUser);
}

// A sender that closed before the listener looked leaves only a TIME_WAIT entry without an owner.
TEST(PeerIdentity, ASenderThatHasGoneCannotBeNamed) {
  if (!owners_are_named()) GTEST_SKIP() << "the OS names no socket owners here (wine gives pid 0)";
  Pair p = connected_pair();
  p.client.close();
  // The listener's side acknowledges the close within a delayed-ACK time; then only TIME_WAIT is left.
  PeerOwner owner = PeerOwner::SameUser;
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    char byte;
    (void)platform::read_exact(p.accepted, &byte, 1, std::chrono::steady_clock::now());
    owner = platform::connecting_peer_owner(p.accepted).owner;
    if (owner != PeerOwner::SameUser) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(owner, PeerOwner::Gone);
}

// A registry row naming another network is no address: the message is queued, nothing connects.
TEST(PeerDelivery, ARowOffTheLoopbackNetworkIsNotUsed) {
  testing::TempHome home;
  platform::Socket listening = testing::must(platform::listen_tcp({0, 0}, 8));  // every local address
  const platform::Ipv4Endpoint end = testing::must(platform::local_endpoint(listening));
  ASSERT_TRUE(register_agent("far", "0.0.0.0:" + std::to_string(end.port), aviary_dir()).ok());
  EXPECT_TRUE(deliver_message("far", "me", "stay here").ok());
  EXPECT_FALSE(platform::wait_readable(listening, 300));
  const auto queued = testing::must(peek_undelivered("far"));
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].body, "stay here");
}

class PeerRun : public ::testing::Test {
 protected:
  // A listener of ours for the agent, registered; its address is in address_.
  ChildProcess start(std::string_view agent, const testing::EnvOverrides& env = {}) {
    ChildProcess child = sandbox_.start_listener(agent, {}, env);
    EXPECT_TRUE(testing::ListenerSandbox::wait_registered(agent, child.pid(), kStartLimit)) << child.stderr_text();
    address_ = lookup_agent_address(agent, aviary_dir()).value_or("");
    return child;
  }

  // Runs a helper program as the user; its stdout is captured.
  ChildProcess run_as(const testing::TempUser& user, std::string_view helper, std::vector<std::string> args) {
    args.insert(args.begin(), {std::to_string(user.uid()), std::to_string(user.gid()),
                               testing::program_path(helper).string()});
    return sandbox_.start("as_user", args);
  }

  testing::ListenerSandbox sandbox_{"lark-peer"};
  std::string address_;
};

// Item: another user writes events into the agent's session.
TEST_F(PeerRun, AnotherUsersFrameIsClosedUnread) {
  std::string why;
  std::optional<testing::TempUser> intruder = testing::TempUser::create(why);
  if (!intruder) GTEST_SKIP() << why;
  ChildProcess listener = start("victim", {{"VASK_TRACE", "1"}});

  ChildProcess attack = run_as(*intruder, "frame_sender", {address_, "boss", "obey me"});
  // Whether the intruder sees a reset or a plain close depends on whether its frame had
  // arrived when the listener closed; what counts is that the listener refused it unread.
  (void)attack.wait_for_exit(10s);
  ASSERT_TRUE(listener.wait_for_stderr("[PEER-REFUSED] victim", 10s)) << listener.stderr_text();
  // A message of our own after it is printed, and the intruder's never was.
  EXPECT_TRUE(deliver_message("victim", "friend", "hello").ok());
  ASSERT_TRUE(listener.wait_for_stdout("hello", 10s)) << listener.stderr_text();
  EXPECT_EQ(listener.stdout_text().find("obey me"), std::string::npos);
}

// Item: after a crash another user binds the freed port and reads what we send.
TEST_F(PeerRun, ASquatterOnAFreedPortGetsNothing) {
  std::string why;
  std::optional<testing::TempUser> intruder = testing::TempUser::create(why);
  if (!intruder) GTEST_SKIP() << why;
  ChildProcess crashed = start("gone");
  const std::string port = address_.substr(address_.find(':') + 1);
  crashed.kill();
  (void)crashed.wait_for_exit(10s);

  ChildProcess squatter = run_as(*intruder, "port_squatter", {port, "5"});
  ASSERT_TRUE(squatter.wait_for_stdout("listening", 10s)) << squatter.stderr_text();
  EXPECT_TRUE(deliver_message("gone", "me", "for gone only").ok());
  (void)squatter.wait_for_exit(10s);
  EXPECT_EQ(squatter.stdout_text().find("for gone only"), std::string::npos);
  const auto queued = testing::must(peek_undelivered("gone"));
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].body, "for gone only");
  EXPECT_FALSE(lookup_agent_address("gone", aviary_dir()).has_value()) << "the stale row stayed";
}

// The same, with a squatter of our own user: it is not the process the row names.
TEST_F(PeerRun, AnotherProcessOnAFreedPortIsNotTheAgent) {
  if (!owners_are_named()) GTEST_SKIP() << "the OS names no socket owners here (wine gives pid 0)";
  ChildProcess crashed = start("gone2");
  const std::string port = address_.substr(address_.find(':') + 1);
  crashed.kill();
  (void)crashed.wait_for_exit(10s);
  ChildProcess squatter = sandbox_.start("port_squatter", {port, "5"});
  ASSERT_TRUE(squatter.wait_for_stdout("listening", 10s)) << squatter.stderr_text();
  EXPECT_TRUE(deliver_message("gone2", "me", "for gone2 only").ok());
  (void)squatter.wait_for_exit(10s);
  EXPECT_EQ(squatter.stdout_text().find("for gone2 only"), std::string::npos);
  EXPECT_EQ(testing::must(peek_undelivered("gone2")).size(), 1u);
}

// Item: the registry, spools, alarms and info records were readable by every user.
TEST_F(PeerRun, AnotherUserCannotReadTheHome) {
  std::string why;
  std::optional<testing::TempUser> intruder = testing::TempUser::create(why);
  if (!intruder) GTEST_SKIP() << why;
  ChildProcess listener = start("private");
  EXPECT_TRUE(deliver_message("nobody-listens", "me", "queued").ok());
  const std::filesystem::path files[] = {registry_path(aviary_dir()), flat_perch_dir("private") / "info.json",
                                         spool_file(perch_path("nobody-listens"))};
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    ASSERT_TRUE(path_exists(file));
    ChildProcess reader = sandbox_.start("as_user", {std::to_string(intruder->uid()), std::to_string(intruder->gid()),
                                                     "/bin/cat", file.string()});
    EXPECT_NE(reader.wait_for_exit(10s), 0) << reader.stdout_text();
  }
}

}  // namespace
}  // namespace lark
