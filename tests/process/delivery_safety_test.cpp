// What a sender is told and what becomes of its message when the listener is slow, stopped,
// killed or short of resources: every message is printed once, or kept where the user can see
// it, or its sender is told that it failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "delivery/agent_endpoint.h"
#include "delivery/protocol.h"
#include "kit/child_process.h"
#include "kit/descriptor_limit.h"
#include "kit/proc_stats.h"
#include "platform/open_file_limit.h"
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
using Clock = std::chrono::steady_clock;

constexpr auto kStartLimit = 20s;
constexpr auto kSettleLimit = 30s;

class DeliverySafety : public ::testing::Test {
 protected:
  ChildProcess start_listener(const std::vector<std::string>& flags = {}) {
    ChildProcess child = sandbox_.start_listener("a1", flags);
    EXPECT_TRUE(testing::ListenerSandbox::wait_registered("a1", child.pid(), kStartLimit)) << child.stderr_text();
    for (auto until = Clock::now() + kStartLimit; !path_exists(perch() / ".idle-ready") && Clock::now() < until;) {
      testing::sleep_briefly();
    }
    return child;
  }

  // A one-shot lark command in the sandbox: its exit status and standard error.
  std::pair<int, std::string> lark(const std::vector<std::string>& args) {
    ChildProcess child = sandbox_.start("lark", args);
    const std::optional<int> status = child.wait_for_exit(kStartLimit);
    return {status.value_or(-1), child.stderr_text()};
  }

  std::filesystem::path perch() { return perch_path("a1"); }

  testing::ListenerSandbox sandbox_{"lark-safety"};
};

// The bodies printed as message events, per sender, in the order printed.
std::map<std::string, std::vector<std::string>> printed_by_sender(const std::string& out) {
  static const std::regex event(R"re(<EVENT type="msg" from="([^"]*)">([^<]*)</EVENT>)re");
  std::map<std::string, std::vector<std::string>> printed;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), event); it != std::sregex_iterator(); ++it) {
    printed[(*it)[1]].push_back((*it)[2]);
  }
  return printed;
}

std::size_t count_printed(const std::string& out) {
  std::size_t n = 0;
  for (const auto& [sender, bodies] : printed_by_sender(out)) n += bodies.size();
  return n;
}

std::vector<SpoolMessage> undelivered() {
  Result<std::vector<SpoolMessage>> rows = peek_undelivered("a1");
  return rows ? std::move(rows).value() : std::vector<SpoolMessage>{};
}

std::size_t count_held() {
  std::size_t n = 0;
  for (const SpoolMessage& m : undelivered()) n += m.held ? 1 : 0;
  return n;
}

platform::Ipv4Endpoint listener_endpoint() {
  const std::optional<std::string> address = lookup_agent_address("a1", aviary_dir());
  const auto endpoint = address ? parse_socket_address(*address) : std::nullopt;
  if (!endpoint) throw std::runtime_error("no registered address");
  return *endpoint;
}

// The bare wire protocol as other tools speak it: connect, write one frame, close at once.
void send_and_close(const platform::Ipv4Endpoint& to, std::string_view sender, std::string_view body) {
  Result<platform::Socket> s = platform::connect_tcp(to, Clock::now() + 5s);
  ASSERT_TRUE(s.ok()) << s.message();
  const std::string payload = frame_payload(sender, body);
  ASSERT_TRUE(platform::write_all(*s, frame_length_prefix(static_cast<std::uint32_t>(payload.size())) + payload,
                                  Clock::now() + 5s)
                  .ok());
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  for (const auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    if (pred()) return true;
  }
  return pred();
}

// Each message is printed at most once and in its sender's order; whatever is not printed is
// held in the spool for the user. None is lost.
TEST_F(DeliverySafety, CloseAtOnceSendersArePrintedOrHeldNeverLost) {
  ChildProcess run = start_listener();
  const int senders = 8;
  const int each = testing::on_windows() ? 20 : 300;
  const platform::Ipv4Endpoint to = listener_endpoint();
  std::vector<std::thread> threads;
  for (int k = 0; k < senders; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < each; ++i) send_and_close(to, fmt::format("s{}", k), std::to_string(i));
    });
  }
  for (std::thread& t : threads) t.join();
  const std::size_t total = static_cast<std::size_t>(senders * each);
  EXPECT_TRUE(eventually([&] { return count_printed(run.stdout_text()) + count_held() == total; }, kSettleLimit))
      << count_printed(run.stdout_text()) << " printed, " << count_held() << " held of " << total << "\n"
      << run.stderr_text();
  for (const auto& [sender, bodies] : printed_by_sender(run.stdout_text())) {
    for (std::size_t i = 1; i < bodies.size(); ++i) {
      ASSERT_LT(std::stoi(bodies[i - 1]), std::stoi(bodies[i])) << sender << " printed out of order or twice";
    }
  }
  EXPECT_EQ(undelivered().size(), count_held()) << "a message that was not held waits in the spool";
}

// A held message is kept back until its user says what becomes of it.
TEST_F(DeliverySafety, AHeldMessageIsReleasedOrDiscardedByItsUser) {
  ChildProcess run = start_listener();
  const Result<std::vector<bool>> queued =
      enqueue_entries("a1", {SpoolEntry{"x", "kept back one", {}, "sender not named: test"},
                             SpoolEntry{"x", "kept back two", {}, "sender not named: test"}});
  ASSERT_TRUE(queued.ok()) << queued.message();
  const std::vector<SpoolMessage> held = undelivered();
  ASSERT_EQ(held.size(), 2u);
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(run.stdout_text().find("kept back"), std::string::npos) << "a held message was printed";

  EXPECT_EQ(lark({"release", "a1", std::to_string(held[0].id)}).first, 0);
  EXPECT_TRUE(run.wait_for_stdout("kept back one", kSettleLimit)) << run.stderr_text();
  EXPECT_EQ(lark({"discard", "a1", std::to_string(held[1].id)}).first, 0);
  EXPECT_TRUE(undelivered().empty());
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(run.stdout_text().find("kept back two"), std::string::npos);

  // Only held messages are touched: the released one is not held any more.
  const auto [status, err] = lark({"discard", "a1", std::to_string(held[0].id)});
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("has no held message"), std::string::npos) << err;
  EXPECT_EQ(lark({"release", "a1", "--all"}).first, 1);
}

// A listener stopped for about as long as a sender waits for its verdict: the sender may give
// up and queue its copy, or get its answer late; either way the message is printed once.
TEST_F(DeliverySafety, AListenerStalledAcrossTheSendersLimitPrintsNothingTwice) {
  if (testing::on_windows()) GTEST_SKIP() << "processes cannot be paused from outside here";
  for (const auto stall : {4800ms, 5000ms, 5200ms}) {
    SCOPED_TRACE(stall.count());
    ChildProcess run = start_listener();
    ASSERT_TRUE(platform::send_signal(run.pid(), platform::Signal::Stop));
    const int senders = 16;
    std::vector<std::thread> threads;
    std::vector<int> failed(senders, 0);
    for (int k = 0; k < senders; ++k) {
      threads.emplace_back([&, k] { failed[k] = deliver_message("a1", "s", std::to_string(k)).ok() ? 0 : 1; });
    }
    std::this_thread::sleep_for(stall);
    ASSERT_TRUE(platform::send_signal(run.pid(), platform::Signal::Continue));
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(std::count(failed.begin(), failed.end(), 1), 0);
    EXPECT_TRUE(eventually([&] { return count_printed(run.stdout_text()) >= senders && undelivered().empty(); },
                           kSettleLimit))
        << run.stdout_text() << run.stderr_text();
    std::this_thread::sleep_for(700ms);  // a twin would come with the next passes
    const auto printed = printed_by_sender(run.stdout_text());
    std::vector<std::string> bodies = printed.count("s") ? printed.at("s") : std::vector<std::string>{};
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(std::adjacent_find(bodies.begin(), bodies.end()), bodies.end()) << "a message was printed twice";
    EXPECT_EQ(bodies.size(), static_cast<std::size_t>(senders));
    run.kill();
    std::filesystem::remove_all(perch());
  }
}

// The same stall on a connection the sender kept from its last message: the message sent on it
// while the listener is stopped is printed once, whether the sender gave up and queued it or
// got its answer late.
TEST_F(DeliverySafety, AListenerStalledOnAKeptConnectionPrintsNothingTwice) {
  if (testing::on_windows()) GTEST_SKIP() << "processes cannot be paused from outside here";
  for (const auto stall : {4800ms, 5200ms}) {
    SCOPED_TRACE(stall.count());
    ChildProcess run = start_listener();
    const std::string first = fmt::format("first {}", stall.count());
    const std::string second = fmt::format("second {}", stall.count());
    ASSERT_TRUE(deliver_message("a1", "s", first).ok());  // its connection is kept for the next
    ASSERT_TRUE(run.wait_for_stdout(first, kSettleLimit));
    ASSERT_TRUE(platform::send_signal(run.pid(), platform::Signal::Stop));
    std::thread sender([&] { EXPECT_TRUE(deliver_message("a1", "s", second).ok()); });
    std::this_thread::sleep_for(stall);
    ASSERT_TRUE(platform::send_signal(run.pid(), platform::Signal::Continue));
    sender.join();
    EXPECT_TRUE(eventually([&] { return count_printed(run.stdout_text()) >= 2 && undelivered().empty(); },
                           kSettleLimit))
        << run.stdout_text() << run.stderr_text();
    std::this_thread::sleep_for(700ms);  // a twin would come with the next passes
    const auto printed = printed_by_sender(run.stdout_text());
    EXPECT_EQ(printed.count("s") ? printed.at("s") : std::vector<std::string>{},
              (std::vector<std::string>{first, second}));
    run.kill();
    std::filesystem::remove_all(perch());
  }
}

// "delivered" means printed, or committed to the spool: a listener killed right after a sender
// heard it loses nothing, and what it had not printed comes with the next run.
TEST_F(DeliverySafety, AKillRightAfterAReportedDeliveryLosesNothing) {
  struct Case {
    const char* name;
    bool idle;
  };
  for (const Case& c : {Case{"idle agent", true}, Case{"busy agent", false}}) {
    SCOPED_TRACE(c.name);
    std::string seen;
    for (int round = 0; round < 3; ++round) {
      ChildProcess run = start_listener();
      if (!c.idle) std::filesystem::remove(perch() / ".idle-ready");
      const std::string body = fmt::format("{} {}", c.name, round);
      const Result<DeliveryOutcome> sent = deliver_message("a1", "s", body);
      ASSERT_TRUE(sent.ok()) << sent.message();
      ASSERT_EQ(sent->delivery, Delivery::delivered);
      ASSERT_TRUE(platform::kill_alone(run.pid()));
      (void)run.wait_for_exit(kStartLimit);
      seen += run.stdout_text();
      if (seen.find(body) != std::string::npos) continue;
      const std::vector<SpoolMessage> kept = undelivered();
      ASSERT_TRUE(std::any_of(kept.begin(), kept.end(), [&](const SpoolMessage& m) { return m.body == body; }))
          << body << " is neither printed nor in the spool";
    }
    // The next run prints what the killed ones had safe in the spool, each once.
    ChildProcess next = start_listener();
    for (int round = 0; round < 3; ++round) {
      const std::string body = fmt::format("{} {}", c.name, round);
      EXPECT_TRUE(seen.find(body) != std::string::npos || next.wait_for_stdout(body, kSettleLimit)) << body;
    }
    next.kill();
  }
}

// A busy agent's listener that cannot commit a frame to its spool does not tell the sender it
// has it: the sender tries the spool itself, and reports the failure when that fails too.
TEST_F(DeliverySafety, ASpoolThatCannotBeWrittenIsNotAcknowledged) {
  ChildProcess run = start_listener();
  std::filesystem::remove(perch() / ".idle-ready");
  // Where an open file cannot be removed (Windows), the listener's spool may be open a moment.
  const bool removed = eventually(
      [&] {
        std::error_code ec;
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(perch() / (std::string("spool.db") + suffix), ec);
        return !std::filesystem::exists(perch() / "spool.db");
      },
      5s);
  if (!removed) GTEST_SKIP() << "the spool stays open and cannot be replaced here";
  std::filesystem::create_directory(perch() / "spool.db");  // no database can be opened there
  const Result<DeliveryOutcome> sent = deliver_message("a1", "s", "nowhere safe");
  ASSERT_FALSE(sent.ok()) << "reported as delivered or queued";
  EXPECT_EQ(sent.message().rfind("Failed to queue message for a1: ", 0), 0u) << sent.message();
  EXPECT_TRUE(run.wait_for_stderr("SPOOL-FAILED:a1", kSettleLimit)) << run.stderr_text();
}

// Out of descriptors, accepting pauses instead of spinning, the connections already open are
// still read, and the listener says so once.
TEST_F(DeliverySafety, RunningOutOfDescriptorsDoesNotSpin) {
  std::optional<ChildProcess> run(start_listener());
  // The listener raised its soft limit to the hard one at start, and reads as many as that
  // allows: only a hard limit lowered afterwards makes it run out.
  if (!platform::limit_descriptors_of(run->pid(), 64)) GTEST_SKIP() << "no descriptor limit on this platform";
  const platform::Ipv4Endpoint to = listener_endpoint();
  std::vector<platform::Socket> silent;
  for (int i = 0; i < 120; ++i) {
    Result<platform::Socket> s = platform::connect_tcp(to, Clock::now() + 5s);
    ASSERT_TRUE(s.ok()) << s.message();
    // Two bytes of a length: the listener takes the connection in and waits for the rest.
    ASSERT_TRUE(platform::write_all(*s, std::string("\0\0", 2), Clock::now() + 5s).ok());
    silent.push_back(std::move(s).value());
  }
  ASSERT_TRUE(run->wait_for_stderr("NO-DESCRIPTORS:a1", kSettleLimit)) << run->stderr_text();
  const auto before = platform::read_process_stats(run->pid()).cpu_ns_coarse;
  std::this_thread::sleep_for(1500ms);
  const auto after = platform::read_process_stats(run->pid()).cpu_ns_coarse;
  ASSERT_TRUE(before && after) << "no CPU readings";
  EXPECT_LT(*after - *before, 500'000'000u) << "the listener spins while it cannot accept";
  silent.clear();
  ASSERT_TRUE(deliver_message("a1", "s", "after the flood").ok());
  EXPECT_TRUE(run->wait_for_stdout("after the flood", kSettleLimit)) << run->stderr_text();
  const std::string err = run->stderr_text();
  EXPECT_EQ(err.find("NO-DESCRIPTORS"), err.rfind("NO-DESCRIPTORS")) << "said more than once";
}

// Peers that connect and send nothing cannot shut honest senders out, not even when they are
// far more than the listener has descriptors for: the oldest silent one makes room. Senders
// that wait for the answer are answered in time all along, and one that writes its frame and
// closes at once is named and printed, not held (under wine, which lists no closed socket, it
// may be held, never lost).
TEST_F(DeliverySafety, SilentConnectionsDoNotShutOutHonestSenders) {
  // Windows has no descriptor limit to press against; wine makes a wait on many sockets slow.
  const int kSilent = testing::on_windows() ? 200 : 1000;
  constexpr int kRounds = 30;
  if (platform::raise_open_file_limit().value_or(10 * kSilent) < static_cast<std::size_t>(kSilent) + 256) {
    GTEST_SKIP() << "this process cannot hold the silent connections";
  }
  ChildProcess run = start_listener();
  // Where there is no such limit (Windows) the crowd alone is the test.
  (void)platform::limit_descriptors_of(run.pid(), 128);
  const platform::Ipv4Endpoint to = listener_endpoint();
  std::vector<platform::Socket> silent;
  for (int i = 0; i < kSilent; ++i) {
    Result<platform::Socket> s = platform::connect_tcp(to, Clock::now() + 5s);
    ASSERT_TRUE(s.ok()) << s.message();
    silent.push_back(std::move(s).value());
  }
  // On Linux the kernel hands the silent ones over only seconds after their connect: the
  // rounds span that, and the listener's drops after it.
  for (int i = 0; i < kRounds; ++i) {
    const Result<DeliveryOutcome> sent = deliver_message("a1", "honest", fmt::format("waits {}", i));
    ASSERT_TRUE(sent.ok()) << sent.message();
    EXPECT_EQ(sent->delivery, Delivery::delivered) << "round " << i << ": queued, reason "
                                                   << static_cast<int>(sent->reason);
    Result<platform::Socket> bare = platform::connect_tcp(to, Clock::now() + 5s);
    ASSERT_TRUE(bare.ok()) << bare.message();
    ASSERT_TRUE(write_frame(*bare, "bare", fmt::format("closes {}", i), Clock::now() + 5s).ok());
    bare->close();
    std::this_thread::sleep_for(250ms);
  }
  const std::string last = fmt::format("closes {}", kRounds - 1);
  ASSERT_TRUE(run.wait_for_stdout(last, kSettleLimit)) << run.stderr_text();
  const auto printed = printed_by_sender(run.stdout_text());
  std::vector<std::string> waits, closes;
  for (int i = 0; i < kRounds; ++i) {
    waits.push_back(fmt::format("waits {}", i));
    closes.push_back(fmt::format("closes {}", i));
  }
  EXPECT_EQ(printed.count("honest") ? printed.at("honest") : std::vector<std::string>{}, waits);
  std::vector<std::string> bare = printed.count("bare") ? printed.at("bare") : std::vector<std::string>{};
  for (const SpoolMessage& m : undelivered()) {
    if (testing::on_windows() && m.from_id == "bare" && m.held) {
      bare.push_back(m.body);
      continue;
    }
    ADD_FAILURE() << "left in the spool: " << m.from_id << ": " << m.body << " " << m.held.value_or("");
  }
  if (testing::on_windows()) {  // the printed ones and the held ones, each in order
    std::sort(bare.begin(), bare.end(), [](const std::string& a, const std::string& b) {
      return std::stoi(a.substr(7)) < std::stoi(b.substr(7));
    });
  }
  EXPECT_EQ(bare, closes);
}

}  // namespace
}  // namespace lark
