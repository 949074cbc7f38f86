#pragma once
// The peer of the message-latency figure: ZeroMQ PUSH/PULL over loopback TCP, the tool people
// would reach for to pass one message between two local processes. Built only where libzmq was
// found (LARK_BENCH_ZMQ); elsewhere the figure says it is absent.
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_report.h"

#ifndef LARK_BENCH_ZMQ
#define LARK_BENCH_ZMQ 0
#endif
#if LARK_BENCH_ZMQ
#include <zmq.h>
#endif

namespace lark::bench {

inline constexpr bool kZmqPeerBuilt = LARK_BENCH_ZMQ != 0;

// Latencies in ms of `count` messages, each sent after `gap`, from a PUSH socket to a PULL
// socket bound on 127.0.0.1, the sending thread then waiting in zmq_recv (libzmq's own I/O
// thread reads the TCP socket and hands the message on, as lark's pipe reader does); nothing
// when libzmq is absent or a socket could not be set up.
inline std::optional<std::vector<double>> zmq_push_pull_rounds(int count, Clock::duration gap) {
#if LARK_BENCH_ZMQ
  void* context = zmq_ctx_new();
  if (!context) return std::nullopt;
  void* pull = zmq_socket(context, ZMQ_PULL);
  void* push = zmq_socket(context, ZMQ_PUSH);
  char endpoint[256] = {};
  std::size_t endpoint_size = sizeof endpoint;
  const int linger = 0;
  const int receive_timeout_ms = 2000;
  bool ready = pull && push && zmq_bind(pull, "tcp://127.0.0.1:*") == 0 &&
               zmq_getsockopt(pull, ZMQ_LAST_ENDPOINT, endpoint, &endpoint_size) == 0 &&
               zmq_setsockopt(pull, ZMQ_RCVTIMEO, &receive_timeout_ms, sizeof receive_timeout_ms) == 0 &&
               zmq_setsockopt(push, ZMQ_LINGER, &linger, sizeof linger) == 0 && zmq_connect(push, endpoint) == 0;
  std::vector<double> samples;
  if (ready) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the TCP connection is up
    for (int i = 0; i < count; ++i) {
      const std::string body = fmt::format("lat-{:06}", i);
      char buffer[64];
      const auto t0 = Clock::now();
      if (zmq_send(push, body.data(), body.size(), 0) < 0) break;
      if (zmq_recv(pull, buffer, sizeof buffer, 0) < 0) break;
      samples.push_back(millis(Clock::now() - t0));
      std::this_thread::sleep_for(gap);
    }
  }
  if (push) zmq_close(push);
  if (pull) zmq_close(pull);
  zmq_ctx_term(context);
  if (!ready || samples.empty()) return std::nullopt;
  return samples;
#else
  (void)count;
  (void)gap;
  return std::nullopt;
#endif
}

}  // namespace lark::bench
