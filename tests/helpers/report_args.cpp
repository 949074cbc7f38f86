// Test helper: reports how it was started, as one JSON line on standard output:
//   {"args": [argv[1], ...], "env": {name: value, ...}, "cwd": "...", "pid": n}
// Its behaviour is set through the environment only, so every argument is plain data:
//   REPORT_ARGS_STDERR    text written to standard error before the report
//   REPORT_ARGS_QUIET     when set, no report
//   REPORT_ARGS_SLEEP_MS  milliseconds to sleep after the report
//   REPORT_ARGS_EXIT      exit code (default 0); "abort" ends through std::abort()
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "runtime/output.h"
#include "base/utf8.h"
#include "platform/env.h"
#include "platform/path_text.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  using namespace lark;
  if (auto text = platform::env_text("REPORT_ARGS_STDERR")) write_stderr(*text);
  if (!platform::env_text("REPORT_ARGS_QUIET")) {
    nlohmann::json report;
    report["args"] = nlohmann::json::array();
    for (int i = 1; i < argc; ++i) report["args"].push_back(utf8_lossy(argv[i]));
    report["env"] = nlohmann::json::object();
    for (const auto& [name, value] : platform::environment_pairs()) report["env"][name] = value;
    std::error_code ec;
    report["cwd"] = platform::path_to_text_lossy(std::filesystem::current_path(ec));
    report["pid"] = platform::current_pid();
    write_stdout(report.dump() + "\n");
  }
  if (auto ms = platform::env_text("REPORT_ARGS_SLEEP_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(*ms)));
  }
  const std::string code = platform::env_text("REPORT_ARGS_EXIT").value_or("0");
  if (code == "abort") std::abort();
  return std::stoi(code);
}
