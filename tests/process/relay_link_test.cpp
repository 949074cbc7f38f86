// Two vask homes with a relay each stand for two machines, joined by a real nats-server with
// JetStream: messages go both ways, presence comes and goes, nothing is lost or doubled when
// the server or a relay dies mid-stream, and another NATS account reaches nobody.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kit/nats_server.h"
#include "support/listener_sandbox.h"
#include "support/test_support.h"

namespace lark {
namespace {

using namespace std::chrono_literals;
using platform::ChildProcess;

constexpr auto kStartLimit = 30s;
constexpr auto kEndLimit = 30s;
constexpr auto kRelayLimit = 60s;  // the longest: a redelivery after a relay died waits out the ack wait
constexpr int kPresenceTtl = 6;

// One "machine": a vask home with its listener and its relay.
class Machine {
 public:
  Machine(std::string host, std::string label) : host_(std::move(host)), sandbox_(label) {}

  void listen(const std::string& agent) {
    listeners_.emplace(agent, sandbox_.start_listener(agent));
    ASSERT_TRUE(listeners_.at(agent).wait_for_stderr("READY", kStartLimit)) << listeners_.at(agent).stderr_text();
  }

  void start_relay(const std::string& server, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"relay", "--server", server, "--host", host_, "--presence-ttl",
                                  std::to_string(kPresenceTtl)};
    args.insert(args.end(), extra.begin(), extra.end());
    // A test server without logins is one only this user's tests reach.
    if (std::find(extra.begin(), extra.end(), "--user") == extra.end()) args.push_back("--allow-anonymous");
    relay_.emplace(sandbox_.start("lark", args));
    ASSERT_TRUE(relay_->wait_for_stderr("RELAY-READY", kStartLimit)) << relay_->stderr_text();
  }
  ChildProcess& relay() { return *relay_; }
  void kill_relay() { relay_->kill(); }

  struct Run {
    int status;
    std::string out, err;
  };
  Run lark(const std::vector<std::string>& args) const {
    ChildProcess child = sandbox_.start("lark", args);
    const std::optional<int> status = child.wait_for_exit(kEndLimit);
    return {status.value_or(-1), child.stdout_text(), child.stderr_text()};
  }

  // Host of each agent that `lark agents --all` lists for another machine.
  std::map<std::string, std::string> remote_agents() const {
    const Run r = lark({"agents", "--all", "--json"});
    std::map<std::string, std::string> hosts;
    const nlohmann::json list = nlohmann::json::parse(r.out, nullptr, false);
    if (!list.is_array()) return hosts;
    for (const auto& a : list) {
      if (a["host"].is_string()) hosts[a["id"].get<std::string>()] = a["host"].get<std::string>();
    }
    return hosts;
  }

  bool sees(const std::string& agent) const {
    return testing::eventually([&] { return remote_agents().count(agent) > 0; }, kRelayLimit);
  }

  const ChildProcess& listener(const std::string& agent) const { return listeners_.at(agent); }

 private:
  std::string host_;
  testing::ListenerSandbox sandbox_;
  std::map<std::string, ChildProcess> listeners_;
  std::optional<ChildProcess> relay_;
};

// How often each body appears as a msg event in a listener's output.
std::map<std::string, int> event_bodies(const std::string& out) {
  static const std::regex kEvent(R"(<EVENT type="msg" from="[^"]*">([^<]*)</EVENT>)");
  std::map<std::string, int> seen;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), kEvent); it != std::sregex_iterator(); ++it) {
    ++seen[(*it)[1].str()];
  }
  return seen;
}

class RelayLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::NatsServer::program()) GTEST_SKIP() << "nats-server is not installed: run scripts/setup.sh";
  }
  // A server; home "a" with its relay; home "b" with bob listening and its relay; a sees bob.
  void link_to_bob() {
    server_.emplace(testing::must(testing::NatsServer::start(dir_ / "nats")));
    a_.emplace("host-a", "lark-relay-a");
    b_.emplace("host-b", "lark-relay-b");
    b_->listen("bob");
    a_->start_relay(server_->url());
    b_->start_relay(server_->url());
    ASSERT_TRUE(a_->sees("bob")) << a_->relay().stderr_text();
  }
  testing::TempDir dir_{"lark-relay"};
  std::optional<testing::NatsServer> server_;
  std::optional<Machine> a_;  // made before b_, so gone after it: their homes nest in the environment
  std::optional<Machine> b_;
};

TEST_F(RelayLink, TwoMachinesExchangeMessagesBothWays) {
  testing::NatsServer server = testing::must(testing::NatsServer::start(dir_ / "nats"));
  Machine a("host-a", "lark-relay-a");
  Machine b("host-b", "lark-relay-b");
  a.listen("alice");
  b.listen("bob");
  EXPECT_NE(a.lark({"agents", "--all"}).err.find("no lark relay runs"), std::string::npos);
  a.start_relay(server.url());
  b.start_relay(server.url());
  ASSERT_TRUE(a.sees("bob")) << a.relay().stderr_text();
  ASSERT_TRUE(b.sees("alice")) << b.relay().stderr_text();
  EXPECT_EQ(a.remote_agents().at("bob"), "host-b");
  // Another machine's agent is no local listener.
  EXPECT_EQ(a.lark({"agents"}).out.find("bob"), std::string::npos);

  const Machine::Run to_bob = a.lark({"send", "--from", "alice", "bob", "hello bob"});
  EXPECT_EQ(to_bob.status, 0) << to_bob.err;
  EXPECT_NE(to_bob.err.find("delivered to bob"), std::string::npos) << to_bob.err;
  const Machine::Run to_alice = b.lark({"send", "--from", "bob", "alice", "hello alice"});
  EXPECT_NE(to_alice.err.find("delivered to alice"), std::string::npos) << to_alice.err;

  EXPECT_TRUE(b.listener("bob").wait_for_stdout(R"(<EVENT type="msg" from="alice">hello bob</EVENT>)", kRelayLimit))
      << b.listener("bob").stdout_text();
  EXPECT_TRUE(a.listener("alice").wait_for_stdout(R"(<EVENT type="msg" from="bob">hello alice</EVENT>)", kRelayLimit))
      << a.listener("alice").stdout_text();
}

TEST_F(RelayLink, PresenceEndsWithItsRelay) {
  ASSERT_NO_FATAL_FAILURE(link_to_bob());
  Machine& a = *a_;
  Machine& b = *b_;
  testing::NatsServer& server = *server_;

  // A relay that dies says nothing: its records run out after their time-to-live.
  b.kill_relay();
  EXPECT_TRUE(testing::eventually([&] { return a.remote_agents().count("bob") == 0; }, kRelayLimit));
  // And the stand-in for bob is gone with them: a message waits here rather than vanish.
  const Machine::Run sent = a.lark({"send", "bob", "later"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_NE(sent.err.find("queued for bob"), std::string::npos) << sent.err;

  // Once bob is back, what waited here goes to him.
  b.start_relay(server.url());
  ASSERT_TRUE(a.sees("bob"));
  EXPECT_TRUE(b.listener("bob").wait_for_stdout(">later</EVENT>", kRelayLimit)) << b.listener("bob").stdout_text();

  // A relay that is stopped withdraws its agents at once.
  b.relay().interrupt();
  ASSERT_TRUE(b.relay().wait_for_exit(kEndLimit).has_value());
  EXPECT_TRUE(testing::eventually([&] { return a.remote_agents().count("bob") == 0; }, 5s));
}

// N messages in, N out, none twice: across a relay killed while it takes messages in, and a
// server killed and started again while messages are on their way. What a sender could not
// hand to its relay waits in its spool here and goes once the link is back.
TEST_F(RelayLink, ExactlyOnceAcrossServerAndRelayDeaths) {
  ASSERT_NO_FATAL_FAILURE(link_to_bob());
  Machine& a = *a_;
  Machine& b = *b_;
  testing::NatsServer& server = *server_;

  // One sender sends all of them, one after another, while the relay and the server die.
  constexpr int kTotal = 160;
  std::atomic<int> sent{0};
  std::atomic<int> failed{0};
  std::thread sender([&] {
    for (int i = 0; i < kTotal; ++i, ++sent) {
      const Machine::Run r = a.lark({"send", "--from", "alice", "bob", "m" + std::to_string(i)});
      if (r.status != 0) ++failed;  // delivered, or queued here: never lost
    }
  });
  auto bob_has = [&](int count) {
    return testing::eventually(
        [&] { return static_cast<int>(event_bodies(b.listener("bob").stdout_text()).size()) >= count; }, kRelayLimit);
  };
  auto sender_at = [&](int count) { return testing::eventually([&] { return sent >= count; }, kRelayLimit); };
  EXPECT_TRUE(bob_has(20));
  b.kill_relay();  // whatever it had fetched and not acknowledged comes again
  EXPECT_TRUE(sender_at(60));
  b.start_relay(server.url());
  EXPECT_TRUE(bob_has(80));
  // Down long enough for sends to meet it: the relay cannot store them, so their senders
  // queue them here, and the relay sends them on once the server is back.
  server.kill();
  const int at_outage = sent;
  EXPECT_TRUE(sender_at(at_outage + 2));
  EXPECT_TRUE(server.restart().ok());
  sender.join();
  EXPECT_EQ(failed, 0);

  const int total = kTotal;
  EXPECT_TRUE(testing::eventually(
      [&] { return static_cast<int>(event_bodies(b.listener("bob").stdout_text()).size()) == total; }, kRelayLimit))
      << b.listener("bob").stdout_text();
  std::this_thread::sleep_for(2s);  // a repeat would come about now
  const std::map<std::string, int> seen = event_bodies(b.listener("bob").stdout_text());
  EXPECT_EQ(static_cast<int>(seen.size()), total);
  for (int i = 0; i < total; ++i) {
    const auto it = seen.find("m" + std::to_string(i));
    EXPECT_TRUE(it != seen.end() && it->second == 1) << "m" << i << " seen " << (it == seen.end() ? 0 : it->second);
  }
}

TEST_F(RelayLink, AnotherAccountReachesNobody) {
  const std::string accounts =
      "accounts {\n"
      "  TEAM: { jetstream: enabled, users: [ { user: team, password: team-secret } ] }\n"
      "  OTHER: { jetstream: enabled, users: [ { user: other, password: other-secret } ] }\n"
      "}\n";
  testing::NatsServer server = testing::must(testing::NatsServer::start(dir_ / "nats", accounts));
  testing::write_text(dir_ / "team.pw", "team-secret\n");
  testing::write_text(dir_ / "other.pw", "other-secret\n");
  testing::write_text(dir_ / "wrong.pw", "guess\n");
  const std::string team_pw = (dir_ / "team.pw").string();
  Machine a("host-a", "lark-relay-a");
  Machine b("host-b", "lark-relay-b");
  Machine c("host-c", "lark-relay-c");
  b.listen("bob");
  c.listen("carol");
  a.start_relay(server.url(), {"--user", "team", "--password-file", team_pw});
  b.start_relay(server.url(), {"--user", "team", "--password-file", team_pw});
  c.start_relay(server.url(), {"--user", "other", "--password-file", (dir_ / "other.pw").string()});
  ASSERT_TRUE(a.sees("bob"));  // the same account sees each other

  // Carol's account is another: nobody of the team learns of her, nor she of them.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(a.remote_agents().count("carol"), 0u);
  EXPECT_TRUE(c.remote_agents().empty());
  const Machine::Run to_bob = c.lark({"send", "--from", "carol", "bob", "from the other account"});
  EXPECT_NE(to_bob.err.find("queued for bob"), std::string::npos) << to_bob.err;

  // A wrong password gets no relay at all.
  const Machine::Run refused =
      a.lark({"relay", "--server", server.url(), "--user", "team", "--password-file", (dir_ / "wrong.pw").string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("lark: error: cannot connect to"), std::string::npos) << refused.err;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(b.listener("bob").stdout_text().find("from the other account"), std::string::npos);
}

// Runs a program to its end; true when it exits 0.
bool run_ok(const std::filesystem::path& program, const std::vector<std::string>& args) {
  Result<ChildProcess> child = ChildProcess::start(program, args);
  return child && child->wait_for_exit(kEndLimit) == 0;
}

// A server with a certificate of a private CA: the relay reaches it with that CA, and refuses
// it without.
TEST_F(RelayLink, TlsWithThePrivateCa) {
  const std::filesystem::path openssl = "/usr/bin/openssl";
  if (!std::filesystem::exists(openssl)) GTEST_SKIP() << "openssl is not installed: run scripts/setup.sh";
  const std::string d = dir_.path().string() + "/";
  testing::write_text(dir_ / "ext.cnf", "subjectAltName=IP:127.0.0.1\n");
  ASSERT_TRUE(run_ok(openssl, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "ca.key", "-out",
                               d + "ca.pem", "-days", "2", "-subj", "/CN=lark test CA"}));
  ASSERT_TRUE(run_ok(openssl, {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "server.key", "-out",
                               d + "server.csr", "-subj", "/CN=127.0.0.1"}));
  ASSERT_TRUE(run_ok(openssl, {"x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
                               "-CAcreateserial", "-out", d + "server.pem", "-days", "2", "-extfile", d + "ext.cnf"}));
  const std::string tls = "tls { cert_file: \"" + d + "server.pem\", key_file: \"" + d + "server.key\" }\n";
  testing::NatsServer server = testing::must(testing::NatsServer::start(dir_ / "nats", tls));
  const std::string url = "tls://127.0.0.1:" + std::to_string(server.port());

  Machine a("host-a", "lark-relay-a");
  a.start_relay(url, {"--ca", d + "ca.pem"});
  const Machine::Run untrusted = a.lark({"relay", "--server", url, "--allow-anonymous"});
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_NE(untrusted.err.find("cannot connect to"), std::string::npos) << untrusted.err;
}

TEST_F(RelayLink, RefusesBeforeConnecting) {
  Machine a("host-a", "lark-relay-a");
  struct Case {
    std::vector<std::string> args;
    const char* needle;
  };
  const Case cases[] = {
      {{"relay"}, "no NATS server"},
      {{"relay", "--server", "nats://203.0.113.7:4222"}, "without TLS"},
      {{"relay", "--server", "nats://me:pw@127.0.0.1:4222"}, "carries a password"},
      {{"relay", "--server", "nats://127.0.0.1:4222", "--user", "me"}, "--password-file"},
      {{"relay", "--server", "nats://127.0.0.1:4222"}, "no login for the server"},
      {{"relay", "--server", "http://127.0.0.1:4222"}, "nats:// or tls://"},
  };
  for (const Case& c : cases) {
    const Machine::Run r = a.lark(c.args);
    EXPECT_EQ(r.status, 1) << c.needle;
    EXPECT_NE(r.err.find(c.needle), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace lark
