#pragma once
// The relay figures: a message from an agent of one vask home to an agent of another, each
// home with its lark relay and both on one nats-server with JetStream, as two machines would
// be. The floor, measured in the same run on the same server, is the same message handed
// straight to JetStream with the nats.c client and fetched back from a durable consumer: what
// any program using the broker pays before lark adds its spool, its listener and its senders.
// Measured only where the relay is built (lark-relay beside lark); elsewhere the figures say so.
#include <atomic>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_report.h"
#include "bench_sandbox.h"
#include "delivery/agent_endpoint.h"
#include "kit/nats_server.h"


namespace lark::bench {

struct RelayFigures {
  Figure latency;
  Figure burst;
};

// What relay_floor (bench/relay_floor.cpp, the program beside lark_bench that links nats.c, so
// that lark_bench's own footprint stays that of lark) measured: latencies in ms, then msg/s.
struct FloorFigures {
  std::vector<double> rounds;
  double burst_rate = 0;
};

inline std::optional<FloorFigures> run_floor(const Sandbox& sandbox, const std::string& url, int count, int senders,
                                             int each) {
  const std::filesystem::path program =
      sandbox.self().parent_path() / (std::string("relay_floor") + platform::executable_suffix());
  if (std::error_code ec; !std::filesystem::exists(program, ec)) return std::nullopt;
  Result<platform::ChildProcess> child = platform::ChildProcess::start(
      program, {url, std::to_string(count), std::to_string(senders), std::to_string(each)});
  if (!child) return std::nullopt;
  const std::optional<int> status = child->wait_for_exit(120s);
  if (status != 0) return std::nullopt;
  FloorFigures out;
  std::istringstream in(child->stdout_text());
  std::string rounds_line;
  std::getline(in, rounds_line);
  std::istringstream rounds(rounds_line);
  for (double ms = 0; rounds >> ms;) out.rounds.push_back(ms);
  in >> out.burst_rate;
  return out;
}

// True once the listener has printed `total` events whose body starts with the marker.
inline bool events_seen(const platform::ChildProcess& listener, const std::string& marker, int total,
                        Clock::duration limit) {
  const std::string needle = ">" + marker;
  const auto until = Clock::now() + limit;
  for (;;) {
    const std::string out = listener.stdout_text();
    int count = 0;
    for (std::size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++count;
    if (count >= total) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// Two homes: this sandbox's (the sender's, where the bench's own deliver_message calls go) and
// a second one beside it for the receiving agent.
inline RelayFigures run_relay_figures(const Sandbox& sandbox, int count, int burst_each) {
  RelayFigures out;
  const std::string latency_goal = "p50 and p99 <= 5x the floor's";
  const std::string burst_goal = ">= 1/5 of the floor's msg/s";
  auto fail = [&](const std::string& why) {
    out.latency = unavailable("relay-latency", latency_goal, why);
    out.burst = unavailable("relay-burst", burst_goal, why);
    return out;
  };
  if (!testing::NatsServer::program()) return fail("nats-server absent: scripts/setup.sh installs it");
  const std::filesystem::path relay = sandbox.lark().parent_path() / (std::string("lark-relay") + platform::executable_suffix());
  if (std::error_code ec; !std::filesystem::exists(relay, ec)) return fail("this build has no relay");
  const std::filesystem::path nats_dir = sandbox.home().parent_path() / "nats";
  Result<testing::NatsServer> server = testing::NatsServer::start(nats_dir);
  if (!server) return fail(server.message());

  const std::filesystem::path far_home = sandbox.home().parent_path() / "vask-far";
  auto start_in = [&](const std::filesystem::path& home, const std::vector<std::string>& args) {
    platform::ChildOptions options;
    options.cwd = sandbox.project();
    options.env_overrides = sandbox.env_overrides();
    options.env_overrides.emplace_back("VASK_HOME", platform::path_to_text_lossy(home));
    Result<platform::ChildProcess> child = platform::ChildProcess::start(sandbox.lark(), args, options);
    if (!child) throw std::runtime_error(child.message());
    return std::move(child).value();
  };
  const std::string agent = "relay-far";
  platform::ChildProcess listener = start_in(far_home, {"poll", agent, "listen"});
  if (!listener.wait_for_stderr("READY", 20s)) return fail("listener did not start: " + listener.stderr_text());
  const std::vector<std::string> relay_args{"relay", "--server", server->url(), "--allow-anonymous"};
  platform::ChildProcess far_relay = start_in(far_home, relay_args);
  platform::ChildProcess near_relay = start_in(sandbox.home(), relay_args);
  // Ready once this home's registry has the stand-in for the far agent.
  if (!Sandbox::wait_registered(agent, 30s)) return fail("the relays did not link: " + near_relay.stderr_text());


  constexpr auto kGap = 5ms;  // the far listener is idle again before the next message
  std::vector<double> relayed, told;
  const int warm_up = std::max(10, count / 20);
  for (int i = -warm_up; i < count; ++i) {
    const std::string body = fmt::format("relay-{:06}", i + warm_up);
    const auto t0 = Clock::now();
    (void)deliver_message(agent, "bench", body);
    const auto t1 = Clock::now();
    const bool seen = listener.wait_for_stdout(">" + body + "</EVENT>", 10s);
    if (i >= 0 && seen) {
      relayed.push_back(millis(Clock::now() - t0));
      told.push_back(millis(t1 - t0));
    }
    std::this_thread::sleep_for(kGap);
  }
  constexpr int kSenders = 4;
  const std::optional<FloorFigures> floor = run_floor(sandbox, server->url(), count, kSenders, burst_each);
  if (!floor) return fail("relay_floor, the nats.c client's own rounds, failed");
  const std::vector<double>& straight = floor->rounds;

  Figure& f = out.latency;
  f.name = "relay-latency";
  f.goal = latency_goal;
  const double p50 = percentile(relayed, 0.5), p99 = percentile(relayed, 0.99);
  const double floor50 = percentile(straight, 0.5), floor99 = percentile(straight, 0.99);
  f.value = fmt::format("p50 {}, p99 {} ({} of {} messages)", ms_text(p50), ms_text(p99), relayed.size(), count);
  f.floor = fmt::format("JetStream publish + fetch with nats.c p50 {}, p99 {}; ratios {:.2f}x / {:.2f}x",
                        ms_text(floor50), ms_text(floor99), p50 / std::max(floor50, 1e-9),
                        p99 / std::max(floor99, 1e-9));
  f.verdict = verdict_of(static_cast<int>(relayed.size()) == count && p50 <= 5 * floor50 && p99 <= 5 * floor99);
  f.notes.push_back("relayed: deliver_message here, the relay's publish, the far relay's fetch into the spool, the "
                    "far listener's event read from its pipe");
  f.notes.push_back(fmt::format("of which the sender waits for the stored message: p50 {}, p99 {}",
                                ms_text(percentile(told, 0.5)), ms_text(percentile(told, 0.99))));

  const int total = kSenders * burst_each;
  const auto b0 = Clock::now();
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < burst_each; ++i) (void)deliver_message(agent, "bench", fmt::format("burst-{}-{:06}", s, i));
    });
  }
  for (std::thread& t : senders) t.join();
  const bool all = events_seen(listener, "burst-", total, 60s);
  const double relay_rate = total / std::chrono::duration<double>(Clock::now() - b0).count();
  const double floor_rate = floor->burst_rate;
  Figure& b = out.burst;
  b.name = "relay-burst";
  b.goal = burst_goal;
  b.value = fmt::format("{:.0f} msg/s ({} senders x {}{})", relay_rate, kSenders, burst_each, all ? "" : ", NOT ALL ARRIVED");
  b.floor = fmt::format("JetStream publish from {} threads + fetch with nats.c {:.0f} msg/s; ratio {:.2f}x", kSenders,
                        floor_rate, relay_rate / std::max(floor_rate, 1e-9));
  b.verdict = verdict_of(all && relay_rate * 5 >= floor_rate);
  far_relay.interrupt();
  near_relay.interrupt();
  (void)far_relay.wait_for_exit(10s);
  (void)near_relay.wait_for_exit(10s);
  listener.interrupt();
  (void)listener.wait_for_exit(10s);
  return out;
}


}  // namespace lark::bench
