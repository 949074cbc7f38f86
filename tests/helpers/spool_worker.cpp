// Child process for the spool's cross-process tests, run with VASK_HOME set by the test:
//   spool_worker enqueue <agent> <prefix> <count>   queues "<prefix>-0" .. "<prefix>-<count-1>"
//   spool_worker drain <agent> <stop-file> <out-file>
//       drains until <stop-file> exists, then once more, and writes every drained text to
//       <out-file>, one per line.
// Exit status: 0 done, 2 bad arguments, 3 a spool operation failed (reason on stderr).
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime/fatal.h"
#include "store/file_ops.h"
#include "runtime/output.h"
#include "store/spool.h"
#include "platform/args.h"
#include "platform/fs.h"
#include "platform/path_text.h"

namespace {

int fail(const std::string& what) {
  lark::write_stderr("spool_worker: " + what + "\n");
  return 3;
}

int enqueue(const std::string& agent, const std::string& prefix, int count) {
  for (int i = 0; i < count; ++i) {
    const lark::Status s = lark::enqueue_message(agent, "", prefix + "-" + std::to_string(i));
    if (!s) return fail("enqueue: " + s.message());
  }
  return 0;
}

int drain(const std::string& agent, const std::filesystem::path& stop,
          const std::filesystem::path& out) {
  std::string drained;
  for (bool last = false; !last;) {
    last = lark::path_exists(stop);  // checked before draining, so the final pass comes after
    auto texts = lark::drain_messages(agent);
    if (!texts) return fail("drain: " + texts.message());
    for (const std::string& t : *texts) drained += t + "\n";
    if (!last) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (lark::Status s = lark::platform::write_file(out, drained); !s) return fail(s.message());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return lark::run_main_body([&] {
    const std::vector<std::string> args = lark::platform::command_line_args(argc, argv);
    if (args.size() == 5 && args[1] == "enqueue") return enqueue(args[2], args[3], std::stoi(args[4]));
    if (args.size() == 5 && args[1] == "drain") {
      return drain(args[2], lark::platform::path_from_text(args[3]),
                   lark::platform::path_from_text(args[4]));
    }
    lark::write_stderr("usage: spool_worker enqueue|drain ...\n");
    return 2;
  });
}
