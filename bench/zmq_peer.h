#pragma once
// The peer of the message-latency figure: ZeroMQ PUSH/PULL over loopback TCP, the tool people
// would reach for to pass one message between two local processes. Built only where libzmq was
// found (LARK_BENCH_ZMQ); elsewhere the figure says it is absent.
//
// Two rounds. The like-for-like one: a receiving process (this bench in its --zmq-receiver
// role) pulls each message and writes it on its standard output as an event line, and the
// bench times from zmq_send until its pipe reader has that line, which is how lark's figure is
// timed; its messages alternate with lark's. The in-process one: zmq_send to the return of zmq_recv in one thread, no process
// boundary and no output, ZeroMQ's own floor on this machine.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_report.h"
#include "runtime/output.h"

#ifndef LARK_BENCH_ZMQ
#define LARK_BENCH_ZMQ 0
#endif
#if LARK_BENCH_ZMQ
#include <zmq.h>
#endif

namespace lark::bench {

inline constexpr bool kZmqPeerBuilt = LARK_BENCH_ZMQ != 0;

// What the receiving process prints for a body, and what the bench waits for.
inline std::string zmq_event_line(std::string_view body) {
  return fmt::format("<EVENT type=\"msg\" from=\"bench\">{}</EVENT>\n", body);
}
inline std::string zmq_event_end(std::string_view body) { return fmt::format(">{}</EVENT>", body); }
// The body that ends the receiving process.
inline constexpr std::string_view kZmqReceiverStop = "stop";

#if LARK_BENCH_ZMQ
// A context and its sockets, closed in the right order on every path.
class ZmqSockets {
 public:
  ZmqSockets() : context_(zmq_ctx_new()) {}
  ~ZmqSockets() {
    for (void* s : sockets_) zmq_close(s);
    if (context_) zmq_ctx_term(context_);
  }
  ZmqSockets(const ZmqSockets&) = delete;
  ZmqSockets& operator=(const ZmqSockets&) = delete;

  // A socket of the type that sends nothing left over when closed; null on failure.
  void* open(int type) {
    if (!context_) return nullptr;
    void* s = zmq_socket(context_, type);
    if (!s) return nullptr;
    const int linger = 0;
    (void)zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger);
    sockets_.push_back(s);
    return s;
  }

 private:
  void* context_;
  std::vector<void*> sockets_;
};

// Binds a PULL socket on 127.0.0.1 with a receive time limit; its endpoint, or nothing.
inline std::optional<std::string> bind_pull(void* pull, int receive_timeout_ms) {
  char endpoint[256] = {};
  std::size_t endpoint_size = sizeof endpoint;
  if (!pull || zmq_bind(pull, "tcp://127.0.0.1:*") != 0 ||
      zmq_getsockopt(pull, ZMQ_LAST_ENDPOINT, endpoint, &endpoint_size) != 0 ||
      zmq_setsockopt(pull, ZMQ_RCVTIMEO, &receive_timeout_ms, sizeof receive_timeout_ms) != 0) {
    return std::nullopt;
  }
  return std::string(endpoint);
}
#endif

// The --zmq-receiver role: binds a PULL socket, says "zmq-receiver ready <endpoint>" and then
// prints each message it pulls as an event line until it pulls kZmqReceiverStop or hears
// nothing for a minute.
inline int run_zmq_receiver() {
#if LARK_BENCH_ZMQ
  ZmqSockets zmq;
  void* pull = zmq.open(ZMQ_PULL);
  const std::optional<std::string> endpoint = bind_pull(pull, 60000);
  if (!endpoint) {
    write_stderr(fmt::format("zmq receiver: {}\n", zmq_strerror(zmq_errno())));
    return 1;
  }
  write_stdout(fmt::format("zmq-receiver ready {}\n", *endpoint));
  std::vector<char> buffer(65536);
  for (;;) {
    const int size = zmq_recv(pull, buffer.data(), buffer.size(), 0);
    if (size < 0) return 2;
    const std::string_view body(buffer.data(), std::min<std::size_t>(static_cast<std::size_t>(size), buffer.size()));
    if (body == kZmqReceiverStop) return 0;
    write_stdout(zmq_event_line(body));
  }
#else
  write_stderr("zmq receiver: lark_bench was built without libzmq\n");
  return 1;
#endif
}

// A PUSH socket connected to the receiving process, for the like-for-like round: the bench
// pushes one message and then waits for the receiver's line, between its lark messages, so
// both see the machine as it is at that moment. Tells the receiver to stop when destroyed.
class ZmqPusher {
 public:
  explicit ZmqPusher(const std::string& endpoint) {
#if LARK_BENCH_ZMQ
    push_ = zmq_.open(ZMQ_PUSH);
    connected_ = push_ && zmq_connect(push_, endpoint.c_str()) == 0;
#else
    (void)endpoint;
#endif
  }
  ~ZmqPusher() {
    if (connected_) (void)push(kZmqReceiverStop);
  }
  ZmqPusher(const ZmqPusher&) = delete;
  ZmqPusher& operator=(const ZmqPusher&) = delete;

  bool connected() const { return connected_; }
  // Queues one message for the receiver; ZeroMQ sends it from its own I/O thread.
  bool push(std::string_view body) {
#if LARK_BENCH_ZMQ
    return connected_ && zmq_send(push_, body.data(), body.size(), 0) >= 0;
#else
    (void)body;
    return false;
#endif
  }

 private:
#if LARK_BENCH_ZMQ
  ZmqSockets zmq_;
  void* push_ = nullptr;
#endif
  bool connected_ = false;
};

// Latencies in ms of `count` messages, each sent after `gap`, from a PUSH socket to a PULL
// socket of the same process, the sending thread then waiting in zmq_recv (libzmq's own I/O
// thread reads the TCP socket and hands the message on); nothing when a socket could not be
// set up.
inline std::optional<std::vector<double>> zmq_in_process_rounds(int count, Clock::duration gap) {
#if LARK_BENCH_ZMQ
  ZmqSockets zmq;
  void* pull = zmq.open(ZMQ_PULL);
  void* push = zmq.open(ZMQ_PUSH);
  const std::optional<std::string> endpoint = bind_pull(pull, 2000);
  if (!push || !endpoint || zmq_connect(push, endpoint->c_str()) != 0) return std::nullopt;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the TCP connection is up
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    const std::string body = fmt::format("lat-{:06}", i);
    char buffer[64];
    const auto t0 = Clock::now();
    if (zmq_send(push, body.data(), body.size(), 0) < 0) break;
    if (zmq_recv(pull, buffer, sizeof buffer, 0) < 0) break;
    samples.push_back(millis(Clock::now() - t0));
    std::this_thread::sleep_for(gap);
  }
  if (samples.empty()) return std::nullopt;
  return samples;
#else
  (void)count;
  (void)gap;
  return std::nullopt;
#endif
}

}  // namespace lark::bench
