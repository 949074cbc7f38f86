// relay_floor: the floor of lark_bench's relay figures, the same messages handed straight to
// JetStream with the nats.c client, in a program of its own so that lark_bench, whose own
// footprint is the floor of the idle figures, does not load nats.c.
//   relay_floor <server-url> <count> <senders> <each>
// prints the latencies in ms of <count> publish-and-fetch rounds on one line, then the
// messages per second of <senders> threads publishing <each> while one thread fetches.
#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace {

using Clock = std::chrono::steady_clock;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The floor: JetStream publish with a message id and a fetch of it from a pull consumer,
// through nats.c, one message at a time and then as a burst.
class JetStreamFloor {
 public:
  explicit JetStreamFloor(const std::string& url) {
    ok_ = natsConnection_ConnectTo(&nc_, url.c_str()) == NATS_OK && natsConnection_JetStream(&js_, nc_, nullptr) == NATS_OK;
    if (!ok_) return;
    const char* subjects[] = {"bench.floor"};
    jsStreamConfig sc;
    jsStreamConfig_Init(&sc);
    sc.Name = "BENCH_FLOOR";
    sc.Subjects = subjects;
    sc.SubjectsLen = 1;
    sc.Storage = js_FileStorage;
    jsStreamInfo* si = nullptr;
    ok_ = js_AddStream(&si, js_, &sc, nullptr, nullptr) == NATS_OK;
    if (si) jsStreamInfo_Destroy(si);
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.ManualAck = true;
    so.Config.AckPolicy = js_AckExplicit;
    ok_ = ok_ && js_PullSubscribe(&sub_, js_, "bench.floor", "bench_floor", nullptr, &so, nullptr) == NATS_OK;
  }
  ~JetStreamFloor() {
    if (sub_) natsSubscription_Destroy(sub_);
    if (js_) jsCtx_Destroy(js_);
    if (nc_) natsConnection_Destroy(nc_);
  }
  bool ok() const { return ok_; }

  bool publish(int n) {
    const std::string id = fmt::format("floor-{}-{}", run_, n);
    const std::string body = fmt::format("floor-{:06}", n);
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MsgId = id.c_str();
    jsPubAck* ack = nullptr;
    const bool stored = js_Publish(&ack, js_, "bench.floor", body.data(), static_cast<int>(body.size()), &po,
                                   nullptr) == NATS_OK;
    if (ack) jsPubAck_Destroy(ack);
    return stored;
  }
  // Fetches and acknowledges up to `most` messages; gives how many.
  int fetch(int most) {
    natsMsgList list{};
    if (natsSubscription_Fetch(&list, sub_, most, 2000, nullptr) != NATS_OK) return 0;
    for (int i = 0; i < list.Count; ++i) (void)natsMsg_Ack(list.Msgs[i], nullptr);
    const int count = list.Count;
    natsMsgList_Destroy(&list);
    return count;
  }
  std::vector<double> rounds(int count) {
    ++run_;
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
      const auto t0 = Clock::now();
      if (!publish(i) || fetch(1) != 1) break;
      samples.push_back(millis(Clock::now() - t0));
    }
    return samples;
  }
  // Messages per second of `senders` threads publishing `each` while one thread fetches.
  double burst(int senders, int each) {
    ++run_;
    const int total = senders * each;
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
      threads.emplace_back([&, s] {
        for (int i = 0; i < each; ++i) (void)publish(s * each + i);
      });
    }
    int got = 0;
    while (got < total) {
      const int n = fetch(256);
      if (n == 0) break;
      got += n;
    }
    for (std::thread& t : threads) t.join();
    return got / std::chrono::duration<double>(Clock::now() - t0).count();
  }

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  natsSubscription* sub_ = nullptr;
  bool ok_ = false;
  int run_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fmt::print(stderr, "usage: relay_floor <server-url> <count> <senders> <each>\n");
    return 64;
  }
  JetStreamFloor floor(argv[1]);
  if (!floor.ok()) {
    fmt::print(stderr, "relay_floor: cannot set up a stream on {}\n", argv[1]);
    return 1;
  }
  const int count = std::atoi(argv[2]);
  (void)floor.rounds(std::max(10, count / 20));  // warm-up, as the relayed rounds have
  std::string line;
  for (const double ms : floor.rounds(count)) line += fmt::format("{:.4f} ", ms);
  fmt::print("{}\n{:.1f}\n", line, floor.burst(std::atoi(argv[3]), std::atoi(argv[4])));
  return 0;
}
