// Child process for the listener stress tests: feeds one agent many items from one process
// (a process start costs about 0.3 s under wine, so each sender does all of its share).
// Run with VASK_HOME set by the test:
//   listener_feeder deliver <agent> <sender> <prefix> <count> <pause-ms>
//       deliver_message of "<prefix>-0" .. "<prefix>-<count-1>" from <sender>
//   listener_feeder enqueue <agent> <sender> <prefix> <count> <pause-ms>
//       the same texts queued straight into the agent's spool
//   listener_feeder alarm <agent> <prefix> <count> <pause-ms>
//       create_alarm of the same texts, each due one or two seconds after it is made;
//       prints "<text> <epoch>" per alarm on standard output
// with <pause-ms> between two items. Exit status: 0 done, 2 bad arguments, 3 an enqueue failed
// (reason on stderr).
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "runtime/clock.h"
#include "runtime/fatal.h"
#include "delivery/agent_endpoint.h"
#include "runtime/output.h"
#include "store/spool.h"
#include "store/pulse_file.h"
#include "platform/args.h"

namespace {

void pause(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string item(const std::string& prefix, int i) { return prefix + "-" + std::to_string(i); }

int send_all(const std::vector<std::string>& a, bool through_spool) {
  const int count = std::stoi(a[5]);
  const int pause_ms = std::stoi(a[6]);
  for (int i = 0; i < count; ++i) {
    if (i > 0) pause(pause_ms);
    if (!through_spool) {
      if (auto r = lark::deliver_message(a[2], a[3], item(a[4], i)); !r) {
        lark::write_stderr("listener_feeder: deliver " + item(a[4], i) + ": " + r.message() + "\n");
        return 3;
      }
      continue;
    }
    if (lark::Status s = lark::enqueue_message(a[2], a[3], item(a[4], i)); !s) {
      lark::write_stderr("listener_feeder: enqueue " + item(a[4], i) + ": " + s.message() + "\n");
      return 3;
    }
  }
  return 0;
}

int create_alarms(const std::vector<std::string>& a) {
  const int count = std::stoi(a[4]);
  const int pause_ms = std::stoi(a[5]);
  for (int i = 0; i < count; ++i) {
    if (i > 0) pause(pause_ms);
    const std::int64_t epoch = lark::now_secs() + 1 + i % 2;
    if (lark::Status s = lark::create_alarm(a[2], epoch, item(a[3], i)); !s) {
      lark::write_stderr("listener_feeder: alarm " + item(a[3], i) + ": " + s.message() + "\n");
      return 3;
    }
    lark::write_stdout(item(a[3], i) + " " + std::to_string(epoch) + "\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return lark::run_main_body([&] {
    const std::vector<std::string> args = lark::platform::command_line_args(argc, argv);
    if (args.size() == 7 && (args[1] == "deliver" || args[1] == "enqueue")) {
      return send_all(args, args[1] == "enqueue");
    }
    if (args.size() == 6 && args[1] == "alarm") return create_alarms(args);
    lark::write_stderr("usage: listener_feeder deliver|enqueue|alarm ...\n");
    return 2;
  });
}
