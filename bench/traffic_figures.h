#pragma once
// Message figures: the latency of one message to an idle listener, and a burst from several
// sender processes at once.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_report.h"
#include "bench_sandbox.h"
#include "delivery/agent_endpoint.h"
#include "delivery/protocol.h"
#include "store/aviary.h"
#include "store/registry.h"
#include "store/spool.h"
#include "kit/captured_stream.h"
#include "platform/socket.h"
#include "zmq_peer.h"

namespace lark::bench {

// The floor of the latency figure: connect, write one frame and read it on a server socket
// of our own that waits in poll, as the listener does. Returns the latencies in ms.
inline std::vector<double> loopback_rounds(int count, Clock::duration gap) {
  auto listening = platform::listen_tcp({0x7F000001, 0}, 128);
  if (!listening) return {};
  (void)platform::report_connections_with_data(*listening, std::chrono::seconds(2));  // as the listener's
  auto endpoint = platform::local_endpoint(*listening);
  if (!endpoint) return {};
  std::mutex mutex;
  std::condition_variable read_done;
  std::vector<Clock::time_point> reads;
  std::thread server([&] {
    for (int i = 0; i < count; ++i) {
      if (!platform::wait_readable(*listening, 2000)) return;
      auto connection = platform::accept_connection(*listening);
      if (!connection) return;
      auto frame = read_frame(*connection, Clock::now() + 2s);
      const auto at = Clock::now();
      if (!frame) return;
      std::lock_guard lock(mutex);
      reads.push_back(at);
      read_done.notify_all();
    }
  });
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    auto connection = platform::connect_tcp(*endpoint, t0 + 2s);
    if (!connection) break;
    if (!write_frame(*connection, "bench", fmt::format("lat-{:05}", i), Clock::now() + 2s)) break;
    connection->close();
    std::unique_lock lock(mutex);
    if (!read_done.wait_for(lock, 2s, [&] { return reads.size() > static_cast<std::size_t>(i); })) break;
    samples.push_back(millis(reads[static_cast<std::size_t>(i)] - t0));
    lock.unlock();
    std::this_thread::sleep_for(gap);
  }
  if (samples.size() != static_cast<std::size_t>(count)) {
    // The server may still wait for a connection that will not come: give it one to end on.
    if (auto c = platform::connect_tcp(*endpoint, Clock::now() + 2s)) c->close();
  }
  server.join();
  return samples;
}

// The cost of the last hop inside the bench: the pipe reader thread appending a chunk, the
// waiting thread waking and finding the line (CapturedStream, as ChildProcess uses it).
inline std::vector<double> reader_hops(int count) {
  platform::CapturedStream stream;
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    const std::string line = fmt::format("<EVENT type=\"msg\" from=\"bench\">hop-{:05}</EVENT>\n", i);
    Clock::time_point appended;  // read after the join, which orders it
    std::thread writer([&] {
      std::this_thread::sleep_for(200us);  // the waiter is asleep in the condition variable by now
      appended = Clock::now();
      stream.append(line);
    });
    const bool seen = stream.wait_for(fmt::format(">hop-{:05}</EVENT>", i), 2s);
    const auto at = Clock::now();
    writer.join();
    if (seen) samples.push_back(millis(at - appended));
  }
  return samples;
}

struct LatencyFigures {
  Figure latency;
  Figure versus_zmq;  // the same messages beside ZeroMQ PUSH/PULL
};

// ZeroMQ's like-for-like peer: the bench in its --zmq-receiver role, which prints what it
// pulls, and a PUSH socket connected to it.
struct ZmqPeer {
  platform::ChildProcess receiver;
  std::unique_ptr<ZmqPusher> pusher;
};

// The peer, started; nothing when ZeroMQ is absent or the peer could not be set up (why says).
inline std::optional<ZmqPeer> start_zmq_peer(const Sandbox& sandbox, std::string& why) {
  if (!kZmqPeerBuilt) {
    why = "ZeroMQ absent: lark_bench was built without libzmq";
    return std::nullopt;
  }
  platform::ChildProcess receiver = sandbox.start_self({"--zmq-receiver"});
  const std::string ready = "zmq-receiver ready ";
  if (!receiver.wait_for_stdout("\n", 20s) || receiver.stdout_text().rfind(ready, 0) != 0) {
    why = "the ZeroMQ receiver did not start: " + receiver.stdout_text() + receiver.stderr_text();
    receiver.kill();
    return std::nullopt;
  }
  const std::string first = receiver.stdout_text();
  auto pusher = std::make_unique<ZmqPusher>(first.substr(ready.size(), first.find('\n') - ready.size()));
  if (!pusher->connected()) {
    why = "could not connect a ZeroMQ PUSH socket to the receiver";
    receiver.kill();
    return std::nullopt;
  }
  return ZmqPeer{std::move(receiver), std::move(pusher)};
}

// One ZeroMQ message, from zmq_send until the bench has the receiver's line; nothing when it
// did not come within 5 s.
inline std::optional<double> zmq_round(ZmqPeer& peer, const std::string& body) {
  const auto t0 = Clock::now();
  if (!peer.pusher->push(body) || !peer.receiver.wait_for_stdout(zmq_event_end(body), 5s)) return std::nullopt;
  return millis(Clock::now() - t0);
}

// Tells the receiver to stop and waits for it.
inline void stop_zmq_peer(std::optional<ZmqPeer>& peer) {
  if (!peer) return;
  peer->pusher.reset();
  if (!peer->receiver.wait_for_exit(5s)) peer->receiver.kill();
}

// lark's p50 and p99 beside those of ZeroMQ PUSH/PULL over loopback, from messages that
// alternated with lark's: to a receiving process that prints each message, timed up to the
// bench's reading of the line, as lark's are. ZeroMQ inside one process is noted as its floor.
inline Figure versus_zmq(const std::vector<double>& lark, const std::vector<double>& peer, int peer_lost,
                         const std::string& why_absent, int count, Clock::duration gap) {
  const std::string goal = "p50 and p99 <= ZeroMQ PUSH/PULL's";
  if (!why_absent.empty()) return unavailable("latency-vs-zmq", goal, why_absent);
  if (peer.empty()) return unavailable("latency-vs-zmq", goal, "no ZeroMQ message came through");
  Figure f;
  f.name = "latency-vs-zmq";
  f.goal = goal;
  const double p50 = percentile(lark, 0.5), p99 = percentile(lark, 0.99);
  const double peer50 = percentile(peer, 0.5), peer99 = percentile(peer, 0.99);
  f.value = fmt::format("lark p50 {}, p99 {}", ms_text(p50), ms_text(p99));
  f.floor = fmt::format("ZeroMQ PUSH/PULL to a printing process p50 {}, p99 {} ({} messages{}); ratios {:.2f}x / {:.2f}x",
                        ms_text(peer50), ms_text(peer99), peer.size(),
                        peer_lost ? fmt::format(", {} not through within 5 s", peer_lost) : "",
                        p50 / std::max(peer50, 1e-9), p99 / std::max(peer99, 1e-9));
  f.verdict = verdict_of(!lark.empty() && peer_lost == 0 && p50 <= peer50 && p99 <= peer99);
  f.notes.push_back("ZeroMQ's from zmq_send, on a connection kept open, until the bench reads the receiver's event "
                    "line, each right after a lark message; lark's as message-latency measures it, the listener's "
                    "acknowledgement included");
  if (const auto floor = zmq_in_process_rounds(count, gap)) {
    f.notes.push_back(fmt::format("ZeroMQ inside one process (zmq_send to zmq_recv in the same thread, no process "
                                  "boundary, nothing printed): p50 {}, p99 {}",
                                  ms_text(percentile(*floor, 0.5)), ms_text(percentile(*floor, 0.99))));
  }
  return f;
}

inline LatencyFigures run_latency(const Sandbox& sandbox, int count) {
  LatencyFigures result;
  Figure& f = result.latency;
  f.name = "message-latency";
  f.goal = "p50 <= 0.4 ms, p99 <= 1.5 ms";
  const std::string agent = "latency-agent";
  platform::ChildProcess run = sandbox.start_listener(agent);
  if (!Sandbox::wait_registered(agent, 20s)) {
    f.value = "listener did not register: " + run.stderr_text();
    f.verdict = Verdict::Missed;
    result.versus_zmq = unavailable("latency-vs-zmq", "-", "listener did not register");
    return result;
  }
  std::string zmq_absent;
  std::optional<ZmqPeer> zmq = start_zmq_peer(sandbox, zmq_absent);
  std::this_thread::sleep_for(300ms);
  // Time for the listener to finish the pass that printed a message and wait again, so each
  // message meets an idle listener.
  constexpr auto kGap = 5ms;
  std::vector<double> total, call, peer;
  int lost = 0, peer_lost = 0;
  const int warm_up = std::max(20, count / 20);
  for (int i = -warm_up; i < count; ++i) {
    const std::string body = fmt::format("lat-{:06}", i + warm_up);
    const auto t0 = Clock::now();
    (void)deliver_message(agent, "bench", body);  // a lost message shows as not seen
    const auto t1 = Clock::now();
    const bool seen = run.wait_for_stdout(">" + body + "</EVENT>", 5s);
    const auto t2 = Clock::now();
    if (i >= 0) {
      if (seen) {
        total.push_back(millis(t2 - t0));
        call.push_back(millis(t1 - t0));
      } else {
        ++lost;
      }
    }
    std::this_thread::sleep_for(kGap);
    if (!zmq) continue;
    const std::optional<double> through = zmq_round(*zmq, body);
    if (i >= 0) {
      if (through) {
        peer.push_back(*through);
      } else {
        ++peer_lost;
      }
    }
    std::this_thread::sleep_for(kGap);
  }
  stop_zmq_peer(zmq);
  (void)Sandbox::stop_listener(run, agent);

  const std::vector<double> floor = loopback_rounds(count, kGap);
  const std::vector<double> hops = reader_hops(std::min(count, 200));
  const double p50 = percentile(total, 0.5);
  const double p99 = percentile(total, 0.99);
  f.value = fmt::format("p50 {}, p99 {}, worst {} ({} messages{})", ms_text(p50), ms_text(p99), ms_text(worst(total)),
                        total.size(), lost ? fmt::format(", {} NOT PRINTED within 5 s", lost) : "");
  f.floor = floor.empty() ? std::string("loopback round failed")
                          : fmt::format("loopback connect+write+read p50 {}, p99 {}", ms_text(percentile(floor, 0.5)),
                                        ms_text(percentile(floor, 0.99)));
  f.verdict = verdict_of(lost == 0 && !total.empty() && p50 <= 0.4 && p99 <= 1.5);
  f.notes.push_back(fmt::format("of which the deliver_message call itself (until the listener's acknowledgement): "
                                "p50 {}, p99 {}",
                                ms_text(percentile(call, 0.5)), ms_text(percentile(call, 0.99))));
  f.notes.push_back(fmt::format("measured from the call to the moment the bench thread waiting on the listener's "
                                "stdout pipe sees the line; that reader-to-waiter hop alone: p50 {}, p99 {}",
                                ms_text(percentile(hops, 0.5)), ms_text(percentile(hops, 0.99))));
  f.notes.push_back(fmt::format("{} warm-up messages first; {} pause after each printed message", warm_up,
                                ms_text(millis(kGap))));
  result.versus_zmq = versus_zmq(total, peer, peer_lost, zmq_absent, count, kGap);
  return result;
}

// The floor of the burst: the same number of senders and messages, connect + write + close on
// threads of the bench, against a server thread of the bench that only accepts and reads.
// Messages per second, or nothing when a round failed.
inline std::optional<double> raw_burst_rate(int senders, int per_sender) {
  auto listening = platform::listen_tcp({0x7F000001, 0}, 4096);
  if (!listening) return std::nullopt;
  auto endpoint = platform::local_endpoint(*listening);
  if (!endpoint) return std::nullopt;
  const int total = senders * per_sender;
  int read = 0;
  std::thread server([&] {
    while (read < total && platform::wait_readable(*listening, 5000)) {
      auto connection = platform::accept_connection(*listening);
      if (!connection) continue;
      if (read_frame(*connection, Clock::now() + 2s)) ++read;
    }
  });
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int k = 0; k < senders; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < per_sender; ++i) {
        auto c = platform::connect_tcp(*endpoint, Clock::now() + 2s);
        if (c) (void)write_frame(*c, fmt::format("s{}", k), fmt::format("s{}-{:06}", k, i), Clock::now() + 2s);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  server.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (read != total || seconds <= 0) return std::nullopt;
  return total / seconds;
}

// Reads the listener's output as it grows and counts each burst message it prints.
class BurstTally {
 public:
  explicit BurstTally(int senders, int per_sender)
      : seen_(static_cast<std::size_t>(senders), std::vector<int>(static_cast<std::size_t>(per_sender), 0)),
        last_(static_cast<std::size_t>(senders), -1) {}

  // Takes the complete lines added since the last call; true when any was a burst message.
  bool take(const std::string& text) {
    bool any = false;
    for (std::size_t end; (end = text.find('\n', offset_)) != std::string::npos; offset_ = end + 1) {
      const std::string_view line(text.data() + offset_, end - offset_);
      if (count(line)) {
        any = true;
      } else {
        ++other_lines_;
      }
    }
    return any;
  }

  int distinct() const { return distinct_; }
  int twice() const { return twice_; }
  int other_lines() const { return other_lines_; }
  int out_of_order() const { return out_of_order_; }

 private:
  // <EVENT type="msg" from="sK">sK-NNNNNN</EVENT>
  bool count(std::string_view line) {
    constexpr std::string_view kHead = "<EVENT type=\"msg\" from=\"s";
    constexpr std::string_view kTail = "</EVENT>";
    if (line.substr(0, kHead.size()) != kHead || line.size() < kHead.size() + kTail.size()) return false;
    if (line.substr(line.size() - kTail.size()) != kTail) return false;
    const std::string_view rest = line.substr(kHead.size() - 1, line.size() - kHead.size() + 1 - kTail.size());
    const auto close = rest.find("\">");
    if (close == std::string_view::npos) return false;
    const std::string_view sender = rest.substr(0, close);
    const std::string_view body = rest.substr(close + 2);
    if (body.size() != sender.size() + 7 || body.substr(0, sender.size()) != sender || body[sender.size()] != '-') {
      return false;
    }
    const int k = std::atoi(std::string(sender.substr(1)).c_str());
    const int n = std::atoi(std::string(body.substr(sender.size() + 1)).c_str());
    if (k < 0 || static_cast<std::size_t>(k) >= seen_.size() || n < 0 ||
        static_cast<std::size_t>(n) >= seen_[0].size()) {
      return false;
    }
    int& last = last_[static_cast<std::size_t>(k)];
    if (n <= last) ++out_of_order_;  // printed after a later message of the same sender
    last = std::max(last, n);
    int& times = seen_[static_cast<std::size_t>(k)][static_cast<std::size_t>(n)];
    if (++times == 1) {
      ++distinct_;
    } else if (times == 2) {
      ++twice_;
    }
    return true;
  }

  std::vector<std::vector<int>> seen_;
  std::vector<int> last_;  // highest message number printed per sender
  int out_of_order_ = 0;
  std::size_t offset_ = 0;
  int distinct_ = 0;
  int twice_ = 0;  // messages printed more than once
  int other_lines_ = 0;
};

inline Figure run_burst(const Sandbox& sandbox, int senders, int per_sender, const std::filesystem::path& go_file) {
  Figure f;
  f.name = "burst";
  f.goal = ">= 5000 messages/s, no send over 50 ms, every message exactly once and in order per sender";
  const std::string agent = "burst-agent";
  platform::ChildProcess run = sandbox.start_listener(agent);
  if (auto failed = Sandbox::registration_failure(agent, run)) return missed(std::move(f), *failed);
  std::filesystem::remove(go_file);
  std::vector<platform::ChildProcess> sending;
  for (int k = 0; k < senders; ++k) {
    sending.push_back(sandbox.start_self({"--sender", std::to_string(per_sender), agent, fmt::format("s{}", k),
                                          platform::path_to_text_lossy(go_file)}));
  }
  for (auto& s : sending) {
    if (!s.wait_for_stdout("sender ready\n", 30s)) {
      f.value = "a sender did not start: " + s.stderr_text();
      f.verdict = Verdict::Missed;
      return f;
    }
  }
  const int expected = senders * per_sender;
  BurstTally tally(senders, per_sender);
  const auto go = Clock::now();
  write_or_throw(go_file, "");
  Clock::time_point last_print = go;
  std::optional<Clock::time_point> senders_done;
  const auto give_up = go + 600s;
  for (;;) {
    if (tally.take(run.stdout_text())) last_print = Clock::now();
    if (!senders_done) {
      bool all = true;
      for (auto& s : sending) all = all && s.wait_for_exit(0ms).has_value();
      if (all) senders_done = Clock::now();
    }
    if (senders_done && tally.distinct() >= expected) break;
    // Whatever fell back to the spool is printed within a pass or two once sending stops.
    if (senders_done && Clock::now() - std::max(*senders_done, last_print) > 15s) break;
    if (Clock::now() > give_up) break;
    std::this_thread::sleep_for(2ms);
  }
  // A message printed twice may come a little after the last first print.
  std::this_thread::sleep_for(1s);
  (void)tally.take(run.stdout_text());
  auto left = peek_undelivered(agent);
  (void)Sandbox::stop_listener(run, agent);

  const int lost = expected - tally.distinct();
  const double seconds = std::chrono::duration<double>(last_print - go).count();
  const double rate = seconds > 0 ? tally.distinct() / seconds : 0.0;
  double slowest = 0;
  bool summaries = true;
  std::vector<std::string> sender_notes;
  for (std::size_t k = 0; k < sending.size(); ++k) {
    std::string out = sending[k].stdout_text();
    const auto summary = out.find("sent ");
    const auto slow_at = out.find("slowest ", summary == std::string::npos ? 0 : summary);
    if (summary == std::string::npos || slow_at == std::string::npos) {
      summaries = false;
      sender_notes.push_back(fmt::format("sender s{}: no summary: {}", k, sending[k].stderr_text()));
      continue;
    }
    slowest = std::max(slowest, std::atof(out.c_str() + slow_at + 8));
    sender_notes.push_back(fmt::format("sender s{}: {}", k, out.substr(summary, out.find('\n', summary) - summary)));
  }
  f.value = fmt::format("{:.0f} messages/s, slowest send {}, {}/{} printed ({} lost, {} more than once, {} out of "
                        "order; {:.2f} s from go to the last print)",
                        rate, ms_text(slowest), tally.distinct(), expected, lost, tally.twice(), tally.out_of_order(),
                        seconds);
  const std::optional<double> raw = raw_burst_rate(senders, per_sender);
  f.floor = raw ? fmt::format("{:.0f} messages/s: connect+write+close from {} bench threads to a bench server that "
                              "only reads",
                              *raw, senders)
                : std::string("raw loopback burst failed");
  f.verdict = verdict_of(lost == 0 && tally.twice() == 0 && tally.out_of_order() == 0 && summaries && rate >= 5000 &&
                         slowest <= 50);
  f.notes.push_back(fmt::format("{} senders x {} messages, each a process of its own started before the go signal",
                                senders, per_sender));
  for (std::string& note : sender_notes) f.notes.push_back(std::move(note));
  f.notes.push_back(fmt::format("still undelivered in the spool afterwards: {}; other output lines: {}",
                                left ? std::to_string(left->size()) : "unreadable", tally.other_lines()));
  return f;
}

// python3's own socket calls, as the scripts and tools that speak the bare protocol use them.
constexpr const char* kBareSenderScript =
    "import socket,struct,sys\n"
    "h,p,k,n=sys.argv[1],int(sys.argv[2]),int(sys.argv[3]),int(sys.argv[4])\n"
    "for i in range(n):\n"
    "  b=('__REPLY_TO__:s%d\\ns%d-%06d\\n'%(k,k,i)).encode()\n"
    "  s=socket.create_connection((h,p));s.sendall(struct.pack('>I',len(b))+b);s.close()\n";

// Sends with python3 processes where python3 is installed; false when it is not.
inline bool send_bare_with_python(const platform::Ipv4Endpoint& to, int senders, int per_sender) {
  const std::filesystem::path python = "/usr/bin/python3";
  if (!std::filesystem::exists(python)) return false;
  const std::string host = fmt::format("{}.{}.{}.{}", to.address >> 24, (to.address >> 16) & 0xFF,
                                       (to.address >> 8) & 0xFF, to.address & 0xFF);
  std::vector<platform::ChildProcess> children;
  for (int k = 0; k < senders; ++k) {
    auto child = platform::ChildProcess::start(
        python, {"-c", kBareSenderScript, host, std::to_string(to.port), std::to_string(k), std::to_string(per_sender)});
    if (!child) return false;
    children.push_back(std::move(child).value());
  }
  for (auto& c : children) (void)c.wait_for_exit(600s);
  return true;
}

inline void send_bare_with_threads(const platform::Ipv4Endpoint& to, int senders, int per_sender) {
  std::vector<std::thread> threads;
  for (int k = 0; k < senders; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < per_sender; ++i) {
        auto c = platform::connect_tcp(to, Clock::now() + 2s);
        if (c) (void)write_frame(*c, fmt::format("s{}", k), fmt::format("s{}-{:06}", k, i), Clock::now() + 2s);
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

// Senders that speak the bare wire protocol (connect, write one frame, close at once), as
// other tools and older builds do: python3 processes, or threads of the bench without it. Each message must be printed once,
// in order, or held in the spool; the goal is that nearly all are printed.
inline Figure run_close_at_once_burst(const Sandbox& sandbox, int senders, int per_sender) {
  Figure f;
  f.name = "close-at-once";
  f.goal = ">= 99% printed, the rest held, none lost or twice, in order per sender";
  const std::string agent = "bare-agent";
  platform::ChildProcess run = sandbox.start_listener(agent);
  if (auto failed = Sandbox::registration_failure(agent, run)) return missed(std::move(f), *failed);
  const auto address = lookup_agent_address(agent, aviary_dir());
  const auto endpoint = address ? parse_socket_address(*address) : std::nullopt;
  if (!endpoint) return missed(std::move(f), "no registered address");
  const int expected = senders * per_sender;
  const auto go = Clock::now();
  const bool scripted = send_bare_with_python(*endpoint, senders, per_sender);
  if (!scripted) send_bare_with_threads(*endpoint, senders, per_sender);
  const double send_seconds = std::chrono::duration<double>(Clock::now() - go).count();
  BurstTally tally(senders, per_sender);
  std::size_t held = 0;
  std::string why_held;
  for (const auto give_up = Clock::now() + 30s; Clock::now() < give_up; std::this_thread::sleep_for(20ms)) {
    (void)tally.take(run.stdout_text());
    held = 0;
    if (auto rows = peek_undelivered(agent)) {
      for (const SpoolMessage& m : *rows) {
        held += m.held ? 1 : 0;
        if (m.held && why_held.empty()) why_held = *m.held;
      }
    }
    if (tally.distinct() + static_cast<int>(held) >= expected) break;
  }
  std::this_thread::sleep_for(1s);  // a message printed twice would come a little later
  (void)tally.take(run.stdout_text());
  (void)Sandbox::stop_listener(run, agent);
  const int lost = expected - tally.distinct() - static_cast<int>(held);
  const double printed_share = 100.0 * tally.distinct() / expected;
  f.value = fmt::format("{}/{} printed ({:.1f}%), {} held, {} lost, {} more than once, {} out of order; sent in {:.2f} s "
                        "({:.0f} messages/s)",
                        tally.distinct(), expected, printed_share, held, lost, tally.twice(), tally.out_of_order(),
                        send_seconds, expected / std::max(send_seconds, 1e-9));
  const std::optional<double> raw = raw_burst_rate(senders, per_sender);
  f.floor = raw ? fmt::format("{:.0f} messages/s: the same senders to a bench server that only reads (ratio {:.2f})",
                              *raw, (expected / std::max(send_seconds, 1e-9)) / *raw)
                : std::string("raw loopback burst failed");
  f.verdict = verdict_of(lost == 0 && tally.twice() == 0 && tally.out_of_order() == 0 && printed_share >= 99.0);
  f.notes.push_back(fmt::format("{} {} x {} messages, each connect + write + close", senders,
                                scripted ? "python3 sender processes" : "sender threads of the bench (no python3)",
                                per_sender));
  if (!why_held.empty()) f.notes.push_back("first held: " + why_held);
  return f;
}

}  // namespace lark::bench
