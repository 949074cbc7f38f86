// Child process for the alarm store's cross-process tests, run with VASK_HOME set by the test:
//   alarm_writer <agent> <prefix> <count> <epoch>
// schedules "<prefix>-0" .. "<prefix>-<count-1>", all for <epoch>, one create_alarm each.
// Exit status: 0 done, 2 bad arguments.
#include <string>
#include <vector>

#include "runtime/fatal.h"
#include "runtime/output.h"
#include "store/pulse_file.h"
#include "platform/args.h"

int main(int argc, char** argv) {
  return lark::run_main_body([&] {
    const std::vector<std::string> args = lark::platform::command_line_args(argc, argv);
    if (args.size() != 5) {
      lark::write_stderr("usage: alarm_writer <agent> <prefix> <count> <epoch>\n");
      return 2;
    }
    const int count = std::stoi(args[3]);
    const std::int64_t epoch = std::stoll(args[4]);
    for (int i = 0; i < count; ++i) {
      if (lark::Status s = lark::create_alarm(args[1], epoch, args[2] + "-" + std::to_string(i)); !s) {
        lark::write_stderr("alarm_writer: " + s.message() + "\n");
        return 3;
      }
    }
    return 0;
  });
}
